// Declarations: items, the members of structs, enums, traits, impl blocks and
// extern blocks, and the names that use declarations bring in.
#include <string>
#include <utility>

#include "analyzer/entity_id.h"
#include "rust_analyzer/literal_text.h"
#include "rust_analyzer/rust_visitor.h"
#include "rust_analyzer/stack_growth.h"

namespace tessary::rust_analyzer {

using analyzer::GraphEdge;
using analyzer::GraphNode;
using nlohmann::json;

namespace {

struct Modifiers {
  bool is_async = false;
  bool is_unsafe = false;
  bool is_const = false;
};

}  // namespace

// The id must be the one the node carries in the graph, so callers take it from the built node and
// not from the name. They call this only for items with a visibility modifier.
void RustVisitor::add_export(const std::string& name, const std::string& node_id, const char* kind) {
  analyzer::ExportInfo info;
  info.name = name;
  info.node_id = node_id;
  info.kind = kind;
  exports_.push_back(std::move(info));
}

// Metadata of a function item, method or foreign function: visibility, the
// async/unsafe (and const) modifiers and the return type when it has text.
json RustVisitor::function_metadata(const Children& parts, std::optional<TSNode> visibility,
                                    bool with_const) {
  // The flags start as false, so a function without a modifier list still gets explicit false
  // values for async and unsafe.
  Modifiers modifiers;
  if (const Child* list = parts.find(SyntaxKind::kFunctionModifiers)) {
    Children tokens;
    list_children(list->node, tokens);
    for (const Child& token : tokens) {
      if (token.kind == SyntaxKind::kKwAsync) modifiers.is_async = true;
      if (token.kind == SyntaxKind::kKwUnsafe) modifiers.is_unsafe = true;
      if (token.kind == SyntaxKind::kKwConst) modifiers.is_const = true;
    }
  }
  json metadata = json_object("visibility", visibility_text(visibility), "async", modifiers.is_async,
                              "unsafe", modifiers.is_unsafe);
  // The key is left out for trait and impl methods, whose callers pass false; free and foreign
  // functions have it even when it is false.
  if (with_const) metadata["const"] = modifiers.is_const;
  if (const Child* ret = parts.field(Field::kReturnType)) {
    std::string type = type_text(ret->node);
    // The T of a Result<T, E> or Option<T> return type: what unwrap(),
    // expect() and `?` give the caller.
    if ((type == "Result" || type == "Option" || type.ends_with("::Result")) && kind(ret->node) == SyntaxKind::kGenericType) {
      if (const std::optional<TSNode> args = field(ret->node, Field::kTypeArguments)) {
        // Looks at the first argument only and leaves the loop at once: `Result<User, Error>`
        // gives returnsWrapped "User" and the error type is not recorded. An empty argument list
        // runs no step and adds no key.
        for (uint32_t i = 0; i < ts_node_named_child_count(*args); ++i) {
          const TSNode arg = ts_node_named_child(*args, i);
          const std::string inner = type_text(arg);
          if (inner != "<type>" && !inner.empty()) metadata["returnsWrapped"] = inner;
          break;
        }
      }
    }
    // "<type>" is the placeholder for a type without usable text, so it is dropped here. The move
    // has to come after the tests above, which still read the string.
    if (type != "<type>") metadata["returnType"] = std::move(type);
  }
  return metadata;
}

// Runs for functions with and without a body. The owner's id is passed in because the parameters
// are visited before the function's scope is pushed, and a foreign function never pushes one.
void RustVisitor::visit_params(const Children& parts, const std::string& function_id) {
  const Child* parameters = parts.field(Field::kParameters);
  if (parameters == nullptr) return;
  Children list;
  list_children(parameters->node, list);
  for (const Child& parameter : list) {
    // The child list also holds tokens such as parentheses and commas, which are passed over along
    // with any other kind of entry.
    if (parameter.kind == SyntaxKind::kParameter || parameter.kind == SyntaxKind::kSelfParameter) {
      visit_param(parameter.node, function_id);
    }
  }
}

// Shared by free functions, impl methods and default trait methods; the caller chooses the id and
// the metadata. The order is declaration, edge or export, parameters and then the body, so the
// function's node is in the graph before anything that refers to it.
void RustVisitor::visit_function(const Children& parts, std::optional<TSNode> visibility,
                                 const std::string& tentative_id, json metadata, bool method) {
  const Child* name = parts.field(Field::kName);
  const Child* body = parts.field(Field::kBody);
  if (name == nullptr) return;
  Span at = span(name->node);
  // The span runs from the name to the end of the body, so `pub fn` before the name lies outside
  // it. Without a body it covers the name alone.
  if (body != nullptr) at.end = view_->end(body->node);
  GraphNode node = make_node(tentative_id, "FUNCTION", std::string(text(name->node)), at, std::move(metadata));
  node.exported = visibility.has_value();
  // Copies, because the node is moved into the graph two lines on while the id is still needed for
  // the edge, the export, the parameters and the scope.
  const std::string id = node.id;
  const std::string function_name = node.name;
  add_declaration(std::move(node));
  if (method) {
    GraphEdge has_method;
    // Has to be read before the function's own scope is pushed below: at this point the innermost
    // scope is the trait or impl block that owns the method.
    has_method.src = innermost_scope();
    has_method.dst = id;
    has_method.type = "HAS_METHOD";
    edges_.push_back(std::move(has_method));
  } else if (visibility) {
    add_export(function_name, id, "function");
  }
  visit_params(parts, id);
  // current_function_ holds a view and no copy, so it points into the local `id`. The string must
  // live, unchanged, until the saved value is put back, which also makes the enclosing function
  // current again after a nested one.
  const std::optional<std::string_view> saved = std::exchange(current_function_, id);
  push_scope(id, RustScopeKind::Function, std::nullopt);
  if (body != nullptr) walk_statements(body->node);
  pop_scope();
  current_function_ = saved;
}

void RustVisitor::visit_item(TSNode item) {
  // Inline modules call this method again for their items, so nesting depth follows the source
  // text and the stack may have to grow. Each return below leaves only the lambda.
  grow_stack_if_needed([&] {
    const SyntaxKind item_kind = kind(item);
    // A path attribute counts only for the module it precedes, so any other item drops it.
    // Attributes are exempt, which lets `#[path = "a.rs"] #[cfg(unix)] mod x;` keep its path past
    // the second attribute.
    if (item_kind != SyntaxKind::kAttributeItem && item_kind != SyntaxKind::kModItem) pending_mod_path_.reset();
    switch (item_kind) {
      case SyntaxKind::kConstItem:
      case SyntaxKind::kStaticItem: {
        Children parts;
        children(item, parts);
        const Child* name = parts.field(Field::kName);
        if (name == nullptr) return;
        const std::optional<TSNode> visibility = visibility_in(parts);
        const bool is_static = item_kind == SyntaxKind::kStaticItem;
        const std::string item_name(text(name->node));
        const std::string id = plain_id("VARIABLE", item_name);
        // "mutable" needs both a static item and the mut specifier, so `static mut N` gives true,
        // while `static N` and every const give false.
        json metadata = json_object("kind", is_static ? "static" : "const", "mutable",
                                    is_static && parts.has(SyntaxKind::kMutableSpecifier), "visibility",
                                    visibility_text(visibility));
        GraphNode node = make_node(id, "VARIABLE", item_name, span(name->node), std::move(metadata));
        node.exported = visibility.has_value();
        const size_t added = add_declaration(std::move(node));
        // The id is read back through the index from add_declaration, as the local node has been
        // moved from.
        if (visibility) add_export(item_name, nodes_[added].id, "variable");
        // The initializer is visited last, when the name it belongs to is already declared.
        if (const Child* value = parts.field(Field::kValue)) visit_expr(value->node);
        return;
      }
      case SyntaxKind::kFunctionItem: {
        Children parts;
        children(item, parts);
        const Child* name = parts.field(Field::kName);
        if (name == nullptr) return;
        const std::optional<TSNode> visibility = visibility_in(parts);
        // The metadata must be built from the same child list that visit_function receives, since
        // both look up their parts in it.
        json metadata = function_metadata(parts, visibility, true);
        visit_function(parts, visibility, plain_id("FUNCTION", text(name->node)), std::move(metadata), false);
        return;
      }
      case SyntaxKind::kEnumItem: {
        Children parts;
        children(item, parts);
        const Child* name = parts.field(Field::kName);
        if (name == nullptr) return;
        const std::optional<TSNode> visibility = visibility_in(parts);
        const std::string enum_name(text(name->node));
        GraphNode node = make_node(plain_id("ENUM", enum_name), "ENUM", enum_name, span(name->node),
                                   json_object("visibility", visibility_text(visibility)));
        node.exported = visibility.has_value();
        const std::string id = node.id;
        add_declaration(std::move(node));
        if (visibility) add_export(enum_name, id, "enum");
        const Child* body = parts.field(Field::kBody);
        if (body == nullptr) return;
        Children variants;
        list_children(body->node, variants);
        for (const Child& variant : variants) {
          // Skips braces, commas and attributes in the list.
          if (variant.kind != SyntaxKind::kEnumVariant) continue;
          const std::optional<TSNode> variant_name = field(variant.node, Field::kName);
          if (!variant_name) continue;
          const std::string vname(text(*variant_name));
          // The enum's id is the parent of the variant's id, so a variant `None` in two enums
          // gives two different ids. Payload fields and discriminants are not visited.
          add_declaration(make_node(id_in("VARIANT", vname, id), "VARIANT", vname, span(*variant_name)));
        }
        return;
      }
      case SyntaxKind::kStructItem:
        visit_struct(item, false);
        return;
      case SyntaxKind::kUnionItem:
        visit_struct(item, true);
        return;
      case SyntaxKind::kTraitItem:
        visit_trait(item);
        return;
      case SyntaxKind::kImplItem:
        visit_impl(item);
        return;
      case SyntaxKind::kModItem: {
        // An inline module's items belong to the current scope; they carry
        // the module's path.
        const std::optional<TSNode> body = field(item, Field::kBody);
        if (!body) {
          // `mod x;` names a module file; `#[path = "..."]` before it says
          // which. Recorded on the file's MODULE node for resolvers.
          if (const std::optional<TSNode> name = field(item, Field::kName)) {
            json declared = json_object("name", std::string(text(*name)));
            // The key is absent when no path attribute came first, which leaves the file to be
            // found from the module's name.
            if (pending_mod_path_) declared["path"] = *pending_mod_path_;
            declared["visibility"] = visibility_text(visibility_of(item));
            // Needs the file's node to sit at index 0 before the first item is visited. The first
            // push_back turns the missing "modules" value into an array, so a file without such
            // declarations has no such key.
            nodes_[0].metadata["modules"].push_back(std::move(declared));
          }
          // Cleared even when the module had no name, so the path cannot pass to a later module.
          pending_mod_path_.reset();
          return;
        }
        Children items;
        list_children(*body, items);
        // Saved so that siblings after this module get the outer path back. Within `mod a { mod b
        // { } }` the value goes from "" to "a" to "a::b", then back in reverse.
        const std::string outer = inline_module_;
        if (const std::optional<TSNode> name = field(item, Field::kName)) {
          inline_module_ = outer.empty() ? std::string(text(*name)) : outer + "::" + std::string(text(*name));
        }
        for (const Child& inner : items) {
          // Unnamed nodes are punctuation such as the braces.
          if (ts_node_is_named(inner.node)) visit_item(inner.node);
        }
        inline_module_ = outer;
        return;
      }
      case SyntaxKind::kTypeItem: {
        const std::optional<TSNode> name = field(item, Field::kName);
        if (!name) return;
        const std::string alias(text(*name));
        GraphNode node = make_node(plain_id("TYPE_ALIAS", alias), "TYPE_ALIAS", alias, span(*name));
        node.exported = visibility_of(item).has_value();
        add_declaration(std::move(node));
        return;
      }
      case SyntaxKind::kForeignModItem:
        visit_extern_block(item);
        return;
      case SyntaxKind::kUseDeclaration: {
        Children parts;
        children(item, parts);
        const Child* keyword = parts.find(SyntaxKind::kKwUse);
        const Child* argument = parts.field(Field::kArgument);
        if (keyword == nullptr || argument == nullptr) return;
        // All names of one declaration share the position of its `use` keyword. Any visibility
        // modifier counts as exported, so `pub(crate) use` does as well as `pub use`.
        walk_use_tree(argument->node, "", view_->start(keyword->node),
                      parts.has(SyntaxKind::kVisibilityModifier));
        return;
      }
      case SyntaxKind::kAttributeItem: {
        // `#[path = "x.rs"]`: kept for the `mod x;` that follows.
        const std::string_view attribute = text(item);
        const size_t path = attribute.find("path");
        // The search starts at "path", so a quote before it is ignored. When the word is missing
        // it starts at the end of the text and finds nothing.
        const size_t open = attribute.find('"', path == std::string_view::npos ? attribute.size() : path);
        // The test for npos matters: adding 1 to it would wrap to 0 and search the whole attribute
        // from its start.
        const size_t close = open == std::string_view::npos ? open : attribute.find('"', open + 1);
        // Only "#", "[" and blanks may stand before the word. `#[path = "imp/unix.rs"]` gives
        // imp/unix.rs, while `#[doc = "path"]` and `#[cfg_attr(unix, path = "x.rs")]` are turned
        // down because other letters come first.
        if (path != std::string_view::npos && close != std::string_view::npos &&
            attribute.substr(0, path).find_first_not_of("#[ \t") == std::string_view::npos) {
          pending_mod_path_ = std::string(attribute.substr(open + 1, close - open - 1));
        }
        return;
      }
      default:
        // extern crate, macro definitions and invocations and anything else
        // the walk does not record.
        return;
    }
  });
}

// Handles structs and unions alike: both become STRUCT nodes, and a union is told apart by its
// declKind and its export kind.
void RustVisitor::visit_struct(TSNode item, bool is_union) {
  Children parts;
  children(item, parts);
  const Child* name = parts.field(Field::kName);
  if (name == nullptr) return;
  const std::optional<TSNode> visibility = visibility_in(parts);
  const std::string struct_name(text(name->node));
  json metadata = json_object("visibility", visibility_text(visibility));
  if (is_union) metadata["declKind"] = "union";
  GraphNode node =
      make_node(plain_id("STRUCT", struct_name), "STRUCT", struct_name, span(name->node), std::move(metadata));
  node.exported = visibility.has_value();
  const std::string id = node.id;
  add_declaration(std::move(node));
  if (visibility) add_export(struct_name, id, is_union ? "union" : "struct");
  const Child* body = parts.field(Field::kBody);
  // Only bodies with named fields go on. A unit struct such as `struct A;` has no body, and a
  // tuple struct such as `struct P(f64, f64);` has a list of another kind, so both end with the
  // type's own node.
  if (body == nullptr || body->kind != SyntaxKind::kFieldDeclarationList) return;
  Children fields;
  list_children(body->node, fields);
  for (const Child& member : fields) {
    if (member.kind != SyntaxKind::kFieldDeclaration) continue;
    Children member_parts;
    children(member.node, member_parts);
    const Child* field_name = member_parts.field(Field::kName);
    if (field_name == nullptr) continue;
    const std::string fname(text(field_name->node));
    json field_metadata = json::object();
    if (const Child* type = member_parts.field(Field::kType)) {
      std::string annotation = type_text(type->node);
      if (annotation != "<type>") field_metadata["typeAnnotation"] = std::move(annotation);
    }
    // The field's id hangs under the struct's id, so equal field names in two structs stay apart.
    // The returned index then gives the edge the id as stored in the graph.
    const size_t field_node = add_declaration(make_node(id_in("RECORD_FIELD", fname, id), "RECORD_FIELD", fname,
                                                        span(field_name->node), std::move(field_metadata)));
    GraphEdge has_field;
    has_field.src = id;
    has_field.dst = nodes_[field_node].id;
    has_field.type = "HAS_FIELD";
    edges_.push_back(std::move(has_field));
  }
}

void RustVisitor::visit_trait(TSNode item) {
  Children parts;
  children(item, parts);
  const Child* name = parts.field(Field::kName);
  if (name == nullptr) return;
  const std::optional<TSNode> visibility = visibility_in(parts);
  const std::string trait_name(text(name->node));
  json trait_metadata = json_object("visibility", visibility_text(visibility));
  // `trait A: B + C`: the supertraits, whose methods A's values have too.
  const TSNode bounds = ts_node_child_by_field_name(item, "bounds", 6);
  if (!ts_node_is_null(bounds)) {
    json supertraits = json::array();
    for (uint32_t i = 0; i < ts_node_named_child_count(bounds); ++i) {
      const std::string bound = type_text(ts_node_named_child(bounds, i));
      // Bounds without usable text are dropped, and the key is written only if one remains, so
      // readers must expect it to be missing.
      if (bound != "<type>" && !bound.empty()) supertraits.push_back(bound);
    }
    if (!supertraits.empty()) trait_metadata["supertraits"] = std::move(supertraits);
  }
  GraphNode node = make_node(plain_id("TRAIT", trait_name), "TRAIT", trait_name, span(name->node),
                             std::move(trait_metadata));
  node.exported = visibility.has_value();
  const std::string id = node.id;
  add_declaration(std::move(node));
  if (visibility) add_export(trait_name, id, "trait");
  // While this scope is open, innermost_scope() gives the trait, which is what the members' ids
  // and HAS_METHOD edges are built on. The pop after the loop has to match it, with or without a
  // body.
  push_scope(id, RustScopeKind::Trait, std::nullopt);
  if (const Child* body = parts.field(Field::kBody)) {
    Children members;
    list_children(body->node, members);
    for (const Child& member : members) {
      switch (member.kind) {
        case SyntaxKind::kFunctionItem:
        case SyntaxKind::kFunctionSignatureItem: {
          // Every method is a signature of the trait; a default method is
          // also a FUNCTION of the trait, with its parameters and body.
          Children method_parts;
          children(member.node, method_parts);
          const Child* method = method_parts.field(Field::kName);
          if (method == nullptr) break;
          const std::string method_name(text(method->node));
          add_node(make_node(id_in("TYPE_SIGNATURE", method_name, innermost_scope()),
                             "TYPE_SIGNATURE", method_name, span(method->node)));
          // `fn area(&self) -> f64;` stops here with its signature alone. A method with a body
          // goes on and gets a second node, whose id differs by its FUNCTION type.
          if (member.kind != SyntaxKind::kFunctionItem || method_parts.field(Field::kBody) == nullptr) break;
          // Trait methods carry no visibility of their own, so none is passed and the FUNCTION
          // node is not marked exported.
          json metadata = function_metadata(method_parts, std::nullopt, false);
          metadata["trait"] = trait_name;
          metadata["defaultMethod"] = true;
          visit_function(method_parts, std::nullopt, id_in("FUNCTION", method_name, innermost_scope()),
                         std::move(metadata), true);
          break;
        }
        case SyntaxKind::kConstItem: {
          visit_associated_const(member.node, std::nullopt, false);
          // In a trait the value is optional: `const N: u32;` is declared and has nothing to
          // visit.
          if (auto value = field(member.node, Field::kValue)) visit_expr(*value);
          break;
        }
        case SyntaxKind::kAssociatedType:
        case SyntaxKind::kTypeItem:
          visit_associated_type(member.node, std::nullopt, false);
          break;
        default:
          break;
      }
    }
  }
  pop_scope();
}

void RustVisitor::visit_impl(TSNode item) {
  Children parts;
  children(item, parts);
  const Child* self_type = parts.field(Field::kType);
  const Child* keyword = parts.find(SyntaxKind::kKwImpl);
  // Without a self type there is no name for the block, so the whole block is passed over, members
  // included.
  if (self_type == nullptr || keyword == nullptr) return;
  const std::string self_text = type_text(self_type->node);
  std::optional<std::string> trait_text;
  // Stays empty for an inherent block such as `impl Point`, which then has no "trait" key, and its
  // methods have none either.
  if (const Child* trait = parts.field(Field::kTrait)) trait_text = path_text(trait->node);
  json metadata = json::object();
  if (trait_text) metadata["trait"] = *trait_text;
  // The trait is part of the id, so `impl Point` and `impl Display for Point` in one file are
  // separate blocks although both are named Point.
  const size_t impl_node = add_node(make_node(analyzer::semantic_id(file_, "IMPL_BLOCK", self_text, trait_text),
                                              "IMPL_BLOCK", self_text, span(keyword->node), std::move(metadata)));
  // A copy, which stays valid however much nodes_ grows while the members are added.
  const std::string id = nodes_[impl_node].id;

  // Rust allows an impl block inside a method's body, so the outer trait is saved here and put
  // back at the end. Otherwise later methods of the outer block could be given the inner block's
  // trait.
  const std::optional<std::string> saved = current_impl_trait_;
  current_impl_trait_ = trait_text;
  push_scope(id, RustScopeKind::ImplBlock, std::nullopt);
  if (const Child* body = parts.field(Field::kBody)) {
    Children members;
    list_children(body->node, members);
    for (const Child& member : members) {
      if (ts_node_is_named(member.node)) visit_impl_item(member.node);
    }
  }
  pop_scope();
  current_impl_trait_ = saved;
}

// Expects visit_impl to have pushed the block's scope and set current_impl_trait_, as both are
// read here. Members of other kinds, such as macro calls, are ignored.
void RustVisitor::visit_impl_item(TSNode item) {
  switch (kind(item)) {
    case SyntaxKind::kFunctionItem: {
      Children parts;
      children(item, parts);
      const Child* name = parts.field(Field::kName);
      if (name == nullptr) return;
      const std::optional<TSNode> visibility = visibility_in(parts);
      json metadata = function_metadata(parts, visibility, false);
      if (current_impl_trait_) metadata["trait"] = *current_impl_trait_;
      // The block's id is the parent, so a method `new` in two impl blocks gets two ids.
      visit_function(parts, visibility, id_in("FUNCTION", text(name->node), innermost_scope()),
                     std::move(metadata), true);
      return;
    }
    case SyntaxKind::kConstItem: {
      visit_associated_const(item, visibility_of(item), true);
      if (auto value = field(item, Field::kValue)) visit_expr(*value);
      return;
    }
    case SyntaxKind::kTypeItem:
      visit_associated_type(item, visibility_of(item), true);
      return;
    default:
      return;
  }
}

// Serves traits and impl blocks, and takes the owner from the innermost scope, so it must run
// while that scope is open. It does not visit the value; both callers do so after it returns.
void RustVisitor::visit_associated_const(TSNode item, std::optional<TSNode> visibility, bool in_impl) {
  const std::optional<TSNode> name = field(item, Field::kName);
  if (!name) return;
  const std::string const_name(text(*name));
  json metadata = json_object("kind", "const", "mutable", false, "associated", true);
  // A trait's constant gets no visibility key at all, which differs from an impl constant that is
  // merely private.
  if (in_impl) metadata["visibility"] = visibility_text(visibility);
  GraphNode node = make_node(id_in("VARIABLE", const_name, innermost_scope()), "VARIABLE", const_name,
                             span(*name), std::move(metadata));
  node.exported = in_impl && visibility.has_value();
  add_declaration(std::move(node));
}

// Covers `type Item;` in a trait and `type Item = u32;` in an impl block. Only the name is
// recorded, not the type it stands for, and in a trait the node is never marked exported.
void RustVisitor::visit_associated_type(TSNode item, std::optional<TSNode> visibility, bool in_impl) {
  const std::optional<TSNode> name = field(item, Field::kName);
  if (!name) return;
  const std::string type_name(text(*name));
  GraphNode node = make_node(id_in("TYPE_ALIAS", type_name, innermost_scope()), "TYPE_ALIAS",
                             type_name, span(*name), json_object("associated", true));
  node.exported = in_impl && visibility.has_value();
  add_declaration(std::move(node));
}

void RustVisitor::visit_extern_block(TSNode item) {
  Children parts;
  children(item, parts);
  // Rust reads a bare `extern { }` as the C ABI, so this stands unless a string names another:
  // `extern "system"` gives system, without the quotes.
  std::string abi = "C";
  if (const Child* modifier = parts.find(SyntaxKind::kExternModifier)) {
    if (auto literal = find_child(modifier->node, SyntaxKind::kStringLiteral)) {
      abi = string_literal_text(text(*literal));
    } else if (auto raw = find_child(modifier->node, SyntaxKind::kRawStringLiteral)) {
      abi = string_literal_text(text(*raw));
    }
  }
  // The block gets no node and no scope of its own. Its members are declared as if they stood
  // beside it, and what ties functions and statics to it is their "foreign" and "abi" metadata.
  const Child* body = parts.field(Field::kBody);
  if (body == nullptr) return;
  Children members;
  list_children(body->node, members);
  for (const Child& member : members) {
    switch (member.kind) {
      case SyntaxKind::kFunctionSignatureItem: {
        Children fn_parts;
        children(member.node, fn_parts);
        const std::optional<TSNode> visibility = visibility_in(fn_parts);
        const Child* name = fn_parts.field(Field::kName);
        if (name == nullptr) break;
        json metadata = function_metadata(fn_parts, visibility, true);
        metadata["foreign"] = true;
        metadata["abi"] = abi;
        const std::string fn_name(text(name->node));
        GraphNode node = make_node(plain_id("FUNCTION", fn_name), "FUNCTION", fn_name, span(name->node),
                                   std::move(metadata));
        node.exported = visibility.has_value();
        const std::string id = node.id;
        add_declaration(std::move(node));
        if (visibility) add_export(fn_name, id, "function");
        // There is no body to walk, so unlike visit_function this sets no current function and
        // pushes no scope.
        visit_params(fn_parts, id);
        break;
      }
      case SyntaxKind::kStaticItem: {
        Children st_parts;
        children(member.node, st_parts);
        const std::optional<TSNode> visibility = visibility_in(st_parts);
        const Child* name = st_parts.field(Field::kName);
        if (name == nullptr) break;
        const std::string st_name(text(name->node));
        json metadata = json_object("kind", "static", "mutable", st_parts.has(SyntaxKind::kMutableSpecifier),
                                    "visibility", visibility_text(visibility), "foreign", true, "abi", abi);
        GraphNode node =
            make_node(plain_id("VARIABLE", st_name), "VARIABLE", st_name, span(name->node), std::move(metadata));
        node.exported = visibility.has_value();
        const std::string id = node.id;
        add_declaration(std::move(node));
        if (visibility) add_export(st_name, id, "variable");
        break;
      }
      // A foreign type such as `type Opaque;` has no right-hand side, which is why the grammar
      // gives it the same kind as an associated type. It gets no abi key.
      case SyntaxKind::kAssociatedType: {
        const std::optional<TSNode> visibility = visibility_of(member.node);
        const std::optional<TSNode> name = field(member.node, Field::kName);
        if (!name) break;
        const std::string type_name(text(*name));
        GraphNode node = make_node(plain_id("TYPE_ALIAS", type_name), "TYPE_ALIAS", type_name,
                                   span(*name), json_object("foreign", true));
        node.exported = visibility.has_value();
        add_declaration(std::move(node));
        break;
      }
      default:
        break;
    }
  }
}

// An empty prefix adds no separator, so the first segment gives "std" and not "::std"; joining
// "fmt" then gives "std::fmt".
static std::string join_path(const std::string& prefix, std::string_view segment) {
  if (prefix.empty()) return std::string(segment);
  std::string out = prefix;
  out += "::";
  out += segment;
  return out;
}

// Goes down the tree with the path gathered so far and calls visit_use_tree once for each imported
// name. For `use std::{fmt, io::Read as R};` the prefix becomes "std", then the list yields source
// "std::fmt" with name "fmt" and source "std::io::Read" with name "R".
void RustVisitor::walk_use_tree(TSNode tree, const std::string& prefix, Position use_at, bool exported) {
  grow_stack_if_needed([&] {
    switch (kind(tree)) {
      case SyntaxKind::kScopedUseList: {
        Children parts;
        children(tree, parts);
        // A copy, so the longer path holds only for this group, and siblings in an outer list
        // still see the prefix they were given.
        std::string next = prefix;
        if (const Child* path = parts.field(Field::kPath)) {
          for (std::string_view segment : path_segments(path->node)) next = join_path(next, segment);
        }
        if (const Child* list = parts.field(Field::kList)) walk_use_tree(list->node, next, use_at, exported);
        return;
      }
      case SyntaxKind::kUseList: {
        Children members;
        list_children(tree, members);
        for (const Child& member : members) {
          // Each member starts from the same prefix; named nodes are the entries, the rest is
          // braces and commas.
          if (ts_node_is_named(member.node)) walk_use_tree(member.node, prefix, use_at, exported);
        }
        return;
      }
      case SyntaxKind::kUseAsClause: {
        Children parts;
        children(tree, parts);
        const Child* path = parts.field(Field::kPath);
        const Child* alias = parts.field(Field::kAlias);
        if (path == nullptr || alias == nullptr) return;
        std::string source = prefix;
        for (std::string_view segment : path_segments(path->node)) source = join_path(source, segment);
        // The source keeps the path as declared, while the alias becomes the local name.
        visit_use_tree(source, std::string(text(alias->node)), use_at, exported);
        return;
      }
      case SyntaxKind::kUseWildcard: {
        Children parts;
        children(tree, parts);
        std::string source = prefix;
        for (const Child& part : parts) {
          // Leaves out the "::" and "*" tokens, so only the path in front of the star adds
          // segments.
          if (!ts_node_is_named(part.node)) continue;
          for (std::string_view segment : path_segments(part.node)) source = join_path(source, segment);
        }
        // `use a::b::*` gives "a::b::*", and a star alone in `use a::{*}` takes its path from the
        // prefix and gives "a::*". The local name is "*" in each case, as the names brought in are
        // not known here.
        visit_use_tree(source.empty() ? "*" : source + "::*", "*", use_at, exported);
        return;
      }
      default: {
        // A path: its last segment is the imported name.
        const PathSegments segments = path_segments(tree);
        // Must come before back() below, which needs at least one segment.
        if (segments.empty()) return;
        std::string source = prefix;
        for (std::string_view segment : segments) source = join_path(source, segment);
        visit_use_tree(source, std::string(segments.back()), use_at, exported);
        return;
      }
    }
  });
}

// Records one imported name as two nodes: an IMPORT for the full path and an IMPORT_BINDING for
// the local name, whose id is built on that path. The edge leads from the import to the binding.
void RustVisitor::visit_use_tree(const std::string& source, const std::string& local_name,
                                 Position use_at, bool exported) {
  // Only the start is known; the end keeps its default value, so it must not be read as the end of
  // the declaration.
  const Span at{use_at, Position{}};
  const size_t import_node = add_node(make_node(plain_id("IMPORT", source), "IMPORT", source, at,
                                                json_object("source", source)));
  GraphNode binding = make_node(id_in("IMPORT_BINDING", local_name, source), "IMPORT_BINDING", local_name, at,
                                json_object("source", source, "importedName", local_name));
  // A re-export is marked on the binding alone; the IMPORT node does not carry the flag.
  binding.exported = exported;
  const size_t binding_node = add_declaration(std::move(binding));
  GraphEdge contains;
  // Both ids are read through indexes after the second node is added, because an index still holds
  // when nodes_ grows, where a reference taken earlier might not.
  contains.src = nodes_[import_node].id;
  contains.dst = nodes_[binding_node].id;
  contains.type = "CONTAINS";
  edges_.push_back(std::move(contains));
}

}  // namespace tessary::rust_analyzer
