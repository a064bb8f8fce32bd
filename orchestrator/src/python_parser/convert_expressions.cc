// Expressions, targets and annotations.
#include <cstring>
#include <string>
#include <vector>

#include "python_parser/converter.h"

namespace tessary::python_parser {
namespace {

// The child lists read below still hold brackets, separators and operator tokens, and the walks
// over them use this test to step past those. Kinds such as kFrom and kStar are not covered, so
// code that can meet them has to test for them itself, as yield_expr does with kFrom.
bool is_punctuation(Kind kind) {
  return kind == Kind::kToken || kind == Kind::kComma || kind == Kind::kLeftParen || kind == Kind::kLeftBracket ||
         kind == Kind::kColon;
}

// Converts one expression node to JSON. The constructor reads the node's children into kids_, and
// the methods pick parts from there by field or by position, hand sub-expressions back to the
// Converter, and wrap the results with make. Each level of recursion builds its own instance.
// Lists are collected in the document between mark and array_from, so a conversion that runs
// between those two calls has to leave the document's pending items as it found them.
class Expressions {
 public:
  // The expression is held by reference, so the Child passed in must outlive this object. The
  // children are read even for kinds whose conversion happens elsewhere, such as strings.
  Expressions(Converter& c, const Child& expr) : c_(c), expr_(expr) { c_.read(expr.node, kids_); }

  // The new node gets the full range of expr_. Methods whose result covers another range, such as
  // slice, starred or the tuple inside a subscript, call c_.node with their own offsets.
  JsonRef make(std::string_view type, std::initializer_list<JsonMember> fields) {
    return c_.node(type, expr_.start(), expr_.end(), fields);
  }
  JsonRef ctx_name(Ctx ctx) { return c_.str(expr_context_name(ctx)); }

  // The dereference at the end relies on fail not returning, so callers get a child that exists
  // and need no null check of their own.
  const Child& required(Field field) {
    const Child* child = kids_.field(field);
    if (child == nullptr) c_.fail("invalid syntax", expr_.start());
    return *child;
  }

  // The n-th child that is not punctuation.
  const Child& operand(size_t n) {
    // The counter n is used up as operands go by. In `a if t else b`, operand(1) passes a, which
    // takes n from 1 to 0, steps over the keyword token and returns t.
    for (size_t i = 0; i < kids_.size(); ++i) {
      if (is_punctuation(kids_[i].kind)) continue;
      if (n-- == 0) return kids_[i];
    }
    c_.fail("invalid syntax", expr_.start());
  }

  // Serves starred nodes, where the operand comes after the star. The empty check has to come
  // first, because size() - 1 on an empty list would wrap round to a huge index.
  const Child& last() {
    if (kids_.empty()) c_.fail("invalid syntax", expr_.start());
    return kids_[kids_.size() - 1];
  }

  JsonRef name(Ctx ctx) { return make("Name", {{"id", c_.identifier(expr_)}, {"ctx", ctx_name(ctx)}}); }

  JsonRef number() {
    auto parsed = parse_number(c_.text(expr_.node));
    if (!parsed.ok()) {
      // The parser reports an offset inside the literal, so the literal's start is added to place
      // the error in the source: a literal at byte 10 with its error at offset 3 is reported at
      // byte 13.
      c_.fail(parsed.error().message, expr_.start() + static_cast<uint32_t>(parsed.error().offset));
    }
    JsonDoc& doc = c_.doc();
    const Number& n = parsed.value();
    JsonRef value;
    switch (n.kind) {
      // Integers are written from their decimal form and not from n.value. Python integers have no
      // size limit, while a double starts to lose exact integers above 2 to the power 53.
      case Number::Kind::kInteger: value = doc.copy(n.decimal); break;
      case Number::Kind::kFloat: value = doc.number(n.value); break;
      case Number::Kind::kImaginary:
        // An imaginary literal has no plain JSON number, so it becomes an object with both parts:
        // `2j` gives imag 2 and real 0.
        value = doc.object({{"imag", doc.number(n.value)}, {"real", doc.number(0.0)}});
        break;
    }
    return constant(value);
  }

  // Shared by numbers, True, False, None and the ellipsis, for which kind is null. String literals
  // do not pass through here; expr_to_json sends them to string_to_json.
  JsonRef constant(JsonRef value) { return make("Constant", {{"value", value}, {"kind", c_.null()}}); }

  JsonRef unary() {
    const std::string_view op = c_.text(required(Field::f_operator).node);
    // Whatever is neither + nor - is taken as the inversion operator. `not` does not arrive here,
    // since it has a node kind of its own that expr_to_json handles.
    const std::string_view name = op == "+" ? "UAdd" : op == "-" ? "USub" : "Invert";
    return make("UnaryOp", {{"op", c_.str(name)}, {"operand", c_.expr_to_json(required(Field::f_argument))}});
  }

  // The whole chain is passed on, not just this operator with its two sides, because the nesting
  // of the tree is not trusted for precedence. Nested binary nodes are flattened there and do not
  // come back through this method one by one.
  JsonRef binary() { return c_.binary_chain_to_json(expr_); }

  // a or b or c is one BoolOp of three values; the grammar nests it to the
  // left. Parenthesized operands stay nodes of their own.
  JsonRef boolean() {
    // The loop walks down the left side and collects right operands. For `a or b or c`, read as
    // `(a or b) or c`, rights holds c, then c and b, and leftmost ends as a.
    const std::string_view op = c_.text(required(Field::f_operator).node);
    std::vector<Child> rights;
    rights.push_back(required(Field::f_right));
    Child leftmost = required(Field::f_left);
    while (leftmost.kind == Kind::k_boolean_operator) {
      Kids inner;
      c_.read(leftmost.node, inner);
      const Child* inner_op = inner.field(Field::f_operator);
      const Child* inner_left = inner.field(Field::f_left);
      const Child* inner_right = inner.field(Field::f_right);
      if (inner_op == nullptr || inner_left == nullptr || inner_right == nullptr) {
        c_.fail("invalid syntax", leftmost.start());
      }
      // Only a run of the same operator is merged. In `a and b or c` the walk stops at the `and`,
      // which then becomes the first value of the outer Or.
      if (c_.text(inner_op->node) != op) break;
      rights.push_back(*inner_right);
      // Both children are copied out by value, because inner and the pointers into it end with
      // this pass of the loop.
      leftmost = *inner_left;
    }
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    doc.push(c_.expr_to_json(leftmost));
    // The right operands were collected from last to first, so they are pushed in reverse to
    // restore source order. Testing i before the decrement lets the loop reach index 0 without the
    // unsigned counter wrapping.
    for (size_t i = rights.size(); i-- > 0;) doc.push(c_.expr_to_json(rights[i]));
    return make("BoolOp", {{"op", c_.str(op == "and" ? "And" : "Or")}, {"values", doc.array_from(mark)}});
  }

  JsonRef compare() {
    JsonDoc& doc = c_.doc();
    // Operators and operands alternate in the source, but the document collects one list at a time
    // here. The operators therefore wait in a vector while the comparators are pushed: `a < b <=
    // c` gives left a, two operators, and the comparators b and c.
    std::vector<JsonRef> ops;
    const JsonRef left = c_.expr_to_json(operand(0));
    const size_t mark = doc.mark();
    bool first = true;
    for (size_t i = 0; i < kids_.size(); ++i) {
      const Child& k = kids_[i];
      if (k.field == Field::f_operators) {
        // The operator is identified by its node type and not by its text, so extra spaces inside
        // `not  in` or `is  not` make no difference.
        const std::string_view name = cmpop_name(ts_node_type(k.node));
        if (name.empty()) c_.fail("invalid syntax", k.start());
        ops.push_back(c_.str(name));
      } else if (!is_punctuation(k.kind)) {
        // The first operand was already converted as left, so it is passed over here and must not
        // be pushed a second time.
        if (first) {
          first = false;
          continue;
        }
        doc.push(c_.expr_to_json(k));
      }
    }
    // Each operator needs exactly one comparator. Counting by the difference of marks also depends
    // on the nested conversions having left nothing behind in the document.
    if (ops.empty() || doc.mark() - mark != ops.size()) c_.fail("invalid syntax", expr_.start());
    const JsonRef comparators = doc.array_from(mark);
    return make("Compare", {{"left", left}, {"ops", doc.array(ops.data(), ops.size())}, {"comparators", comparators}});
  }

  JsonRef lambda() {
    // `lambda: 0` has no parameters child. The null pointer is passed through on purpose, and
    // arguments_to_json answers it with empty lists.
    const JsonRef args = c_.arguments_to_json(kids_.field(Field::f_parameters));
    return make("Lambda", {{"args", args}, {"body", c_.expr_to_json(required(Field::f_body))}});
  }

  JsonRef conditional() {
    // The operands are converted in source order, which differs from the order of the output
    // fields: for `x if c else y`, operand 0 is the body, 1 the test and 2 the orelse.
    const JsonRef body = c_.expr_to_json(operand(0));
    const JsonRef test = c_.expr_to_json(operand(1));
    const JsonRef orelse = c_.expr_to_json(operand(2));
    return make("IfExp", {{"test", test}, {"body", body}, {"orelse", orelse}});
  }

  JsonRef named() {
    const JsonRef target = c_.target_to_json(required(Field::f_name), Ctx::kStore);
    return make("NamedExpr", {{"target", target}, {"value", c_.expr_to_json(required(Field::f_value))}});
  }

  JsonRef await() {
    // `await a ** b` is `(await a) ** b`; the grammar reads `await (a ** b)`.
    const Child& value = operand(0);
    // Only a bare power is regrouped. In `await (a ** b)` the operand is a parenthesized
    // expression, so this test fails and the await keeps the whole power as its value.
    if (value.kind == Kind::k_binary_operator) {
      Kids power;
      c_.read(value.node, power);
      const Child* left = power.field(Field::f_left);
      const Child* op = power.field(Field::f_operator);
      const Child* right = power.field(Field::f_right);
      if (left != nullptr && op != nullptr && right != nullptr && c_.text(op->node) == "**") {
        // The await now ends where the left operand ends, while the BinOp built by make takes over
        // the full range. For `await a ** b` the Await covers `await a` and the BinOp covers
        // everything.
        const JsonRef awaited = c_.node("Await", expr_.start(), left->end(), {{"value", c_.expr_to_json(*left)}});
        return make("BinOp", {{"left", awaited}, {"op", c_.str("Pow")}, {"right", c_.expr_to_json(*right)}});
      }
    }
    return make("Await", {{"value", c_.expr_to_json(value)}});
  }

  JsonRef attribute(Ctx ctx) {
    // The object is read, whatever is done to the attribute: in `a.b = 1` the attribute is stored,
    // but a itself is loaded. Subscript treats its value the same way.
    const JsonRef value = c_.expr_to_json(required(Field::f_object));
    return make("Attribute", {{"value", value}, {"attr", c_.identifier(required(Field::f_attribute))}, {"ctx", ctx_name(ctx)}});
  }

  // An item of a tuple, list, set or subscript, where a starred expression
  // may stand.
  JsonRef element(const Child& item) {
    // Slices must be caught here, since expr_to_json has no case for them and would reject them as
    // invalid syntax.
    if (item.kind == Kind::k_slice) return slice(item);
    return c_.item_to_json(item);
  }

  JsonRef starred(const Child& item, Ctx ctx) {
    Kids inner;
    c_.read(item.node, inner);
    // Exactly two children are expected, the star and its operand, so inner[1] is the operand.
    if (inner.size() != 2) c_.fail("invalid syntax", item.start());
    // The context is handed down with the star: in `a, *b = c` both the Starred node and b are
    // stores.
    const JsonRef value = ctx == Ctx::kLoad ? c_.expr_to_json(inner[1]) : c_.target_to_json(inner[1], ctx);
    return c_.node("Starred", item.start(), item.end(), {{"value", value}, {"ctx", c_.str(expr_context_name(ctx))}});
  }

  JsonRef slice(const Child& item) {
    Kids parts;
    c_.read(item.node, parts);
    // The number of colons seen so far selects the slot. In `x[1::2]`, 1 lands in slot 0 and 2 in
    // slot 2, while slot 1 stays null and becomes a null upper bound.
    const Child* bounds[3] = {nullptr, nullptr, nullptr};
    size_t colons = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].kind == Kind::kColon) {
        ++colons;
      } else if (colons < 3) {
        bounds[colons] = &parts[i];
      }
    }
    const auto bound = [&](const Child* b) { return b ? c_.expr_to_json(*b) : c_.null(); };
    const JsonRef lower = bound(bounds[0]);
    const JsonRef upper = bound(bounds[1]);
    const JsonRef step = bound(bounds[2]);
    return c_.node("Slice", item.start(), item.end(), {{"lower", lower}, {"upper", upper}, {"step", step}});
  }

  JsonRef subscript(Ctx ctx) {
    const JsonRef value = c_.expr_to_json(required(Field::f_value));
    // The first pass finds out whether the index is a single value or a tuple, and how far a tuple
    // would reach. Later code depends on end being the end of the last item or of the comma after
    // it.
    const Child* first = nullptr;
    size_t count = 0;
    uint32_t end = 0;
    bool comma = false;
    for (size_t i = 0; i < kids_.size(); ++i) {
      if (kids_[i].field == Field::f_subscript) {
        if (first == nullptr) first = &kids_[i];
        ++count;
        end = kids_[i].end();
        // Each item clears the flag again, so after the loop it is set only for a trailing comma.
        // In `x[a,]` the count is 1 and the flag is set, which makes a tuple of one covering `a,`.
        comma = false;
      } else if (kids_[i].kind == Kind::kComma) {
        comma = true;
        end = kids_[i].end();
      }
    }
    if (first == nullptr) c_.fail("invalid syntax", expr_.start());
    JsonRef index;
    // One starred item is a tuple of one, as an item with a comma after it.
    if (count == 1 && !comma && c_.text(first->node).substr(0, 1) != "*") {
      // The star is looked for in the text and not in the node kind, because in `x[*a.b]` the item
      // can be an attribute node whose leftmost operand carries the star.
      index = element(*first);
    } else {
      JsonDoc& doc = c_.doc();
      const size_t mark = doc.mark();
      for (size_t i = 0; i < kids_.size(); ++i) {
        if (kids_[i].field == Field::f_subscript) doc.push(element(kids_[i]));
      }
      index = c_.node("Tuple", first->start(), end, {{"elts", doc.array_from(mark)}, {"ctx", c_.str("Load")}});
    }
    return make("Subscript", {{"value", value}, {"slice", index}, {"ctx", ctx_name(ctx)}});
  }

  JsonRef call() {
    const JsonRef func = c_.expr_to_json(required(Field::f_function));
    const Child& arguments = required(Field::f_arguments);
    JsonRef args;
    JsonRef keywords;
    // In `f(x for x in y)` the arguments child is the generator expression itself and not an
    // argument list, so it becomes the one positional argument and keywords is an empty array.
    if (arguments.kind == Kind::k_generator_expression) {
      const JsonRef generator = c_.expr_to_json(arguments);
      args = c_.doc().array(&generator, 1);
      keywords = c_.doc().array(nullptr, 0);
    } else {
      c_.call_arguments_to_json(arguments, args, keywords);
    }
    return make("Call", {{"func", func}, {"args", args}, {"keywords", keywords}});
  }

  // The items of a tuple, list or set display.
  JsonRef elements() {
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    for (size_t i = 0; i < kids_.size(); ++i) {
      const Child& k = kids_[i];
      if (is_punctuation(k.kind)) continue;
      // A yield may stand in a display only inside parentheses. `[(yield x)]` arrives as a
      // parenthesized expression and does not reach this check.
      if (k.kind == Kind::k_yield) c_.fail("invalid syntax", k.start());
      doc.push(element(k));
    }
    return doc.array_from(mark);
  }

  JsonRef display(std::string_view type, Ctx ctx) {
    const JsonRef elts = elements();
    // The Set node has no ctx field, since a set display cannot be assigned to; lists and tuples
    // can, so they carry one.
    if (type == "Set") return make("Set", {{"elts", elts}});
    return make(type, {{"elts", elts}, {"ctx", ctx_name(ctx)}});
  }

  JsonRef parenthesized(Ctx ctx) {
    const Child& inner = operand(0);
    // Parentheses alone do not make a tuple, so `(*a)` is rejected here, while `(*a,)` is a tuple
    // node and is converted by display.
    if (inner.kind == Kind::k_list_splat) c_.fail("cannot use starred expression here", inner.start());
    if (inner.kind == Kind::k_yield) return yield_expr(inner);
    // No node is made for the parentheses. The inner expression is returned with its own range,
    // which leaves the parentheses out.
    return ctx == Ctx::kLoad ? c_.expr_to_json(inner) : c_.target_to_json(inner, ctx);
  }

  JsonRef dictionary() {
    JsonDoc& doc = c_.doc();
    // Keys and values stay in step: each entry adds one key to the vector and pushes one value, so
    // equal positions in the two output arrays belong together.
    std::vector<JsonRef> keys;
    const size_t mark = doc.mark();
    for (size_t i = 0; i < kids_.size(); ++i) {
      const Child& k = kids_[i];
      if (k.kind == Kind::k_pair) {
        Kids pair;
        c_.read(k.node, pair);
        const Child* key = pair.field(Field::f_key);
        const Child* value = pair.field(Field::f_value);
        if (key == nullptr || value == nullptr) c_.fail("invalid syntax", k.start());
        keys.push_back(c_.expr_to_json(*key));
        doc.push(c_.expr_to_json(*value));
      } else if (k.kind == Kind::k_dictionary_splat) {
        Kids splat;
        c_.read(k.node, splat);
        if (splat.size() != 2) c_.fail("invalid syntax", k.start());
        // A `**m` entry is marked by a null key with m as its value. `{"a": 1, **m}` gives the
        // keys "a" and null and the values 1 and m.
        keys.push_back(c_.null());
        doc.push(c_.expr_to_json(splat[1]));
      } else if (!is_punctuation(k.kind)) {
        c_.fail("invalid syntax", k.start());
      }
    }
    const JsonRef values = doc.array_from(mark);
    return make("Dict", {{"keys", doc.array(keys.data(), keys.size())}, {"values", values}});
  }

  // Children ahead of the first for clause belong to the element, so the clause reader is told to
  // start after them.
  size_t first_clause() const {
    for (size_t i = 0; i < kids_.size(); ++i) {
      if (kids_[i].kind == Kind::k_for_in_clause) return i;
    }
    return kids_.size();
  }

  JsonRef comprehension(std::string_view type) {
    const Child& body = required(Field::f_body);
    if (type == "DictComp") {
      Kids pair;
      c_.read(body.node, pair);
      const Child* key = pair.field(Field::f_key);
      const Child* value = pair.field(Field::f_value);
      // A dictionary comprehension needs a key and value pair as its body. All three conditions
      // must hold before the pointers are used below.
      if (body.kind != Kind::k_pair || key == nullptr || value == nullptr) c_.fail("invalid syntax", body.start());
      const JsonRef key_json = c_.expr_to_json(*key);
      const JsonRef value_json = c_.expr_to_json(*value);
      return make(type, {{"key", key_json}, {"value", value_json}, {"generators", c_.comprehensions_to_json(kids_, first_clause())}});
    }
    // `[*a for a in b]` gets this specific message, where converting the body as an ordinary
    // expression would report the star in more general terms.
    if (body.kind == Kind::k_list_splat) c_.fail("iterable unpacking cannot be used in comprehension", body.start());
    const JsonRef elt = c_.expr_to_json(body);
    return make(type, {{"elt", elt}, {"generators", c_.comprehensions_to_json(kids_, first_clause())}});
  }

  JsonRef yield_expr(const Child& y) {
    Kids kids;
    c_.read(y.node, kids);
    const bool from = kids.has(Kind::kFrom);
    // Stays null for a bare `yield`, which is valid and gives a Yield node with a null value.
    // `yield from` has no such short form and fails without a value.
    const Child* value = nullptr;
    for (size_t i = 0; i < kids.size(); ++i) {
      if (!is_punctuation(kids[i].kind) && kids[i].kind != Kind::kFrom) value = &kids[i];
    }
    if (from) {
      if (value == nullptr) c_.fail("invalid syntax", y.start());
      return c_.node("YieldFrom", y.start(), y.end(), {{"value", c_.expr_to_json(*value)}});
    }
    return c_.node("Yield", y.start(), y.end(), {{"value", value ? c_.expr_to_json(*value) : c_.null()}});
  }

  // A tuple without parentheses (an expression list, or a pattern list
  // read as an expression).
  JsonRef bare_tuple(Ctx ctx) {
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    for (size_t i = 0; i < kids_.size(); ++i) {
      const Child& k = kids_[i];
      if (is_punctuation(k.kind)) continue;
      // When loading, items go through element so that `*a` is accepted. For the other contexts
      // target_to_json decides what may stand here and passes the context down to each item.
      doc.push(ctx == Ctx::kLoad ? element(k) : c_.target_to_json(k, ctx));
    }
    return make("Tuple", {{"elts", doc.array_from(mark)}, {"ctx", ctx_name(ctx)}});
  }

  // A target in a tuple, list or starred target.
  JsonRef target_sequence(std::string_view type, Ctx ctx) {
    // One item in parentheses without a comma is that item, parenthesized.
    size_t items = 0;
    // Items and commas are counted first, because `(a) = x` stores into a itself while `(a,) = x`
    // unpacks a tuple of one. Brackets always make a list, so the rule is limited to tuples, and
    // `() = x` gives an empty Tuple.
    bool comma = false;
    const Child* only = nullptr;
    for (size_t i = 0; i < kids_.size(); ++i) {
      if (kids_[i].kind == Kind::kComma) comma = true;
      if (!is_punctuation(kids_[i].kind)) {
        ++items;
        only = &kids_[i];
      }
    }
    if (type == "Tuple" && items == 1 && !comma) {
      if (only->kind == Kind::k_list_splat || only->kind == Kind::k_list_splat_pattern) {
        c_.fail("cannot use starred expression here", only->start());
      }
      return c_.target_to_json(*only, ctx);
    }
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    for (size_t i = 0; i < kids_.size(); ++i) {
      if (!is_punctuation(kids_[i].kind)) doc.push(c_.target_to_json(kids_[i], ctx));
    }
    return make(type, {{"elts", doc.array_from(mark)}, {"ctx", ctx_name(ctx)}});
  }

 private:
  Converter& c_;
  const Child& expr_;
  Kids kids_;
};

}  // namespace

// Central dispatch on the node kind. The recursion runs through nested with the offset of the
// current expression, and the context is handed on to the kinds that take one; operators, calls
// and literals ignore it.
JsonRef Converter::expr_to_json(const Child& expr, Ctx ctx) {
  return nested(expr.start(), [&]() -> JsonRef {
    Expressions e(*this, expr);
    switch (expr.kind) {
      case Kind::k_identifier: return e.name(ctx);
      case Kind::k_integer:
      case Kind::k_float: return e.number();
      case Kind::k_string:
      case Kind::k_concatenated_string: return string_to_json(expr);
      case Kind::k_true: return e.constant(doc_.boolean(true));
      case Kind::k_false: return e.constant(doc_.boolean(false));
      case Kind::k_none: return e.constant(null());
      case Kind::k_ellipsis: return e.constant(str("..."));
      case Kind::k_unary_operator: return e.unary();
      case Kind::k_not_operator:
        return e.make("UnaryOp", {{"op", str("Not")}, {"operand", expr_to_json(e.required(Field::f_argument))}});
      case Kind::k_binary_operator: return e.binary();
      case Kind::k_boolean_operator: return e.boolean();
      case Kind::k_comparison_operator: return e.compare();
      case Kind::k_lambda: return e.lambda();
      case Kind::k_conditional_expression: return e.conditional();
      case Kind::k_named_expression: return e.named();
      case Kind::k_await: return e.await();
      case Kind::k_attribute: return e.attribute(ctx);
      case Kind::k_subscript: return e.subscript(ctx);
      case Kind::k_call: return e.call();
      case Kind::k_list: return e.display("List", ctx);
      case Kind::k_tuple: return e.display("Tuple", ctx);
      case Kind::k_set: return e.display("Set", ctx);
      case Kind::k_parenthesized_expression: return e.parenthesized(ctx);
      case Kind::k_dictionary: return e.dictionary();
      case Kind::k_list_comprehension: return e.comprehension("ListComp");
      case Kind::k_set_comprehension: return e.comprehension("SetComp");
      case Kind::k_dictionary_comprehension: return e.comprehension("DictComp");
      case Kind::k_generator_expression: return e.comprehension("GeneratorExp");
      case Kind::k_yield: return e.yield_expr(expr);
      case Kind::k_expression_list:
      // A bare list that arrives here is being read, even when the grammar took it for a pattern,
      // so the context is fixed to load. target_to_json handles the same kinds with the caller's
      // context.
      case Kind::k_pattern_list: return e.bare_tuple(Ctx::kLoad);
      case Kind::k_type: return type_expr_to_json(expr);
      case Kind::k_list_splat:
        // A star is accepted only if it is the very node that item_to_json is lifting out of a
        // chain. It is then replaced by its operand, and any other star that gets here is an
        // error.
        if (!ts_node_is_null(unsplat_) && ts_node_eq(expr.node, unsplat_)) return expr_to_json(e.last());
        fail("cannot use starred expression here", expr.start());
      default: fail("invalid syntax", expr.start());
    }
  });
}

// The entry for positions where a star is allowed, such as display items and call arguments. A
// plain `*a` is a starred node already and is converted at once; the rest deals with a star buried
// inside a chain.
JsonRef Converter::item_to_json(const Child& item) {
  if (item.kind == Kind::k_list_splat) return Expressions(*this, item).starred(item, Ctx::kLoad);
  // `*a.b()`: the star is the leftmost operand of a call, attribute or
  // subscript chain.
  TSNode at = item.node;
  Kind kind = item.kind;
  const SyntaxTables& tables = SyntaxTables::python();
  while (kind == Kind::k_call || kind == Kind::k_attribute || kind == Kind::k_subscript) {
    const char* field = kind == Kind::k_call ? "function" : kind == Kind::k_attribute ? "object" : "value";
    // Moves to the leftmost operand one step at a time. For `*a.b()` it goes from the call to its
    // function, the attribute, then to its object, the starred a, where the loop ends.
    at = ts_node_child_by_field_name(at, field, static_cast<uint32_t>(std::strlen(field)));
    if (ts_node_is_null(at)) break;
    kind = tables.kind(at);
  }
  // Without a star at the far left the item is an ordinary expression. That also covers a chain
  // whose field was missing, since kind then still names the chain node.
  if (kind != Kind::k_list_splat || ts_node_eq(at, item.node)) return expr_to_json(item);
  // The previous state is saved because chains can nest: converting `*f(*a.b).c` meets a second
  // starred chain among the arguments while the outer one is still in progress.
  const TSNode saved = unsplat_;
  const uint32_t saved_star = unsplat_star_;
  const uint32_t saved_operand = unsplat_operand_;
  unsplat_ = at;
  unsplat_star_ = ts_node_start_byte(at);
  unsplat_operand_ = ts_node_start_byte(ts_node_named_child(at, 0));
  const JsonRef value = expr_to_json(item);
  unsplat_ = saved;
  unsplat_star_ = saved_star;
  unsplat_operand_ = saved_operand;
  // The star is put back around the whole chain: `*a.b()` becomes a Starred node whose value is
  // the call, starting at the star and ending with the item.
  return node("Starred", ts_node_start_byte(at), item.end(), {{"value", value}, {"ctx", str("Load")}});
}

// Converts something that is assigned to or deleted. Kinds that cannot be targets end in the
// default case, where the context selects the message.
JsonRef Converter::target_to_json(const Child& target, Ctx ctx) {
  return nested(target.start(), [&]() -> JsonRef {
    Expressions e(*this, target);
    switch (target.kind) {
      case Kind::k_identifier: return e.name(ctx);
      case Kind::k_attribute: return e.attribute(ctx);
      case Kind::k_subscript: return e.subscript(ctx);
      case Kind::k_tuple:
      case Kind::k_tuple_pattern: return e.target_sequence("Tuple", ctx);
      case Kind::k_list:
      case Kind::k_list_pattern: return e.target_sequence("List", ctx);
      case Kind::k_pattern_list:
      case Kind::k_expression_list: return e.bare_tuple(ctx);
      case Kind::k_list_splat:
      case Kind::k_list_splat_pattern:
        // `del *a` is refused here, before starred could pass the delete context on to the
        // operand.
        if (ctx == Ctx::kDel) fail("cannot delete starred", target.start());
        return e.starred(target, ctx);
      case Kind::k_parenthesized_expression: return e.parenthesized(ctx);
      default:
        if (ctx == Ctx::kLoad) return expr_to_json(target);
        fail(ctx == Ctx::kDel ? "cannot delete expression" : "cannot assign to expression", target.start());
    }
  });
}

JsonRef Converter::type_expr_to_json(const Child& type) {
  // Callers need not know which form they hold: a node without the type wrapper is converted as a
  // plain expression.
  if (type.kind != Kind::k_type) return expr_to_json(type);
  Kids kids;
  read(type.node, kids);
  if (kids.size() != 1) fail("invalid syntax", type.start());
  const Child& inner = kids[0];
  return nested(inner.start(), [&]() -> JsonRef {
    Kids parts;
    read(inner.node, parts);
    switch (inner.kind) {
      case Kind::k_generic_type: {
        // name[T, ...]: a subscript of the name.
        if (parts.size() != 2 || parts[0].kind != Kind::k_identifier) fail("invalid syntax", inner.start());
        const JsonRef value = node("Name", parts[0].start(), parts[0].end(),
                                   {{"id", identifier(parts[0])}, {"ctx", str("Load")}});
        Kids items;
        read(parts[1].node, items);
        const Child* first = nullptr;
        size_t count = 0;
        uint32_t end = 0;
        bool comma = false;
        for (size_t i = 0; i < items.size(); ++i) {
          if (items[i].kind == Kind::k_type) {
            if (first == nullptr) first = &items[i];
            ++count;
            end = items[i].end();
            comma = false;
          } else if (items[i].kind == Kind::kComma) {
            comma = true;
            end = items[i].end();
          }
        }
        if (first == nullptr) fail("invalid syntax", parts[1].start());
        // The same rule as for ordinary subscripts: `list[int]` uses the single type as its index,
        // while `dict[str, int]`, `tuple[int,]` and a lone starred item give a Tuple.
        JsonRef index;
        if (count == 1 && !comma && text(first->node).substr(0, 1) != "*") {
          index = type_expr_to_json(*first);
        } else {
          const size_t mark = doc_.mark();
          for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].kind == Kind::k_type) doc_.push(type_expr_to_json(items[i]));
          }
          index = node("Tuple", first->start(), end, {{"elts", doc_.array_from(mark)}, {"ctx", str("Load")}});
        }
        return node("Subscript", inner.start(), inner.end(), {{"value", value}, {"slice", index}, {"ctx", str("Load")}});
      }
      // Unions are built as BinOp nodes by the same code as arithmetic, so `int | str` in an
      // annotation has the same shape as in an expression.
      case Kind::k_union_type: return binary_chain_to_json(inner);
      case Kind::k_member_type: {
        if (parts.size() != 3 || parts[2].kind != Kind::k_identifier) fail("invalid syntax", inner.start());
        const JsonRef value = type_expr_to_json(parts[0]);
        return node("Attribute", inner.start(), inner.end(),
                    {{"value", value}, {"attr", identifier(parts[2])}, {"ctx", str("Load")}});
      }
      case Kind::k_splat_type: {
        // *Ts annotates a variadic parameter; ** has no reading here.
        if (parts.size() != 2 || parts[0].kind != Kind::kStar) fail("invalid syntax", inner.start());
        const JsonRef value = node("Name", parts[1].start(), parts[1].end(),
                                   {{"id", identifier(parts[1])}, {"ctx", str("Load")}});
        return node("Starred", inner.start(), inner.end(), {{"value", value}, {"ctx", str("Load")}});
      }
      // `T: bound` has a meaning only in a type parameter list, where type_params_to_json reads it
      // without coming through here.
      case Kind::k_constrained_type: fail("invalid syntax", inner.start());
      case Kind::k_list_splat:
      case Kind::k_call:
      case Kind::k_attribute:
      // These kinds may carry a star at the far left, so they take the path that accepts one.
      case Kind::k_subscript: return item_to_json(inner);
      default: return expr_to_json(inner);
    }
  });
}


namespace {

// Binding strength of a binary operator, weakest first, as Python orders
// them: | ^ & shifts additive multiplicative power.
int binding(std::string_view op) {
  // Only the order of these numbers matters. The names left over at the end are the multiplicative
  // operators, and the caller has already rejected an empty name.
  if (op == "BitOr") return 1;
  if (op == "BitXor") return 2;
  if (op == "BitAnd") return 3;
  if (op == "LShift" || op == "RShift") return 4;
  if (op == "Add" || op == "Sub") return 5;
  if (op == "Pow") return 7;
  return 6;
}

}  // namespace

JsonRef Converter::binary_chain_to_json(const Child& chain) {
  // The grammar gives ^ a stronger binding than &, and reads a | b | c in
  // annotations to the right; so the operands and operators of a whole
  // chain (up to parentheses) are read in source order and grouped again
  // by Python's precedence, without recursion however long the chain is.
  struct Operand {
    JsonRef value;
    uint32_t start;
    uint32_t end;
  };
  // Two stacks hold what is not grouped yet. For `a + b * c - d`, the minus first groups `b * c`,
  // since 6 is above 5, then groups that with a, since 5 equals 5; the last step subtracts d.
  std::vector<Operand> operands;
  std::vector<std::string_view> operators;
  const auto reduce = [&] {
    // The right operand is copied before it is popped, and left is taken as a reference
    // afterwards, so the result overwrites the left operand in place and its range grows to the
    // right.
    const Operand right = operands.back();
    operands.pop_back();
    Operand& left = operands.back();
    left.value = node("BinOp", left.start, right.end,
                      {{"left", left.value}, {"op", str(operators.back())}, {"right", right.value}});
    left.end = right.end;
    operators.pop_back();
  };
  std::vector<Child> work{chain};
  while (!work.empty()) {
    // A copy is needed, because the element is popped at once and may be replaced by the child of
    // a type wrapper, whose list ends with the block below.
    Child item = work.back();
    work.pop_back();
    if (item.kind == Kind::k_type) {
      Kids wrapped;
      read(item.node, wrapped);
      // Only a wrapper around another union or binary node is opened, so that its operands join
      // this chain. Other types stay wrapped and are converted as one operand.
      if (wrapped.size() == 1 && (wrapped[0].kind == Kind::k_union_type || wrapped[0].kind == Kind::k_binary_operator)) {
        item = wrapped[0];
      }
    }
    if (item.kind == Kind::k_binary_operator || item.kind == Kind::k_union_type) {
      Kids parts;
      read(item.node, parts);
      if (parts.size() != 3) fail("invalid syntax", item.start());
      // Pushed last to first, so that the left side comes off the stack first and the chain is
      // visited in source order.
      for (size_t i = 3; i-- > 0;) work.push_back(parts[i]);
      continue;
    }
    if (item.kind == Kind::kToken || item.kind == Kind::kPipe || item.kind == Kind::kStar ||
        item.kind == Kind::kDoubleStar || item.kind == Kind::kMinus) {
      const std::string_view op = operator_name(text(item.node));
      if (op.empty()) fail("invalid syntax", item.start());
      // Left-associative operators group with an equal one before them;
      // ** groups to the right.
      while (!operators.empty() && (binding(operators.back()) > binding(op) ||
                                    (binding(operators.back()) == binding(op) && op != "Pow"))) {
        // For `a ** b ** c` the second power does not trigger this, so both wait until the end and
        // group as `a ** (b ** c)`. For `a - b - c` the second minus does, which gives `(a - b) -
        // c`.
        reduce();
      }
      operators.push_back(op);
      continue;
    }
    const JsonRef value = item.kind == Kind::k_type ? type_expr_to_json(item) : expr_to_json(item);
    // The operand's range is that of the source item, parentheses included. In `(a + b) * c` the
    // product therefore starts at the opening parenthesis, although the sum inside has its own
    // narrower range.
    operands.push_back(Operand{value, item.start(), item.end()});
  }
  // Each reduction removes one operand and one operator, so a difference of one holds throughout a
  // well-formed chain. It also means the final reductions leave exactly one operand to return.
  if (operands.size() != operators.size() + 1) fail("invalid syntax", chain.start());
  while (!operators.empty()) reduce();
  return operands.back().value;
}

}  // namespace tessary::python_parser
