/*
 * Converts import and export statements into ESTree-style module nodes, with the TypeScript forms
 * included. Both methods read the children of the statement, work out its form from tokens and
 * child kinds, and return early for the special forms before falling through to the ordinary
 * declaration. Names go through specifier_name and `with` clauses through import_attributes, while
 * declarations and expressions return to the rest of the converter. Specifiers, attributes and
 * decorators are gathered on the tree's stack between a mark and array_from, so one list must be
 * collapsed before an enclosing list takes its next node.
 */
#include "js_parser/converter.h"

namespace tessary::js_parser {
namespace {

// These two declarations exist in the type system alone, so export_statement gives their exports
// the kind `type` even when the keyword is absent.
bool is_type_declaration(NodeType t) {
  return t == NodeType::TSInterfaceDeclaration || t == NodeType::TSTypeAliasDeclaration;
}

}  // namespace

namespace {

// The name of an import or export specifier: an identifier or a string.
NodeRef specifier_name(Converter& cv, const Child& name) {
  if (name.kind == Kind::k_string) return cv.literal(name);
  return cv.identifier_at(cv.text(name), name.start(), name.end());
}

// `with { type: "json" }` -> ImportAttribute nodes.
Value import_attributes(Converter& cv, const Kids& kids) {
  Tree& tree = cv.tree();
  const size_t mark = tree.mark();
  const Child* attr = kids.find(Kind::k_import_attribute);
  if (attr) {
    Kids ak;
    cv.read(*attr, ak);
    if (const Child* obj = ak.find(Kind::k_object)) {
      Kids ok;
      cv.read(*obj, ok);
      for (size_t i = 0; i < ok.size(); ++i) {
        if (ok[i].kind != Kind::k_pair) continue;
        Kids pk;
        cv.read(ok[i], pk);
        const NodeRef a = cv.make(NodeType::ImportAttribute, ok[i]);
        // Keys may be written bare or quoted, the same choice as for specifier names, hence the
        // shared helper.
        if (const Child* key = pk.field(Field::f_key)) cv.set(a, Key::k_key, specifier_name(cv, *key));
        if (const Child* value = pk.field(Field::f_value)) cv.set(a, Key::k_value, cv.expression(*value));
        tree.push(a);
      }
    }
  }
  return tree.array_from(mark);
}

}  // namespace

// Yields TSImportEqualsDeclaration for `import A = B.C` and `import a = require("m")`, and
// ImportDeclaration for the rest. The two special forms return before any specifier is collected.
NodeRef Converter::import_statement(const Child& c) {
  Kids kids;
  read(c, kids);
  if (c.kind == Kind::k_import_alias) {
    const NodeRef node = make(NodeType::TSImportEqualsDeclaration, c);
    bool seen_id = false;
    for (size_t i = 0; i < kids.size(); ++i) {
      const Child& k = kids[i];
      if (!k.named()) continue;
      // The alias form is read by position: the first named child is the new name, a later one the
      // entity it refers to. For `import A = B.C` that is `A`, then `B.C`.
      if (!seen_id) {
        set(node, Key::k_id, identifier(k));
        seen_id = true;
      } else {
        set(node, Key::k_moduleReference, entity_name(k));
      }
    }
    set_text(node, Key::k_importKind, "value");
    return node;
  }
  bool type_only = false;
  for (size_t i = 0; i < kids.size(); ++i) {
    // Index 1 is the place straight after `import`, where `type` applies to the whole statement. A
    // `type` in front of a single specifier sits deeper in the tree and is handled per specifier
    // below.
    if (is_token(kids[i], "type") && (i == 1)) type_only = true;
  }
  if (const Child* req = kids.find(Kind::k_import_require_clause)) {
    Kids rk;
    read(*req, rk);
    const NodeRef node = make(NodeType::TSImportEqualsDeclaration, c);
    if (const Child* id = rk.find(Kind::k_identifier)) set(node, Key::k_id, identifier(*id));
    if (const Child* source = rk.field(Field::f_source)) {
      // The reference spans the whole call, not just the string. In `import a = require("m")` the
      // string lies at 19 to 22, and the tokens widen the range to 11 to 23. The string's own
      // range stays as the fallback if a token is absent.
      uint32_t start = source->start();
      uint32_t end = source->end();
      for (size_t i = 0; i < rk.size(); ++i) {
        if (is_token(rk[i], "require")) start = rk[i].start();
        if (is_token(rk[i], ")")) end = rk[i].end();
      }
      const NodeRef ref = make(NodeType::TSExternalModuleReference, start, end);
      set(ref, Key::k_expression, literal(*source));
      set(node, Key::k_moduleReference, ref);
    }
    set_text(node, Key::k_importKind, type_only ? "type" : "value");
    return node;
  }
  const NodeRef node = make(NodeType::ImportDeclaration, c);
  // The mark is taken even when there is no import clause, so `import "m"` ends up with an empty
  // specifier list.
  const size_t specifiers = tree_.mark();
  if (const Child* clause = kids.find(Kind::k_import_clause)) {
    Kids ck;
    read(*clause, ck);
    for (size_t i = 0; i < ck.size(); ++i) {
      const Child& k = ck[i];
      if (k.kind == Kind::k_identifier) {
        const NodeRef s = make(NodeType::ImportDefaultSpecifier, k);
        set(s, Key::k_local, identifier(k));
        tree_.push(s);
      } else if (k.kind == Kind::k_namespace_import) {
        Kids nk;
        read(k, nk);
        const NodeRef s = make(NodeType::ImportNamespaceSpecifier, k);
        if (const Child* id = nk.find(Kind::k_identifier)) set(s, Key::k_local, identifier(*id));
        tree_.push(s);
      } else if (k.kind == Kind::k_named_imports) {
        Kids nk;
        read(k, nk);
        for (size_t j = 0; j < nk.size(); ++j) {
          if (nk[j].kind != Kind::k_import_specifier) continue;
          Kids sk;
          read(nk[j], sk);
          const NodeRef s = make(NodeType::ImportSpecifier, nk[j]);
          const Child* name = sk.field(Field::f_name);
          const Child* alias = sk.field(Field::f_alias);
          bool type_spec = false;
          for (size_t m = 0; m < sk.size(); ++m) {
            // Position separates the modifier from a name: in `{ type A }` the token comes before
            // the name, while in `{ type as B }` `type` is itself the name and does not start
            // before it.
            if (is_token(sk[m], "type") && name && sk[m].start() < name->start()) type_spec = true;
          }
          if (name) set(s, Key::k_imported, specifier_name(*this, *name));
          // Without an alias the name serves twice: `{ a }` has imported and local `a`, `{ a as b
          // }` has imported `a` and local `b`. The local side is a binding in this module, so it
          // is built as an identifier directly, not through specifier_name.
          const Child* local = alias ? alias : name;
          if (local) set(s, Key::k_local, identifier_at(text(*local), local->start(), local->end()));
          set_text(s, Key::k_importKind, type_spec ? "type" : "value");
          tree_.push(s);
        }
      }
    }
  }
  set(node, Key::k_specifiers, tree_.array_from(specifiers));
  if (const Child* source = kids.field(Field::f_source)) set(node, Key::k_source, literal(*source));
  set(node, Key::k_attributes, import_attributes(*this, kids));
  set_text(node, Key::k_importKind, type_only ? "type" : "value");
  return node;
}

// First collects flags from the direct tokens, then tests the forms in a fixed order: `export =`,
// `export as namespace`, default, star, and finally named exports or declarations. The first match
// returns, so a new form must be placed with that order in mind.
NodeRef Converter::export_statement(const Child& c) {
  Kids kids;
  read(c, kids);
  bool is_default = false;
  bool star = false;
  bool equals = false;
  bool as_namespace = false;
  bool type_only = false;
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child& k = kids[i];
    if (k.kind != Kind::kToken) continue;
    const std::string_view t = text(k);
    if (t == "default") is_default = true;
    if (t == "*") star = true;
    if (t == "=") equals = true;
    // The declaration test keeps `export namespace N {}` out of this case, which is meant for
    // `export as namespace N`.
    if (t == "namespace" && !kids.field(Field::f_declaration)) as_namespace = true;
    if (t == "type" && i > 0 && is_token(kids[i - 1], "export")) type_only = true;
  }
  // In `export * as ns from "m"` the star belongs to the namespace_export child, so the token loop
  // above does not see it directly.
  if (kids.find(Kind::k_namespace_export)) star = true;
  // `export type * from "m"`: the grammar has no such form and leaves an
  // ERROR holding "type" (and the star) after `export`.
  for (size_t i = 1; i < kids.size(); ++i) {
    if (kids[i].kind != Kind::kError || !is_token(kids[i - 1], "export")) continue;
    const std::string_view t = text(kids[i]);
    if (t.starts_with("type") && kids.field(Field::f_source)) {
      type_only = true;
      star = true;
      accept_error(kids[i]);
    }
  }
  if (equals) {
    const NodeRef node = make(NodeType::TSExportAssignment, c);
    for (size_t i = 0; i < kids.size(); ++i) {
      // Decorators are named children too, so they must be passed over to reach the assigned
      // expression.
      if (kids[i].named() && kids[i].kind != Kind::k_decorator) {
        set(node, Key::k_expression, expression(kids[i]));
        break;
      }
    }
    return node;
  }
  if (as_namespace) {
    const NodeRef node = make(NodeType::TSNamespaceExportDeclaration, c);
    if (const Child* id = kids.find(Kind::k_identifier)) set(node, Key::k_id, identifier(*id));
    return node;
  }
  const Child* decl = kids.field(Field::f_declaration);
  const Child* value = kids.field(Field::f_value);
  // Decorators written before `export` belong to the exported class.
  const size_t decorators = tree_.mark();
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].kind == Kind::k_decorator) tree_.push(decorator(kids[i]));
  }
  const Value outer_decorators = tree_.array_from(decorators);
  // Hands the outer decorators to a class that has none of its own, and returns every other node,
  // including a null one, unchanged. It needs the finished node, so it wraps the result of the
  // conversion.
  auto with_decorators = [&](NodeRef d) {
    if (!d || outer_decorators.size == 0) return d;
    const NodeType t = tree_.type(d);
    if (t == NodeType::ClassDeclaration || t == NodeType::ClassExpression) {
      const Value own = tree_.get(d, Key::k_decorators);
      if (own.size == 0) set(d, Key::k_decorators, outer_decorators);
    }
    return d;
  };
  if (is_default) {
    const NodeRef node = make(NodeType::ExportDefaultDeclaration, c);
    NodeRef d;
    if (decl) {
      d = statement(*decl);
    } else if (value) {
      // A function or class after `export default` can arrive as an expression, for instance when
      // it has no name. It is converted as a declaration here, while something like `export
      // default a + b` stays an expression.
      if (value->kind == Kind::k_function_expression || value->kind == Kind::k_generator_function) {
        d = function(*value, NodeType::FunctionDeclaration);
      } else if (value->kind == Kind::k_class) {
        d = class_node(*value, NodeType::ClassDeclaration);
      } else {
        d = expression(*value);
      }
    }
    set(node, Key::k_declaration, with_decorators(d));
    set_text(node, Key::k_exportKind, "value");
    return node;
  }
  if (star) {
    const NodeRef node = make(NodeType::ExportAllDeclaration, c);
    // Sets exported for `* as ns`; a plain `export *` leaves the key unset, which is how the two
    // differ in the result.
    if (const Child* ns = kids.find(Kind::k_namespace_export)) {
      Kids nk;
      read(*ns, nk);
      for (size_t i = 0; i < nk.size(); ++i) {
        if (nk[i].named()) set(node, Key::k_exported, specifier_name(*this, nk[i]));
      }
    }
    if (const Child* source = kids.field(Field::f_source)) set(node, Key::k_source, literal(*source));
    set(node, Key::k_attributes, import_attributes(*this, kids));
    set_text(node, Key::k_exportKind, type_only ? "type" : "value");
    return node;
  }
  const NodeRef node = make(NodeType::ExportNamedDeclaration, c);
  const size_t specifiers = tree_.mark();
  if (const Child* clause = kids.find(Kind::k_export_clause)) {
    Kids ck;
    read(*clause, ck);
    for (size_t i = 0; i < ck.size(); ++i) {
      if (ck[i].kind != Kind::k_export_specifier) continue;
      Kids sk;
      read(ck[i], sk);
      const NodeRef s = make(NodeType::ExportSpecifier, ck[i]);
      const Child* name = sk.field(Field::f_name);
      const Child* alias = sk.field(Field::f_alias);
      bool type_spec = false;
      for (size_t m = 0; m < sk.size(); ++m) {
        if (is_token(sk[m], "type") && name && sk[m].start() < name->start()) type_spec = true;
      }
      // Both sides may be strings here, since a re-export can name them so, and both use
      // specifier_name. `{ a as b }` gives local `a` and exported `b`; `{ a }` gives `a` for both.
      if (name) set(s, Key::k_local, specifier_name(*this, *name));
      const Child* exported = alias ? alias : name;
      if (exported) set(s, Key::k_exported, specifier_name(*this, *exported));
      set_text(s, Key::k_exportKind, type_spec ? "type" : "value");
      tree_.push(s);
    }
  }
  set(node, Key::k_specifiers, tree_.array_from(specifiers));
  // The kind starts from the keyword and can change from `value` to `type` below, but not back, so
  // it is written to the node after the declaration has been examined.
  std::string_view kind = type_only ? "type" : "value";
  if (decl) {
    const NodeRef d = with_decorators(statement(*decl));
    set(node, Key::k_declaration, d);
    // Exported types and ambient (declare) declarations export no value.
    if (d && is_type_declaration(tree_.type(d))) kind = "type";
    if (d) {
      // The declare flag sits on the converted declaration, so it can be read only after statement
      // has run. `export declare const x: number` thus gets the kind `type`.
      const Value declare = tree_.get(d, Key::k_declare);
      if (declare.kind == Value::Kind::kBool && declare.flag) kind = "type";
    }
  }
  // Present for re-exports such as `export { a } from "m"`; a local export leaves source unset.
  if (const Child* source = kids.field(Field::f_source)) set(node, Key::k_source, literal(*source));
  set(node, Key::k_attributes, import_attributes(*this, kids));
  set_text(node, Key::k_exportKind, kind);
  return node;
}

}  // namespace tessary::js_parser
