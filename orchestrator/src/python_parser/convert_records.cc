// Parameter lists, call arguments, comprehension clauses, match patterns
// and type parameters.
#include <string>
#include <vector>

#include "python_parser/converter.h"

namespace tessary::python_parser {
namespace {

// A finished parameter, kept until the whole list has been read. When has_default is false,
// default_value is the JSON null that goes into the output.
struct Param {
  JsonRef arg;
  JsonRef default_value;
  bool has_default = false;
};

// The name, annotation, default and range of one parameter.
struct ParamParts {
  // These pointers refer to child lists that are local to arguments_to_json, some of them to a
  // single pass of its loop, so they must be used up before that pass ends.
  const Child* name = nullptr;
  const Child* annotation = nullptr;
  const Child* default_value = nullptr;
  uint32_t start = 0;
  uint32_t end = 0;
};

// The colon is left out on purpose. In a mapping pattern the search for the value steps over it,
// so a colon found anywhere else is reported as an error.
bool is_pattern_punctuation(Kind kind) {
  return kind == Kind::kToken || kind == Kind::kComma || kind == Kind::kLeftParen || kind == Kind::kLeftBracket;
}

}  // namespace

// Reads the parameters once from left to right, with flags recording which markers have gone by.
// For `a, /, b=1, *, c` it collects a and b as positional with posonly set to 1, and c as
// keyword-only; the lists are cut apart at the end. A null pointer stands for no parameters and
// gives empty lists.
JsonRef Converter::arguments_to_json(const Child* parameters) {
  std::vector<Param> positional;  // posonlyargs first, then args
  size_t posonly = 0;
  std::vector<Param> kwonly;
  JsonRef vararg = null();
  JsonRef kwarg = null();
  bool star_seen = false;     // a bare * or *args
  bool bare_star = false;     // a bare * still waiting for its keyword-only parameter
  bool slash_seen = false;
  bool kwarg_seen = false;
  bool default_seen = false;

  Kids kids;
  if (parameters != nullptr) read(parameters->node, kids);
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child& p = kids[i];
    if (p.kind == Kind::kToken || p.kind == Kind::kComma || p.kind == Kind::kLeftParen) continue;
    // `**kwargs` must come last. Punctuation is skipped before this test, so a trailing comma
    // after it is still accepted.
    if (kwarg_seen) fail("arguments cannot follow var-keyword argument", p.start());
    Kids parts;
    read(p.node, parts);
    ParamParts pp;
    pp.start = p.start();
    pp.end = p.end();
    switch (p.kind) {
      case Kind::k_identifier: pp.name = &p; break;
      case Kind::k_typed_parameter: {
        // name, *name or **name, then ": annotation".
        if (parts.empty()) fail("invalid syntax", p.start());
        pp.annotation = parts.field(Field::f_type);
        // A plain annotated name goes on to the common code after the switch. The starred forms
        // below build their node here and skip that code, since they have no default and belong to
        // neither list.
        if (parts[0].kind == Kind::k_identifier) {
          pp.name = &parts[0];
          break;
        }
        Kids splat;
        read(parts[0].node, splat);
        if (splat.size() != 2 || splat[1].kind != Kind::k_identifier) fail("invalid syntax", p.start());
        // The star is not part of the parameter's range.
        const JsonRef annotation = pp.annotation ? type_expr_to_json(*pp.annotation) : null();
        const JsonRef arg = node("Arg", splat[1].start(), pp.end,
                                 {{"arg", identifier(splat[1])}, {"annotation", annotation}, {"type_comment", null()}});
        // The annotated form sets the same flags as the plain star patterns further down, so the
        // two must be kept in step when the ordering rules change.
        if (parts[0].kind == Kind::k_list_splat_pattern) {
          if (star_seen) fail("* argument may appear only once", p.start());
          star_seen = true;
          vararg = arg;
        } else if (parts[0].kind == Kind::k_dictionary_splat_pattern) {
          kwarg_seen = true;
          kwarg = arg;
        } else {
          fail("invalid syntax", p.start());
        }
        continue;
      }
      case Kind::k_default_parameter:
      case Kind::k_typed_default_parameter:
        pp.name = parts.field(Field::f_name);
        pp.annotation = parts.field(Field::f_type);
        pp.default_value = parts.field(Field::f_value);
        // The grammar can put something other than a name in front of the default, so the kind is
        // checked before the name is read as an identifier.
        if (pp.name == nullptr || pp.name->kind != Kind::k_identifier || pp.default_value == nullptr) {
          fail("invalid syntax", p.start());
        }
        // The default is not part of the parameter's range.
        pp.end = pp.annotation ? pp.annotation->end() : pp.name->end();
        break;
      case Kind::k_list_splat_pattern:
      case Kind::k_dictionary_splat_pattern: {
        if (parts.size() != 2 || parts[1].kind != Kind::k_identifier) fail("invalid syntax", p.start());
        const JsonRef arg =
            node("Arg", parts[1].start(), parts[1].end(),
                 {{"arg", identifier(parts[1])}, {"annotation", null()}, {"type_comment", null()}});
        if (p.kind == Kind::k_list_splat_pattern) {
          // A bare `*` sets the same flag, so `*, *args` fails as well as `*a, *b`.
          if (star_seen) fail("* argument may appear only once", p.start());
          star_seen = true;
          vararg = arg;
        } else {
          kwarg_seen = true;
          kwarg = arg;
        }
        continue;
      }
      case Kind::k_keyword_separator:
        if (star_seen) fail("* argument may appear only once", p.start());
        star_seen = true;
        // Remains set until a named parameter follows. `*args` does not set it, because nothing
        // has to come after it.
        bare_star = true;
        continue;
      case Kind::k_positional_separator:
        if (slash_seen) fail("/ may appear only once", p.start());
        if (star_seen) fail("/ must be ahead of *", p.start());
        // The marker divides what stands before it, so it needs at least one parameter there. The
        // earlier tests make sure it comes once and ahead of any star.
        if (positional.empty()) fail("at least one argument must precede /", p.start());
        slash_seen = true;
        // Everything collected so far becomes positional-only: in `a, b, /, c` this stores 2, and
        // c later falls into args.
        posonly = positional.size();
        continue;
      default: fail("invalid syntax", p.start());
    }
    Param param;
    const JsonRef annotation = pp.annotation ? type_expr_to_json(*pp.annotation) : null();
    param.arg = node("Arg", pp.start, pp.end, {{"arg", identifier(*pp.name)}, {"annotation", annotation}, {"type_comment", null()}});
    param.has_default = pp.default_value != nullptr;
    param.default_value = param.has_default ? expr_to_json(*pp.default_value) : null();
    if (star_seen) {
      // The first keyword-only parameter satisfies a bare star. `**kwargs` skips this line, so `*,
      // **kwargs` is still rejected after the loop.
      bare_star = false;
      kwonly.push_back(param);
    } else {
      // Once a positional parameter has a default, the later ones need one too, even across the
      // slash: `a=1, /, b` fails. Keyword-only parameters are exempt, so `*, a=1, b` is fine.
      if (default_seen && !param.has_default) fail("non-default argument follows default argument", p.start());
      default_seen |= param.has_default;
      positional.push_back(param);
    }
  }
  // The flag can be set only by a child that was read, so parameters is not null at this point.
  if (bare_star) fail("named arguments must follow bare *", parameters->end());

  const auto list = [&](const Param* items, size_t count) {
    const size_t mark = doc_.mark();
    for (size_t i = 0; i < count; ++i) {
      doc_.push(record("ArgWithDefault", {{"arg", items[i].arg}, {"default", items[i].default_value}}));
    }
    return doc_.array_from(mark);
  };
  const JsonRef posonlyargs = list(positional.data(), posonly);
  // The positional-only parameters are the first posonly entries. Without a slash posonly is 0, so
  // the first list is empty and this one takes them all.
  const JsonRef args = list(positional.data() + posonly, positional.size() - posonly);
  const JsonRef kwonlyargs = list(kwonly.data(), kwonly.size());
  return record("Arguments", {{"posonlyargs", posonlyargs},
                              {"args", args},
                              {"vararg", vararg},
                              {"kwonlyargs", kwonlyargs},
                              {"kwarg", kwarg}});
}

// Positional and keyword arguments may be mixed in the source, so the positional ones are pushed
// to the document while the keywords wait in a vector. Both results are handed back through the
// reference parameters.
void Converter::call_arguments_to_json(const Child& argument_list, JsonRef& args, JsonRef& keywords) {
  Kids kids;
  read(argument_list.node, kids);
  std::vector<JsonRef> keyword_list;
  bool keyword_seen = false;
  bool double_star_seen = false;
  const size_t mark = doc_.mark();
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child& a = kids[i];
    if (a.kind == Kind::kToken || a.kind == Kind::kComma || a.kind == Kind::kLeftParen) continue;
    Kids parts;
    switch (a.kind) {
      case Kind::k_keyword_argument: {
        read(a.node, parts);
        const Child* name = parts.field(Field::f_name);
        const Child* value = parts.field(Field::f_value);
        if (name == nullptr || value == nullptr) fail("invalid syntax", a.start());
        const JsonRef name_json = identifier(*name);
        keyword_list.push_back(node("Keyword", a.start(), a.end(), {{"arg", name_json}, {"value", expr_to_json(*value)}}));
        // From here on a plain positional argument is an error, but a starred one is not: `f(k=1,
        // *a)` is valid Python and `f(k=1, a)` is not.
        keyword_seen = true;
        break;
      }
      case Kind::k_dictionary_splat:
        read(a.node, parts);
        if (parts.size() != 2) fail("invalid syntax", a.start());
        // `**d` is stored among the keywords with a null name, in source order with the named
        // ones, so `f(**d, k=1)` keeps d ahead of k.
        keyword_list.push_back(node("Keyword", a.start(), a.end(), {{"arg", null()}, {"value", expr_to_json(parts[1])}}));
        double_star_seen = true;
        break;
      default: {
        // A starred argument (its text starts with the star) is iterable
        // unpacking; anything else is a positional argument.
        const bool starred = text(a.node).substr(0, 1) == "*";
        // The argument is converted before its position is checked, so an error inside the
        // argument is reported ahead of an error about the order.
        const JsonRef item = item_to_json(a);
        if (starred && double_star_seen) {
          fail("iterable argument unpacking follows keyword argument unpacking", a.start());
        }
        // The stricter case is tested first, so for `f(k=1, **d, a)` the message names the
        // unpacking and not the keyword.
        if (!starred && double_star_seen) fail("positional argument follows keyword argument unpacking", a.start());
        if (!starred && keyword_seen) fail("positional argument follows keyword argument", a.start());
        doc_.push(item);
        break;
      }
    }
  }
  args = doc_.array_from(mark);
  keywords = doc_.array(keyword_list.data(), keyword_list.size());
}

// Builds one record for each for clause, together with the if clauses directly behind it. In `[x
// for x in a if p if q for y in b]` the first record gets the conditions p and q and the second
// gets none.
JsonRef Converter::comprehensions_to_json(const Kids& kids, size_t first_clause) {
  const size_t mark = doc_.mark();
  size_t i = first_clause;
  while (i < kids.size()) {
    const Child& clause = kids[i];
    if (clause.kind != Kind::k_for_in_clause) {
      ++i;
      continue;
    }
    Kids parts;
    read(clause.node, parts);
    const Child* left = parts.field(Field::f_left);
    const Child* right = nullptr;
    // An unparenthesized list after `in` shows up as several children with the same field, so they
    // are counted and the last one is kept for the position of the error.
    size_t rights = 0;
    for (size_t k = 0; k < parts.size(); ++k) {
      if (parts[k].field == Field::f_right) {
        right = &parts[k];
        ++rights;
      }
    }
    if (left == nullptr || right == nullptr) fail("invalid syntax", clause.start());
    // `for x in a, b` needs parentheses inside a comprehension.
    if (rights > 1 || parts[parts.size() - 1].kind == Kind::kComma) fail("invalid syntax", right->end());
    const JsonRef target = target_to_json(*left, Ctx::kStore);
    const JsonRef iter = expr_to_json(*right);
    // This second mark sits inside the outer one. The conditions must be closed into their own
    // array before the record is pushed, or they would end up in the list of clauses.
    const size_t ifs_mark = doc_.mark();
    // The outer index moves along here, so when the loop ends it already points at the next clause
    // or past the end.
    for (++i; i < kids.size() && kids[i].kind == Kind::k_if_clause; ++i) {
      Kids condition;
      read(kids[i].node, condition);
      if (condition.size() != 2) fail("invalid syntax", kids[i].start());
      doc_.push(expr_to_json(condition[1]));
    }
    const JsonRef ifs = doc_.array_from(ifs_mark);
    doc_.push(record("Comprehension",
                     {{"target", target}, {"iter", iter}, {"ifs", ifs}, {"is_async", doc_.boolean(parts.has(Kind::kAsync))}}));
  }
  return doc_.array_from(mark);
}

namespace {

// Match patterns. The grammar leaves some patterns as a run of children
// of their parent (a negative number is "-" and the number; the pieces
// of an alternative sit between "|" tokens), so a pattern is read from a
// range of children.
class Patterns {
 public:
  explicit Patterns(Converter& c) : c_(c) {}

  // Reads one pattern from the children in [begin, end). Two children are accepted only as a minus
  // and a number, and otherwise there must be exactly one. An empty range has no child to point
  // at, so its error uses fallback_offset.
  JsonRef from_children(const Kids& kids, size_t begin, size_t end, uint32_t fallback_offset) {
    if (end - begin == 2 && kids[begin].kind == Kind::kMinus &&
        (kids[begin + 1].kind == Kind::k_integer || kids[begin + 1].kind == Kind::k_float)) {
      const JsonRef value = negative_number(kids[begin], kids[begin + 1]);
      return c_.node("MatchValue", kids[begin].start(), kids[begin + 1].end(), {{"value", value}});
    }
    if (end - begin != 1) c_.fail("invalid syntax", begin < end ? kids[begin].start() : fallback_offset);
    return one(kids[begin]);
  }

  // Dispatch for a single pattern node. Wrapper nodes lead back through from_children, so a
  // negative number in a case pattern is recognized at each level of nesting.
  JsonRef one(const Child& p) {
    return c_.nested(p.start(), [&]() -> JsonRef {
      Kids kids;
      c_.read(p.node, kids);
      switch (p.kind) {
        case Kind::k_case_pattern: return from_children(kids, 0, kids.size(), p.start());
        case Kind::k_as_pattern: {
          if (kids.size() != 3 || kids[2].kind != Kind::k_identifier) c_.fail("invalid syntax", p.start());
          const JsonRef inner = one(kids[0]);
          // The name is checked by capture_name, so the wildcard cannot serve as the name after
          // `as`.
          return c_.node("MatchAs", p.start(), p.end(), {{"pattern", inner}, {"name", capture_name(kids[2])}});
        }
        case Kind::kUnderscore: return c_.node("MatchAs", p.start(), p.end(), {{"pattern", c_.null()}, {"name", c_.null()}});
        case Kind::k_union_pattern: {
          JsonDoc& doc = c_.doc();
          const size_t mark = doc.mark();
          size_t begin = 0;
          // The loop runs one step past the last child to close the final alternative. For `-1 |
          // 2` the children are minus, 1, bar and 2, which gives the ranges [0, 2) and [3, 4).
          for (size_t i = 0; i <= kids.size(); ++i) {
            if (i == kids.size() || kids[i].kind == Kind::kPipe) {
              doc.push(from_children(kids, begin, i, p.start()));
              // The next range starts after the bar. Two bars in a row, or one at the end, leave
              // an empty range, which from_children rejects.
              begin = i + 1;
            }
          }
          return c_.node("MatchOr", p.start(), p.end(), {{"patterns", doc.array_from(mark)}});
        }
        case Kind::k_list_pattern:
        case Kind::k_tuple_pattern: {
          size_t items = 0;
          bool comma = false;
          const Child* only = nullptr;
          JsonDoc& doc = c_.doc();
          // Counted up front, because `(a)` is only a group while `(a,)` and `[a]` are sequences.
          // A lone `(*a)` is treated as a group too, and so ends at the error for misplaced stars.
          for (size_t i = 0; i < kids.size(); ++i) {
            if (kids[i].kind == Kind::kComma) comma = true;
            if (kids[i].kind == Kind::k_case_pattern) {
              ++items;
              only = &kids[i];
            }
          }
          // A pattern in parentheses without a comma is a group.
          if (p.kind == Kind::k_tuple_pattern && items == 1 && !comma) return one(*only);
          const size_t mark = doc.mark();
          bool star_seen = false;
          for (size_t i = 0; i < kids.size(); ++i) {
            if (kids[i].kind != Kind::k_case_pattern) continue;
            // A sequence can hold one star at most, since with two it would be unclear how many
            // items each of them takes.
            if (is_star(kids[i])) {
              if (star_seen) c_.fail("multiple starred names in sequence pattern", kids[i].start());
              star_seen = true;
            }
            doc.push(sequence_item(kids[i]));
          }
          return c_.node("MatchSequence", p.start(), p.end(), {{"patterns", doc.array_from(mark)}});
        }
        // Valid stars are taken out by sequence_item before they get here, so reaching this case
        // means that the star stands outside a sequence.
        case Kind::k_splat_pattern: c_.fail("can't use starred pattern here", p.start());
        case Kind::k_dict_pattern: return mapping(p, kids);
        case Kind::k_class_pattern: return class_pattern(p, kids);
        // class_pattern handles keyword patterns itself, so one that arrives here is not directly
        // inside a class pattern.
        case Kind::k_keyword_pattern: c_.fail("invalid syntax", p.start());
        case Kind::k_true: return singleton(p, c_.doc().boolean(true));
        case Kind::k_false: return singleton(p, c_.doc().boolean(false));
        case Kind::k_none: return singleton(p, c_.null());
        case Kind::k_dotted_name: {
          // A single name captures the subject, while a dotted name is looked up and compared:
          // `case x` binds x and `case a.x` tests against its value.
          if (kids.size() == 1) {
            return c_.node("MatchAs", p.start(), p.end(), {{"pattern", c_.null()}, {"name", capture_name(kids[0])}});
          }
          return c_.node("MatchValue", p.start(), p.end(), {{"value", dotted_value(kids)}});
        }
        default: return c_.node("MatchValue", p.start(), p.end(), {{"value", literal(p)}});
      }
    });
  }

  // An item of a sequence pattern: a pattern or a star capture.
  JsonRef sequence_item(const Child& case_pattern) {
    Kids kids;
    c_.read(case_pattern.node, kids);
    if (kids.size() == 1 && kids[0].kind == Kind::k_splat_pattern) {
      Kids splat;
      c_.read(kids[0].node, splat);
      // Both kinds of star share one node kind, so the token is checked to keep `**rest` out of
      // sequences.
      if (splat.size() != 2 || splat[0].kind != Kind::kStar) c_.fail("invalid syntax", kids[0].start());
      // `*_` matches the remaining items without binding them, which is shown by a null name.
      const JsonRef name = splat[1].kind == Kind::kUnderscore ? c_.null() : capture_name(splat[1]);
      return c_.node("MatchStar", kids[0].start(), kids[0].end(), {{"name", name}});
    }
    return one(case_pattern);
  }

  bool is_star(const Child& case_pattern) {
    Kids kids;
    c_.read(case_pattern.node, kids);
    return kids.size() == 1 && kids[0].kind == Kind::k_splat_pattern;
  }

 private:
  JsonRef capture_name(const Child& name) {
    if (name.kind != Kind::k_identifier) c_.fail("invalid syntax", name.start());
    // The underscore is the wildcard and cannot be bound. Callers for which it is valid have to
    // handle it before they call this.
    if (c_.text(name.node) == "_") c_.fail("cannot use '_' as a target", name.start());
    return c_.identifier(name);
  }

  JsonRef singleton(const Child& p, JsonRef value) {
    return c_.node("MatchSingleton", p.start(), p.end(), {{"value", value}});
  }

  // a.b.c as an attribute chain read from its name.
  JsonRef dotted_value(const Kids& parts) {
    JsonRef value{};
    bool first = true;
    uint32_t start = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].kind != Kind::k_identifier) continue;
      if (first) {
        // The start is fixed at the first name and reused, so the links of the chain grow to the
        // right: `a.b.c` gives a Name over `a`, then Attributes over `a.b` and `a.b.c`.
        start = parts[i].start();
        value = c_.node("Name", start, parts[i].end(), {{"id", c_.identifier(parts[i])}, {"ctx", c_.str("Load")}});
        first = false;
      } else {
        value = c_.node("Attribute", start, parts[i].end(),
                        {{"value", value}, {"attr", c_.identifier(parts[i])}, {"ctx", c_.str("Load")}});
      }
    }
    return value;
  }

  JsonRef negative_number(const Child& minus, const Child& number) {
    const JsonRef operand = c_.expr_to_json(number);
    return c_.node("UnaryOp", minus.start(), number.end(), {{"op", c_.str("USub")}, {"operand", operand}});
  }

  bool is_imaginary(const Child& number) {
    const std::string_view t = c_.text(number.node);
    // The suffix decides, as in Python's own notation, so `2j` and `2J` both count as imaginary.
    return !t.empty() && (t.back() == 'j' || t.back() == 'J');
  }

  // A literal value: a number, a string, a complex literal, or a constant.
  JsonRef literal(const Child& p) {
    switch (p.kind) {
      case Kind::k_integer:
      case Kind::k_float: return c_.expr_to_json(p);
      case Kind::k_string:
      case Kind::k_concatenated_string: {
        const JsonRef value = c_.string_to_json(p);
        // An f-string is computed at run time and is therefore no literal to match against. The
        // check comes after the conversion, so a malformed string is reported as such first.
        if (is_format_string(p)) c_.fail("patterns may only match literals and attribute lookups", p.start());
        return value;
      }
      case Kind::k_complex_pattern: {
        Kids parts;
        c_.read(p.node, parts);
        // ["-"] real ("+" | "-") imaginary
        size_t i = 0;
        JsonRef left;
        // After this step i is the index of the operator between the two parts. For `-1+2j` there
        // are four children and i is 2; for `1-2j` there are three and i is 1.
        if (parts.size() == 4 && parts[0].kind == Kind::kMinus) {
          left = negative_number(parts[0], parts[1]);
          i = 2;
        } else if (parts.size() == 3) {
          left = c_.expr_to_json(parts[0]);
          i = 1;
        } else {
          c_.fail("invalid syntax", p.start());
        }
        const Child& real = parts[i - 1];
        const Child& imag = parts[i + 1];
        // The order is strict: `2j+1` fails on its first part and `1+2` on its second.
        if (is_imaginary(real)) c_.fail("real number required in complex literal", real.start());
        if (!is_imaginary(imag)) c_.fail("imaginary number required in complex literal", imag.start());
        const std::string_view op = c_.text(parts[i].node);
        const JsonRef right = c_.expr_to_json(imag);
        return c_.node("BinOp", p.start(), p.end(), {{"left", left}, {"op", c_.str(op == "+" ? "Add" : "Sub")}, {"right", right}});
      }
      default: c_.fail("invalid syntax", p.start());
    }
  }

  bool is_format_string(const Child& p) {
    Kids pieces;
    if (p.kind == Kind::k_string) {
      // A single string is tested directly. For adjacent strings the pieces are examined one after
      // another, and one f-string among them is enough.
      return string_is_format(p);
    }
    c_.read(p.node, pieces);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].kind == Kind::k_string && string_is_format(pieces[i])) return true;
    }
    return false;
  }

  bool string_is_format(const Child& s) {
    const std::string_view t = c_.text(s.node);
    for (char ch : t) {
      // Only the prefix before the first quote is examined. `rf"x"` reaches the f and counts as a
      // format string, while `"f"` meets the quote first and does not.
      if (ch == '\'' || ch == '"') return false;
      if (ch == 'f' || ch == 'F') return true;
    }
    return false;
  }

  // Mapping keys: literals and attribute lookups.
  JsonRef mapping_key(const Kids& kids, size_t begin, size_t end) {
    // The minus and its number are separate children here too, so a key such as `-1` spans two of
    // them.
    if (end - begin == 2 && kids[begin].kind == Kind::kMinus) return negative_number(kids[begin], kids[begin + 1]);
    if (end - begin != 1) c_.fail("invalid syntax", kids[begin].start());
    const Child& key = kids[begin];
    Kids parts;
    switch (key.kind) {
      case Kind::k_true: return constant(key, c_.doc().boolean(true));
      case Kind::k_false: return constant(key, c_.doc().boolean(false));
      case Kind::k_none: return constant(key, c_.null());
      case Kind::k_dotted_name:
        c_.read(key.node, parts);
        // A bare name would be a capture, which makes no sense as a key, so at least one dot is
        // required.
        if (parts.size() == 1) c_.fail("mapping pattern keys may only match literals and attribute lookups", key.start());
        return dotted_value(parts);
      default: return literal(key);
    }
  }

  JsonRef constant(const Child& at, JsonRef value) {
    return c_.node("Constant", at.start(), at.end(), {{"value", value}, {"kind", c_.null()}});
  }

  JsonRef mapping(const Child& p, const Kids& kids) {
    JsonDoc& doc = c_.doc();
    // Keys go to a vector while the value patterns are pushed to the document. One of each is
    // added per entry, so equal positions belong together.
    std::vector<JsonRef> keys;
    JsonRef rest = c_.null();
    bool rest_seen = false;
    const size_t mark = doc.mark();
    size_t i = 0;
    while (i < kids.size()) {
      const Child& k = kids[i];
      if (k.field == Field::f_key) {
        if (rest_seen) c_.fail("invalid syntax", k.start());
        // The children of one key form a run with the same field. In `{-1: x}` the minus and the 1
        // are both key children, so the run has length 2 and goes to mapping_key as a whole.
        size_t key_end = i;
        while (key_end < kids.size() && kids[key_end].field == Field::f_key) ++key_end;
        keys.push_back(mapping_key(kids, i, key_end));
        i = key_end;
        while (i < kids.size() && kids[i].field != Field::f_value) ++i;
        // The search must end at a value child; running off the end means that the key has no
        // pattern, and kids[i] below would be out of range.
        if (i == kids.size()) c_.fail("invalid syntax", k.start());
        doc.push(one(kids[i]));
        ++i;
        continue;
      }
      if (k.kind == Kind::k_splat_pattern) {
        Kids splat;
        c_.read(k.node, splat);
        // `**rest` may appear once and must be last. This test catches a second one, and the check
        // at the top of the key branch catches a key that comes after it.
        if (rest_seen || splat.size() != 2 || splat[0].kind != Kind::kDoubleStar || splat[1].kind != Kind::k_identifier) {
          c_.fail("invalid syntax", k.start());
        }
        rest = capture_name(splat[1]);
        rest_seen = true;
      } else if (!is_pattern_punctuation(k.kind)) {
        c_.fail("invalid syntax", k.start());
      }
      ++i;
    }
    const JsonRef patterns = doc.array_from(mark);
    return c_.node("MatchMapping", p.start(), p.end(),
                   {{"keys", doc.array(keys.data(), keys.size())}, {"patterns", patterns}, {"rest", rest}});
  }

  JsonRef class_pattern(const Child& p, const Kids& kids) {
    if (kids.empty() || kids[0].kind != Kind::k_dotted_name) c_.fail("invalid syntax", p.start());
    Kids name_parts;
    c_.read(kids[0].node, name_parts);
    // The class is looked up and not bound, so a single name is read here as a value, unlike in an
    // ordinary pattern.
    const JsonRef cls = dotted_value(name_parts);
    JsonDoc& doc = c_.doc();
    std::vector<JsonRef> kwd_attrs;
    std::vector<JsonRef> kwd_patterns;
    const size_t mark = doc.mark();
    for (size_t i = 1; i < kids.size(); ++i) {
      if (kids[i].kind != Kind::k_case_pattern) continue;
      Kids inner;
      c_.read(kids[i].node, inner);
      if (inner.size() == 1 && inner[0].kind == Kind::k_keyword_pattern) {
        Kids keyword;
        c_.read(inner[0].node, keyword);
        if (keyword.size() < 3 || keyword[0].kind != Kind::k_identifier || keyword[1].kind != Kind::kEquals) {
          c_.fail("invalid syntax", inner[0].start());
        }
        kwd_attrs.push_back(c_.identifier(keyword[0]));
        // Names and patterns are added as pairs, so the two arrays line up. The value starts after
        // the name and the equals sign: in `P(x=-1)` the range [2, 4) holds the minus and the 1.
        kwd_patterns.push_back(from_children(keyword, 2, keyword.size(), inner[0].start()));
        continue;
      }
      // Order is checked by whether a keyword has been stored yet: `P(0, y=1)` passes and `P(y=1,
      // 0)` fails.
      if (!kwd_attrs.empty()) c_.fail("positional patterns follow keyword patterns", kids[i].start());
      doc.push(one(kids[i]));
    }
    const JsonRef patterns = doc.array_from(mark);
    return c_.node("MatchClass", p.start(), p.end(),
                   {{"cls", cls},
                    {"patterns", patterns},
                    {"kwd_attrs", doc.array(kwd_attrs.data(), kwd_attrs.size())},
                    {"kwd_patterns", doc.array(kwd_patterns.data(), kwd_patterns.size())}});
  }

  Converter& c_;
};

}  // namespace

// Reads a complete pattern, in which a star at the top is an error.
JsonRef Converter::pattern_to_json(const Child& pattern) { return Patterns(*this).one(pattern); }

// Reads one item of a sequence, so here a star capture is accepted and becomes a MatchStar node.
JsonRef Converter::sequence_pattern_to_json(const Child& pattern) { return Patterns(*this).sequence_item(pattern); }

JsonRef Converter::type_params_to_json(const Child* type_parameter) {
  // A definition without a type parameter list passes null and gets an empty array instead of a
  // null value.
  if (type_parameter == nullptr) return doc_.array(nullptr, 0);
  Kids kids;
  read(type_parameter->node, kids);
  const size_t mark = doc_.mark();
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].kind != Kind::k_type) continue;
    Kids wrapper;
    read(kids[i].node, wrapper);
    // Each parameter sits in a type wrapper with exactly one child, and the kind of that child
    // tells the forms apart.
    if (wrapper.size() != 1) fail("invalid syntax", kids[i].start());
    const Child& param = wrapper[0];
    Kids parts;
    read(param.node, parts);
    switch (param.kind) {
      case Kind::k_identifier:
        doc_.push(node("TypeVar", param.start(), param.end(), {{"name", identifier(param)}, {"bound", null()}}));
        break;
      case Kind::k_constrained_type: {
        // T: bound
        if (parts.size() != 3) fail("invalid syntax", param.start());
        Kids name;
        // The name before the colon is wrapped once more, so it is unpacked and checked to be a
        // plain identifier; something like `a.b: int` is rejected.
        read(parts[0].node, name);
        if (name.size() != 1 || name[0].kind != Kind::k_identifier) fail("invalid syntax", param.start());
        const JsonRef name_json = identifier(name[0]);
        doc_.push(node("TypeVar", param.start(), param.end(), {{"name", name_json}, {"bound", type_expr_to_json(parts[2])}}));
        break;
      }
      case Kind::k_splat_type: {
        if (parts.size() != 2 || parts[1].kind != Kind::k_identifier) fail("invalid syntax", param.start());
        // The token separates the two starred forms: `**P` gives a ParamSpec and `*Ts` a
        // TypeVarTuple. Neither takes a bound here.
        const bool spec = parts[0].kind == Kind::kDoubleStar;
        doc_.push(node(spec ? "ParamSpec" : "TypeVarTuple", param.start(), param.end(), {{"name", identifier(parts[1])}}));
        break;
      }
      default: fail("invalid syntax", param.start());
    }
  }
  return doc_.array_from(mark);
}

}  // namespace tessary::python_parser
