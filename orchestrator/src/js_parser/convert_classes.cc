/*
 * Converts class syntax nodes into ESTree-style class nodes, covering both declarations and
 * expressions. Child lists are built on a stack shared through tree_: code takes a mark, pushes
 * nodes, and array_from collects what was pushed since that mark, so marks must be closed
 * innermost first. A class is filled in order from decorators, name and heritage to its body. Each
 * body member has its modifiers scanned first, then a switch on its kind builds the node, with
 * keys, values and function parts delegated to the expression code.
 */
#include "js_parser/converter.h"

namespace tessary::js_parser {
namespace {

// The modifiers written before a class member's name.
struct Modifiers {
  bool is_static = false;
  bool readonly = false;
  bool declare = false;
  bool abstract = false;
  bool accessor = false;
  bool override_ = false;
  // Unlike the other flags, optional and definite come from "?" and "!" tokens found at or after
  // the name, as in `x?: T` and `x!: T`.
  bool optional = false;
  bool definite = false;
  bool async = false;
  // Stays empty when no modifier is written, and the accessibility key is then left unset on the
  // member.
  std::string_view accessibility;
  std::string_view kind;  // "get", "set" or empty
};

}  // namespace

// Takes the first named child as the decorator's expression, which passes over punctuation tokens.
// If there is no named child, the node is still returned, without an expression.
NodeRef Converter::decorator(const Child& c) {
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::Decorator, c);
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].named()) {
      set(node, Key::k_expression, expression(kids[i]));
      break;
    }
  }
  return node;
}

NodeRef Converter::class_node(const Child& c, NodeType type) {
  Kids kids;
  read(c, kids);
  const NodeRef cls = make(type, c);
  const size_t decorators = tree_.mark();
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].kind == Kind::k_decorator) tree_.push(decorator(kids[i]));
  }
  set(cls, Key::k_decorators, tree_.array_from(decorators));
  set(cls, Key::k_abstract, c.kind == Kind::k_abstract_class_declaration);
  set(cls, Key::k_declare, false);
  if (const Child* name = kids.field(Field::f_name)) set(cls, Key::k_id, identifier(*name));
  if (const Child* tp = kids.field(Field::f_type_parameters)) set(cls, Key::k_typeParameters, type_parameters(*tp));
  // The mark is taken before the heritage clause is looked up, so a class without `implements`
  // still gets an array, an empty one.
  const size_t implements = tree_.mark();
  if (const Child* clause = kids.find(Kind::k_class_heritage)) {
    Kids hk;
    read(*clause, hk);
    for (size_t i = 0; i < hk.size(); ++i) {
      const Child& h = hk[i];
      if (h.kind == Kind::k_extends_clause) {
        // The TypeScript grammar keeps the base and its type arguments in separate fields, so
        // `extends B<T>` gives superClass `B` and superTypeArguments `<T>`.
        Kids ek;
        read(h, ek);
        if (const Child* value = ek.field(Field::f_value)) set(cls, Key::k_superClass, expression(*value));
        if (const Child* ta = ek.field(Field::f_type_arguments)) set(cls, Key::k_superTypeArguments, type_arguments(*ta));
      } else if (h.kind == Kind::k_implements_clause) {
        Kids ik;
        read(h, ik);
        for (size_t j = 0; j < ik.size(); ++j) {
          if (!ik[j].named()) continue;
          const NodeRef impl = heritage(ik[j], NodeType::TSClassImplements);
          tree_.push(impl);
        }
      } else if (h.named()) {
        // The JavaScript grammar: `extends` and the expression directly.
        set(cls, Key::k_superClass, expression(h));
      }
    }
  }
  set(cls, Key::k_implements, tree_.array_from(implements));

  const Child* body = kids.field(Field::f_body);
  if (!body) return cls;
  Kids bk;
  read(*body, bk);
  const NodeRef class_body = make(NodeType::ClassBody, *body);
  const size_t members = tree_.mark();
  size_t pending = tree_.mark();
  uint32_t pending_start = 0;
  bool has_pending = false;
  for (size_t i = 0; i < bk.size(); ++i) {
    const Child& m = bk[i];
    // Here decorators are siblings that precede their member. The first of a run records the stack
    // position and source offset; later ones only push, so `@a @b m() {}` yields both decorators
    // for `m`.
    if (m.kind == Kind::k_decorator) {
      if (!has_pending) {
        pending = tree_.mark();
        pending_start = m.start();
      }
      has_pending = true;
      tree_.push(decorator(m));
      continue;
    }
    if (!m.named() || m.kind == Kind::kError) continue;
    // Decorators pushed since `pending` belong to this member; they are
    // taken off the member list before the member is built.
    Value member_decorators = tree_.empty_array();
    if (has_pending) member_decorators = tree_.array_from(pending);
    const uint32_t limit = body->end();
    Kids mk;
    read(m, mk);
    Modifiers mods;
    const Child* name = mk.field(Field::f_name);
    // Grammars differ in which field holds a member's name, so f_property is the fallback. The
    // name stays null for members that have neither.
    if (!name) name = mk.field(Field::f_property);
    for (size_t j = 0; j < mk.size(); ++j) {
      const Child& k = mk[j];
      if (k.kind == Kind::k_decorator) {
        continue;
      }
      // The name's start separates modifiers from the rest. In `static get?: T` the word `get` is
      // the name, so it must not be read as an accessor kind; from there on only "?" and "!"
      // count.
      if (name && k.start() >= name->start()) {
        if (is_token(k, "?")) mods.optional = true;
        if (is_token(k, "!")) mods.definite = true;
        continue;
      }
      if (k.kind == Kind::k_accessibility_modifier) mods.accessibility = text(k);
      if (k.kind == Kind::k_override_modifier) mods.override_ = true;
      // Keyword modifiers are matched by text, so only plain tokens may reach the comparisons
      // below.
      if (k.kind != Kind::kToken) continue;
      const std::string_view t = text(k);
      if (t == "static") mods.is_static = true;
      if (t == "readonly") mods.readonly = true;
      if (t == "declare") mods.declare = true;
      if (t == "abstract") mods.abstract = true;
      if (t == "accessor") mods.accessor = true;
      if (t == "async") mods.async = true;
      if (t == "get" || t == "set") mods.kind = t;
    }
    // Decorators inside the member node (JavaScript grammar).
    if (member_decorators.size == 0) {
      // The mark is taken after any pending decorators were collected, so this list holds only the
      // member's own.
      const size_t own = tree_.mark();
      for (size_t j = 0; j < mk.size(); ++j) {
        if (mk[j].kind == Kind::k_decorator) tree_.push(decorator(mk[j]));
      }
      member_decorators = tree_.array_from(own);
    }
    // A decorated member starts at its first decorator: with `@d` at offset 10 and the member node
    // at 13, the span starts at 10.
    const uint32_t start = has_pending ? pending_start : m.start();
    has_pending = false;
    bool computed = false;
    NodeRef member;
    switch (m.kind) {
      case Kind::k_method_definition:
      case Kind::k_method_signature:
      case Kind::k_abstract_method_signature: {
        const bool has_body = mk.field(Field::f_body) != nullptr;
        const bool abstract = m.kind == Kind::k_abstract_method_signature || mods.abstract;
        // A bodiless method gets its end from member_end, bounded by the end of the class body;
        // one with a body ends where its node does.
        const uint32_t end = has_body ? m.end() : member_end(m.end(), limit);
        member = make(abstract ? NodeType::TSAbstractMethodDefinition : NodeType::MethodDefinition, start, end);
        NodeRef key = name ? property_key(*name, computed) : NodeRef{};
        set(member, Key::k_key, key);
        const Child* params = mk.field(Field::f_parameters);
        const Child* tp = mk.field(Field::f_type_parameters);
        // The function value starts at its type parameters or parameter list, not at the key: for
        // `foo(a) {}` at offset 0 it starts at 3.
        const uint32_t fn_start = tp ? tp->start() : params ? params->start() : m.start();
        set(member, Key::k_value, method_function(mk, fn_start, end, has_body));
        std::string_view kind = mods.kind.empty() ? std::string_view("method") : mods.kind;
        // Only a plain, non-static, non-computed name makes a constructor. The quoted spellings
        // count too, while `static constructor() {}` and `['constructor']() {}` remain ordinary
        // methods.
        if (!computed && !mods.is_static && name && mods.kind.empty()) {
          const std::string_view n = text(*name);
          if (n == "constructor" || n == "\"constructor\"" || n == "'constructor'") kind = "constructor";
        }
        set_text(member, Key::k_kind, kind);
        break;
      }
      case Kind::k_public_field_definition:
      case Kind::k_field_definition: {
        NodeType type = NodeType::PropertyDefinition;
        // accessor is tested first because a member can be both accessor and abstract, and that
        // pair has its own node type.
        if (mods.accessor) type = mods.abstract ? NodeType::TSAbstractAccessorProperty : NodeType::AccessorProperty;
        else if (mods.abstract) type = NodeType::TSAbstractPropertyDefinition;
        member = make(type, start, member_end(m.end(), limit));
        set(member, Key::k_key, name ? property_key(*name, computed) : NodeRef{});
        if (const Child* t = mk.field(Field::f_type)) set(member, Key::k_typeAnnotation, type_annotation(*t));
        if (const Child* v = mk.field(Field::f_value)) set(member, Key::k_value, expression(*v));
        set(member, Key::k_declare, mods.declare);
        set(member, Key::k_readonly, mods.readonly);
        set(member, Key::k_definite, mods.definite);
        break;
      }
      case Kind::k_class_static_block: {
        // Static blocks are pushed here and skip the shared settings after the switch, so they get
        // no key flags or decorators.
        member = make(NodeType::StaticBlock, m);
        const size_t mark = tree_.mark();
        if (const Child* b = mk.field(Field::f_body)) {
          Kids sk;
          read(*b, sk);
          statements(sk, 0, mark, false);
        }
        set(member, Key::k_body, tree_.array_from(mark));
        tree_.push(member);
        continue;
      }
      case Kind::k_index_signature: {
        member = type_member(m, member_end(m.end(), limit));
        // The static and readonly flags are set only once the result is known to be an index
        // signature, as type_member chooses the node type.
        if (member && tree_.type(member) == NodeType::TSIndexSignature) {
          set(member, Key::k_static, mods.is_static);
          set(member, Key::k_readonly, mods.readonly);
        }
        tree_.push(member);
        continue;
      }
      default: continue;
    }
    set(member, Key::k_computed, computed);
    set(member, Key::k_static, mods.is_static);
    set(member, Key::k_optional, mods.optional);
    set(member, Key::k_override, mods.override_);
    if (!mods.accessibility.empty()) set_text(member, Key::k_accessibility, mods.accessibility);
    set(member, Key::k_decorators, member_decorators);
    tree_.push(member);
  }
  set(class_body, Key::k_body, tree_.array_from(members));
  set(cls, Key::k_body, class_body);
  return cls;
}

}  // namespace tessary::js_parser
