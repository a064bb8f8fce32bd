// Statements and the records only statements hold: Alias, WithItem,
// ExceptHandler, MatchCase.
#include <string>
#include <vector>

#include "python_parser/converter.h"

namespace tessary::python_parser {
namespace {

// The pieces of one if or elif clause, kept until the whole chain is
// converted: every If of a chain ends where the chain ends.
struct IfClause {
  // Where the "if" or the "elif" keyword's clause begins. It is kept per clause because the If
  // objects share their end but not their start.
  uint32_t start;
  JsonRef test;
  JsonRef body;
};

// The empty test must come first: on an empty list size() - 1 would wrap around to a huge unsigned
// index.
bool has_trailing_comma(const Kids& kids) { return !kids.empty() && kids[kids.size() - 1].kind == Kind::kComma; }

}  // namespace

// Converted statements are pushed onto the document's stack and gathered by array_from(mark).
// Nested blocks use the same stack in between, so each conversion has to collect its own entries
// before it returns. As a side effect the call leaves last_stmt_end at the end of the block, which
// is what compound() and the "except" handlers read for their own end.
JsonRef Converter::stmts_to_json(const Child& block) {
  Kids kids;
  read(block.node, kids);
  const size_t mark = doc_.mark();
  size_t count = 0;
  for (size_t i = 0; i < kids.size(); ++i) {
    // Separator tokens are not statements and must not count as such, or a block of nothing but
    // tokens would pass the check below.
    if (kids[i].kind == Kind::kToken) continue;  // ";" between simple statements
    doc_.push(stmt_to_json(kids[i]));
    ++count;
  }
  // This check also guards the indexing that follows: once one statement has been counted, kids
  // has a last element.
  if (count == 0) fail("expected an indented block", block.start());
  // A block ends with its last token: a ";" after the last statement
  // belongs to it (and so to the compound statement that holds it).
  if (kids[kids.size() - 1].kind == Kind::kToken) set_last_stmt_end(kids[kids.size() - 1].end());
  return doc_.array_from(mark);
}

namespace {

// Converters of single statement kinds, as free functions over the
// converter so that stmt_to_json reads as a table.
class Statements {
 public:
  // Reads the direct children once, so that every converter below can look them up in kids_. The
  // Child is held by reference and has to outlive this object.
  Statements(Converter& c, const Child& stmt) : c_(c), stmt_(stmt) { c_.read(stmt.node, kids_); }

  // Builds the node of a statement without a block of its own; its end is simply the end of its
  // syntax node.
  JsonRef simple(std::string_view type, std::initializer_list<JsonMember> fields) {
    // Records the end for the enclosing blocks. Without this, a compound statement whose last line
    // is this statement would end too early.
    c_.set_last_stmt_end(stmt_.end());
    return c_.node(type, stmt_.start(), stmt_.end(), fields);
  }

  // An optional expression child, or null.
  JsonRef optional_expr(const Child* child) { return child ? c_.expr_to_json(*child) : c_.null(); }

  // The first named child without a field, from `from` on.
  const Child* first_operand(size_t from = 0) const {
    for (size_t i = from; i < kids_.size(); ++i) {
      const Kind kind = kids_[i].kind;
      const bool named = kind != Kind::kToken && kind < Kind::kAsync;  // anonymous tokens sort after kAsync
      // The field test matters for "raise x from y": y carries the cause field, so it is passed
      // over here and looked up by that field instead.
      if (kids_[i].field == Field::kNone && named) {
        return &kids_[i];
      }
    }
    // No operand is a normal result, as in a bare "return" or "raise"; callers that need one check
    // for null.
    return nullptr;
  }

  // The value of an assignment or of a return: one expression, a tuple of
  // several, or a yield.
  JsonRef rhs(const Child& value) {
    // The assignment cases do not break or return: they rely on fail not coming back. They catch
    // input such as "a = b += 1", where the right side is itself an augmented assignment.
    switch (value.kind) {
      case Kind::k_assignment:
      case Kind::k_augmented_assignment: c_.fail("invalid syntax", value.start());
      // The parser can label a right-hand list with the kind it uses for targets. The target
      // converter handles that kind, and the load context marks its names as read instead of
      // written.
      case Kind::k_pattern_list: return c_.target_to_json(value, Ctx::kLoad);
      default: return c_.expr_to_json(value);
    }
  }

  // Assignments arrive wrapped in an expression statement, so they are told apart here by the
  // single child's kind and not in the switch of stmt_to_json.
  JsonRef expression_statement() {
    if (kids_.size() == 1) {
      // The child count separates "x" from "x,": the first has one child and is the bare
      // expression, the second has two and goes on to become a tuple of one element.
      const Child& only = kids_[0];
      if (only.kind == Kind::k_assignment) return assignment(only);
      if (only.kind == Kind::k_augmented_assignment) return augmented_assignment(only);
      return simple("ExprStmt", {{"value", c_.expr_to_json(only)}});
    }
    // Several expressions separated by commas: one tuple.
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    for (size_t i = 0; i < kids_.size(); ++i) {
      // For "1, 2" the children are 1, the comma and 2; dropping the comma leaves two elements.
      if (kids_[i].kind != Kind::kComma) doc.push(c_.expr_to_json(kids_[i]));
    }
    const JsonRef tuple = c_.node("Tuple", stmt_.start(), stmt_.end(),
                                  {{"elts", doc.array_from(mark)}, {"ctx", c_.str("Load")}});
    return simple("ExprStmt", {{"value", tuple}});
  }

  // Handles both plain chains and annotated targets. All targets of a chain end up in one Assign
  // that shares a single value.
  JsonRef assignment(const Child& first) {
    Kids kids;
    c_.read(first.node, kids);
    const Child* left = kids.field(Field::f_left);
    const Child* annotation = kids.field(Field::f_type);
    const Child* right = kids.field(Field::f_right);
    if (left == nullptr) c_.fail("invalid syntax", first.start());
    // The right side may be null here: "x: int" declares without assigning, and annotated() turns
    // that into a null value.
    if (annotation != nullptr) return annotated(*left, *annotation, right);

    // a = b = c: the grammar nests the chain to the right.
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    doc.push(c_.target_to_json(*left, Ctx::kStore));
    // A copy, not a pointer, because the loop moves it down the chain while the child lists it
    // came from go out of scope.
    Child value = *right;
    for (;;) {
      // Trace for "a = b = c": a is pushed first, value is the nested "b = c", so b is pushed and
      // value becomes c. That is no assignment, the loop ends, and the targets are [a, b] with
      // value c.
      if (value.kind != Kind::k_assignment) break;
      Kids inner;
      c_.read(value.node, inner);
      const Child* inner_left = inner.field(Field::f_left);
      const Child* inner_right = inner.field(Field::f_right);
      // An annotation is allowed on a lone target but not inside a chain, so "a = b: int = c" is
      // rejected here, as is a link that lacks either side.
      if (inner.field(Field::f_type) != nullptr || inner_left == nullptr || inner_right == nullptr) {
        c_.fail("invalid syntax", value.start());
      }
      doc.push(c_.target_to_json(*inner_left, Ctx::kStore));
      // Copies the child out of inner before inner is destroyed at the end of this pass.
      value = *inner_right;
    }
    const JsonRef targets = doc.array_from(mark);
    // The value left over is whatever ended the chain. It goes through rhs() so that an augmented
    // assignment in that place is still refused.
    const JsonRef rhs_value = rhs(value);
    return simple("Assign", {{"targets", targets}, {"value", rhs_value}, {"type_comment", c_.null()}});
  }

  // Strips any parentheses from the target, then checks what is left. The right side is null when
  // the annotation stands alone.
  JsonRef annotated(const Child& left, const Child& annotation, const Child* right) {
    // Only one name, attribute or subscript can be annotated; a name in
    // parentheses is not "simple".
    Child target = left;
    bool parenthesized = false;
    // Both kinds are unwrapped because parentheses around a target can be read either as a tuple
    // pattern or as a parenthesized expression. The loop copes with several layers, as in "((x)):
    // int".
    while (target.kind == Kind::k_tuple_pattern || target.kind == Kind::k_parenthesized_expression) {
      Kids inner;
      c_.read(target.node, inner);
      // One wrapped item means exactly three children: "(", the item and ")". "(a,)" has four and
      // "()" has two, so both are refused as tuples.
      if (inner.size() != 3 || inner[1].kind == Kind::kComma) {
        c_.fail("only single target (not tuple) can be annotated", left.start());
      }
      target = inner[1];
      // Remembered because the parentheses are gone from target afterwards, yet "(x): int" must
      // give simple = false where "x: int" gives true.
      parenthesized = true;
    }
    // Reached with a target free of parentheses, so a list or a bare tuple is what remains to be
    // refused. The message depends on which of them it is.
    if (target.kind != Kind::k_identifier && target.kind != Kind::k_attribute && target.kind != Kind::k_subscript) {
      c_.fail(target.kind == Kind::k_list_pattern ? "only single target (not list) can be annotated"
                                                   : "only single target (not tuple) can be annotated",
              left.start());
    }
    // Target, annotation and value are converted in source order, so when several of them are
    // faulty the leftmost one is reported.
    const JsonRef target_json = c_.target_to_json(target, Ctx::kStore);
    const JsonRef annotation_json = c_.type_expr_to_json(annotation);
    const JsonRef value = right ? rhs(*right) : c_.null();
    return simple("AnnAssign", {{"target", target_json},
                                {"annotation", annotation_json},
                                {"value", value},
                                {"simple", c_.doc().boolean(target.kind == Kind::k_identifier && !parenthesized)}});
  }

  // Accepts the same three kinds of target as an annotation, in parentheses or not, but has one
  // message for everything else.
  JsonRef augmented_assignment(const Child& aug) {
    Kids kids;
    c_.read(aug.node, kids);
    const Child* left = kids.field(Field::f_left);
    const Child* op = kids.field(Field::f_operator);
    const Child* right = kids.field(Field::f_right);
    if (left == nullptr || op == nullptr || right == nullptr) c_.fail("invalid syntax", aug.start());
    Child target = *left;
    while (target.kind == Kind::k_tuple_pattern || target.kind == Kind::k_parenthesized_expression) {
      Kids inner;
      c_.read(target.node, inner);
      // Leaving the loop is enough here: for "(a, b) += 1" the target keeps its tuple kind and the
      // check below refuses it.
      if (inner.size() != 3 || inner[1].kind == Kind::kComma) break;
      target = inner[1];
    }
    if (target.kind != Kind::k_identifier && target.kind != Kind::k_attribute && target.kind != Kind::k_subscript) {
      c_.fail("illegal expression for augmented assignment", left->start());
    }
    const JsonRef target_json = c_.target_to_json(target, Ctx::kStore);
    // The operator's source text is mapped to a node name. An empty name means the operator has no
    // mapping, which is treated as a syntax error.
    const std::string_view name = operator_name(c_.text(op->node));
    if (name.empty()) c_.fail("invalid syntax", op->start());
    const JsonRef value = rhs(*right);
    return simple("AugAssign", {{"target", target_json}, {"op", c_.str(name)}, {"value", value}});
  }

  // A bare "return" has no operand and gets a null value, which differs from an explicit "return
  // None".
  JsonRef return_statement() { return simple("Return", {{"value", optional_expr(first_operand())}}); }

  // "del a, b" yields two targets, since the items of an expression list are spread out. An
  // operand of another kind stays one target.
  JsonRef delete_statement() {
    const Child* what = first_operand();
    if (what == nullptr) c_.fail("invalid syntax", stmt_.start());
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    if (what->kind == Kind::k_expression_list) {
      Kids items;
      c_.read(what->node, items);
      for (size_t i = 0; i < items.size(); ++i) {
        // The delete context marks the target as removed, as opposed to the store and load
        // contexts used for assignments and reads.
        if (items[i].kind != Kind::kComma) doc.push(c_.target_to_json(items[i], Ctx::kDel));
      }
    } else {
      doc.push(c_.target_to_json(*what, Ctx::kDel));
    }
    return simple("Delete", {{"targets", doc.array_from(mark)}});
  }

  JsonRef raise_statement() {
    const Child* exc = first_operand();
    // A comma list after "raise" is the old form "raise E, value", which Python 3 does not have.
    if (exc != nullptr && exc->kind == Kind::k_expression_list) c_.fail("invalid syntax", exc->start());
    const Child* cause = kids_.field(Field::f_cause);
    // "raise from x" has a cause but nothing to raise. The error points at the cause because there
    // is no exception to point at.
    if (cause != nullptr && exc == nullptr) c_.fail("invalid syntax", cause->start());
    const JsonRef exc_json = optional_expr(exc);
    return simple("Raise", {{"exc", exc_json}, {"cause", optional_expr(cause)}});
  }

  // Shared by "global" and "nonlocal", which differ just in the type name passed in. Keywords and
  // commas fall out because only identifiers are taken.
  JsonRef names_statement(std::string_view type) {
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    for (size_t i = 0; i < kids_.size(); ++i) {
      if (kids_[i].kind == Kind::k_identifier) doc.push(c_.identifier(kids_[i]));
    }
    return simple(type, {{"names", doc.array_from(mark)}});
  }

  // The dotted text of a dotted name ("a.b"), whatever blanks stand
  // between its parts in the source.
  JsonRef dotted_name(const Child& dotted) {
    Kids parts;
    c_.read(dotted.node, parts);
    // A name without dots needs no joining, so the identifier is used as it is.
    if (parts.size() == 1) return c_.identifier(parts[0]);
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      // For "a . b" the parts are a, the dot and b. The dot token is skipped and a fresh '.' is
      // put between the names, which gives "a.b" without the blanks.
      if (parts[i].kind != Kind::k_identifier) continue;
      if (!joined.empty()) joined += '.';
      const JsonRef part = c_.identifier(parts[i]);
      (void)part;
      joined += c_.text(parts[i].node);
    }
    // The string is handed over to the document, because joined is a local and a view of it would
    // dangle after the return.
    return c_.doc().copy(std::move(joined));
  }

  // Converts one imported name with or without "as". The node spans the whole clause, so for "a.b
  // as c" it runs from a to c, with name "a.b" and asname "c".
  JsonRef alias(const Child& name, bool plain_name) {
    if (name.kind == Kind::k_aliased_import) {
      Kids kids;
      c_.read(name.node, kids);
      const Child* imported = kids.field(Field::f_name);
      const Child* as = kids.field(Field::f_alias);
      if (imported == nullptr || as == nullptr) c_.fail("invalid syntax", name.start());
      // Only the imported part is checked, and before any node is built for it; the name after
      // "as" is a single identifier by its own conversion.
      check_plain(*imported, plain_name);
      return c_.node("Alias", name.start(), name.end(),
                     {{"name", dotted_name(*imported)}, {"asname", c_.identifier(*as)}});
    }
    check_plain(name, plain_name);
    return c_.node("Alias", name.start(), name.end(), {{"name", dotted_name(name)}, {"asname", c_.null()}});
  }

  // Names imported from a module are single identifiers.
  void check_plain(const Child& dotted, bool plain_name) {
    // Looks for the dot in the source text, so "from m import a.b" fails while "import a.b" passes
    // with plain_name false.
    if (plain_name && c_.text(dotted.node).find('.') != std::string_view::npos) {
      c_.fail("invalid syntax", dotted.start());
    }
  }

  JsonRef aliases(bool plain_names) {
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    for (size_t i = 0; i < kids_.size(); ++i) {
      // Selecting by field keeps keywords, commas and parentheses out. The module of a "from"
      // import has a different field and is not picked up either.
      if (kids_[i].field == Field::f_name) doc.push(alias(kids_[i], plain_names));
    }
    return doc.array_from(mark);
  }

  JsonRef import_statement() { return simple("Import", {{"names", aliases(false)}}); }

  // Splits the source module into a dotted name and a level, the number of leading dots. "from ..a
  // import b" gives module "a" and level 2; "from . import b" gives a null module and level 1.
  JsonRef import_from_statement() {
    const Child* module = kids_.field(Field::f_module_name);
    if (module == nullptr) c_.fail("invalid syntax", stmt_.start());
    // Stays null when a relative import consists of dots alone.
    JsonRef module_json = c_.null();
    int64_t level = 0;
    if (module->kind == Kind::k_relative_import) {
      Kids parts;
      c_.read(module->node, parts);
      for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].kind == Kind::k_import_prefix) {
          // Counts dots instead of taking the length of the text, so blanks between the dots do
          // not raise the level.
          for (char ch : c_.text(parts[i].node)) level += ch == '.' ? 1 : 0;
        } else if (parts[i].kind == Kind::k_dotted_name) {
          module_json = dotted_name(parts[i]);
        }
      }
    } else {
      module_json = dotted_name(*module);
    }
    JsonRef names;
    // The star is not a dotted name, so aliases() would not find it; its one Alias is made by
    // hand.
    if (const Child* star = kids_.find(Kind::k_wildcard_import)) {
      const JsonRef alias_json =
          c_.node("Alias", star->start(), star->end(), {{"name", c_.str("*")}, {"asname", c_.null()}});
      names = c_.doc().array(&alias_json, 1);
    } else {
      names = aliases(true);
    }
    return simple("ImportFrom", {{"module", module_json}, {"names", names}, {"level", c_.doc().integer(level)}});
  }

  // This import has a statement kind of its own, without a module child to look up, so the module
  // name and the level 0 are filled in as constants.
  JsonRef future_import_statement() {
    return simple("ImportFrom",
                  {{"module", c_.str("__future__")}, {"names", aliases(true)}, {"level", c_.doc().integer(0)}});
  }

  // The operands are told apart by position: the first is the test, the second the message. A
  // third, as in "assert a, b, c", is an error placed at c.
  JsonRef assert_statement() {
    const Child* test = nullptr;
    const Child* msg = nullptr;
    for (size_t i = 0; i < kids_.size(); ++i) {
      // Skips the keyword and the separating comma, so what is left are the operands in order.
      if (kids_[i].kind == Kind::kToken || kids_[i].kind == Kind::kComma) continue;
      if (test == nullptr) {
        test = &kids_[i];
      } else if (msg == nullptr) {
        msg = &kids_[i];
      } else {
        c_.fail("invalid syntax", kids_[i].start());
      }
    }
    if (test == nullptr) c_.fail("invalid syntax", stmt_.start());
    const JsonRef test_json = c_.expr_to_json(*test);
    return simple("Assert", {{"test", test_json}, {"msg", optional_expr(msg)}});
  }

  // The grammar's Python 2 print statement. Only the chevron form has a
  // Python 3 reading: `print >>f, x` is the tuple of `print >> f` and `x`.
  JsonRef print_statement() {
    const Child* chevron = kids_.find(Kind::k_chevron);
    if (chevron == nullptr) {
      // Ordinary Python 2 prints end here, with the same advice that Python 3 itself gives.
      c_.fail("Missing parentheses in call to 'print'. Did you mean print(...)?", stmt_.start());
    }
    Kids inner;
    c_.read(chevron->node, inner);
    // A chevron has two children, ">>" and the stream expression; any other shape is refused.
    const Child* stream = inner.size() == 2 ? &inner[1] : nullptr;
    if (stream == nullptr) c_.fail("invalid syntax", chevron->start());
    // The keyword is the first child. Its position is reused for a Name node, since in Python 3
    // "print" is an ordinary name.
    const Child& print_token = kids_[0];
    const JsonRef print_name = c_.node("Name", print_token.start(), print_token.end(),
                                       {{"id", c_.str("print")}, {"ctx", c_.str("Load")}});
    // The shift begins at the keyword, outside the chevron node, and ends with the stream.
    const JsonRef shift = c_.node("BinOp", print_token.start(), chevron->end(),
                                  {{"left", print_name}, {"op", c_.str("RShift")}, {"right", c_.expr_to_json(*stream)}});
    // The comma alone makes a tuple: "print >>f" is a plain shift, but "print >>f," is a tuple
    // whose one element is that shift.
    bool has_arguments = has_trailing_comma(kids_);
    for (size_t i = 0; i < kids_.size(); ++i) has_arguments |= kids_[i].field == Field::f_argument;
    if (!has_arguments) return simple("ExprStmt", {{"value", shift}});
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    // The shift goes on the stack first so that it becomes element 0, ahead of the printed
    // arguments.
    doc.push(shift);
    for (size_t i = 0; i < kids_.size(); ++i) {
      if (kids_[i].field == Field::f_argument) doc.push(c_.expr_to_json(kids_[i]));
    }
    const JsonRef tuple =
        c_.node("Tuple", stmt_.start(), stmt_.end(), {{"elts", doc.array_from(mark)}, {"ctx", c_.str("Load")}});
    return simple("ExprStmt", {{"value", tuple}});
  }

  // Handles "type X = ..." and "type X[T] = ...". If the left side turns out not to be a name at
  // all, MisreadTypeStatement is thrown in place of an ordinary syntax error, so the two outcomes
  // can be told apart.
  JsonRef type_alias_statement() {
    const Child* left = kids_.field(Field::f_left);
    const Child* right = kids_.field(Field::f_right);
    if (left == nullptr || right == nullptr) c_.fail("invalid syntax", stmt_.start());
    // The left side is a name, with type parameters when it is generic.
    Kids left_kids;
    c_.read(left->node, left_kids);
    if (left_kids.size() != 1) throw MisreadTypeStatement(stmt_.start());
    Child name = left_kids[0];
    const Child* type_parameter = nullptr;
    // Declared outside the branch because type_parameter points into it until the parameters have
    // been converted.
    Kids generic;
    if (name.kind == Kind::k_generic_type) {
      c_.read(name.node, generic);
      // A generic name has exactly two children here, the name itself and its type parameters.
      if (generic.size() != 2 || generic[1].kind != Kind::k_type_parameter) c_.fail("invalid syntax", name.start());
      name = generic[0];
      type_parameter = &generic[1];
    }
    if (name.kind != Kind::k_identifier) throw MisreadTypeStatement(stmt_.start());
    const JsonRef name_json = c_.target_to_json(name, Ctx::kStore);
    // The pointer is null for an alias without parameters, and type_params_to_json is called all
    // the same so that the field is present.
    const JsonRef params = c_.type_params_to_json(type_parameter);
    const JsonRef value = c_.type_expr_to_json(*right);
    return simple("TypeAlias", {{"name", name_json}, {"type_params", params}, {"value", value}});
  }

  // The body of a clause (an else, a finally) that holds just a block.
  JsonRef clause_body(const Child& clause) {
    Kids kids;
    c_.read(clause.node, kids);
    // The block is looked up by field first and by kind second, so clauses that do not label their
    // block work too.
    const Child* body = kids.field(Field::f_body);
    if (body == nullptr) body = kids.find(Kind::k_block);
    // The error is placed at the end of the clause, where the block should have started.
    if (body == nullptr) c_.fail("expected an indented block", clause.end());
    return c_.stmts_to_json(*body);
  }

  // Builds the node of a statement that holds blocks. It must be called after the statement's last
  // block has been converted, because its end is the end of the statement converted most recently,
  // not that of the syntax node.
  JsonRef compound(std::string_view type, std::initializer_list<JsonMember> fields) {
    return c_.node(type, stmt_.start(), c_.last_stmt_end(), fields);
  }

  JsonRef empty_list() { return c_.doc().array(nullptr, 0); }

  // Fetches a child the statement cannot do without. The reference points into kids_ and is valid
  // as long as this object is.
  const Child& required(Field field) {
    const Child* child = kids_.field(field);
    if (child == nullptr) c_.fail("invalid syntax", stmt_.end());
    return *child;
  }

  // Python's tree has no elif: each one becomes an If nested in the orelse of the clause before.
  // Clauses are first converted in source order and then linked from the back.
  JsonRef if_statement() {
    std::vector<IfClause> clauses;
    const JsonRef test = c_.expr_to_json(required(Field::f_condition));
    const JsonRef body = c_.stmts_to_json(required(Field::f_consequence));
    clauses.push_back(IfClause{stmt_.start(), test, body});
    // Holds the else body at first, or an empty list without one. The linking loop then reuses it
    // for the nested chain.
    JsonRef orelse = empty_list();
    for (size_t i = 0; i < kids_.size(); ++i) {
      const Child& alt = kids_[i];
      if (alt.field != Field::f_alternative) continue;
      if (alt.kind == Kind::k_else_clause) {
        orelse = clause_body(alt);
        continue;
      }
      Kids elif;
      c_.read(alt.node, elif);
      const Child* condition = elif.field(Field::f_condition);
      const Child* consequence = elif.field(Field::f_consequence);
      if (condition == nullptr || consequence == nullptr) c_.fail("invalid syntax", alt.start());
      const JsonRef elif_test = c_.expr_to_json(*condition);
      clauses.push_back(IfClause{alt.start(), elif_test, c_.stmts_to_json(*consequence)});
    }
    // Innermost elif first: each If is the one statement of the orelse of
    // the If before it.
    const uint32_t end = c_.last_stmt_end();
    // Trace for "if a / elif b / else": at i = 1 the If for b takes the else body, and orelse
    // becomes a list of that If. At i = 0 the If for a takes that list and is returned. The test
    // i-- > 0 lets the unsigned index reach 0 without wrapping.
    for (size_t i = clauses.size(); i-- > 0;) {
      const JsonRef obj = c_.node("If", clauses[i].start, end,
                                  {{"test", clauses[i].test}, {"body", clauses[i].body}, {"orelse", orelse}});
      if (i == 0) return obj;
      orelse = c_.doc().array(&obj, 1);
    }
    return orelse;  // not reached: there is always the first clause
  }

  // Has to run after the loop body. Without an else clause nothing more is converted, and the loop
  // then ends with its body.
  JsonRef loop_else() {
    const Child* alt = kids_.field(Field::f_alternative);
    return alt ? clause_body(*alt) : empty_list();
  }

  JsonRef for_statement() {
    // "async" is a child token of the same statement kind, so it changes just the name of the
    // node.
    const bool is_async = kids_.has(Kind::kAsync);
    const JsonRef target = c_.target_to_json(required(Field::f_left), Ctx::kStore);
    const Child& right = required(Field::f_right);
    // "for x in a, b" iterates over a tuple without parentheses. That list goes through the target
    // converter in load context, which is why it is singled out.
    const JsonRef iter = right.kind == Kind::k_expression_list ? c_.target_to_json(right, Ctx::kLoad)
                                                                : c_.expr_to_json(right);
    const JsonRef body = c_.stmts_to_json(required(Field::f_body));
    const JsonRef orelse = loop_else();
    return compound(is_async ? "AsyncFor" : "For", {{"target", target},
                                                    {"iter", iter},
                                                    {"body", body},
                                                    {"orelse", orelse},
                                                    {"type_comment", c_.null()}});
  }

  JsonRef while_statement() {
    const JsonRef test = c_.expr_to_json(required(Field::f_condition));
    const JsonRef body = c_.stmts_to_json(required(Field::f_body));
    const JsonRef orelse = loop_else();
    return compound("While", {{"test", test}, {"body", body}, {"orelse", orelse}});
  }

  // Converts one "except" clause and reports through star whether it was written "except*", so
  // that the caller can refuse a mixture.
  JsonRef except_handler(const Child& clause, bool& star) {
    Kids kids;
    c_.read(clause.node, kids);
    star = kids.has(Kind::kStar);
    const Child* block = kids.find(Kind::k_block);
    JsonRef exc_type = c_.null();
    JsonRef name = c_.null();
    size_t values = 0;
    for (size_t i = 0; i < kids.size(); ++i) {
      if (kids[i].field != Field::f_value) continue;
      // "except A, B:" has two values without parentheses, and the error points at B. "except (A,
      // B):" is one value and passes.
      if (++values > 1) c_.fail("multiple exception types must be parenthesized", kids[i].start());
      Child value = kids[i];
      if (value.kind == Kind::k_as_pattern) {
        // The first child of "E as e" is the exception type; the name sits one level further down,
        // inside the alias target.
        Kids as;
        c_.read(value.node, as);
        const Child* target = as.field(Field::f_alias);
        if (as.empty() || target == nullptr) c_.fail("invalid syntax", value.start());
        Kids target_kids;
        c_.read(target->node, target_kids);
        // An exception can be bound to a plain name but not to an attribute, a subscript or a
        // tuple.
        if (target_kids.size() != 1 || target_kids[0].kind != Kind::k_identifier) {
          c_.fail("invalid syntax", target->start());
        }
        exc_type = c_.expr_to_json(as[0]);
        name = c_.identifier(target_kids[0]);
      } else {
        exc_type = c_.expr_to_json(value);
      }
    }
    // A bare "except:" is allowed and leaves exc_type null, but "except*" has to name a type.
    if (star && values == 0) c_.fail("expected one or more exception types", clause.start());
    if (block == nullptr) c_.fail("expected an indented block", clause.end());
    // Converted before the node is made, because the handler ends where the last statement of its
    // body ends.
    const JsonRef body = c_.stmts_to_json(*block);
    return c_.node("ExceptHandler", clause.start(), c_.last_stmt_end(),
                   {{"exc_type", exc_type}, {"name", name}, {"body", body}});
  }

  // Clauses are converted in the order they stand in, so the last one sets the end of the whole
  // statement. Else and finally blocks may be converted while handlers wait on the stack; they
  // collect their own entries and leave the handlers alone.
  JsonRef try_statement() {
    const JsonRef body = c_.stmts_to_json(required(Field::f_body));
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    size_t plain = 0;
    size_t starred = 0;
    JsonRef orelse = empty_list();
    JsonRef finalbody = empty_list();
    bool has_else = false;
    bool has_finally = false;
    for (size_t i = 0; i < kids_.size(); ++i) {
      const Child& clause = kids_[i];
      if (clause.kind == Kind::k_except_clause) {
        bool star = false;
        doc.push(except_handler(clause, star));
        (star ? starred : plain) += 1;
        // Checked after each handler, so the error points at the first clause that differs from
        // the ones before it.
        if (plain > 0 && starred > 0) {
          c_.fail("cannot have both 'except' and 'except*' on the same 'try'", clause.start());
        }
      } else if (clause.kind == Kind::k_else_clause) {
        orelse = clause_body(clause);
        has_else = true;
      } else if (clause.kind == Kind::k_finally_clause) {
        finalbody = clause_body(clause);
        has_finally = true;
      }
    }
    const JsonRef handlers = doc.array_from(mark);
    // "finally" alone is enough for a valid try, so only the lack of both is refused.
    if (plain + starred == 0 && !has_finally) c_.fail("expected 'except' or 'finally' block", stmt_.end());
    // An else needs a handler even if there is a "finally". A try with just an else is already
    // caught by the check above, so this one is reached by "try / else / finally".
    if (has_else && plain + starred == 0) c_.fail("invalid syntax", stmt_.start());
    return compound(starred > 0 ? "TryStar" : "Try",
                    {{"body", body}, {"handlers", handlers}, {"orelse", orelse}, {"finalbody", finalbody}});
  }

  // An item is either a bare expression or an "as" pattern. Its record carries no source range,
  // unlike the nodes of statements.
  JsonRef with_item(const Child& item) {
    Kids kids;
    c_.read(item.node, kids);
    const Child* value = kids.field(Field::f_value);
    if (value == nullptr) c_.fail("invalid syntax", item.start());
    // `with (a as b):` is one item in parentheses.
    Kids group;
    if (value->kind == Kind::k_parenthesized_expression) {
      c_.read(value->node, group);
      // Looks through the parentheses only if they hold an "as" pattern. For "with (a):" value is
      // left as it is and converted as an ordinary expression. The pointer goes into group, which
      // is therefore declared outside the branch.
      if (group.size() == 3 && group[1].kind == Kind::k_as_pattern) value = &group[1];
    }
    if (value->kind != Kind::k_as_pattern) {
      return c_.record("WithItem", {{"context_expr", c_.expr_to_json(*value)}, {"optional_vars", c_.null()}});
    }
    Kids as;
    c_.read(value->node, as);
    const Child* target = as.field(Field::f_alias);
    if (as.empty() || target == nullptr) c_.fail("invalid syntax", value->start());
    Kids target_kids;
    c_.read(target->node, target_kids);
    // The alias target wraps exactly one child, which may be any storable target, not just a name
    // as in an "except" clause.
    if (target_kids.size() != 1) c_.fail("invalid syntax", target->start());
    const JsonRef context = c_.expr_to_json(as[0]);
    return c_.record("WithItem", {{"context_expr", context}, {"optional_vars", c_.target_to_json(target_kids[0], Ctx::kStore)}});
  }

  JsonRef with_statement() {
    const bool is_async = kids_.has(Kind::kAsync);
    const Child* clause = kids_.find(Kind::k_with_clause);
    if (clause == nullptr) c_.fail("invalid syntax", stmt_.start());
    Kids items;
    c_.read(clause->node, items);
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].kind == Kind::k_with_item) doc.push(with_item(items[i]));
    }
    // The items are gathered before the body is converted, so the stack is back at its old height
    // when the statements are pushed.
    const JsonRef item_list = doc.array_from(mark);
    const JsonRef body = c_.stmts_to_json(required(Field::f_body));
    return compound(is_async ? "AsyncWith" : "With", {{"items", item_list}, {"body", body}, {"type_comment", c_.null()}});
  }

  // The decorators come in already converted, because they are children of the enclosing decorated
  // definition and cannot be found in kids_.
  JsonRef function_definition(JsonRef decorators) {
    const bool is_async = kids_.has(Kind::kAsync);
    const JsonRef name = c_.identifier(required(Field::f_name));
    const JsonRef params = c_.type_params_to_json(kids_.field(Field::f_type_parameters));
    const JsonRef args = c_.arguments_to_json(&required(Field::f_parameters));
    const Child* returns = kids_.field(Field::f_return_type);
    const JsonRef returns_json = returns ? c_.type_expr_to_json(*returns) : c_.null();
    // The body comes last: compound() reads the end that its final statement leaves behind.
    const JsonRef body = c_.stmts_to_json(required(Field::f_body));
    return compound(is_async ? "AsyncFunctionDef" : "FunctionDef", {{"name", name},
                                                                    {"args", args},
                                                                    {"body", body},
                                                                    {"decorator_list", decorators},
                                                                    {"returns", returns_json},
                                                                    {"type_comment", c_.null()},
                                                                    {"type_params", params}});
  }

  JsonRef class_definition(JsonRef decorators) {
    const JsonRef name = c_.identifier(required(Field::f_name));
    const JsonRef params = c_.type_params_to_json(kids_.field(Field::f_type_parameters));
    // These stay empty for a class without parentheses; otherwise call_arguments_to_json replaces
    // them through its reference parameters, sorting the arguments as in a call.
    JsonRef bases = empty_list();
    JsonRef keywords = empty_list();
    if (const Child* superclasses = kids_.field(Field::f_superclasses)) {
      c_.call_arguments_to_json(*superclasses, bases, keywords);
    }
    const JsonRef body = c_.stmts_to_json(required(Field::f_body));
    return compound("ClassDef", {{"name", name},
                                 {"bases", bases},
                                 {"keywords", keywords},
                                 {"body", body},
                                 {"decorator_list", decorators},
                                 {"type_params", params}});
  }

  // Converts one case with its optional guard. The shape of the pattern part is settled in a first
  // pass, since a single pattern must not be wrapped in a sequence.
  JsonRef match_case(const Child& clause) {
    Kids kids;
    c_.read(clause.node, kids);
    // Several patterns, or one with a trailing comma, form an open sequence.
    size_t patterns = 0;
    const Child* first = nullptr;
    const Child* last = nullptr;
    bool comma = false;
    for (size_t i = 0; i < kids.size(); ++i) {
      if (kids[i].kind == Kind::k_case_pattern) {
        ++patterns;
        if (first == nullptr) first = &kids[i];
        last = &kids[i];
        // Cleared at each pattern so that the flag ends up true only if a comma follows the last
        // one. "case a:" gives one pattern and no comma, while "case a,:" gives one pattern and a
        // comma and so becomes a sequence of one.
        comma = false;
      } else if (kids[i].kind == Kind::kComma && patterns > 0) {
        comma = true;
        // The sequence's range includes a trailing comma, so last moves on to it.
        last = &kids[i];
      }
    }
    if (first == nullptr) c_.fail("invalid syntax", clause.start());
    JsonRef pattern;
    if (patterns == 1 && !comma) {
      pattern = c_.pattern_to_json(*first);
    } else {
      JsonDoc& doc = c_.doc();
      const size_t mark = doc.mark();
      for (size_t i = 0; i < kids.size(); ++i) {
        if (kids[i].kind == Kind::k_case_pattern) doc.push(c_.sequence_pattern_to_json(kids[i]));
      }
      pattern = c_.node("MatchSequence", first->start(), last->end(), {{"patterns", doc.array_from(mark)}});
    }
    JsonRef guard = c_.null();
    if (const Child* if_clause = kids.field(Field::f_guard)) {
      Kids guard_kids;
      c_.read(if_clause->node, guard_kids);
      // The guard clause consists of the "if" keyword and its condition, so the condition is child
      // 1.
      if (guard_kids.size() != 2) c_.fail("invalid syntax", if_clause->start());
      guard = c_.expr_to_json(guard_kids[1]);
    }
    const Child* consequence = kids.field(Field::f_consequence);
    if (consequence == nullptr) c_.fail("expected an indented block", clause.end());
    const JsonRef body = c_.stmts_to_json(*consequence);
    return c_.record("MatchCase", {{"pattern", pattern}, {"guard", guard}, {"body", body}});
  }

  // The subject follows the same rule as an open pattern sequence: "match x:" keeps x, while
  // "match x,:" and "match x, y:" build a tuple that spans from the first subject to the last one
  // or its comma.
  JsonRef match_statement() {
    size_t subjects = 0;
    const Child* first = nullptr;
    const Child* last = nullptr;
    bool comma = false;
    for (size_t i = 0; i < kids_.size(); ++i) {
      if (kids_[i].field == Field::f_subject) {
        ++subjects;
        if (first == nullptr) first = &kids_[i];
        last = &kids_[i];
        comma = false;
      } else if (kids_[i].kind == Kind::kComma && subjects > 0) {
        comma = true;
        last = &kids_[i];
      }
    }
    if (first == nullptr) c_.fail("invalid syntax", stmt_.start());
    JsonRef subject;
    if (subjects == 1 && !comma) {
      subject = c_.expr_to_json(*first);
    } else {
      JsonDoc& doc = c_.doc();
      const size_t mark = doc.mark();
      for (size_t i = 0; i < kids_.size(); ++i) {
        if (kids_[i].field == Field::f_subject) doc.push(c_.expr_to_json(kids_[i]));
      }
      subject = c_.node("Tuple", first->start(), last->end(), {{"elts", doc.array_from(mark)}, {"ctx", c_.str("Load")}});
    }
    const Child& block = required(Field::f_body);
    // The cases are read straight from the block, because they are clauses and not statements that
    // stmts_to_json could convert.
    Kids cases;
    c_.read(block.node, cases);
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    for (size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].kind == Kind::k_case_clause) doc.push(match_case(cases[i]));
    }
    // An unchanged mark means that nothing was pushed, so the block held no case at all.
    if (doc.mark() == mark) c_.fail("expected an indented block", block.start());
    const JsonRef case_list = doc.array_from(mark);
    return compound("Match", {{"subject", subject}, {"cases", case_list}});
  }

  JsonRef decorated_definition() {
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    for (size_t i = 0; i < kids_.size(); ++i) {
      if (kids_[i].kind != Kind::k_decorator) continue;
      Kids decorator;
      c_.read(kids_[i].node, decorator);
      // A decorator is read as two children, the "@" and its expression.
      if (decorator.size() != 2) c_.fail("invalid syntax", kids_[i].start());
      doc.push(c_.expr_to_json(decorator[1]));
    }
    const JsonRef decorators = doc.array_from(mark);
    const Child& definition = required(Field::f_definition);
    // A second Statements over the inner definition, so the resulting node starts at the
    // definition itself and not at its first decorator.
    Statements inner(c_, definition);
    if (definition.kind == Kind::k_function_definition) return inner.function_definition(decorators);
    if (definition.kind == Kind::k_class_definition) return inner.class_definition(decorators);
    c_.fail("invalid syntax", definition.start());
  }

 private:
  Converter& c_;
  // Refers to the caller's Child, which supplies the positions of the node being built.
  const Child& stmt_;
  // Filled in the constructor and not changed afterwards, so pointers into it hold while a
  // converter runs.
  Kids kids_;
};

}  // namespace

// Compound statements come back here through stmts_to_json, so each level of nesting in the source
// adds a level of nested calls.
JsonRef Converter::stmt_to_json(const Child& stmt) {
  return nested(stmt.start(), [&]() -> JsonRef {
    // Children are read before the kind is looked at, so the converters can start from a filled
    // list.
    Statements s(*this, stmt);
    switch (stmt.kind) {
      case Kind::k_expression_statement: return s.expression_statement();
      case Kind::k_return_statement: return s.return_statement();
      case Kind::k_delete_statement: return s.delete_statement();
      case Kind::k_raise_statement: return s.raise_statement();
      case Kind::k_pass_statement: return s.simple("Pass", {});
      case Kind::k_break_statement: return s.simple("Break", {});
      case Kind::k_continue_statement: return s.simple("Continue", {});
      case Kind::k_global_statement: return s.names_statement("Global");
      case Kind::k_nonlocal_statement: return s.names_statement("Nonlocal");
      case Kind::k_import_statement: return s.import_statement();
      case Kind::k_import_from_statement: return s.import_from_statement();
      case Kind::k_future_import_statement: return s.future_import_statement();
      case Kind::k_assert_statement: return s.assert_statement();
      case Kind::k_print_statement: return s.print_statement();
      // Unlike print, "exec" has no form that can be kept, so it fails without a look at its
      // children.
      case Kind::k_exec_statement: fail("Missing parentheses in call to 'exec'", stmt.start());
      case Kind::k_type_alias_statement: return s.type_alias_statement();
      case Kind::k_if_statement: return s.if_statement();
      case Kind::k_for_statement: return s.for_statement();
      case Kind::k_while_statement: return s.while_statement();
      case Kind::k_try_statement: return s.try_statement();
      case Kind::k_with_statement: return s.with_statement();
      // A definition reached directly has no decorators and gets an empty list; decorated ones go
      // through decorated_definition instead.
      case Kind::k_function_definition: return s.function_definition(doc_.array(nullptr, 0));
      case Kind::k_class_definition: return s.class_definition(doc_.array(nullptr, 0));
      case Kind::k_decorated_definition: return s.decorated_definition();
      case Kind::k_match_statement: return s.match_statement();
      // A kind without a case here is refused, so a new statement kind needs an entry in this
      // switch.
      default: fail("invalid syntax", stmt.start());
    }
  });
}

}  // namespace tessary::python_parser
