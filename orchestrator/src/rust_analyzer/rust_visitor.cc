/*
 * Builds the graph of one Rust file while walking its syntax tree: lists of nodes and edges, with
 * a stack of scopes that says where a new node belongs. The module is recorded first, then the
 * top-level items are visited, and names are resolved last, once the declarations are known.
 * Nodes, scopes and references point at each other by index into lists that grow by appending.
 * Other methods reduce paths, visibilities and types to short text. An object serves one analysis,
 * as its lists are moved into the result.
 */
#include "rust_analyzer/rust_visitor.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "analyzer/entity_id.h"
#include "rust_analyzer/stack_growth.h"

namespace tessary::rust_analyzer {

using analyzer::GraphEdge;
using analyzer::GraphNode;

namespace {

GraphEdge edge(const std::string& src, const std::string& dst, const char* type) {
  GraphEdge e;
  e.src = src;
  e.dst = dst;
  e.type = type;
  return e;
}

// Picks the types out of a node's named children for first_bound_path and type_text; lifetimes,
// for one, are not types. Macro calls and metavariables count because they can stand where a type
// does.
bool is_type_kind(SyntaxKind kind) {
  switch (kind) {
    case SyntaxKind::kTypeIdentifier:
    case SyntaxKind::kScopedTypeIdentifier:
    case SyntaxKind::kGenericType:
    case SyntaxKind::kPrimitiveType:
    case SyntaxKind::kReferenceType:
    case SyntaxKind::kPointerType:
    case SyntaxKind::kArrayType:
    case SyntaxKind::kTupleType:
    case SyntaxKind::kUnitType:
    case SyntaxKind::kNeverType:
    case SyntaxKind::kFunctionType:
    case SyntaxKind::kAbstractType:
    case SyntaxKind::kDynamicType:
    case SyntaxKind::kBoundedType:
    case SyntaxKind::kRemovedTraitBound:
    case SyntaxKind::kMacroInvocation:
    case SyntaxKind::kMetavariable:
    case SyntaxKind::kHigherRankedTraitBound:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string module_name(std::string_view file) {
  const size_t slash = file.rfind('/');
  std::string_view last = slash == std::string_view::npos ? file : file.substr(slash + 1);
  if (last.ends_with(".rs")) last.remove_suffix(3);
  // A mod.rs is named after its directory: `src/net/mod.rs` gives `net`, while `src/net/tcp.rs`
  // gives `tcp`. A bare `mod.rs` has no directory to take and stays `mod`.
  if (last == "mod" && slash != std::string_view::npos) {
    const std::string_view before = file.substr(0, slash);
    const size_t prev = before.rfind('/');
    return std::string(prev == std::string_view::npos ? before : before.substr(prev + 1));
  }
  return std::string(last);
}

// Opens the module's scope at once, so that the stack has a bottom entry for the walk. The view is
// kept as a pointer and must outlive the visitor. The module id is made from file_ because the
// parameter has been moved from.
RustVisitor::RustVisitor(std::string file, SyntaxView& view, const config::LogSink& log)
    : file_(std::move(file)), module_id_(analyzer::module_id(file_)), view_(&view), log_(log) {
  scope_stack_.push_back(scope_for(module_id_));
}

RustVisitor::~RustVisitor() {
  if (macro_parser_ != nullptr) ts_parser_delete(macro_parser_);
}

analyzer::FileAnalysis RustVisitor::analyze(TSNode root) {
  GraphNode module;
  module.id = module_id_;
  module.type = "MODULE";
  module.name = module_name(file_);
  module.file = file_;
  module.line = 1;
  module.exported = true;
  // Pushed directly, because the module's own scope is the innermost one here and add_declaration
  // would make the module contain itself.
  nodes_.push_back(std::move(module));
  // About one node per four syntax nodes and two edges per node in real
  // code: reserving spares the moves of regrowing lists of large records.
  const size_t syntax_nodes = ts_node_descendant_count(root);
  nodes_.reserve(syntax_nodes / 4 + 1);
  edges_.reserve(syntax_nodes / 2 + 1);

  Children items;
  list_children(root, items);
  for (const Child& item : items) {
    if (ts_node_is_named(item.node)) visit_item(item.node);
  }
  // Waits for the end of the walk so that a use can find an item declared further down the file.
  resolve_references();

  analyzer::FileAnalysis out;
  out.file = file_;
  out.module_id = module_id_;
  out.nodes = std::move(nodes_);
  out.edges = std::move(edges_);
  out.exports = std::move(exports_);
  return out;
}

const std::string& RustVisitor::innermost_scope() const {
  if (scope_stack_.empty()) throw std::logic_error("scope stack empty");
  return scopes_[scope_stack_.back()].id;
}

size_t RustVisitor::scope_for(const std::string& id) {
  // An id seen before gives back its old entry, with the declarations already in it. A new entry
  // has no parent until push_scope sets one.
  const auto known = scope_index_.find(id);
  if (known != scope_index_.end()) return known->second;
  scopes_.push_back(Scope{id, kNoScope, {}});
  scope_index_.emplace(scopes_.back().id, scopes_.size() - 1);
  return scopes_.size() - 1;
}

void RustVisitor::push_scope(const std::string& given_id, RustScopeKind kind,
                             std::optional<Span> at) {
  const std::string& parent_id = innermost_scope();
  const size_t parent = scope_stack_.back();
  // Every block is a scope of its own; the other kinds open the scope of a
  // node made (and its id claimed) before.
  const std::string scope_id = kind == RustScopeKind::Block ? claims_.claim_new(given_id) : given_id;
  if (kind == RustScopeKind::Block) {
    GraphNode scope;
    scope.id = scope_id;
    scope.type = "SCOPE";
    scope.name = "block";
    scope.file = file_;
    scope.metadata = json_object("kind", "block");
    if (at) {
      scope.line = at->start.line;
      scope.column = at->start.column;
      scope.end_line = at->end.line;
      scope.end_column = at->end.column;
    }
    nodes_.push_back(std::move(scope));
  }
  // This edge comes before scope_for, which may grow scopes_ and so move the string that parent_id
  // refers to.
  edges_.push_back(edge(parent_id, scope_id, "HAS_SCOPE"));
  const size_t opened = scope_for(scope_id);
  // A scope opened again takes the new parent in place of the old one, which is how the cycles
  // that resolve allows for come about.
  scopes_[opened].parent = parent;
  scope_stack_.push_back(opened);
}

void RustVisitor::pop_scope() {
  if (scope_stack_.empty()) throw std::logic_error("popping empty scope stack");
  // The stack alone shrinks; the entry in scopes_ stays for the references that hold its index.
  scope_stack_.pop_back();
}

// Records a node whose name can be looked up, unlike add_node, which leaves the scope's declared
// list alone. Returns the index, which stays valid as the list grows.
size_t RustVisitor::add_declaration(GraphNode node) {
  const std::string& scope = innermost_scope();
  edges_.push_back(edge(scope, node.id, "CONTAINS"));
  edges_.push_back(edge(scope, node.id, "DECLARES"));
  // The size before the push is the index the node is about to get. The edges above had to read
  // its id before the move.
  scopes_[scope_stack_.back()].declared.push_back(nodes_.size());
  nodes_.push_back(std::move(node));
  return nodes_.size() - 1;
}

size_t RustVisitor::add_node(GraphNode node) {
  if (node.type != "MODULE") edges_.push_back(edge(innermost_scope(), node.id, "CONTAINS"));
  nodes_.push_back(std::move(node));
  return nodes_.size() - 1;
}

// Notes the scope now open, since the lookup happens after the walk, when that scope may have been
// popped.
void RustVisitor::add_pending_reference(std::string name, size_t source_node, const char* edge_type) {
  innermost_scope();  // the same internal error as the other scope operations
  pending_references_.push_back(
      PendingReference{std::move(name), source_node, edge_type, scope_stack_.back()});
}

std::string RustVisitor::span_hash(int64_t line, int64_t column) {
  return analyzer::position_hash(line, column);
}

// Looks from the scope of the use outwards, so an inner declaration hides an outer one. Within a
// scope the search runs backwards: with nodes 4 and 9 both named `x`, it returns 9.
std::optional<size_t> RustVisitor::resolve(const PendingReference& ref) const {
  // A scope opened again inside itself (fn f() { fn g() { fn f() {} } })
  // makes the parent chain a cycle. No chain without one is longer than the
  // number of scopes, and going round a cycle again finds nothing new.
  size_t scope = ref.scope;
  for (size_t steps = 0; scope != kNoScope && steps < scopes_.size(); ++steps) {
    const std::vector<size_t>& declared = scopes_[scope].declared;
    const auto hit = std::find_if(declared.rbegin(), declared.rend(),
                                  [&](size_t node) { return nodes_[node].name == ref.name; });
    if (hit != declared.rend()) return *hit;
    scope = scopes_[scope].parent;
  }
  return std::nullopt;
}

// Turns a reference that resolves into an edge and marks the source of one that does not. The mark
// goes on the first node with the source's id, which need not be the source node itself when an id
// occurs twice.
void RustVisitor::resolve_references() {
  // The first node of each id, for the references that stay unresolved:
  // 32 bits of the id's hash above the node index (files below 4 GiB make
  // far fewer than 2^32 nodes), sorted, built when the first of them needs
  // it.
  std::vector<uint64_t> first_node;
  const IdTailHash hash_id;
  auto hash_key = [&](const std::string& id) {
    return static_cast<uint64_t>(static_cast<uint32_t>(hash_id(id))) << 32;
  };
  for (const PendingReference& ref : pending_references_) {
    const std::string& source_id = nodes_[ref.source_node].id;
    if (const std::optional<size_t> target = resolve(ref)) {
      edges_.push_back(edge(source_id, nodes_[*target].id, ref.edge_type));
      continue;
    }
    if (first_node.empty()) {
      first_node.reserve(nodes_.size());
      // For hash 7 and index 3 the entry is 0x700000003. Sorting puts equal hashes side by side
      // with the lowest index first, so the first match found is the earliest node.
      for (size_t i = 0; i < nodes_.size(); ++i) first_node.push_back(hash_key(nodes_[i].id) | i);
      std::sort(first_node.begin(), first_node.end());
    }
    const uint64_t wanted = hash_key(source_id);
    auto candidate = std::lower_bound(first_node.begin(), first_node.end(), wanted);
    for (; candidate != first_node.end() && (*candidate & ~uint64_t{0xFFFFFFFF}) == wanted; ++candidate) {
      const size_t node = static_cast<size_t>(*candidate & 0xFFFFFFFF);
      // Different ids can share 32 bits of hash, so the id itself decides.
      if (nodes_[node].id == source_id) {
        nodes_[node].metadata["resolved"] = false;
        break;
      }
    }
  }
}

// Builds a node without recording it; add_declaration or add_node does that. The id is whatever
// the claim returns, so read it from the node rather than reuse the one passed in.
GraphNode RustVisitor::make_node(std::string id, const char* type, std::string name, const Span& at,
                                 nlohmann::json metadata) {
  // Designated so that the metadata given is the only one constructed.
  std::string claimed = claims_.claim(std::move(id), at.start.line, at.start.column);
  // Setting a key turns a null JSON value into an object but throws on an array or a plain value,
  // hence the check.
  if (!inline_module_.empty() && (metadata.is_object() || metadata.is_null())) {
    metadata["inlineModule"] = inline_module_;
  }
  return GraphNode{.id = std::move(claimed),
                   .type = type,
                   .name = std::move(name),
                   .file = file_,
                   .line = at.start.line,
                   .column = at.start.column,
                   .end_line = at.end.line,
                   .end_column = at.end.column,
                   .exported = false,
                   .metadata = std::move(metadata)};
}

// Combines the enclosing function with the position, so that two locals called `x` in one function
// can be told apart. It computes the id without claiming it, which claimed_local_id does.
std::string RustVisitor::local_id(const char* type, std::string_view name, Position anchor) const {
  return analyzer::semantic_id(file_, type, name, current_function_,
                               span_hash(anchor.line, anchor.column));
}

std::string RustVisitor::claimed_local_id(const char* type, std::string_view name, Position anchor) {
  return claims_.claim(local_id(type, name, anchor), anchor.line, anchor.column);
}

// Uses neither function nor position, so two things of the same type and name in a file ask for
// the same id.
std::string RustVisitor::plain_id(const char* type, std::string_view name) const {
  return analyzer::semantic_id(file_, type, name);
}

std::string RustVisitor::id_in(const char* type, std::string_view name,
                               const std::string& parent) const {
  return analyzer::semantic_id(file_, type, name, parent);
}

// Lists all the children for a single lookup, so code that needs several parts does better with
// one list, as visibility_in allows. The node is returned by value because the list ends with the
// call.
std::optional<TSNode> RustVisitor::field(TSNode node, Field wanted) {
  Children list;
  children(node, list);
  const Child* hit = list.field(wanted);
  if (hit == nullptr) return std::nullopt;
  return hit->node;
}

std::optional<TSNode> RustVisitor::find_child(TSNode node, SyntaxKind wanted) {
  Children list;
  children(node, list);
  const Child* hit = list.find(wanted);
  if (hit == nullptr) return std::nullopt;
  return hit->node;
}

std::optional<TSNode> RustVisitor::visibility_of(TSNode item) {
  return find_child(item, SyntaxKind::kVisibilityModifier);
}

std::optional<TSNode> RustVisitor::visibility_in(const Children& parts) {
  const Child* hit = parts.find(SyntaxKind::kVisibilityModifier);
  if (hit == nullptr) return std::nullopt;
  return hit->node;
}

std::string RustVisitor::visibility_text(std::optional<TSNode> visibility) {
  if (!visibility) return "private";
  // The plain keyword, the most common form, has no restriction to read.
  if (text(*visibility) == "pub") return "pub";
  Children parts;
  list_children(*visibility, parts);
  const bool has_pub = parts.has(SyntaxKind::kKwPub);
  std::optional<TSNode> restriction;
  for (const Child& part : parts) {
    if (ts_node_is_named(part.node)) {
      restriction = part.node;
      break;
    }
  }
  if (!restriction) return has_pub ? "pub" : "pub(crate)";
  const std::string path = path_text(*restriction);
  if (path == "crate") return "pub(crate)";
  if (path == "super") return "pub(super)";
  // Other paths end here, `pub(self)` and `pub(in a::b)` among them.
  return "pub(in ...)";
}

// Walks from the outside in. The outermost node of `a::b::C` holds the last name, so the names
// come as C, b, a and are reversed at the end. Generic arguments are dropped on the way, and the
// loop stops when no prefix is left.
PathSegments RustVisitor::path_segments(TSNode path) {
  PathSegments segments;
  std::optional<TSNode> current = path;
  while (current) {
    const TSNode node = *current;
    current.reset();
    switch (kind(node)) {
      case SyntaxKind::kScopedIdentifier:
      case SyntaxKind::kScopedTypeIdentifier: {
        Children parts;
        children(node, parts);
        if (const Child* name = parts.field(Field::kName)) segments.push_back(text(name->node));
        if (const Child* prefix = parts.field(Field::kPath)) current = prefix->node;
        break;
      }
      case SyntaxKind::kGenericType:
      case SyntaxKind::kGenericTypeWithTurbofish:
        current = field(node, Field::kType);
        break;
      case SyntaxKind::kGenericFunction:
        current = field(node, Field::kFunction);
        break;
      case SyntaxKind::kBracketedType: {
        // <T as Trait>::x keeps the trait's segments; <T>::x has none
        // before x.
        if (auto qualified = find_child(node, SyntaxKind::kQualifiedType)) {
          current = field(*qualified, Field::kAlias);
        }
        break;
      }
      case SyntaxKind::kQualifiedType:
        current = field(node, Field::kAlias);
        break;
      case SyntaxKind::kFunctionType:
        current = field(node, Field::kTrait);
        break;
      default:
        segments.push_back(text(node));
        break;
    }
  }
  segments.reverse();
  return segments;
}

std::string RustVisitor::path_text(TSNode path) {
  std::string out;
  for (std::string_view segment : path_segments(path)) {
    if (!out.empty()) out += "::";
    out += segment;
  }
  return out;
}

// Peels one layer per round until a plain path is left. `'a + Send` gives `Send`, `?Sized` gives
// `Sized`, and `for<'a> Fn(&'a T)` goes through its function type to `Fn`. A bound with lifetimes
// alone gives nullopt.
std::optional<std::string> RustVisitor::first_bound_path(TSNode bounds) {
  TSNode bound = bounds;
  for (;;) {
    switch (kind(bound)) {
      case SyntaxKind::kBoundedType:
      case SyntaxKind::kRemovedTraitBound:
      case SyntaxKind::kTupleType: {
        // A `+` list, `?Trait` or a parenthesised bound: its first trait.
        Children list;
        list_children(bound, list);
        const Child* first = nullptr;
        for (const Child& c : list) {
          if (ts_node_is_named(c.node) && c.kind != SyntaxKind::kLifetime && is_type_kind(c.kind)) {
            first = &c;
            break;
          }
        }
        if (first == nullptr) return std::nullopt;
        bound = first->node;
        break;
      }
      case SyntaxKind::kHigherRankedTraitBound:
      case SyntaxKind::kAbstractType:
      case SyntaxKind::kDynamicType: {
        const std::optional<TSNode> inner =
            field(bound, kind(bound) == SyntaxKind::kHigherRankedTraitBound ? Field::kType : Field::kTrait);
        if (!inner) return std::nullopt;
        bound = *inner;
        break;
      }
      case SyntaxKind::kLifetime:
        return std::nullopt;
      default:
        return path_text(bound);
    }
  }
}

// Strips what wraps a type until one name is left: `&[Box<Foo>]` passes through the reference, the
// slice and the box and gives `Foo`. Each `continue` restarts the outer loop on a node further
// down, so the loop ends. Shapes without a single name, such as `(A, B)` or `[u8; 4]`, give
// `<type>`.
std::string RustVisitor::type_text(TSNode type) {
  static const std::string kNoType = "<type>";
  auto prefixed = [](const char* prefix, const std::optional<std::string>& path) {
    return path ? std::string(prefix) + *path : kNoType;
  };
  TSNode current = type;
  for (;;) {
    Children parts;
    children(current, parts);
    switch (kind(current)) {
      case SyntaxKind::kReferenceType: {
        const Child* inner = parts.field(Field::kType);
        if (inner == nullptr) return kNoType;
        current = inner->node;
        continue;
      }
      case SyntaxKind::kArrayType: {
        // [T] is a slice and goes on with T; [T; N] is an array.
        const Child* element = parts.field(Field::kElement);
        if (parts.field(Field::kLength) != nullptr || element == nullptr) return kNoType;
        current = element->node;
        continue;
      }
      case SyntaxKind::kTupleType: {
        // (T) is a parenthesised type; (T,) and (A, B) are tuples.
        const Child* only = nullptr;
        size_t types = 0;
        for (const Child& c : parts) {
          if (ts_node_is_named(c.node) && is_type_kind(c.kind)) {
            only = &c;
            ++types;
          }
        }
        // With exactly one type counted, `only` is set; the comma tells `(T,)` from `(T)`.
        if (types != 1 || parts.has(SyntaxKind::kComma)) return kNoType;
        current = only->node;
        continue;
      }
      case SyntaxKind::kGenericType: {
        const Child* base = parts.field(Field::kType);
        if (base == nullptr) return kNoType;
        const PathSegments segments = path_segments(base->node);
        const std::string_view last = segments.empty() ? std::string_view() : segments.back();
        // Comparing the last segment lets `std::sync::Arc<T>` match as well as `Arc<T>`.
        if (last == "Box" || last == "Rc" || last == "Arc") {
          if (const Child* arguments = parts.field(Field::kTypeArguments)) {
            Children list;
            list_children(arguments->node, list);
            const Child* first_type = nullptr;
            for (const Child& c : list) {
              if (ts_node_is_named(c.node) && is_type_kind(c.kind)) {
                first_type = &c;
                break;
              }
            }
            if (first_type != nullptr) {
              current = first_type->node;
              continue;
            }
          }
        }
        // Other generics keep their path without arguments, so `Option<Foo>` gives `Option`. A
        // smart pointer with no type argument also ends here, under its own name.
        return path_text(base->node);
      }
      case SyntaxKind::kTypeIdentifier:
      case SyntaxKind::kScopedTypeIdentifier:
      case SyntaxKind::kPrimitiveType:
      case SyntaxKind::kIdentifier:
      case SyntaxKind::kScopedIdentifier:
        return path_text(current);
      case SyntaxKind::kAbstractType: {
        const Child* bounds = parts.field(Field::kTrait);
        return bounds == nullptr ? kNoType : prefixed("impl ", first_bound_path(bounds->node));
      }
      case SyntaxKind::kDynamicType: {
        const Child* bounds = parts.field(Field::kTrait);
        return bounds == nullptr ? kNoType : prefixed("dyn ", first_bound_path(bounds->node));
      }
      case SyntaxKind::kBoundedType: {
        // `dyn A + B`, `impl A + B` and the bare trait objects `A + B`.
        for (const Child& c : parts) {
          // The first named child that is not a lifetime decides: `impl A + B` has its `impl`
          // inside that child and gives `impl A`, while the rest are read as trait objects, so `A
          // + B` gives `dyn A`.
          if (!ts_node_is_named(c.node) || c.kind == SyntaxKind::kLifetime) continue;
          if (c.kind == SyntaxKind::kAbstractType) return prefixed("impl ", first_bound_path(c.node));
          break;
        }
        return prefixed("dyn ", first_bound_path(current));
      }
      case SyntaxKind::kFunctionType: {
        // Fn(A) -> B written as a type is the path of its trait.
        const Child* trait = parts.field(Field::kTrait);
        // A plain `fn(A) -> B` pointer names no trait and gives the placeholder.
        return trait == nullptr ? kNoType : path_text(trait->node);
      }
      default:
        return kNoType;
    }
  }
}

}  // namespace tessary::rust_analyzer
