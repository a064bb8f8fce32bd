/*
 * Converts TypeScript's type syntax, and the declarations built on it, from tree-sitter nodes into
 * nodes in the shared tree_. The recursive core is ts_type, which the declaration methods reach
 * directly or through type_annotation, type_parameters and type_member. Unions, intersections and
 * the `readonly` and `keyof` operators are regrouped on the way, because the grammar nests them
 * differently from the output. Module bodies go back through statements, and ambient converts the
 * inner declaration with statement before marking it as declared. Lists are whatever is pushed
 * between a mark and its array_from, so a nested list must be collected before its parent is
 * pushed.
 */
#include "js_parser/converter.h"

namespace tessary::js_parser {
namespace {

// Pairs the spelling of a keyword with the node type made for it. The ts_type method scans the
// table from the start and takes the first equal word.
struct KeywordType {
  std::string_view word;
  NodeType type;
};

// The comparison is on the whole text of a predefined type. Some of these words can also arrive as
// other kinds: `bigint` as a type name, `null` and `undefined` inside a literal type. Those cases
// of ts_type make the same node types without using the table.
constexpr KeywordType kKeywordTypes[] = {
    {"any", NodeType::TSAnyKeyword},         {"unknown", NodeType::TSUnknownKeyword},
    {"number", NodeType::TSNumberKeyword},   {"boolean", NodeType::TSBooleanKeyword},
    {"string", NodeType::TSStringKeyword},   {"symbol", NodeType::TSSymbolKeyword},
    {"void", NodeType::TSVoidKeyword},       {"never", NodeType::TSNeverKeyword},
    {"object", NodeType::TSObjectKeyword},   {"bigint", NodeType::TSBigIntKeyword},
    {"undefined", NodeType::TSUndefinedKeyword}, {"null", NodeType::TSNullKeyword},
    {"intrinsic", NodeType::TSIntrinsicKeyword},
};

// These kinds wrap a type together with what introduces it, such as the colon in `: T`. For them
// type_annotation has to look inside; any other node is taken to be the type itself.
bool is_annotation_kind(Kind k) {
  return k == Kind::k_type_annotation || k == Kind::k_opting_type_annotation ||
         k == Kind::k_omitting_type_annotation || k == Kind::k_adding_type_annotation ||
         k == Kind::k_type_predicate_annotation || k == Kind::k_asserts_annotation;
}

// Skips punctuation and error nodes, and returns null if nothing is left. The result points into
// kids, so that Kids must outlive its use.
const Child* first_named(const Kids& kids) {
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].named() && kids[i].kind != Kind::kError) return &kids[i];
  }
  return nullptr;
}

}  // namespace

NodeRef Converter::type_annotation(const Child& c) {
  // A bare type gets an annotation node with the same span as the type. This lets callers pass a
  // field without knowing whether the grammar wrapped it.
  if (!is_annotation_kind(c.kind)) {
    const NodeRef node = make(NodeType::TSTypeAnnotation, c);
    set(node, Key::k_typeAnnotation, ts_type(c));
    return node;
  }
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::TSTypeAnnotation, c);
  // An annotation without a usable type still gives a node, with its inner type unset.
  if (const Child* t = first_named(kids)) set(node, Key::k_typeAnnotation, ts_type(*t));
  return node;
}

NodeRef Converter::type_parameters(const Child& c) {
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::TSTypeParameterDeclaration, c);
  const size_t mark = tree_.mark();
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child& p = kids[i];
    if (p.kind != Kind::k_type_parameter) continue;
    Kids pk;
    read(p, pk);
    const NodeRef param = make(NodeType::TSTypeParameter, p);
    if (const Child* name = pk.field(Field::f_name)) set(param, Key::k_name, identifier(*name));
    // The constraint and the default are wrappers for `extends T` and `= T`, so the type lies one
    // level down in each.
    if (const Child* cons = pk.field(Field::f_constraint)) {
      Kids ck;
      read(*cons, ck);
      if (const Child* t = first_named(ck)) set(param, Key::k_constraint, ts_type(*t));
    }
    if (const Child* def = pk.field(Field::f_value)) {
      Kids dk;
      read(*def, dk);
      if (const Child* t = first_named(dk)) set(param, Key::k_default, ts_type(*t));
    }
    // The modifiers are plain tokens beside the name. All three flags are written even when false,
    // and `in out T` sets two of them.
    bool in = false, out = false, is_const = false;
    for (size_t j = 0; j < pk.size(); ++j) {
      if (is_token(pk[j], "in")) in = true;
      if (is_token(pk[j], "out")) out = true;
      if (is_token(pk[j], "const")) is_const = true;
    }
    set(param, Key::k_in, in);
    set(param, Key::k_out, out);
    set(param, Key::k_const, is_const);
    tree_.push(param);
  }
  set(node, Key::k_params, tree_.array_from(mark));
  return node;
}

NodeRef Converter::type_arguments(const Child& c) {
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::TSTypeParameterInstantiation, c);
  const size_t mark = tree_.mark();
  for (size_t i = 0; i < kids.size(); ++i) {
    // Brackets and commas are unnamed and drop out. The ts_type call finishes before the push, so
    // lists built inside an argument are already collected and do not mix with this one.
    if (kids[i].named() && kids[i].kind != Kind::kError) tree_.push(ts_type(kids[i]));
  }
  set(node, Key::k_params, tree_.array_from(mark));
  return node;
}

// Builds dotted names by recursion on the left side, so `A.B.C` becomes a qualified name whose
// left is `A.B` and whose right is `C`. Any node that is neither dotted nor `this` becomes an
// identifier with the node's text.
NodeRef Converter::entity_name(const Child& c) {
  switch (c.kind) {
    case Kind::k_nested_identifier:
    case Kind::k_nested_type_identifier:
    case Kind::k_member_expression: {
      Kids kids;
      read(c, kids);
      const NodeRef node = make(NodeType::TSQualifiedName, c);
      // Dotted type names keep their parts in the module and name fields, dotted value names in
      // object and property.
      const Child* left = kids.field(c.kind == Kind::k_nested_type_identifier ? Field::f_module : Field::f_object);
      const Child* right = kids.field(c.kind == Kind::k_nested_type_identifier ? Field::f_name : Field::f_property);
      if (!left || !right) {
        // Grammar versions without fields: the first and last named child.
        const Child* first = nullptr;
        const Child* last = nullptr;
        for (size_t i = 0; i < kids.size(); ++i) {
          if (!kids[i].named()) continue;
          if (!first) first = &kids[i];
          last = &kids[i];
        }
        left = first;
        // With a single named child, first and last are the same node. Right then stays null, so
        // the name is not used twice.
        right = last != first ? last : nullptr;
      }
      if (left) set(node, Key::k_left, entity_name(*left));
      if (right) set(node, Key::k_right, identifier_at(text(*right), right->start(), right->end()));
      return node;
    }
    // `this` can be the leftmost part of a name, as in `typeof this.x`.
    case Kind::k_this: return make(NodeType::ThisExpression, c);
    default: return identifier_at(text(c), c.start(), c.end());
  }
}

namespace {

// A class implements or interface extends entry names an expression:
// qualified names become member expressions there.
NodeRef heritage_expression(Converter& cv, const Child& c) {
  // A simple name ends the recursion. `A.B.C` becomes a member expression with object `A.B` and
  // property `C`.
  if (c.kind != Kind::k_nested_identifier && c.kind != Kind::k_nested_type_identifier &&
      c.kind != Kind::k_member_expression) {
    return cv.identifier_at(cv.text(c), c.start(), c.end());
  }
  Kids kids;
  cv.read(c, kids);
  const Child* left = nullptr;
  const Child* right = nullptr;
  for (size_t i = 0; i < kids.size(); ++i) {
    if (!kids[i].named()) continue;
    // The first named child is the object. Later ones overwrite right, so the last one becomes the
    // property.
    if (!left) {
      left = &kids[i];
    } else {
      right = &kids[i];
    }
  }
  const NodeRef node = cv.make(NodeType::MemberExpression, c);
  if (left) cv.set(node, Key::k_object, heritage_expression(cv, *left));
  if (right) cv.set(node, Key::k_property, cv.identifier_at(cv.text(*right), right->start(), right->end()));
  // A dotted name has neither brackets nor `?.`, so both flags are fixed.
  cv.set(node, Key::k_computed, false);
  cv.set(node, Key::k_optional, false);
  return node;
}

// Splits `Base<T>` into an expression for `Base` and a separate list of type arguments. Without
// arguments the whole node is the name.
NodeRef heritage_node(Converter& cv, const Child& t, NodeType type) {
  const NodeRef node = cv.make(type, t);
  if (t.kind == Kind::k_generic_type) {
    Kids gk;
    cv.read(t, gk);
    if (const Child* name = gk.field(Field::f_name)) cv.set(node, Key::k_expression, heritage_expression(cv, *name));
    if (const Child* ta = gk.field(Field::f_type_arguments)) cv.set(node, Key::k_typeArguments, cv.type_arguments(*ta));
  } else {
    cv.set(node, Key::k_expression, heritage_expression(cv, t));
  }
  return node;
}

// Flattens `A | B | C` (nested in the grammar) into one list.
void flatten_types(Converter& cv, const Child& c, Kind kind, std::vector<Child>& out) {
  // The recursion enters children of the same kind only, so `(A | B) | C` as nested by the grammar
  // gives A, B, C in source order, while the intersection in `A | B & C` stays one entry. Source
  // parentheses are a kind of their own and also stay whole. The list out receives copies, because
  // the local kids is gone on return.
  Kids kids;
  cv.read(c, kids);
  for (size_t i = 0; i < kids.size(); ++i) {
    if (!kids[i].named() || kids[i].kind == Kind::kError) continue;
    if (kids[i].kind == kind) {
      flatten_types(cv, kids[i], kind, out);
    } else {
      out.push_back(kids[i]);
    }
  }
}

// The operand of a `readonly` or `keyof` type when it is a union or
// intersection of `kind` (the grammar lets the operator take the whole
// list, which then belongs to the enclosing list).
const Child* operator_over_list(Converter& cv, const Child& c, Kind kind, Kids& kids) {
  // The caller supplies kids because the returned pointer refers into it. For any other kind of
  // node kids is left unread.
  if (c.kind != Kind::k_readonly_type && c.kind != Kind::k_index_type_query) return nullptr;
  cv.read(c, kids);
  for (size_t i = 0; i < kids.size(); ++i) {
    // The first named child settles the answer: it is either a list of the wanted kind or there is
    // nothing to regroup.
    if (kids[i].named()) return kids[i].kind == kind ? &kids[i] : nullptr;
  }
  return nullptr;
}

}  // namespace

// Makes the file-local helper available as a method. The caller chooses the node type, for example
// TSInterfaceHeritage for an interface.
NodeRef Converter::heritage(const Child& type, NodeType node_type) { return heritage_node(*this, type, node_type); }

// Dispatches on the grammar's type kinds and recurses for their parts, with each level running
// inside nested. A kind it does not know gives an empty NodeRef.
NodeRef Converter::ts_type(const Child& c) {
  return nested(c, [&]() -> NodeRef {
    switch (c.kind) {
      case Kind::k_predefined_type: {
        const std::string_view word = text(c);
        // `unique symbol` arrives as one predefined type, so the operator and its operand are both
        // cut from that single node.
        if (word.starts_with("unique")) {
          const NodeRef op = make(NodeType::TSTypeOperator, c);
          set_text(op, Key::k_operator, "unique");
          // `symbol` has six letters. For a node from 0 to 13 the operand starts at 7, and
          // counting from the end works however much space separates the words.
          const uint32_t sym = c.end() - 6;
          set(op, Key::k_typeAnnotation, make(NodeType::TSSymbolKeyword, sym, c.end()));
          return op;
        }
        for (const KeywordType& k : kKeywordTypes) {
          if (k.word == word) return make(k.type, c);
        }
        return NodeRef{};
      }
      case Kind::k_type_identifier:
        // Keyword types the grammar reads as names.
        if (text(c) == "bigint") return make(NodeType::TSBigIntKeyword, c);
        // Any other name is an ordinary reference, and entity_name turns it into an identifier or
        // a qualified name.
        [[fallthrough]];
      case Kind::k_identifier:
      case Kind::k_nested_type_identifier: {
        const NodeRef ref = make(NodeType::TSTypeReference, c);
        set(ref, Key::k_typeName, entity_name(c));
        return ref;
      }
      case Kind::k_generic_type: {
        Kids kids;
        read(c, kids);
        const NodeRef ref = make(NodeType::TSTypeReference, c);
        if (const Child* name = kids.field(Field::f_name)) set(ref, Key::k_typeName, entity_name(*name));
        if (const Child* ta = kids.field(Field::f_type_arguments)) set(ref, Key::k_typeArguments, type_arguments(*ta));
        return ref;
      }
      case Kind::k_this_type:
      case Kind::k_this: return make(NodeType::TSThisType, c);
      case Kind::k_literal_type: {
        Kids kids;
        read(c, kids);
        const Child* lit = first_named(kids);
        if (!lit) return NodeRef{};
        // These two become keyword nodes and not literal nodes, the same types the keyword table
        // uses for them.
        if (lit->kind == Kind::k_null) return make(NodeType::TSNullKeyword, c);
        if (lit->kind == Kind::k_undefined) return make(NodeType::TSUndefinedKeyword, c);
        const NodeRef node = make(NodeType::TSLiteralType, c);
        set(node, Key::k_literal, expression(*lit));
        return node;
      }
      // A literal can also stand here without the literal type wrapper, and is then converted
      // directly.
      case Kind::k_string:
      case Kind::k_number:
      case Kind::k_true:
      case Kind::k_false: {
        const NodeRef node = make(NodeType::TSLiteralType, c);
        set(node, Key::k_literal, literal(c));
        return node;
      }
      case Kind::k_template_literal_type: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::TSTemplateLiteralType, c);
        const size_t quasis = tree_.mark();
        // The types are set aside until the quasis have been collected. Pushing them at once would
        // mix them into the quasis list, since both use the same stack.
        std::vector<Child> types;
        // A template with text a, then ${T}, then text b runs from 0 to 8. The first piece spans 0
        // to 4 with text from 1 to 2. After the interpolation piece_start is 5 and text_from is 6,
        // so the last piece spans 5 to 8 with text from 6 to 7.
        uint32_t piece_start = c.start();
        uint32_t text_from = c.start() + 1;
        // The span of a piece includes its delimiters while its text does not, hence two end
        // positions. The two start positions are captured by reference, so the loop must move them
        // on after each call.
        auto add_quasi = [&](uint32_t text_end, uint32_t end, bool tail) {
          const NodeRef q = make(NodeType::TemplateElement, piece_start, end);
          const std::string_view raw = text(text_from, text_end);
          set(q, Key::k_value, tree_.object({{"raw", Value::text(raw)}, {"cooked", Value::text(raw)}}));
          set(q, Key::k_tail, tail);
          tree_.push(q);
        };
        for (size_t i = 0; i < kids.size(); ++i) {
          if (kids[i].kind != Kind::k_template_type) continue;
          add_quasi(kids[i].start(), kids[i].start() + 2, false);
          Kids tk;
          read(kids[i], tk);
          if (const Child* t = first_named(tk)) types.push_back(*t);
          piece_start = kids[i].end() - 1;
          text_from = kids[i].end();
        }
        // A tail piece follows the loop, so there is one more piece than there are interpolations,
        // even if its text is empty. The comparison keeps the text end from falling before its
        // start.
        add_quasi(c.end() > text_from ? c.end() - 1 : text_from, c.end(), true);
        set(node, Key::k_quasis, tree_.array_from(quasis));
        const size_t mark = tree_.mark();
        for (const Child& t : types) tree_.push(ts_type(t));
        set(node, Key::k_types, tree_.array_from(mark));
        return node;
      }
      case Kind::k_union_type:
      case Kind::k_intersection_type: {
        std::vector<Child> parts;
        flatten_types(*this, c, c.kind, parts);
        const NodeRef node =
            make(c.kind == Kind::k_union_type ? NodeType::TSUnionType : NodeType::TSIntersectionType, c);
        const size_t mark = tree_.mark();
        for (const Child& p : parts) {
          // This Kids is declared outside the condition because list points into it.
          Kids ok;
          if (const Child* list = operator_over_list(*this, p, c.kind, ok)) {
            // `A | readonly B[] | C`: the grammar's `readonly (B[] | C)`.
            const NodeRef inner = operator_on_first(p, *list);
            // The items of the regrouped list are pushed, not the list node, so the result stays
            // flat. `A | readonly B[] | C` yields the parts A and `readonly (B[] | C)`; the second
            // is regrouped into `readonly B[]` and C, which gives three members.
            const Value types = tree_.get(inner, Key::k_types);
            for (uint32_t k = 0; k < types.size; ++k) tree_.push(tree_.item(types.index + k));
            continue;
          }
          tree_.push(ts_type(p));
        }
        set(node, Key::k_types, tree_.array_from(mark));
        return node;
      }
      case Kind::k_array_type: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::TSArrayType, c);
        if (const Child* t = first_named(kids)) set(node, Key::k_elementType, ts_type(*t));
        return node;
      }
      case Kind::k_tuple_type: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::TSTupleType, c);
        const size_t mark = tree_.mark();
        for (size_t i = 0; i < kids.size(); ++i) {
          const Child& e = kids[i];
          if (!e.named() || e.kind == Kind::kError) continue;
          // The grammar reads named members such as `a: string` or `b?: number` as parameters, so
          // they are rebuilt as tuple members. Unnamed elements go straight to ts_type below.
          if (e.kind == Kind::k_required_parameter || e.kind == Kind::k_optional_parameter) {
            Kids ek;
            read(e, ek);
            const Child* pat = ek.field(Field::f_pattern);
            if (!pat) pat = ek.field(Field::f_name);
            const Child* type = ek.field(Field::f_type);
            bool rest = pat && pat->kind == Kind::k_rest_pattern;
            const NodeRef member = make(NodeType::TSNamedTupleMember, e);
            if (pat) {
              // The pattern of `...rest` includes the dots, so the label is taken from inside it.
              if (rest) {
                Kids rk;
                read(*pat, rk);
                if (const Child* id = first_named(rk)) set(member, Key::k_label, identifier(*id));
              } else {
                set(member, Key::k_label, identifier(*pat));
              }
            }
            // The member wants the type itself, so the annotation around it is opened.
            if (type) {
              Kids tk;
              read(*type, tk);
              if (const Child* t = first_named(tk)) set(member, Key::k_elementType, ts_type(*t));
            }
            set(member, Key::k_optional, e.kind == Kind::k_optional_parameter);
            if (rest) {
              const NodeRef r = make(NodeType::TSRestType, e);
              // The rest node covers the dots and the member starts after them. For `...r: T[]`
              // from 0 to 9, the rest node keeps 0 to 9 and the member becomes 3 to 9.
              tree_.set_span(member, pat->start() + 3, e.end());
              set(r, Key::k_typeAnnotation, member);
              tree_.push(r);
            } else {
              tree_.push(member);
            }
            continue;
          }
          tree_.push(ts_type(e));
        }
        set(node, Key::k_elementTypes, tree_.array_from(mark));
        return node;
      }
      case Kind::k_optional_type:
      case Kind::k_rest_type:
      case Kind::k_readonly_type:
      case Kind::k_index_type_query: {
        Kids kids;
        read(c, kids);
        const Child* operand = first_named(kids);
        if ((c.kind == Kind::k_readonly_type || c.kind == Kind::k_index_type_query) && operand &&
            (operand->kind == Kind::k_union_type || operand->kind == Kind::k_intersection_type)) {
          // The grammar lets `readonly` and `keyof` take a whole union;
          // they bind to its first member only.
          return operator_on_first(c, *operand);
        }
        // Optional and rest types have node types of their own. The other two kinds share
        // TSTypeOperator and differ in the operator text.
        NodeType type = NodeType::TSTypeOperator;
        if (c.kind == Kind::k_optional_type) type = NodeType::TSOptionalType;
        if (c.kind == Kind::k_rest_type) type = NodeType::TSRestType;
        const NodeRef node = make(type, c);
        if (type == NodeType::TSTypeOperator) {
          set_text(node, Key::k_operator, c.kind == Kind::k_readonly_type ? "readonly" : "keyof");
        }
        if (const Child* t = first_named(kids)) set(node, Key::k_typeAnnotation, ts_type(*t));
        return node;
      }
      case Kind::k_parenthesized_type: {
        Kids kids;
        read(c, kids);
        const Child* t = first_named(kids);
        // Parentheses leave no node behind. In `(A | B)[]` the element type is the union itself,
        // and the grouping survives in the nesting.
        return t ? ts_type(*t) : NodeRef{};
      }
      case Kind::k_function_type:
      case Kind::k_constructor_type: {
        Kids kids;
        read(c, kids);
        const bool ctor = c.kind == Kind::k_constructor_type;
        const NodeRef node = make(ctor ? NodeType::TSConstructorType : NodeType::TSFunctionType, c);
        if (const Child* tp = kids.field(Field::f_type_parameters)) set(node, Key::k_typeParameters, type_parameters(*tp));
        parameters(kids.field(Field::f_parameters), node);
        // A constructor type keeps its return type in the type field, a function type in
        // return_type. The second lookup covers a constructor type that uses the latter.
        const Child* rt = kids.field(ctor ? Field::f_type : Field::f_return_type);
        if (!rt) rt = kids.field(Field::f_return_type);
        if (rt) {
          // The annotation starts at the arrow, not at the type. In `() => T` it runs from 3 to 7.
          // If no arrow is found, it starts with the type.
          uint32_t arrow = rt->start();
          for (size_t i = 0; i < kids.size(); ++i) {
            if (is_token(kids[i], "=>")) arrow = kids[i].start();
          }
          const NodeRef ann = make(NodeType::TSTypeAnnotation, arrow, rt->end());
          set(ann, Key::k_typeAnnotation, ts_type(*rt));
          set(node, Key::k_returnType, ann);
        }
        if (ctor) {
          // This flag is written for constructor types only, since `abstract new () => T` has no
          // function type counterpart.
          bool abstract = false;
          for (size_t i = 0; i < kids.size(); ++i) {
            if (is_token(kids[i], "abstract")) abstract = true;
          }
          set(node, Key::k_abstract, abstract);
        }
        return node;
      }
      case Kind::k_object_type: {
        Kids kids;
        read(c, kids);
        // A mapped type: one index signature with an `in` clause.
        for (size_t i = 0; i < kids.size(); ++i) {
          if (kids[i].kind != Kind::k_index_signature) continue;
          Kids ik;
          read(kids[i], ik);
          const Child* clause = ik.find(Kind::k_mapped_type_clause);
          // An ordinary index signature such as `[k: string]: T` has no such clause, and the
          // search goes on. The first signature that has one makes the whole object a mapped type;
          // if none does, the members are converted one by one below.
          if (!clause) continue;
          const NodeRef node = make(NodeType::TSMappedType, c);
          Kids mk;
          read(*clause, mk);
          if (const Child* name = mk.field(Field::f_name)) set(node, Key::k_key, identifier(*name));
          if (const Child* type = mk.field(Field::f_type)) set(node, Key::k_constraint, ts_type(*type));
          if (const Child* alias = mk.field(Field::f_alias)) set(node, Key::k_nameType, ts_type(*alias));
          // Three states are needed for readonly: unset when the word is absent, true when it
          // stands alone, and the sign as text when it has one. The optional key is written in any
          // case and defaults to false.
          Value readonly = Value();
          Value optional = Value::boolean(false);
          for (size_t j = 0; j < ik.size(); ++j) {
            const Child& k = ik[j];
            // Position gives a modifier its meaning. What precedes the `K in T` clause can make
            // the property readonly, and what follows it can make it optional or give its type.
            if (k.start() < clause->start()) {
              if (is_token(k, "readonly")) {
                // The sign is the token directly before the word, so `-readonly [K in T]: V`
                // stores "-". The check on j protects the access to j - 1.
                const bool signed_ = j > 0 && (is_token(ik[j - 1], "+") || is_token(ik[j - 1], "-"));
                readonly = signed_ ? Value::text(text(ik[j - 1])) : Value::boolean(true);
              }
            } else if (k.end() > clause->end()) {
              // Optionality is encoded in the kind of annotation: opting for `?:`, omitting for
              // `-?:` and adding for `+?:`. A plain colon leaves the default.
              if (k.kind == Kind::k_opting_type_annotation || k.kind == Kind::k_omitting_type_annotation ||
                  k.kind == Kind::k_adding_type_annotation || k.kind == Kind::k_type_annotation) {
                if (k.kind == Kind::k_opting_type_annotation) optional = Value::boolean(true);
                if (k.kind == Kind::k_omitting_type_annotation) optional = Value::text("-");
                if (k.kind == Kind::k_adding_type_annotation) optional = Value::text("+");
                Kids tk;
                read(k, tk);
                if (const Child* t = first_named(tk)) set(node, Key::k_typeAnnotation, ts_type(*t));
              } else if (is_token(k, "?")) {
                // Handles a `?` that stands as a token of its own, with no annotation around it.
                optional = Value::boolean(true);
              }
            }
          }
          if (readonly.is_set()) set(node, Key::k_readonly, readonly);
          set(node, Key::k_optional, optional);
          return node;
        }
        const NodeRef node = make(NodeType::TSTypeLiteral, c);
        const size_t mark = tree_.mark();
        for (size_t i = 0; i < kids.size(); ++i) {
          if (!kids[i].named() || kids[i].kind == Kind::kError) continue;
          // The end of a member comes from member_end, not from the child itself. Kinds that
          // type_member does not know come back empty and are left out.
          if (const NodeRef m = type_member(kids[i], member_end(kids[i].end(), c.end()))) tree_.push(m);
        }
        set(node, Key::k_members, tree_.array_from(mark));
        return node;
      }
      case Kind::k_conditional_type: {
        Kids kids;
        read(c, kids);
        // For `A extends B ? C : D` the four fields are A, B, C and D in this order.
        const NodeRef node = make(NodeType::TSConditionalType, c);
        if (const Child* t = kids.field(Field::f_left)) set(node, Key::k_checkType, ts_type(*t));
        if (const Child* t = kids.field(Field::f_right)) set(node, Key::k_extendsType, ts_type(*t));
        if (const Child* t = kids.field(Field::f_consequence)) set(node, Key::k_trueType, ts_type(*t));
        if (const Child* t = kids.field(Field::f_alternative)) set(node, Key::k_falseType, ts_type(*t));
        return node;
      }
      case Kind::k_infer_type: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::TSInferType, c);
        const Child* name = first_named(kids);
        if (name) {
          // The parameter runs from the name to the end of the node so that it covers a
          // constraint. In `infer U extends string` it spans 6 to 22.
          const NodeRef param = make(NodeType::TSTypeParameter, name->start(), c.end());
          set(param, Key::k_name, identifier(*name));
          for (size_t i = 0; i < kids.size(); ++i) {
            // A named child after the name is the constraint. The other two tests keep the name
            // itself from being taken for one.
            if (kids[i].named() && &kids[i] != name && kids[i].start() > name->start()) {
              set(param, Key::k_constraint, ts_type(kids[i]));
            }
          }
          set(param, Key::k_in, false);
          set(param, Key::k_out, false);
          set(param, Key::k_const, false);
          set(node, Key::k_typeParameter, param);
        }
        return node;
      }
      case Kind::k_lookup_type: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::TSIndexedAccessType, c);
        // The parts of `T[K]` are told apart by order alone: the first named child is the object,
        // the second the index.
        int n = 0;
        for (size_t i = 0; i < kids.size(); ++i) {
          if (!kids[i].named()) continue;
          set(node, n == 0 ? Key::k_objectType : Key::k_indexType, ts_type(kids[i]));
          if (++n == 2) break;
        }
        return node;
      }
      case Kind::k_type_query: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::TSTypeQuery, c);
        // Three shapes are possible. `typeof f<string>` holds a name and its arguments, which are
        // stored under separate keys. `typeof import("m").A` goes to import_type, recognised by a
        // call or by member text that begins with `import`. Anything else is a plain or dotted
        // name.
        const Child* e = first_named(kids);
        if (e && e->kind == Kind::k_instantiation_expression) {
          Kids ik;
          read(*e, ik);
          for (size_t i = 0; i < ik.size(); ++i) {
            if (ik[i].kind == Kind::k_type_arguments) {
              set(node, Key::k_typeArguments, type_arguments(ik[i]));
            } else if (ik[i].named()) {
              set(node, Key::k_exprName, entity_name(ik[i]));
            }
          }
        } else if (e && (e->kind == Kind::k_call_expression ||
                         (e->kind == Kind::k_member_expression && text(*e).starts_with("import")))) {
          set(node, Key::k_exprName, import_type(*e));
        } else if (e) {
          set(node, Key::k_exprName, entity_name(*e));
        }
        return node;
      }
      case Kind::k_type_predicate:
      case Kind::k_asserts: {
        Kids kids;
        read(c, kids);
        const NodeRef node = make(NodeType::TSTypePredicate, c);
        const bool asserts = c.kind == Kind::k_asserts;
        set(node, Key::k_asserts, asserts);
        const Child* inner = nullptr;
        // `asserts x is T` wraps a complete predicate. Its name and type are lifted onto this
        // node, so one predicate results and not two. `asserts x` has just the name and no
        // annotation.
        if (asserts) {
          inner = first_named(kids);
          if (inner && inner->kind == Kind::k_type_predicate) {
            Kids pk;
            read(*inner, pk);
            const Child* name = pk.field(Field::f_name);
            const Child* type = pk.field(Field::f_type);
            // `this` is not an identifier here: `asserts this is T` needs a TSThisType as its
            // parameter name.
            if (name) set(node, Key::k_parameterName, name->kind == Kind::k_this ? make(NodeType::TSThisType, *name) : identifier(*name));
            if (type) {
              const NodeRef ann = make(NodeType::TSTypeAnnotation, *type);
              set(ann, Key::k_typeAnnotation, ts_type(*type));
              set(node, Key::k_typeAnnotation, ann);
            }
            return node;
          }
          if (inner) {
            set(node, Key::k_parameterName,
                inner->kind == Kind::k_this ? make(NodeType::TSThisType, *inner) : identifier(*inner));
          }
          return node;
        }
        const Child* name = kids.field(Field::f_name);
        const Child* type = kids.field(Field::f_type);
        if (name) {
          set(node, Key::k_parameterName,
              name->kind == Kind::k_this ? make(NodeType::TSThisType, *name) : identifier(*name));
        }
        if (type) {
          const NodeRef ann = make(NodeType::TSTypeAnnotation, *type);
          set(ann, Key::k_typeAnnotation, ts_type(*type));
          set(node, Key::k_typeAnnotation, ann);
        }
        return node;
      }
      case Kind::k_call_expression:
      // In a type these kinds can only stand for an import, and import_type returns an empty
      // result for any other call or member access.
      case Kind::k_member_expression: return import_type(c);
      // A negative number such as `-1` is a unary expression, and it becomes a literal type around
      // that expression.
      case Kind::k_unary_expression: {
        const NodeRef node = make(NodeType::TSLiteralType, c);
        set(node, Key::k_literal, expression(c));
        return node;
      }
      default: return NodeRef{};
    }
  });
}

NodeRef Converter::import_type(const Child& c) {
  // `import("m")` or `import("m").A.B` in a type: the grammar reads them as
  // a call and member accesses.
  const Child* call = &c;
  // The walk goes from the outside in, so for `import("m").A.B` the names are stored as B, A.
  std::vector<Child> names;
  Kids kids;
  Child current = c;
  while (current.kind == Kind::k_member_expression) {
    read(current, kids);
    const Child* obj = kids.field(Field::f_object);
    const Child* prop = kids.field(Field::f_property);
    if (!obj || !prop) return NodeRef{};
    names.push_back(*prop);
    // Both children point into kids, which the next read fills again. They are copied out before
    // the loop goes round.
    current = *obj;
  }
  call = &current;
  // After the member accesses are peeled off, an `import` call must remain. The checks come before
  // the node is made, so a mismatch returns empty without creating one.
  if (call->kind != Kind::k_call_expression) return NodeRef{};
  Kids ck;
  read(*call, ck);
  const Child* fn = ck.field(Field::f_function);
  const Child* args = ck.field(Field::f_arguments);
  if (!fn || fn->kind != Kind::k_import || !args) return NodeRef{};
  const NodeRef node = make(NodeType::TSImportType, c);
  Kids ak;
  read(*args, ak);
  for (size_t i = 0; i < ak.size(); ++i) {
    // The first named argument is the source, and the loop stops there. A string is stored as a
    // plain literal, anything else inside a literal type.
    if (ak[i].named()) {
      const NodeRef lit = make(NodeType::TSLiteralType, ak[i]);
      set(lit, Key::k_literal, literal(ak[i]));
      set(node, Key::k_source, ak[i].kind == Kind::k_string ? literal(ak[i]) : lit);
      break;
    }
  }
  NodeRef qualifier;
  // Counting down restores source order, and i-- > 0 stops without wrapping the unsigned index.
  // With two names it visits 1 and 0, that is A and then B.
  for (size_t i = names.size(); i-- > 0;) {
    const Child& n = names[i];
    const NodeRef id = identifier_at(text(n), n.start(), n.end());
    if (!qualifier) {
      qualifier = id;
    } else {
      // Each further name wraps what has been built so far, so A and B become a qualified name
      // `A.B`. Its span starts at the first name and leaves out the import call. With no names the
      // qualifier stays empty.
      const NodeRef q = make(NodeType::TSQualifiedName, tree_.start(qualifier), n.end());
      set(q, Key::k_left, qualifier);
      set(q, Key::k_right, id);
      qualifier = q;
    }
  }
  set(node, Key::k_qualifier, qualifier);
  return node;
}

// Moves an operator from a whole list onto its first member. `keyof A | B`, which the grammar
// reads as `keyof (A | B)`, comes out as a union of `keyof A` and B. The result is a list node,
// and a caller that is building a union itself takes the items out of it.
NodeRef Converter::operator_on_first(const Child& op, const Child& list) {
  std::vector<Child> parts;
  flatten_types(*this, list, list.kind, parts);
  const NodeRef node = make(list.kind == Kind::k_union_type ? NodeType::TSUnionType : NodeType::TSIntersectionType,
                            op.start(), op.end());
  const size_t mark = tree_.mark();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      tree_.push(ts_type(parts[i]));
      continue;
    }
    NodeRef first;
    // Flattening leaves lists of the other kind whole, so the first part can itself be one. In
    // `keyof A & B | C` the first part is `A & B`, and the operator has to descend again to reach
    // A.
    if (parts[0].kind == Kind::k_union_type || parts[0].kind == Kind::k_intersection_type) {
      first = operator_on_first(op, parts[0]);
    } else {
      // The operator node ends with its own operand, so in `keyof A | B` it spans 0 to 7.
      first = make(NodeType::TSTypeOperator, op.start(), parts[0].end());
      set_text(first, Key::k_operator, op.kind == Kind::k_readonly_type ? "readonly" : "keyof");
      set(first, Key::k_typeAnnotation, ts_type(parts[0]));
    }
    tree_.push(first);
  }
  set(node, Key::k_types, tree_.array_from(mark));
  return node;
}

// Serves object types and interface bodies alike. One pass over the children collects the
// modifiers, then the kind decides which node is built and which of them it receives. The caller
// supplies end, which replaces the child's own end position.
NodeRef Converter::type_member(const Child& m, uint32_t end) {
  Kids kids;
  read(m, kids);
  const Child* name = kids.field(Field::f_name);
  bool optional = false;
  bool readonly = false;
  bool is_static = false;
  std::string_view kind = "method";
  std::string_view accessibility;
  for (size_t i = 0; i < kids.size(); ++i) {
    const Child& k = kids[i];
    // A `?` counts only after the name, and the other modifiers only before it. The name itself is
    // skipped, so a property called `readonly` or `get` is not mistaken for a modifier.
    if (name && k.start() >= name->end() && is_token(k, "?")) optional = true;
    if (name && k.start() >= name->start()) continue;
    if (is_token(k, "readonly")) readonly = true;
    if (is_token(k, "static")) is_static = true;
    if (is_token(k, "get")) kind = "get";
    if (is_token(k, "set")) kind = "set";
    if (k.kind == Kind::k_accessibility_modifier) accessibility = text(k);
  }
  NodeRef node;
  switch (m.kind) {
    case Kind::k_property_signature: {
      node = make(NodeType::TSPropertySignature, m.start(), end);
      // The flag is handed to property_key with the key, so it is stored after that call.
      bool computed = false;
      if (name) set(node, Key::k_key, property_key(*name, computed));
      if (const Child* t = kids.field(Field::f_type)) set(node, Key::k_typeAnnotation, type_annotation(*t));
      set(node, Key::k_computed, computed);
      set(node, Key::k_optional, optional);
      set(node, Key::k_readonly, readonly);
      set(node, Key::k_static, is_static);
      break;
    }
    case Kind::k_method_signature: {
      node = make(NodeType::TSMethodSignature, m.start(), end);
      bool computed = false;
      if (name) set(node, Key::k_key, property_key(*name, computed));
      if (const Child* tp = kids.field(Field::f_type_parameters)) set(node, Key::k_typeParameters, type_parameters(*tp));
      parameters(kids.field(Field::f_parameters), node);
      if (const Child* rt = kids.field(Field::f_return_type)) set(node, Key::k_returnType, type_annotation(*rt));
      set(node, Key::k_computed, computed);
      set(node, Key::k_optional, optional);
      set(node, Key::k_readonly, readonly);
      set(node, Key::k_static, is_static);
      set_text(node, Key::k_kind, kind);
      break;
    }
    case Kind::k_call_signature:
    case Kind::k_construct_signature: {
      const bool construct = m.kind == Kind::k_construct_signature;
      node = make(construct ? NodeType::TSConstructSignatureDeclaration : NodeType::TSCallSignatureDeclaration,
                  m.start(), end);
      if (const Child* tp = kids.field(Field::f_type_parameters)) set(node, Key::k_typeParameters, type_parameters(*tp));
      parameters(kids.field(Field::f_parameters), node);
      // A construct signature keeps its return type in the type field, a call signature in
      // return_type.
      const Child* rt = kids.field(construct ? Field::f_type : Field::f_return_type);
      if (rt) set(node, Key::k_returnType, type_annotation(*rt));
      break;
    }
    case Kind::k_index_signature: {
      node = make(NodeType::TSIndexSignature, m.start(), end);
      const size_t mark = tree_.mark();
      const Child* index_type = kids.field(Field::f_index_type);
      // The grammar has no node for the `k: string` part of `[k: string]: T`, so the parameter is
      // assembled from two fields. The identifier spans 1 to 10 and its annotation, which starts
      // at the colon, 2 to 10. If either field is missing, the parameters array is empty.
      if (name && index_type) {
        const NodeRef param = identifier_at(text(*name), name->start(), index_type->end());
        uint32_t colon = name->end();
        for (size_t i = 0; i < kids.size(); ++i) {
          // Just a colon between the name and the index type qualifies. If none is found, the
          // annotation starts where the name ends.
          if (is_token(kids[i], ":") && kids[i].start() >= name->end() && kids[i].end() <= index_type->start()) {
            colon = kids[i].start();
          }
        }
        const NodeRef ann = make(NodeType::TSTypeAnnotation, colon, index_type->end());
        set(ann, Key::k_typeAnnotation, ts_type(*index_type));
        set(param, Key::k_typeAnnotation, ann);
        tree_.push(param);
      }
      set(node, Key::k_parameters, tree_.array_from(mark));
      if (const Child* t = kids.field(Field::f_type)) set(node, Key::k_typeAnnotation, type_annotation(*t));
      set(node, Key::k_readonly, readonly);
      set(node, Key::k_static, is_static);
      break;
    }
    default: return NodeRef{};
  }
  // The key is written only if a modifier such as `private` was present, unlike the boolean flags
  // above.
  if (!accessibility.empty()) set_text(node, Key::k_accessibility, accessibility);
  return node;
}

NodeRef Converter::interface_declaration(const Child& c) {
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::TSInterfaceDeclaration, c);
  if (const Child* name = kids.field(Field::f_name)) set(node, Key::k_id, identifier(*name));
  if (const Child* tp = kids.field(Field::f_type_parameters)) set(node, Key::k_typeParameters, type_parameters(*tp));
  // The mark is taken whether or not there is a clause, so an interface without `extends` gets an
  // empty array.
  const size_t extends = tree_.mark();
  if (const Child* clause = kids.find(Kind::k_extends_type_clause)) {
    Kids ek;
    read(*clause, ek);
    for (size_t i = 0; i < ek.size(); ++i) {
      // Each entry of `extends A, B<T>` becomes its own heritage node, with type arguments split
      // off where it has them.
      if (ek[i].named() && ek[i].kind != Kind::kError) tree_.push(heritage(ek[i], NodeType::TSInterfaceHeritage));
    }
  }
  set(node, Key::k_extends, tree_.array_from(extends));
  if (const Child* body = kids.field(Field::f_body)) {
    Kids bk;
    read(*body, bk);
    const NodeRef b = make(NodeType::TSInterfaceBody, *body);
    const size_t mark = tree_.mark();
    for (size_t i = 0; i < bk.size(); ++i) {
      if (!bk[i].named() || bk[i].kind == Kind::kError) continue;
      if (const NodeRef m = type_member(bk[i], member_end(bk[i].end(), body->end()))) tree_.push(m);
    }
    set(b, Key::k_body, tree_.array_from(mark));
    set(node, Key::k_body, b);
  }
  set(node, Key::k_declare, false);
  return node;
}

NodeRef Converter::type_alias(const Child& c) {
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::TSTypeAliasDeclaration, c);
  if (const Child* name = kids.field(Field::f_name)) set(node, Key::k_id, identifier(*name));
  if (const Child* tp = kids.field(Field::f_type_parameters)) set(node, Key::k_typeParameters, type_parameters(*tp));
  if (const Child* value = kids.field(Field::f_value)) {
    // `intrinsic` is a keyword only as the whole right-hand side.
    const bool intrinsic = value->kind == Kind::k_type_identifier && text(*value) == "intrinsic";
    set(node, Key::k_typeAnnotation, intrinsic ? make(NodeType::TSIntrinsicKeyword, *value) : ts_type(*value));
  }
  set(node, Key::k_declare, false);
  return node;
}

NodeRef Converter::enum_declaration(const Child& c) {
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::TSEnumDeclaration, c);
  bool is_const = false;
  for (size_t i = 0; i < kids.size(); ++i) {
    if (is_token(kids[i], "const")) is_const = true;
  }
  set(node, Key::k_const, is_const);
  set(node, Key::k_declare, false);
  if (const Child* name = kids.field(Field::f_name)) set(node, Key::k_id, identifier(*name));
  const Child* body = kids.field(Field::f_body);
  // Without a body the node is returned with its name and flags but no body key.
  if (!body) return node;
  Kids bk;
  read(*body, bk);
  const NodeRef b = make(NodeType::TSEnumBody, *body);
  const size_t mark = tree_.mark();
  for (size_t i = 0; i < bk.size(); ++i) {
    const Child& m = bk[i];
    if (!m.named() || m.kind == Kind::kError) continue;
    const NodeRef member = make(NodeType::TSEnumMember, m);
    // A member without a value is its own name node. `A = 1` is an assignment that holds both, so
    // the name is replaced by its name field.
    const Child* name = &m;
    Kids mk;
    if (m.kind == Kind::k_enum_assignment) {
      read(m, mk);
      name = mk.field(Field::f_name);
      if (const Child* value = mk.field(Field::f_value)) set(member, Key::k_initializer, expression(*value));
    }
    bool computed = false;
    if (name) {
      // A bracketed name goes through property_key, and quoted or numeric names stay literals.
      // Other names become identifiers.
      if (name->kind == Kind::k_computed_property_name) {
        set(member, Key::k_id, property_key(*name, computed));
      } else if (name->kind == Kind::k_string || name->kind == Kind::k_number) {
        set(member, Key::k_id, literal(*name));
      } else {
        set(member, Key::k_id, identifier(*name));
      }
    }
    tree_.push(member);
  }
  const Value members = tree_.array_from(mark);
  set(b, Key::k_members, members);
  set(node, Key::k_body, b);
  return node;
}

NodeRef Converter::module_declaration(const Child& c) {
  Kids kids;
  read(c, kids);
  const NodeRef node = make(NodeType::TSModuleDeclaration, c);
  // The node kind gives the default, and a keyword token found among the children overrides it.
  std::string_view kind = c.kind == Kind::k_internal_module ? "namespace" : "module";
  for (size_t i = 0; i < kids.size(); ++i) {
    if (is_token(kids[i], "namespace")) kind = "namespace";
    if (is_token(kids[i], "global")) kind = "global";
  }
  const Child* name = kids.field(Field::f_name);
  if (name) {
    // A quoted name, as in `declare module "m"`, is a literal. A dotted one, as in `namespace
    // A.B`, becomes a single qualified name on one declaration, not two nested modules.
    if (name->kind == Kind::k_string) {
      set(node, Key::k_id, literal(*name));
    } else {
      set(node, Key::k_id, entity_name(*name));
    }
  }
  // The body is optional: `declare module "m";` ends up without a body key. Directives are off for
  // the statements inside.
  if (const Child* body = kids.field(Field::f_body)) {
    Kids bk;
    read(*body, bk);
    const NodeRef b = make(NodeType::TSModuleBlock, *body);
    const size_t mark = tree_.mark();
    statements(bk, 0, mark, false);
    set(b, Key::k_body, tree_.array_from(mark));
    set(node, Key::k_body, b);
  }
  set_text(node, Key::k_kind, kind);
  set(node, Key::k_declare, false);
  set(node, Key::k_global, kind == "global");
  return node;
}

// Handles a declaration behind `declare`. The `global` form is built here, and any other form is
// converted by statement and then adjusted.
NodeRef Converter::ambient(const Child& c) {
  Kids kids;
  read(c, kids);
  bool global = false;
  const Child* inner = nullptr;
  const Child* block = nullptr;
  for (size_t i = 0; i < kids.size(); ++i) {
    if (is_token(kids[i], "global")) global = true;
    if (!kids[i].named() || kids[i].kind == Kind::kError) continue;
    // A block is kept apart from the other children because it belongs to `global`. The first
    // other usable child is the declaration.
    if (kids[i].kind == Kind::k_statement_block) {
      block = &kids[i];
    } else if (!inner) {
      inner = &kids[i];
    }
  }
  if (global) {
    const NodeRef node = make(NodeType::TSModuleDeclaration, c);
    // The identifier is placed on the word itself, so in `declare global { }` it spans 8 to 14.
    uint32_t at = c.start();
    for (size_t i = 0; i < kids.size(); ++i) {
      if (is_token(kids[i], "global")) at = kids[i].start();
    }
    set(node, Key::k_id, identifier_at("global", at, at + 6));
    if (block) {
      Kids bk;
      read(*block, bk);
      const NodeRef b = make(NodeType::TSModuleBlock, *block);
      const size_t mark = tree_.mark();
      statements(bk, 0, mark, false);
      set(b, Key::k_body, tree_.array_from(mark));
      set(node, Key::k_body, b);
    }
    set_text(node, Key::k_kind, "global");
    set(node, Key::k_declare, true);
    set(node, Key::k_global, true);
    return node;
  }
  if (!inner) return NodeRef{};
  // The converters for the inner declaration write declare as false. It is set to true after they
  // return, because an earlier write would be overwritten.
  const NodeRef node = statement(*inner);
  if (!node) return node;
  set(node, Key::k_declare, true);
  // The start moves back to take in the word `declare`, and the end stays that of the inner
  // declaration.
  tree_.set_span(node, c.start(), tree_.end(node));
  // Signatures and variable declarations also take the end of the ambient node, so whatever it
  // holds after them, such as a closing semicolon, is inside their span.
  if (tree_.type(node) == NodeType::TSDeclareFunction || tree_.type(node) == NodeType::VariableDeclaration) {
    tree_.set_span(node, c.start(), c.end());
  }
  return node;
}

}  // namespace tessary::js_parser
