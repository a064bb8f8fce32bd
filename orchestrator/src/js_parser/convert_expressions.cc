/*
 * Converts tree-sitter expression, pattern and parameter nodes into ESTree-style nodes. expression
 * is the main dispatcher; it hands member, subscript, call and non-null nodes to chain_part, which
 * reports optional links so that a whole chain gets a single ChainExpression wrapper. pattern
 * handles binding and assignment targets and falls back to expression for the rest, while
 * parameter adds TypeScript modifiers, types and defaults around a pattern. Lists are gathered on
 * the stack in tree_ between mark and array_from, so nested lists must be finished before outer
 * ones. An empty NodeRef means that nothing was converted.
 */
#include "js_parser/converter.h"
#include "js_parser/literals.h"

namespace tessary::js_parser {
namespace {

// These three operators produce LogicalExpression; any other operator text, including an empty
// one, produces BinaryExpression.
bool is_logical(std::string_view op) { return op == "&&" || op == "||" || op == "??"; }

// expression uses this set to route nodes into chain_part, and is_rotated uses it to recognise
// parts whose result may have been rearranged. The set must match the cases that chain_part
// handles itself.
bool is_chain_kind(Kind k) {
  return k == Kind::k_member_expression || k == Kind::k_subscript_expression || k == Kind::k_call_expression ||
         k == Kind::k_non_null_expression;
}

}  // namespace

NodeRef Converter::identifier_at(std::string_view name, uint32_t start, uint32_t end) {
  const NodeRef id = make(NodeType::Identifier, start, end);
  set_text(id, Key::k_name, name);
  return id;
}

NodeRef Converter::identifier(const Child& c) {
  // The name drops the leading `#` while the span keeps it: `#x` at offset 4 is named `x` and
  // covers 4 to 6.
  if (c.kind == Kind::k_private_property_identifier) {
    const NodeRef id = make(NodeType::PrivateIdentifier, c);
    set_text(id, Key::k_name, text(c).substr(1));
    return id;
  }
  return identifier_at(text(c), c.start(), c.end());
}

NodeRef Converter::literal(const Child& c) {
  const NodeRef lit = make(NodeType::Literal, c);
  const std::string_view raw = text(c);
  set_text(lit, Key::k_raw, raw);
  switch (c.kind) {
    case Kind::k_string: {
      // Removes the two quotes. Text shorter than two characters cannot hold both, so it gives an
      // empty body instead of a length that wraps around.
      const std::string_view body = raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : std::string_view();
      auto cooked = cook(body, false);
      // A failed cook is reported but does not stop the conversion: the undecoded body becomes the
      // value.
      if (!cooked) {
        diagnostic("Invalid escape sequence in string literal");
        cooked = std::string(body);
      }
      // A string without escapes cooks to itself, so the source text can serve as the value. A
      // changed string exists only in the local `cooked` and has to be handed to tree_.copy.
      if (*cooked == body) {
        set(lit, Key::k_value, Value::text(body));
      } else {
        set(lit, Key::k_value, tree_.copy(std::move(*cooked)));
      }
      break;
    }
    case Kind::k_number:
      // The `n` suffix marks a bigint, which has no plain numeric value here: `10n` gets a null
      // value and carries its digits in the bigint key.
      if (!raw.empty() && raw.back() == 'n') {
        set(lit, Key::k_value, Value::null());
        set(lit, Key::k_bigint, tree_.copy(bigint_digits(raw)));
      } else {
        set(lit, Key::k_value, Value::num(number_value(raw)));
      }
      break;
    case Kind::k_true: set(lit, Key::k_value, true); break;
    case Kind::k_false: set(lit, Key::k_value, false); break;
    case Kind::k_null: set(lit, Key::k_value, Value::null()); break;
    // The value is null because a regex has no literal form in the tree; pattern and flags are
    // stored separately, and a missing part becomes an empty string.
    case Kind::k_regex: {
      Kids kids;
      read(c, kids);
      const Child* pattern = kids.field(Field::f_pattern);
      const Child* flags = kids.field(Field::f_flags);
      set(lit, Key::k_value, Value::null());
      set(lit, Key::k_regex,
          tree_.object({{"pattern", Value::text(pattern ? text(*pattern) : std::string_view())},
                        {"flags", Value::text(flags ? text(*flags) : std::string_view())}}));
      break;
    }
    default: set(lit, Key::k_value, Value::null()); break;
  }
  return lit;
}

// Produces one quasi before each substitution and one after the last, so quasis always outnumber
// expressions by one. For a template with text `a`, a substitution `b` and text `c`, starting at
// offset 0, the quasis span 0 to 4 and 5 to 8, with their text at 1 to 2 and 6 to 7.
NodeRef Converter::template_literal(const Child& c) {
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::TemplateLiteral, c);
  const size_t quasis = tree_.mark();
  // The quasis are being gathered on the tree_ stack, so converted expressions wait here. Pushing
  // them at once would mix both kinds into the quasis array.
  std::vector<NodeRef> expressions;
  // Each quasi runs from the delimiter before it ("`" or "}") through the
  // one after it ("${" or "`"); its value is the text between them.
  uint32_t piece_start = c.start();  // the opening delimiter
  auto add_quasi = [&](uint32_t delimiter_end, uint32_t text_end, uint32_t end, bool tail) {
    const NodeRef q = make(NodeType::TemplateElement, piece_start, end);
    const std::string_view raw = text(delimiter_end, text_end);
    // An escape that cannot be cooked gives a null cooked value and no diagnostic, since
    // JavaScript allows such text in tagged templates.
    const auto cooked = cook(raw, true);
    // JavaScript normalises line endings in the raw text of a template, so raw text containing a
    // carriage return goes through template_raw; other text is used as written.
    Value raw_value = raw.find('\r') == std::string_view::npos ? Value::text(raw) : tree_.copy(template_raw(raw));
    Value cooked_value = !cooked ? Value::null() : *cooked == raw ? Value::text(raw) : tree_.copy(std::move(*cooked));
    set(q, Key::k_value, tree_.object({{"raw", raw_value}, {"cooked", cooked_value}}));
    set(q, Key::k_tail, tail);
    tree_.push(q);
  };
  uint32_t text_from = c.start() + 1;
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].kind != Kind::k_template_substitution) continue;
    const Child& sub = kids[i];
    // The quasi's span takes in the two characters of `${`, while its text stops in front of them.
    add_quasi(text_from, sub.start(), sub.start() + 2, false);
    Kids sk;
    read(sub, sk);
    NodeRef e;
    for (size_t j = 0; j < sk.size(); ++j) {
      if (sk[j].named()) {
        e = expression(sk[j]);
        break;
      }
    }
    // Pushed even when nothing was converted, which keeps each expression at the index of its
    // substitution.
    expressions.push_back(e);
    // Steps back one character so that the next quasi's span begins on the closing `}`, although
    // its text begins after it.
    piece_start = sub.end() - 1;
    text_from = sub.end();
  }
  // Leaves out the closing backtick. If nothing follows text_from, the end is not moved back, so
  // the text range is empty and never negative.
  const uint32_t close = c.end() > text_from ? c.end() - 1 : text_from;
  add_quasi(text_from, close, c.end(), true);
  set(node, Key::k_quasis, tree_.array_from(quasis));
  const size_t mark = tree_.mark();
  for (NodeRef e : expressions) tree_.push(e);
  set(node, Key::k_expressions, tree_.array_from(mark));
  return node;
}

// Returns the key node and reports through computed whether it was written in brackets; callers
// store that flag themselves. `[a]` yields the inner expression with computed true, `'a'` and `1`
// stay literals, and other keys become identifiers. Empty brackets give an empty NodeRef with
// computed still true.
NodeRef Converter::property_key(const Child& key, bool& computed) {
  computed = false;
  switch (key.kind) {
    case Kind::k_computed_property_name: {
      computed = true;
      Kids kids;
      read(key, kids);
      for (size_t i = 0; i < kids.size(); ++i) {
        if (kids[i].named()) return expression(kids[i]);
      }
      return NodeRef{};
    }
    case Kind::k_string:
    case Kind::k_number: return literal(key);
    default: return identifier(key);
  }
}

// Fills the argument list of a node the caller has already made, and returns that same node. Error
// nodes and arguments that convert to nothing are dropped, so the list can be shorter than the
// source suggests.
NodeRef Converter::arguments(const Child& args, NodeRef call) {
  Kids kids;
  read(args, kids);
  const size_t mark = tree_.mark();
  for (size_t i = 0; i < kids.size(); ++i) {
    if (!kids[i].named() || kids[i].kind == Kind::kError) continue;
    if (const NodeRef a = expression(kids[i])) tree_.push(a);
  }
  set(call, Key::k_arguments, tree_.array_from(mark));
  return call;
}

// Builds the function part of a method for both classes and object literals from the method node's
// children. The caller picks the span, which leaves out the key, and has_body selects the node
// type. The key, get or set kind and static flag belong to the enclosing member and are not set
// here.
NodeRef Converter::method_function(const Kids& kids, uint32_t start, uint32_t end, bool has_body) {
  const NodeRef fn = make(has_body ? NodeType::FunctionExpression : NodeType::TSEmptyBodyFunctionExpression, start, end);
  bool async = false;
  bool generator = false;
  for (size_t i = 0; i < kids.size(); ++i) {
    // `async` and `*` count only in front of the name, so the scan stops there.
    if (kids[i].field == Field::f_name) break;
    if (is_token(kids[i], "async")) async = true;
    if (is_token(kids[i], "*")) generator = true;
  }
  set(fn, Key::k_async, async);
  set(fn, Key::k_generator, generator);
  set(fn, Key::k_expression, false);
  set(fn, Key::k_declare, false);
  if (const Child* tp = kids.field(Field::f_type_parameters)) set(fn, Key::k_typeParameters, type_parameters(*tp));
  // Called even when the parameter field is missing, because parameters then sets an empty array.
  parameters(kids.field(Field::f_parameters), fn);
  if (const Child* rt = kids.field(Field::f_return_type)) set(fn, Key::k_returnType, type_annotation(*rt));
  if (const Child* body = kids.field(Field::f_body)) {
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

NodeRef Converter::object(const Child& c) {
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::ObjectExpression, c);
  const size_t mark = tree_.mark();
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child& m = kids[i];
    switch (m.kind) {
      case Kind::k_pair: {
        Kids pk;
        read(m, pk);
        const NodeRef p = make(NodeType::Property, m);
        bool computed = false;
        if (const Child* key = pk.field(Field::f_key)) set(p, Key::k_key, property_key(*key, computed));
        if (const Child* value = pk.field(Field::f_value)) set(p, Key::k_value, expression(*value));
        set(p, Key::k_computed, computed);
        set_text(p, Key::k_kind, "init");
        tree_.push(p);
        break;
      }
      // `{a}` uses one source node for both key and value. Two separate identifiers are made, so a
      // later change to one does not affect the other.
      case Kind::k_shorthand_property_identifier: {
        const NodeRef p = make(NodeType::Property, m);
        set(p, Key::k_key, identifier(m));
        set(p, Key::k_value, identifier(m));
        set(p, Key::k_shorthand, true);
        set_text(p, Key::k_kind, "init");
        tree_.push(p);
        break;
      }
      case Kind::k_spread_element: tree_.push(expression(m)); break;
      case Kind::k_method_definition: {
        Kids mk;
        read(m, mk);
        const NodeRef p = make(NodeType::Property, m);
        // `init` also covers ordinary methods; only `get` or `set` in front of the name changes
        // it. The method flag is derived from it, so `{f() {}}` has method true and `{get f() {}}`
        // has it false.
        std::string_view kind = "init";
        for (size_t j = 0; j < mk.size(); ++j) {
          // Stopping at the name keeps a method that is itself called `get` or `set` from being
          // taken for an accessor.
          if (mk[j].field == Field::f_name) break;
          if (is_token(mk[j], "get")) kind = "get";
          if (is_token(mk[j], "set")) kind = "set";
        }
        bool computed = false;
        if (const Child* key = mk.field(Field::f_name)) set(p, Key::k_key, property_key(*key, computed));
        const Child* params = mk.field(Field::f_parameters);
        const Child* tp = mk.field(Field::f_type_parameters);
        const uint32_t fn_start = tp ? tp->start() : params ? params->start() : m.start();
        set(p, Key::k_value, method_function(mk, fn_start, m.end(), true));
        set(p, Key::k_computed, computed);
        set(p, Key::k_method, kind == "init");
        set_text(p, Key::k_kind, kind);
        tree_.push(p);
        break;
      }
      default: break;
    }
  }
  set(node, Key::k_properties, tree_.array_from(mark));
  return node;
}

// Converts one link of a postfix chain, recursing into its object or callee, without adding a
// ChainExpression. in_chain tells the caller whether this link or one inside it is optional. For
// `a?.b.c` the inner link reports true, the outer one passes it on, and expression wraps the
// result once.
NodeRef Converter::chain_part(const Child& c, bool& in_chain) {
  // Cleared first, so paths that never assign it, such as imports and tagged templates, report no
  // open chain.
  in_chain = false;
  return nested(c, [&]() -> NodeRef {
    Kids kids;
    read(c, kids);
    switch (c.kind) {
      case Kind::k_member_expression:
      case Kind::k_subscript_expression: {
        const bool computed = c.kind == Kind::k_subscript_expression;
        NodeRef node = make(NodeType::MemberExpression, c);
        bool inner = false;
        NodeRef rotated;
        if (const Child* obj = kids.field(Field::f_object)) {
          const NodeRef object = chain_part(*obj, inner);
          // A rotated object is a binary expression whose right operand is the real object. The
          // new member node therefore starts at that operand and is attached further down, once
          // its own keys are set.
          if (is_rotated(*obj, object)) {
            rotated = object;
            tree_.set_span(node, tree_.start(attach_point(rotated)), c.end());
          } else {
            set(node, Key::k_object, object);
          }
        }
        const bool optional = kids.field(Field::f_optional_chain) != nullptr;
        const Child* prop = kids.field(computed ? Field::f_index : Field::f_property);
        if (prop) set(node, Key::k_property, computed ? expression(*prop) : identifier(*prop));
        set(node, Key::k_computed, computed);
        set(node, Key::k_optional, optional);
        // An optional link keeps the chain open for the links after it, even when those use a
        // plain `.`.
        in_chain = inner || optional;
        if (rotated) return attach_rotated(rotated, node, Key::k_object, c.end());
        return node;
      }
      case Kind::k_call_expression: {
        const Child* fn = kids.field(Field::f_function);
        const Child* args = kids.field(Field::f_arguments);
        // `import(...)` is parsed as a call whose callee is the `import` keyword, but it has a
        // node type of its own.
        if (fn && fn->kind == Kind::k_import) {
          const NodeRef node = make(NodeType::ImportExpression, c);
          if (args) {
            Kids ak;
            read(*args, ak);
            int n = 0;
            for (size_t i = 0; i < ak.size(); ++i) {
              // Skips parentheses and commas. The first named argument becomes the source, the
              // second the options, and later ones are ignored.
              if (!ak[i].named()) continue;
              set(node, n == 0 ? Key::k_source : Key::k_options, expression(ak[i]));
              if (++n == 2) break;
            }
          }
          return node;
        }
        // A template string in the arguments field marks a tagged template. Its tag goes through
        // expression, so any optional chain inside the tag is closed there.
        if (args && args->kind == Kind::k_template_string) {
          const NodeRef node = make(NodeType::TaggedTemplateExpression, c);
          if (fn) set(node, Key::k_tag, expression(*fn));
          if (const Child* ta = kids.field(Field::f_type_arguments)) set(node, Key::k_typeArguments, type_arguments(*ta));
          set(node, Key::k_quasi, template_literal(*args));
          return node;
        }
        if (fn && fn->kind == Kind::k_non_null_expression && args) {
          // `new C!(a)`: the grammar reads `(new C)!` and then a call.
          Kids nk;
          read(*fn, nk);
          const Child* created = nullptr;
          for (size_t i = 0; i < nk.size(); ++i) {
            if (nk[i].named()) {
              created = &nk[i];
              break;
            }
          }
          if (created && created->kind == Kind::k_new_expression) {
            Kids ck;
            read(*created, ck);
            const Child* ctor = ck.field(Field::f_constructor);
            // Only a `new` without its own arguments is regrouped. In `new C(x)!(a)` the
            // constructor already has its list, so the second list is a real call on the created
            // object.
            if (ctor && !ck.field(Field::f_arguments)) {
              const NodeRef node = make(NodeType::NewExpression, c);
              // Runs from the constructor name to the `!`: in `new C!(a)` at offset 0 it covers 4
              // to 6, while the new expression covers the whole text.
              const NodeRef nn = make(NodeType::TSNonNullExpression, ctor->start(), fn->end());
              set(nn, Key::k_expression, expression(*ctor));
              set(node, Key::k_callee, nn);
              if (const Child* ta = ck.field(Field::f_type_arguments)) set(node, Key::k_typeArguments, type_arguments(*ta));
              arguments(*args, node);
              return node;
            }
          }
        }
        const NodeRef node = make(NodeType::CallExpression, c);
        bool inner = false;
        NodeRef rotated;
        if (fn) {
          const NodeRef callee = chain_part(*fn, inner);
          // Same treatment as for a rotated object above, with the callee as the operand to
          // replace.
          if (is_rotated(*fn, callee)) {
            rotated = callee;
            tree_.set_span(node, tree_.start(attach_point(rotated)), c.end());
          } else {
            set(node, Key::k_callee, callee);
          }
        }
        // Some grammar states read `f?.(x)` with the `?.` as a bare token.
        bool optional = kids.field(Field::f_optional_chain) != nullptr;
        for (size_t i = 0; i < kids.size() && !optional; ++i) optional = is_token(kids[i], "?.");
        if (const Child* ta = kids.field(Field::f_type_arguments)) set(node, Key::k_typeArguments, type_arguments(*ta));
        if (args) {
          arguments(*args, node);
        } else {
          set(node, Key::k_arguments, tree_.empty_array());
        }
        set(node, Key::k_optional, optional);
        in_chain = inner || optional;
        if (rotated) return attach_rotated(rotated, node, Key::k_callee, c.end());
        return node;
      }
      case Kind::k_non_null_expression: {
        // Only a binary expression directly under the `!` is regrouped. In `(a % b)!` the child is
        // a parenthesized expression, so the `!` applies to the whole group.
        for (size_t i = 0; i < kids.size(); ++i) {
          if (kids[i].kind == Kind::k_binary_expression) return non_null_of_binary(kids[i], c.end());
          if (kids[i].named()) break;
        }
        const NodeRef node = make(NodeType::TSNonNullExpression, c);
        for (size_t i = 0; i < kids.size(); ++i) {
          if (kids[i].named()) {
            bool inner = false;
            set(node, Key::k_expression, chain_part(kids[i], inner));
            in_chain = inner;
            break;
          }
        }
        return node;
      }
      // Any other kind ends the chain. For `(a?.b).c` the parenthesized part is converted on its
      // own, with its chain closed inside, and in_chain stays false.
      default: return expression(c);
    }
  });
}

bool Converter::is_rotated(const Child& part, NodeRef converted) const {
  // Chain parts convert to a binary or logical expression only through
  // non_null_of_binary.
  if (!converted || !is_chain_kind(part.kind)) return false;
  const NodeType t = tree_.type(converted);
  return t == NodeType::BinaryExpression || t == NodeType::LogicalExpression;
}

// Follows right operands down to the first node that is not a binary or logical expression. For
// the rotated form of `a + b * c!` this is the node for `c!`. Callers need its start offset before
// they attach a postfix there.
NodeRef Converter::attach_point(NodeRef rotated) const {
  NodeRef cur = rotated;
  for (;;) {
    const NodeType t = tree_.type(cur);
    if (t != NodeType::BinaryExpression && t != NodeType::LogicalExpression) return cur;
    const Value right = tree_.get(cur, Key::k_right);
    if (!right.is_node()) return cur;
    cur = NodeRef{right.index};
  }
}

// For `a % b!.c` the rotated input is `a % (b!)` and the postfix is the member access. The result
// is `a % ((b!).c)`, with the binary still at the root, which is why rotated is returned and not
// postfix.
NodeRef Converter::attach_rotated(NodeRef rotated, NodeRef postfix, Key key, uint32_t end) {
  // The rightmost operand of the rotated binary becomes the postfix's
  // object or callee, and the postfix takes its place.
  NodeRef parent;
  NodeRef cur = rotated;
  for (;;) {
    const NodeType t = tree_.type(cur);
    if (t != NodeType::BinaryExpression && t != NodeType::LogicalExpression) break;
    const Value right = tree_.get(cur, Key::k_right);
    if (!right.is_node()) break;
    // Every binary on the way down ends with the operand being extended, so each gets the new end.
    // In `a + b * c!.d` at offset 0, both binaries go from end 10 to end 12.
    tree_.set_span(cur, tree_.start(cur), end);
    parent = cur;
    cur = NodeRef{right.index};
  }
  set(postfix, key, cur);
  if (parent) set(parent, Key::k_right, postfix);
  return rotated;
}

// Rebuilds the binary with the non-null node around its rightmost operand. The given end includes
// the `!`, which lies outside the binary's own source node, so the nodes along the right edge are
// made with it.
NodeRef Converter::non_null_of_binary(const Child& binary, uint32_t end) {
  // The grammar reads `a % b!` as `(a % b)!`; the `!` belongs to the
  // rightmost operand.
  Kids kids;
  read(binary, kids);
  const Child* op = kids.field(Field::f_operator);
  const std::string_view o = op ? text(*op) : std::string_view();
  const NodeRef node = make(o == "&&" || o == "||" || o == "??" ? NodeType::LogicalExpression : NodeType::BinaryExpression,
                            binary.start(), end);
  set_text(node, Key::k_operator, o);
  if (const Child* l = kids.field(Field::f_left)) set(node, Key::k_left, expression(*l));
  if (const Child* r = kids.field(Field::f_right)) {
    // The rightmost operand may lie deeper: in `a + b * c!` the right side is itself a binary, so
    // the recursion goes on until `c` is reached.
    if (r->kind == Kind::k_binary_expression) {
      set(node, Key::k_right, non_null_of_binary(*r, end));
    } else {
      const NodeRef nn = make(NodeType::TSNonNullExpression, r->start(), end);
      set(nn, Key::k_expression, expression(*r));
      set(node, Key::k_right, nn);
    }
  }
  return node;
}

// Chain kinds go to chain_part, and the rest are handled by the switch. Kinds without a case
// return an empty NodeRef, so a caller that must not store an empty node has to test the result.
NodeRef Converter::expression(const Child& c) {
  if (is_chain_kind(c.kind)) {
    bool in_chain = false;
    const NodeRef inner = chain_part(c, in_chain);
    // Without an optional link the node is returned as it is; `a.b.c` needs no wrapper.
    if (!in_chain || !inner) return inner;
    const NodeRef chain = make(NodeType::ChainExpression, c);
    set(chain, Key::k_expression, inner);
    return chain;
  }
  return nested(c, [&]() -> NodeRef {
    switch (c.kind) {
      case Kind::k_identifier:
      case Kind::k_property_identifier:
      case Kind::k_shorthand_property_identifier:
      case Kind::k_statement_identifier:
      case Kind::k_type_identifier:
      case Kind::k_private_property_identifier:
      case Kind::k_undefined: return identifier(c);
      case Kind::k_string:
      case Kind::k_number:
      case Kind::k_true:
      case Kind::k_false:
      case Kind::k_null:
      case Kind::k_regex: return literal(c);
      case Kind::k_template_string: return template_literal(c);
      case Kind::k_this: return make(NodeType::ThisExpression, c);
      case Kind::k_super: return make(NodeType::Super, c);
      // A bare `import` node becomes an identifier with that name; import calls are recognised
      // earlier, in chain_part.
      case Kind::k_import: return identifier_at("import", c.start(), c.end());
      case Kind::k_object: return object(c);
      case Kind::k_array: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::ArrayExpression, c);
        const size_t mark = tree_.mark();
        // True while no element has been seen since the last comma. A comma arriving in that state
        // marks a hole, so `[a,,b]` gives a, null, b. A single trailing comma adds nothing: `[a,]`
        // has one element.
        bool expecting = true;
        for (size_t i = 0; i < kids.size(); ++i) {
          const Child& k = kids[i];
          if (is_token(k, ",")) {
            if (expecting) tree_.push(Value::null());
            expecting = true;
          } else if (k.named() && k.kind != Kind::kError) {
            tree_.push(expression(k));
            expecting = false;
          }
        }
        set(node, Key::k_elements, tree_.array_from(mark));
        return node;
      }
      case Kind::k_spread_element: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::SpreadElement, c);
        for (size_t i = 0; i < kids.size(); ++i) {
          if (kids[i].named()) {
            set(node, Key::k_argument, expression(kids[i]));
            break;
          }
        }
        return node;
      }
      case Kind::k_parenthesized_expression: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::ParenthesizedExpression, c);
        for (size_t i = 0; i < kids.size(); ++i) {
          if (kids[i].named() && kids[i].kind != Kind::kError) {
            set(node, Key::k_expression, expression(kids[i]));
            break;
          }
        }
        return node;
      }
      case Kind::k_sequence_expression: {
        const NodeRef node = make(NodeType::SequenceExpression, c);
        const size_t mark = tree_.mark();
        // Older grammar forms nest sequences; flatten them.
        std::vector<TSNode> stack{c.node};
        std::vector<Child> items;
        // The lambda receives itself as an argument because it cannot name itself while it is
        // being defined. It copies children into items, since each call's Kids ends with that
        // call, and depth-first order keeps the operands in source order.
        auto flatten = [&](auto&& self, TSNode n) -> void {
          Kids kids;
          read(n, kids);
          for (size_t i = 0; i < kids.size(); ++i) {
            if (!kids[i].named()) continue;
            if (kids[i].kind == Kind::k_sequence_expression) {
              self(self, kids[i].node);
            } else {
              items.push_back(kids[i]);
            }
          }
        };
        flatten(flatten, c.node);
        // Conversion waits until flattening is done, so one flat run of expressions is pushed
        // after the mark, whatever the nesting was.
        for (const Child& item : items) tree_.push(expression(item));
        set(node, Key::k_expressions, tree_.array_from(mark));
        return node;
      }
      case Kind::k_binary_expression: {
        Kids kids;
        read(c, kids);
        const Child* op = kids.field(Field::f_operator);
        const std::string_view o = op ? text(*op) : std::string_view();
        const NodeRef node = make(is_logical(o) ? NodeType::LogicalExpression : NodeType::BinaryExpression, c);
        set_text(node, Key::k_operator, o);
        if (const Child* l = kids.field(Field::f_left)) set(node, Key::k_left, expression(*l));
        if (const Child* r = kids.field(Field::f_right)) set(node, Key::k_right, expression(*r));
        return node;
      }
      case Kind::k_assignment_expression:
      case Kind::k_augmented_assignment_expression: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::AssignmentExpression, c);
        // The default covers plain assignments that have no operator field; compound ones such as
        // `+=` replace it with their own text.
        std::string_view o = "=";
        if (const Child* op = kids.field(Field::f_operator)) o = text(*op);
        set_text(node, Key::k_operator, o);
        // The left side is a target, not a value, so `[a, b] = c` gets an ArrayPattern. Targets
        // such as `a.b` reach expression through the default case of pattern.
        if (const Child* l = kids.field(Field::f_left)) set(node, Key::k_left, pattern(*l));
        if (const Child* r = kids.field(Field::f_right)) set(node, Key::k_right, expression(*r));
        return node;
      }
      case Kind::k_unary_expression: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::UnaryExpression, c);
        if (const Child* op = kids.field(Field::f_operator)) set_text(node, Key::k_operator, text(*op));
        if (const Child* a = kids.field(Field::f_argument)) set(node, Key::k_argument, expression(*a));
        set(node, Key::k_prefix, true);
        return node;
      }
      case Kind::k_update_expression: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::UpdateExpression, c);
        const Child* op = kids.field(Field::f_operator);
        const Child* a = kids.field(Field::f_argument);
        if (op) set_text(node, Key::k_operator, text(*op));
        if (a) set(node, Key::k_argument, expression(*a));
        set(node, Key::k_prefix, op && a && op->start() < a->start());
        return node;
      }
      case Kind::k_ternary_expression: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::ConditionalExpression, c);
        if (const Child* t = kids.field(Field::f_condition)) set(node, Key::k_test, expression(*t));
        if (const Child* t = kids.field(Field::f_consequence)) set(node, Key::k_consequent, expression(*t));
        if (const Child* t = kids.field(Field::f_alternative)) set(node, Key::k_alternate, expression(*t));
        return node;
      }
      case Kind::k_new_expression: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::NewExpression, c);
        if (const Child* ctor = kids.field(Field::f_constructor)) set(node, Key::k_callee, expression(*ctor));
        if (const Child* ta = kids.field(Field::f_type_arguments)) set(node, Key::k_typeArguments, type_arguments(*ta));
        if (const Child* args = kids.field(Field::f_arguments)) {
          arguments(*args, node);
        } else {
          set(node, Key::k_arguments, tree_.empty_array());
        }
        return node;
      }
      case Kind::k_await_expression:
      case Kind::k_yield_expression: {
        Kids kids;
        read(c, kids);
        const bool yield = c.kind == Kind::k_yield_expression;
        const NodeRef node = make(yield ? NodeType::YieldExpression : NodeType::AwaitExpression, c);
        // Set by the `*` of `yield* x` and stored only for yield. A bare `yield` has no named
        // child, so its argument stays unset.
        bool delegate = false;
        for (size_t i = 0; i < kids.size(); ++i) {
          if (is_token(kids[i], "*")) delegate = true;
          if (kids[i].named()) set(node, Key::k_argument, expression(kids[i]));
        }
        if (yield) set(node, Key::k_delegate, delegate);
        return node;
      }
      case Kind::k_meta_property: {
        const std::string_view t = text(c);
        // The two names are cut out of the text at the dot. For `import.meta` at offset 0 the dot
        // is at 6, so `import` covers 0 to 6 and `meta` 7 to 11. Trivia after the dot is skipped
        // before the second name starts.
        const size_t dot = t.find('.');
        const NodeRef node = make(NodeType::MetaProperty, c);
        if (dot != std::string_view::npos) {
          const std::string_view meta = t.substr(0, dot);
          const uint32_t prop_start = skip_trivia(c.start() + static_cast<uint32_t>(dot) + 1);
          set(node, Key::k_meta, identifier_at(meta, c.start(), c.start() + static_cast<uint32_t>(meta.size())));
          set(node, Key::k_property, identifier_at(text(prop_start, c.end()), prop_start, c.end()));
          // `import.meta` is allowed only in modules, so it counts as evidence of module syntax;
          // `new.target` does not.
          if (meta == "import") note_module_syntax();
        }
        return node;
      }
      case Kind::k_arrow_function: {
        Kids kids;
        read(c, kids);
        const NodeRef fn = make(NodeType::ArrowFunctionExpression, c);
        // Only the very first child can be the `async` modifier. In `async => 1` that word is the
        // parameter, not a keyword token.
        bool async = !kids.empty() && is_token(kids[0], "async");
        set(fn, Key::k_async, async);
        set(fn, Key::k_generator, false);
        if (const Child* tp = kids.field(Field::f_type_parameters)) set(fn, Key::k_typeParameters, type_parameters(*tp));
        // An arrow with one bare parameter, such as `x => x`, has no parameter list node, so its
        // one-element array is built here.
        if (const Child* single = kids.field(Field::f_parameter)) {
          const size_t mark = tree_.mark();
          tree_.push(pattern(*single));
          set(fn, Key::k_params, tree_.array_from(mark));
        } else {
          parameters(kids.field(Field::f_parameters), fn);
        }
        if (const Child* rt = kids.field(Field::f_return_type)) set(fn, Key::k_returnType, type_annotation(*rt));
        if (const Child* body = kids.field(Field::f_body)) {
          // A block body is converted into a statement list. Any other body is an expression that
          // becomes the function's body directly, and the expression flag records which form was
          // used.
          if (body->kind == Kind::k_statement_block) {
            Kids bk;
            read(*body, bk);
            const NodeRef b = make(NodeType::BlockStatement, *body);
            const size_t mark = tree_.mark();
            statements(bk, 0, mark, true);
            set(b, Key::k_body, tree_.array_from(mark));
            set(fn, Key::k_body, b);
            set(fn, Key::k_expression, false);
          } else {
            set(fn, Key::k_body, expression(*body));
            set(fn, Key::k_expression, true);
          }
        }
        return fn;
      }
      case Kind::k_function_expression:
      case Kind::k_generator_function: return function(c, NodeType::FunctionExpression);
      case Kind::k_class: return class_node(c, NodeType::ClassExpression);
      case Kind::k_as_expression:
      case Kind::k_satisfies_expression: {
        Kids kids;
        read(c, kids);
        const NodeRef node =
            make(c.kind == Kind::k_as_expression ? NodeType::TSAsExpression : NodeType::TSSatisfiesExpression, c);
        // The operand and the type are told apart only by order: the first named child is the
        // operand and a later one is the type.
        bool first = true;
        for (size_t i = 0; i < kids.size(); ++i) {
          const Child& k = kids[i];
          if (first && k.named()) {
            set(node, Key::k_expression, expression(k));
            first = false;
          } else if (!first && k.named()) {
            set(node, Key::k_typeAnnotation, ts_type(k));
          } else if (!first && is_token(k, "const")) {
            // In `x as const` the `const` is a bare token and not a type node, so a type reference
            // with that name is built by hand.
            const NodeRef ref = make(NodeType::TSTypeReference, k);
            set(ref, Key::k_typeName, identifier_at("const", k.start(), k.end()));
            set(node, Key::k_typeAnnotation, ref);
          }
        }
        return node;
      }
      case Kind::k_type_assertion: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::TSTypeAssertion, c);
        for (size_t i = 0; i < kids.size(); ++i) {
          const Child& k = kids[i];
          // In `<T>x` the type sits inside the angle-bracket node, so its first named child is
          // taken; the other named child is the operand.
          if (k.kind == Kind::k_type_arguments) {
            Kids tk;
            read(k, tk);
            for (size_t j = 0; j < tk.size(); ++j) {
              if (tk[j].named()) {
                set(node, Key::k_typeAnnotation, ts_type(tk[j]));
                break;
              }
            }
          } else if (k.named()) {
            set(node, Key::k_expression, expression(k));
          }
        }
        return node;
      }
      case Kind::k_instantiation_expression: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::TSInstantiationExpression, c);
        for (size_t i = 0; i < kids.size(); ++i) {
          const Child& k = kids[i];
          if (k.kind == Kind::k_type_arguments) {
            set(node, Key::k_typeArguments, type_arguments(k));
          } else if (k.named()) {
            set(node, Key::k_expression, expression(k));
          }
        }
        return node;
      }
      case Kind::k_jsx_element:
      case Kind::k_jsx_self_closing_element: return jsx(c);
      case Kind::k_internal_module: return module_declaration(c);
      default: return NodeRef{};
    }
  });
}

// Accepts both the pattern kinds and the matching expression kinds, because an assignment target
// can be parsed as an object or array literal. Nested values are converted with pattern too, while
// default values go through expression. Anything unrecognised goes to expression, which covers
// targets like `a.b`.
NodeRef Converter::pattern(const Child& c) {
  return nested(c, [&]() -> NodeRef {
    switch (c.kind) {
      case Kind::k_identifier:
      case Kind::k_shorthand_property_identifier_pattern:
      case Kind::k_undefined:
      case Kind::k_this: return identifier_at(text(c), c.start(), c.end());
      case Kind::k_object_pattern:
      case Kind::k_object: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::ObjectPattern, c);
        const size_t mark = tree_.mark();
        for (size_t i = 0; i < kids.size(); ++i) {
          const Child& m = kids[i];
          switch (m.kind) {
            case Kind::k_pair_pattern:
            case Kind::k_pair: {
              Kids pk;
              read(m, pk);
              const NodeRef p = make(NodeType::Property, m);
              bool computed = false;
              if (const Child* key = pk.field(Field::f_key)) set(p, Key::k_key, property_key(*key, computed));
              if (const Child* value = pk.field(Field::f_value)) set(p, Key::k_value, pattern(*value));
              set(p, Key::k_computed, computed);
              set_text(p, Key::k_kind, "init");
              tree_.push(p);
              break;
            }
            case Kind::k_shorthand_property_identifier_pattern:
            case Kind::k_shorthand_property_identifier: {
              const NodeRef p = make(NodeType::Property, m);
              set(p, Key::k_key, identifier_at(text(m), m.start(), m.end()));
              set(p, Key::k_value, identifier_at(text(m), m.start(), m.end()));
              set(p, Key::k_shorthand, true);
              set_text(p, Key::k_kind, "init");
              tree_.push(p);
              break;
            }
            // In `{a = 1}` the property's key is `a` and its value is an AssignmentPattern with
            // `a` on the left and `1` on the right. Both nodes span the whole entry.
            case Kind::k_object_assignment_pattern: {
              Kids ak;
              read(m, ak);
              const NodeRef p = make(NodeType::Property, m);
              const Child* left = ak.field(Field::f_left);
              const Child* right = ak.field(Field::f_right);
              const NodeRef assign = make(NodeType::AssignmentPattern, m);
              if (left) {
                set(p, Key::k_key, identifier_at(text(*left), left->start(), left->end()));
                set(assign, Key::k_left, pattern(*left));
              }
              if (right) set(assign, Key::k_right, expression(*right));
              set(p, Key::k_value, assign);
              set(p, Key::k_shorthand, true);
              set_text(p, Key::k_kind, "init");
              tree_.push(p);
              break;
            }
            case Kind::k_rest_pattern:
            case Kind::k_spread_element: tree_.push(pattern(m)); break;
            default: break;
          }
        }
        set(node, Key::k_properties, tree_.array_from(mark));
        return node;
      }
      case Kind::k_array_pattern:
      case Kind::k_array: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::ArrayPattern, c);
        const size_t mark = tree_.mark();
        // Holes follow the same comma rule as in array literals: `[, a]` gives null, then a.
        bool expecting = true;
        for (size_t i = 0; i < kids.size(); ++i) {
          const Child& k = kids[i];
          if (is_token(k, ",")) {
            if (expecting) tree_.push(Value::null());
            expecting = true;
          } else if (k.named() && k.kind != Kind::kError) {
            tree_.push(pattern(k));
            expecting = false;
          }
        }
        set(node, Key::k_elements, tree_.array_from(mark));
        return node;
      }
      case Kind::k_assignment_pattern:
      // A default inside a target that was parsed as a literal, as in `[a = 1] = b`, arrives as an
      // assignment expression and becomes a pattern with a default.
      case Kind::k_assignment_expression: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::AssignmentPattern, c);
        if (const Child* l = kids.field(Field::f_left)) set(node, Key::k_left, pattern(*l));
        if (const Child* r = kids.field(Field::f_right)) set(node, Key::k_right, expression(*r));
        return node;
      }
      case Kind::k_rest_pattern:
      case Kind::k_spread_element: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::RestElement, c);
        for (size_t i = 0; i < kids.size(); ++i) {
          if (kids[i].named()) {
            set(node, Key::k_argument, pattern(kids[i]));
            break;
          }
        }
        return node;
      }
      default: return expression(c);
    }
  });
}

// Nodes that are not TypeScript parameter kinds are converted as plain patterns. Otherwise the
// result is layered from the inside out: the pattern with its type, then an AssignmentPattern if
// there is a default, then a TSParameterProperty if there are modifiers. An empty NodeRef means
// that there was no usable pattern.
NodeRef Converter::parameter(const Child& c) {
  if (c.kind != Kind::k_required_parameter && c.kind != Kind::k_optional_parameter) return pattern(c);
  Kids kids;
  read(c, kids);
  const Child* pat = kids.field(Field::f_pattern);
  if (!pat) return NodeRef{};
  const size_t decorators = tree_.mark();
  std::string_view accessibility;
  bool readonly = false;
  bool override_ = false;
  uint32_t first_modifier = 0;
  bool has_modifier = false;
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child& k = kids[i];
    if (k.kind == Kind::k_decorator) tree_.push(decorator(k));
    // Any of these modifiers turns a constructor parameter into a property. A `readonly` token
    // counts only in front of the pattern.
    const bool modifier = k.kind == Kind::k_accessibility_modifier || k.kind == Kind::k_override_modifier ||
                          (k.start() < pat->start() && is_token(k, "readonly"));
    if (!modifier) continue;
    // The property node starts at the first modifier and not at the parameter node, which may
    // begin with decorators.
    if (!has_modifier) first_modifier = k.start();
    has_modifier = true;
    if (k.kind == Kind::k_accessibility_modifier) accessibility = text(k);
    if (k.kind == Kind::k_override_modifier) override_ = true;
    if (is_token(k, "readonly")) readonly = true;
  }
  // The decorators must leave the stack before the early return below; left there, they would end
  // up in the parameter list that the caller is gathering.
  const Value decorator_list = tree_.array_from(decorators);
  NodeRef target = pattern(*pat);
  if (!target) return NodeRef{};
  // The target's span grows to take in the `?` and then the type. For `x: number = 1` at offset 0
  // the target covers 0 to 9, and the pattern with its default covers 0 to 13.
  uint32_t target_end = pat->end();
  const bool optional = c.kind == Kind::k_optional_parameter;
  if (optional) {
    set(target, Key::k_optional, true);
    for (size_t i = 0; i < kids.size(); ++i) {
      if (is_token(kids[i], "?")) target_end = kids[i].end();
    }
  }
  if (const Child* type = kids.field(Field::f_type)) {
    set(target, Key::k_typeAnnotation, type_annotation(*type));
    target_end = type->end();
  }
  tree_.set_span(target, tree_.start(target), target_end);
  NodeRef result = target;
  if (const Child* value = kids.field(Field::f_value)) {
    // The type and optional flag stay on the target, which becomes the left side; the wrapper adds
    // only the default value.
    result = make(NodeType::AssignmentPattern, tree_.start(target), value->end());
    set(result, Key::k_left, target);
    set(result, Key::k_right, expression(*value));
  }
  if (has_modifier) {
    const NodeRef prop = make(NodeType::TSParameterProperty, first_modifier, c.end());
    if (!accessibility.empty()) set_text(prop, Key::k_accessibility, accessibility);
    set(prop, Key::k_readonly, readonly);
    set(prop, Key::k_override, override_);
    set(prop, Key::k_static, false);
    set(prop, Key::k_parameter, result);
    set(prop, Key::k_decorators, decorator_list);
    return prop;
  }
  // Without modifiers the decorators go on the target itself, even when the returned node is an
  // AssignmentPattern around it.
  if (decorator_list.size > 0) set(target, Key::k_decorators, decorator_list);
  return result;
}

// Sets the params array on fn in all cases, so a null params pointer gives an empty list.
// Punctuation, error nodes, stray decorators and parameters that convert to nothing are left out.
void Converter::parameters(const Child* params, NodeRef fn) {
  const size_t mark = tree_.mark();
  if (params) {
    Kids kids;
    read(*params, kids);
    for (size_t i = 0; i < kids.size(); ++i) {
      if (!kids[i].named() || kids[i].kind == Kind::kError || kids[i].kind == Kind::k_decorator) continue;
      if (const NodeRef n = parameter(kids[i])) tree_.push(n);
    }
  }
  tree_.set(fn, Key::k_params, tree_.array_from(mark));
}

}  // namespace tessary::js_parser
