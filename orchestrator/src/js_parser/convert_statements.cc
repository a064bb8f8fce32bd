/*
 * Turns tree-sitter statement nodes into ESTree-style nodes stored in the shared tree_. The
 * statement method dispatches on a node's kind and recurses into bodies and branches, while
 * statements walks a list of siblings and pushes the results onto the tree's stack. A list is
 * built by taking a mark, pushing items and collecting what lies above the mark with array_from,
 * so these steps must nest strictly. Children are read into a local Kids and found by field, and
 * an absent field usually just leaves its key unset, so incomplete source still gives a node. An
 * empty NodeRef means nothing was produced, and the code that builds statement lists skips it.
 */
#include "js_parser/converter.h"

namespace tessary::js_parser {
namespace {

// The expression inside the parentheses that if, while, do, switch and with
// take as their syntax: the parentheses are the statement's, not a
// parenthesised expression.
const Child* inner_of_parens(const Kids& kids) {
  // Punctuation is unnamed, so for `(a)` the loop passes over the opening parenthesis and returns
  // `a`. The result points into kids and is valid only while that Kids lives unchanged.
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].named() && kids[i].kind != Kind::kError) return &kids[i];
  }
  // Callers take null to mean there is no usable expression, and leave the matching key unset.
  return nullptr;
}

// These are the kinds that variable_declaration converts. A for header uses the test to tell `let
// i = 0` from a plain expression.
bool is_declaration_kind(Kind k) {
  return k == Kind::k_variable_declaration || k == Kind::k_lexical_declaration || k == Kind::k_using_declaration;
}

}  // namespace

// Converts kids from index from onward and leaves the results on the tree's stack for the caller
// to collect. The caller must take its mark before calling, or the statements would not lie above
// it. The directives flag is true for function bodies and false for plain blocks and module
// bodies.
void Converter::statements(const Kids& kids, size_t from, size_t mark, bool directives) {
  (void)mark;
  // Stays true while each converted statement has been a directive. The first one that is not
  // turns it off for the rest of the list.
  bool prologue = directives;
  for (size_t i = from; i < kids.size(); ++i) {
    const Child& c = kids[i];
    const bool global_word = c.kind == Kind::kError ||
                             (c.kind == Kind::k_expression_statement && ts_node_has_error(c.node));
    // The text must be `global` followed by nothing but whitespace. `globalThis` fails because the
    // search from index 6 finds `T`, and a text shorter than six characters already fails the
    // substr comparison. The size check comes first so that kids[i + 1] is never read past the
    // end.
    if (global_word && i + 1 < kids.size() && kids[i + 1].kind == Kind::k_statement_block &&
        text(c).substr(0, 6) == "global" && text(c).find_first_not_of(" \t\r\n", 6) == std::string_view::npos) {
      // `global { }` inside a module declaration, which the grammar lacks:
      // an ERROR, or a statement `global` with a missing ";", then a block.
      accept_error(c);
      // `global` has six letters, so this offset is the position right after the word.
      accept_error_at(c.start() + 6);
      const Child& block = kids[i + 1];
      // The node is built from two siblings, so its span runs from the word to the end of the
      // block.
      const NodeRef node = make(NodeType::TSModuleDeclaration, c.start(), block.end());
      set(node, Key::k_id, identifier_at("global", c.start(), c.start() + 6));
      Kids bk;
      read(block, bk);
      const NodeRef b = make(NodeType::TSModuleBlock, block);
      // The outer list may already have entries on the stack. This new mark sits above them, so
      // the inner array takes just the statements of the block.
      const size_t body_mark = tree_.mark();
      statements(bk, 0, body_mark, false);
      set(b, Key::k_body, tree_.array_from(body_mark));
      set(node, Key::k_body, b);
      set_text(node, Key::k_kind, "global");
      set(node, Key::k_declare, false);
      set(node, Key::k_global, true);
      tree_.push(node);
      prologue = false;
      // The next sibling has been consumed as the module body. Without this step it would be
      // converted again as a block of its own.
      ++i;
      continue;
    }
    if (!c.named() || c.kind == Kind::kError) continue;
    // Leaving before the prologue check means a directive that follows a `#!` line still counts as
    // leading.
    if (c.kind == Kind::k_hash_bang_line) continue;
    const NodeRef stmt = statement(c);
    // An expression statement without a usable child converts to nothing. It is dropped here and
    // does not end the prologue.
    if (!stmt) continue;
    if (prologue) {
      // Directive prologue: leading statements that are a string literal
      // alone, not parenthesised.
      bool directive = false;
      // Both the source kind and the result type are tested, because an expression statement that
      // holds a namespace is converted to a module declaration instead.
      if (c.kind == Kind::k_expression_statement && tree_.type(stmt) == NodeType::ExpressionStatement) {
        Kids inner;
        read(c, inner);
        // The first child decides. `"use strict"` starts with a string node, while `("use
        // strict")` starts with a parenthesised expression and `"a" + b` with a binary one, so
        // neither of those is a directive.
        if (!inner.empty() && inner[0].kind == Kind::k_string) {
          const std::string_view raw = text(inner[0]);
          // Takes off the quotes and keeps escapes as written. `'use strict'` has 12 characters,
          // so substr(1, 10) yields `use strict`.
          set_text(stmt, Key::k_directive, raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0));
          directive = true;
        }
      }
      prologue = directive;
    }
    tree_.push(stmt);
  }
}

// Directives are off here, so a string at the start of a plain block stays an ordinary expression
// statement.
NodeRef Converter::block(const Child& c) {
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::BlockStatement, c);
  const size_t mark = tree_.mark();
  statements(kids, 0, mark, false);
  set(node, Key::k_body, tree_.array_from(mark));
  return node;
}

NodeRef Converter::variable_declaration(const Child& c) {
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::VariableDeclaration, c);
  // A plain variable declaration keeps this default. The other two kinds replace it with the text
  // of their kind field.
  std::string_view kind = "var";
  if (c.kind == Kind::k_lexical_declaration || c.kind == Kind::k_using_declaration) {
    const Child* k = kids.field(Field::f_kind);
    if (k) kind = text(k->node);
    // In `await using x = f()` the `await` token is the first child, apart from the kind field,
    // and the two words are recorded as one kind.
    if (c.kind == Kind::k_using_declaration && !kids.empty() && is_token(kids[0], "await")) kind = "await using";
  }
  set_text(node, Key::k_kind, kind);
  set(node, Key::k_declare, false);
  const size_t mark = tree_.mark();
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child& d = kids[i];
    if (d.kind != Kind::k_variable_declarator) continue;
    Kids dk;
    read(d, dk);
    const NodeRef decl = make(NodeType::VariableDeclarator, d);
    const Child* name = dk.field(Field::f_name);
    // The name may be a destructuring pattern, as in `let { a } = o`. If it is missing, id stays
    // empty and the annotation step below is skipped.
    NodeRef id = name ? pattern(*name) : NodeRef{};
    bool definite = false;
    // `let x!: number` has the `!` as a direct child of the declarator. A `!` inside the
    // initializer sits deeper in the tree and is not seen by this loop.
    for (size_t j = 0; j < dk.size(); ++j) {
      if (is_token(dk[j], "!")) definite = true;
    }
    if (const Child* type = dk.field(Field::f_type); type && id) {
      set(id, Key::k_typeAnnotation, type_annotation(*type));
      // The annotation hangs on the pattern, so the pattern's span must grow to hold it. In `x:
      // number`, counted from the x, the end moves from 1 to 9.
      tree_.set_span(id, tree_.start(id), type->end());
    }
    set(decl, Key::k_id, id);
    if (const Child* value = dk.field(Field::f_value)) set(decl, Key::k_init, expression(*value));
    set(decl, Key::k_definite, definite);
    tree_.push(decl);
  }
  set(node, Key::k_declarations, tree_.array_from(mark));
  return node;
}

// The caller picks the node type, so one routine serves full declarations and signatures alike. A
// signature such as `function f(): void;` has no body field and therefore gets no body key.
NodeRef Converter::function(const Child& c, NodeType type) {
  Kids kids;
  read(c, kids);
  const NodeRef fn = make(type, c);
  bool async = false;
  // Either the node kind or a `*` token among the direct children marks a generator. Functions
  // nested in the body are deeper, so their `async` and `*` cannot leak into these flags.
  bool generator = c.kind == Kind::k_generator_function || c.kind == Kind::k_generator_function_declaration;
  for (size_t i = 0; i < kids.size(); ++i) {
    if (is_token(kids[i], "async")) async = true;
    if (is_token(kids[i], "*")) generator = true;
  }
  set(fn, Key::k_async, async);
  set(fn, Key::k_generator, generator);
  set(fn, Key::k_expression, false);
  set(fn, Key::k_declare, false);
  if (const Child* name = kids.field(Field::f_name)) set(fn, Key::k_id, identifier(*name));
  if (const Child* tp = kids.field(Field::f_type_parameters)) set(fn, Key::k_typeParameters, type_parameters(*tp));
  parameters(kids.field(Field::f_parameters), fn);
  if (const Child* rt = kids.field(Field::f_return_type)) set(fn, Key::k_returnType, type_annotation(*rt));
  if (const Child* body = kids.field(Field::f_body)) {
    // The body is built here and not through block because a function body may open with
    // directives, which block switches off.
    Kids bk;
    read(*body, bk);
    const NodeRef b = make(NodeType::BlockStatement, *body);
    const size_t mark = tree_.mark();
    statements(bk, 0, mark, true);
    set(b, Key::k_body, tree_.array_from(mark));
    set(fn, Key::k_body, b);
  }
  return fn;
}

// The whole switch is a callback handed to nested, as in ts_type, so each level of statement
// recursion passes through that wrapper. New cases belong inside it. The result can be empty, and
// code that pushes it must test first.
NodeRef Converter::statement(const Child& c) {
  return nested(c, [&]() -> NodeRef {
    switch (c.kind) {
      case Kind::k_expression_statement: {
        Kids kids;
        read(c, kids);
        const Child* e = inner_of_parens(kids);
        if (!e) return NodeRef{};
        // `namespace A { }` can arrive as an expression statement around an internal module. The
        // wrapper is dropped and the module declaration takes its place.
        if (e->kind == Kind::k_internal_module) return module_declaration(*e);
        const NodeRef stmt = make(NodeType::ExpressionStatement, c);
        set(stmt, Key::k_expression, expression(*e));
        return stmt;
      }
      case Kind::k_variable_declaration:
      case Kind::k_lexical_declaration:
      case Kind::k_using_declaration: return variable_declaration(c);
      case Kind::k_function_declaration:
      case Kind::k_generator_function_declaration: return function(c, NodeType::FunctionDeclaration);
      case Kind::k_function_signature: {
        const NodeRef fn = function(c, NodeType::TSDeclareFunction);
        return fn;
      }
      case Kind::k_class_declaration:
      case Kind::k_abstract_class_declaration: return class_node(c, NodeType::ClassDeclaration);
      case Kind::k_statement_block: return block(c);
      case Kind::k_empty_statement: return make(NodeType::EmptyStatement, c);
      case Kind::k_debugger_statement: return make(NodeType::DebuggerStatement, c);
      case Kind::k_if_statement: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::IfStatement, c);
        // The condition field is the parenthesised part as a whole, so its children are read to
        // reach the expression itself.
        if (const Child* cond = kids.field(Field::f_condition)) {
          Kids ck;
          read(*cond, ck);
          if (const Child* e = inner_of_parens(ck)) set(node, Key::k_test, expression(*e));
        }
        if (const Child* then = kids.field(Field::f_consequence)) set(node, Key::k_consequent, statement(*then));
        if (const Child* alt = kids.field(Field::f_alternative)) {
          // The alternative is an else clause around the real branch, so it is opened first. `else
          // if (b) { }` thus yields a nested IfStatement as the alternate.
          Kids ak;
          read(*alt, ak);
          if (const Child* s = inner_of_parens(ak)) set(node, Key::k_alternate, statement(*s));
        }
        return node;
      }
      case Kind::k_while_statement:
      case Kind::k_do_statement:
      case Kind::k_with_statement: {
        Kids kids;
        read(c, kids);
        // The three statements share one shape, a head in parentheses and a body. `with` differs
        // in that its head is read from the object field and stored as object, not as test. Lookup
        // by field makes it irrelevant that `do` puts its body before the condition.
        const NodeType type = c.kind == Kind::k_while_statement ? NodeType::WhileStatement
                              : c.kind == Kind::k_do_statement  ? NodeType::DoWhileStatement
                                                                : NodeType::WithStatement;
        const NodeRef node = make(type, c);
        const Child* cond = kids.field(c.kind == Kind::k_with_statement ? Field::f_object : Field::f_condition);
        if (cond) {
          Kids ck;
          read(*cond, ck);
          if (const Child* e = inner_of_parens(ck)) {
            set(node, c.kind == Kind::k_with_statement ? Key::k_object : Key::k_test, expression(*e));
          }
        }
        if (const Child* body = kids.field(Field::f_body)) set(node, Key::k_body, statement(*body));
        return node;
      }
      case Kind::k_for_statement: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::ForStatement, c);
        // The slot can hold a declaration, an expression or a bare `;`. In `for (;;)` it is an
        // empty statement, and init stays unset.
        if (const Child* init = kids.field(Field::f_initializer)) {
          if (is_declaration_kind(init->kind)) {
            const NodeRef decl = variable_declaration(*init);
            // The ";" after the declaration belongs to the for statement.
            const Value decls = tree_.get(decl, Key::k_declarations);
            // In `for (let i = 0; ...)` the declaration runs from 5 to 15 with the semicolon,
            // while its last declarator ends at 14, so the span becomes 5 to 14. The size check
            // keeps size - 1 from wrapping when there are no declarators.
            if (decls.size > 0) {
              tree_.set_span(decl, tree_.start(decl), tree_.end(NodeRef{tree_.item(decls.index + decls.size - 1).index}));
            }
            set(node, Key::k_init, decl);
          } else if (init->kind != Kind::k_empty_statement && init->named()) {
            set(node, Key::k_init, expression(*init));
          }
        }
        if (const Child* cond = kids.field(Field::f_condition)) {
          // The condition may come wrapped as an expression statement that includes its `;`.
          // Opening the wrapper gives test the bare expression, and an empty statement leaves test
          // unset.
          if (cond->kind == Kind::k_expression_statement) {
            Kids ck;
            read(*cond, ck);
            if (const Child* e = inner_of_parens(ck)) set(node, Key::k_test, expression(*e));
          } else if (cond->kind != Kind::k_empty_statement && cond->named()) {
            set(node, Key::k_test, expression(*cond));
          }
        }
        if (const Child* inc = kids.field(Field::f_increment)) set(node, Key::k_update, expression(*inc));
        if (const Child* body = kids.field(Field::f_body)) set(node, Key::k_body, statement(*body));
        return node;
      }
      case Kind::k_for_in_statement: {
        Kids kids;
        read(c, kids);
        const Child* op = kids.field(Field::f_operator);
        // `for in` and `for of` share one node kind, so the operator text picks the type. Without
        // an operator the result is a ForInStatement. The await flag is written just for the `of`
        // form.
        const bool of = op && text(*op) == "of";
        const NodeRef node = make(of ? NodeType::ForOfStatement : NodeType::ForInStatement, c);
        if (of) {
          bool await = false;
          for (size_t i = 0; i < kids.size(); ++i) {
            if (is_token(kids[i], "await")) await = true;
          }
          set(node, Key::k_await, await);
        }
        const Child* left = kids.field(Field::f_left);
        // With a keyword, as in `for (const x of xs)`, the keyword and the target are separate
        // fields, so the declaration is assembled here and spans 5 to 12. Without one, as in `for
        // (x of xs)`, left is a bare pattern.
        if (const Child* kind = kids.field(Field::f_kind); kind && left) {
          const NodeRef decl = make(NodeType::VariableDeclaration, kind->start(), left->end());
          std::string_view k = text(*kind);
          set_text(decl, Key::k_kind, k);
          set(decl, Key::k_declare, false);
          const NodeRef d = make(NodeType::VariableDeclarator, *left);
          set(d, Key::k_id, pattern(*left));
          set(d, Key::k_definite, false);
          // The old form `for (var i = 0 in o)` has an initializer. Both nodes were first made to
          // end at the target, so both spans must be extended over the value.
          if (const Child* value = kids.field(Field::f_value)) {
            set(d, Key::k_init, expression(*value));
            tree_.set_span(d, left->start(), value->end());
            tree_.set_span(decl, kind->start(), value->end());
          }
          const size_t mark = tree_.mark();
          tree_.push(d);
          set(decl, Key::k_declarations, tree_.array_from(mark));
          set(node, Key::k_left, decl);
        } else if (left) {
          set(node, Key::k_left, pattern(*left));
        }
        if (const Child* right = kids.field(Field::f_right)) set(node, Key::k_right, expression(*right));
        if (const Child* body = kids.field(Field::f_body)) set(node, Key::k_body, statement(*body));
        return node;
      }
      case Kind::k_return_statement:
      case Kind::k_throw_statement: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(c.kind == Kind::k_return_statement ? NodeType::ReturnStatement : NodeType::ThrowStatement, c);
        // A plain `return;` has no usable child, and argument stays unset.
        if (const Child* e = inner_of_parens(kids)) set(node, Key::k_argument, expression(*e));
        return node;
      }
      case Kind::k_break_statement:
      case Kind::k_continue_statement: {
        Kids kids;
        read(c, kids);
        const NodeRef node =
            make(c.kind == Kind::k_break_statement ? NodeType::BreakStatement : NodeType::ContinueStatement, c);
        if (const Child* label = kids.field(Field::f_label)) set(node, Key::k_label, identifier(*label));
        return node;
      }
      case Kind::k_labeled_statement: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::LabeledStatement, c);
        if (const Child* label = kids.field(Field::f_label)) set(node, Key::k_label, identifier(*label));
        if (const Child* body = kids.field(Field::f_body)) set(node, Key::k_body, statement(*body));
        return node;
      }
      case Kind::k_try_statement: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::TryStatement, c);
        if (const Child* body = kids.field(Field::f_body)) set(node, Key::k_block, block(*body));
        // The handler and finalizer are clauses with children of their own, so each is read again
        // to find its block. `catch { }` has no parameter, and param is then left unset.
        if (const Child* handler = kids.field(Field::f_handler)) {
          Kids hk;
          read(*handler, hk);
          const NodeRef clause = make(NodeType::CatchClause, *handler);
          if (const Child* param = hk.field(Field::f_parameter)) {
            const NodeRef p = pattern(*param);
            if (const Child* type = hk.field(Field::f_type); type && p) {
              set(p, Key::k_typeAnnotation, type_annotation(*type));
              // As with a declarator, the pattern grows over its annotation. In `e: unknown`,
              // counted from the e, the end moves from 1 to 10.
              tree_.set_span(p, tree_.start(p), type->end());
            }
            set(clause, Key::k_param, p);
          }
          if (const Child* body = hk.field(Field::f_body)) set(clause, Key::k_body, block(*body));
          set(node, Key::k_handler, clause);
        }
        if (const Child* fin = kids.field(Field::f_finalizer)) {
          Kids fk;
          read(*fin, fk);
          if (const Child* body = fk.field(Field::f_body)) set(node, Key::k_finalizer, block(*body));
        }
        return node;
      }
      case Kind::k_switch_statement: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::SwitchStatement, c);
        if (const Child* value = kids.field(Field::f_value)) {
          Kids vk;
          read(*value, vk);
          if (const Child* e = inner_of_parens(vk)) set(node, Key::k_discriminant, expression(*e));
        }
        // Two lists nest here, one of cases and one of statements per case. A case is pushed after
        // its own statements have been collected, because pushing it while cmark is open would put
        // it into its own consequent. The outer mark is taken before the body check, so a switch
        // without a body still gets an empty cases array.
        const size_t mark = tree_.mark();
        if (const Child* body = kids.field(Field::f_body)) {
          Kids bk;
          read(*body, bk);
          for (size_t i = 0; i < bk.size(); ++i) {
            const Child& sc = bk[i];
            if (sc.kind != Kind::k_switch_case && sc.kind != Kind::k_switch_default) continue;
            Kids ck;
            read(sc, ck);
            const NodeRef kase = make(NodeType::SwitchCase, sc);
            // `default:` has no value, and its unset test is what tells it from a `case`.
            if (const Child* test = ck.field(Field::f_value)) set(kase, Key::k_test, expression(*test));
            const size_t cmark = tree_.mark();
            // Each statement of a case carries the body field. A single field lookup would give
            // just one of them, so the children are scanned.
            for (size_t j = 0; j < ck.size(); ++j) {
              if (ck[j].field != Field::f_body || !ck[j].named()) continue;
              if (const NodeRef s = statement(ck[j])) tree_.push(s);
            }
            set(kase, Key::k_consequent, tree_.array_from(cmark));
            tree_.push(kase);
          }
        }
        set(node, Key::k_cases, tree_.array_from(mark));
        return node;
      }
      case Kind::k_import_statement: return import_statement(c);
      case Kind::k_export_statement: return export_statement(c);
      case Kind::k_interface_declaration: return interface_declaration(c);
      case Kind::k_type_alias_declaration: return type_alias(c);
      case Kind::k_enum_declaration: return enum_declaration(c);
      case Kind::k_module:
      case Kind::k_internal_module: return module_declaration(c);
      case Kind::k_ambient_declaration: return ambient(c);
      case Kind::k_import_alias: return import_statement(c);
      default: break;
    }
    // An expression where a statement stands (error recovery).
    const NodeRef e = expression(c);
    // The expression is converted before the wrapper is made, so a node that yields nothing does
    // not leave an empty statement behind.
    if (!e) return NodeRef{};
    const NodeRef stmt = make(NodeType::ExpressionStatement, c);
    set(stmt, Key::k_expression, e);
    return stmt;
  });
}

}  // namespace tessary::js_parser
