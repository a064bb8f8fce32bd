// RustVisitor: the walk of one Rust file's syntax tree into a FileAnalysis.
//
// The visitor keeps a stack of open scopes (the module, functions, methods,
// impl blocks, traits and the blocks of branches); declarations register
// their names in the innermost scope, and references by name are resolved
// against the scope chain once the whole file has been walked. Declarations
// (items, use trees) are in rust_declarations.cc, statements and expressions
// in rust_expressions.cc, calls, patterns and parameters in
// rust_patterns.cc; the scope operations and resolution in rust_visitor.cc.
//
// One visitor per file, used by one thread at a time. Deep nesting is walked
// on grown stacks (stack_growth.h). The walk has no error results; an
// unbalanced scope stack (a bug) throws std::logic_error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analyzer/entity_id.h"
#include "analyzer/file_analysis.h"
#include "config/log_event.h"
#include "rust_analyzer/rust_syntax.h"

namespace tessary::rust_analyzer {

// The log target of the Rust analyzer.
inline constexpr const char* kLogTarget = "tessary_orchestrator::rust_analyzer";

enum class RustScopeKind { Function, Block, ImplBlock, Trait };

// A reference by name, looked up in the scope chain after the walk: the
// node that refers and the scope it was recorded in, as indexes into the
// visitor's node list and scope table.
struct PendingReference {
  std::string name;
  size_t source_node;
  const char* edge_type;  // "CALLS" or "READS_FROM"
  size_t scope;
};

// The segments of a path, in order; paths of up to eight segments live
// inline (the walk splits a path for most expressions it meets).
class PathSegments {
 public:
  void push_back(std::string_view segment) {
    if (size_ < kInline) {
      inline_[size_] = segment;
    } else {
      if (size_ == kInline) heap_.assign(inline_, inline_ + kInline);
      heap_.push_back(segment);
    }
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string_view* begin() const { return size_ <= kInline ? inline_ : heap_.data(); }
  const std::string_view* end() const { return begin() + size_; }
  std::string_view front() const { return *begin(); }
  std::string_view back() const { return end()[-1]; }
  void reverse() {
    std::string_view* first = size_ <= kInline ? inline_ : heap_.data();
    std::reverse(first, first + size_);
  }

 private:
  static constexpr size_t kInline = 8;
  std::string_view inline_[kInline];
  std::vector<std::string_view> heap_;
  size_t size_ = 0;
};

// Hash of an id by its last bytes and its length: the ids of one file all
// begin with its path, so their ends tell them apart at less cost.
struct IdTailHash {
  size_t operator()(std::string_view id) const {
    constexpr size_t kTail = 32;
    const std::string_view tail = id.size() > kTail ? id.substr(id.size() - kTail) : id;
    return std::hash<std::string_view>()(tail) ^ (id.size() * 0x9E3779B97F4A7C15ULL);
  }
};

// A JSON object of the key/value pairs given in turn (key, value, key,
// value, ...), each value put in place: the braced-list form of nlohmann
// builds and copies a two-element array per pair. A key given twice keeps
// its first value, as in the braced-list form.
inline void put_json_fields(nlohmann::json::object_t&) {}
template <class Value, class... Rest>
void put_json_fields(nlohmann::json::object_t& fields, const char* key, Value&& value, Rest&&... rest) {
  fields.emplace(key, std::forward<Value>(value));
  put_json_fields(fields, std::forward<Rest>(rest)...);
}
template <class... Pairs>
nlohmann::json json_object(Pairs&&... pairs) {
  nlohmann::json out(nlohmann::json::value_t::object);
  put_json_fields(*out.get_ptr<nlohmann::json::object_t*>(), std::forward<Pairs>(pairs)...);
  return out;
}

struct Span {
  Position start;
  Position end;
};

class RustVisitor {
 public:
  RustVisitor(std::string file, SyntaxView& view, const config::LogSink& log);
  ~RustVisitor();
  RustVisitor(const RustVisitor&) = delete;
  RustVisitor& operator=(const RustVisitor&) = delete;

  // Walks the file whose root node is `root` and returns its analysis.
  analyzer::FileAnalysis analyze(TSNode root);

  // Scope operations (rust_visitor.cc).
  void push_scope(const std::string& scope_id, RustScopeKind kind, std::optional<Span> span);
  void pop_scope();
  // Both return the index of the node in the node list.
  size_t add_declaration(analyzer::GraphNode node);
  size_t add_node(analyzer::GraphNode node);
  // `source_node` is the index add_node gave for the referring node.
  void add_pending_reference(std::string name, size_t source_node, const char* edge_type);
  static std::string span_hash(int64_t line, int64_t column);

  // Declarations (rust_declarations.cc).
  void visit_item(TSNode item);
  void visit_struct(TSNode item, bool is_union);
  void visit_trait(TSNode item);
  void visit_impl(TSNode item);
  void visit_impl_item(TSNode item);
  void visit_associated_const(TSNode item, std::optional<TSNode> visibility, bool in_impl);
  void visit_associated_type(TSNode item, std::optional<TSNode> visibility, bool in_impl);
  void visit_extern_block(TSNode item);
  void walk_use_tree(TSNode tree, const std::string& prefix, Position use_at, bool exported);
  void visit_use_tree(const std::string& source, const std::string& local_name, Position use_at,
                      bool exported);

  // Statements and expressions (rust_expressions.cc).
  void walk_statements(TSNode block);
  void visit_expr(TSNode expr);
  std::pair<std::string, std::string> visit_branch(std::string_view keyword, TSNode keyword_token);
  std::optional<std::string> expr_node_id(TSNode expr);

  // Calls, patterns and parameters (rust_patterns.cc).
  void visit_call(TSNode call);
  void visit_macro_call(TSNode macro);
  void visit_local(TSNode let);
  void visit_pattern(TSNode pattern, std::string_view kind, bool mutable_binding = false);
  std::vector<std::string> collect_binding_ids(TSNode pattern);
  void visit_param(TSNode parameter, const std::string& function_id);

  // Renderers over the current view (rust_visitor.cc, rust_expressions.cc).
  std::string visibility_text(std::optional<TSNode> visibility);
  std::string path_text(TSNode path);
  PathSegments path_segments(TSNode path);
  std::string type_text(TSNode type);
  std::optional<std::string> first_bound_path(TSNode bounds);
  std::string expr_text(TSNode expr);
  std::string literal_text(TSNode literal);

 private:
  // What a call expression calls: a method of a receiver (`target` the
  // receiver, `anchor` the method name) or a callee (`target` the callee,
  // `anchor` the argument list).
  struct CallShape {
    bool method = false;
    TSNode target;
    TSNode anchor;
    TSNode arguments;
    std::string name;
  };
  std::optional<CallShape> call_shape(TSNode call);
  std::string call_id(TSNode call);

  // Node helpers.
  SyntaxKind kind(TSNode node) const { return view_->kind(node); }
  std::string_view text(TSNode node) const { return view_->text(node); }
  Span span(TSNode node) const { return Span{view_->start(node), view_->end(node)}; }
  void children(TSNode node, Children& out) { view_->children(node, out); }
  // The children of a list whose members fill no field (items, statements,
  // arguments, arms, members): every field is kNone.
  void list_children(TSNode node, Children& out) { view_->children(node, out, false); }
  std::optional<TSNode> field(TSNode node, Field wanted);
  std::optional<TSNode> find_child(TSNode node, SyntaxKind wanted);
  std::optional<TSNode> visibility_of(TSNode item);
  // The visibility modifier among an item's children.
  static std::optional<TSNode> visibility_in(const Children& parts);
  const std::string& innermost_scope() const;

  analyzer::GraphNode make_node(std::string id, const char* type, std::string name, const Span& at,
                                nlohmann::json metadata = nlohmann::json::object());
  // The id of a node of the expression walk: type and name with the current
  // function as parent and the hash of the anchor's start.
  std::string local_id(const char* type, std::string_view name, Position anchor) const;
  // The id that the node made by make_node with local_id(type, name, anchor)
  // at `anchor` has (or will have): for the links that name such a node.
  std::string claimed_local_id(const char* type, std::string_view name, Position anchor);
  std::string plain_id(const char* type, std::string_view name) const;
  std::string id_in(const char* type, std::string_view name, const std::string& parent) const;

  // `parts` are the item's children, `visibility` its visibility modifier.
  void visit_function(const Children& parts, std::optional<TSNode> visibility, const std::string& id,
                      nlohmann::json metadata, bool method);
  void visit_params(const Children& parts, const std::string& function_id);
  nlohmann::json function_metadata(const Children& parts, std::optional<TSNode> visibility,
                                   bool with_const);
  void add_export(const std::string& name, const std::string& node_id, const char* kind);
  // `call_node` is the node index of the call.
  void visit_call_arguments(size_t call_node, const std::vector<TSNode>& arguments);
  void visit_expr_inner(TSNode expr);
  void visit_path(TSNode path);
  void visit_field_access(TSNode expr);
  void visit_if(TSNode expr);
  void visit_match(TSNode expr);
  void visit_loop(TSNode expr, std::string_view keyword);
  void visit_closure(TSNode expr);
  void visit_block_like(TSNode expr);
  void walk_bindings(TSNode pattern, std::string_view kind, bool mutable_binding,
                     std::vector<std::string>* collect);
  void add_binding(TSNode identifier, std::string_view kind, bool mutable_binding,
                   std::vector<std::string>* collect);
  void warn_unhandled_pattern();
  void resolve_references();
  // The node index of the declaration that `ref` names, looked up from its
  // scope outwards; nothing when no scope on the chain declares it.
  std::optional<size_t> resolve(const PendingReference& ref) const;
  std::optional<TSNode> path_anchor(TSNode path);
  bool is_path_expr(TSNode expr);
  std::optional<TSNode> last_block_expression(TSNode block);

  // One scope id of the file. Scopes opened again under the same id share
  // their entry: their declarations add up and the last opening gives the
  // parent.
  struct Scope {
    std::string id;
    size_t parent = kNoScope;   // the scope innermost when it was last opened
    std::vector<size_t> declared;  // node indexes of its declarations, in order
  };
  static constexpr size_t kNoScope = static_cast<size_t>(-1);
  size_t scope_for(const std::string& id);

  std::string file_;
  std::string module_id_;
  SyntaxView* view_;
  const config::LogSink& log_;
  TSParser* macro_parser_ = nullptr;

  // Open scopes, innermost last, as indexes into scopes_; a deque so that
  // ids handed out by innermost_scope() stay put while scopes are added.
  std::vector<size_t> scope_stack_;
  std::deque<Scope> scopes_;
  std::unordered_map<std::string_view, size_t, IdTailHash> scope_index_;  // keys view scopes_ ids
  analyzer::IdClaims claims_;
  std::vector<analyzer::GraphNode> nodes_;
  std::vector<analyzer::GraphEdge> edges_;
  std::vector<analyzer::ExportInfo> exports_;
  std::vector<PendingReference> pending_references_;
  // Views the id held by the visit of the function (or typed parameter)
  // that set it, which outlives every use.
  std::optional<std::string_view> current_function_;
  std::optional<std::string> current_impl_trait_;
  std::optional<std::string> current_type_annotation_;
  // The path of a `#[path = "..."]` attribute until the item after it.
  std::optional<std::string> pending_mod_path_;
  // The inline modules (`mod x { .. }`) around the current item, "a::b";
  // nodes made inside one carry it as "inlineModule" for resolvers.
  std::string inline_module_;
};

// The module name of a file path: the last path piece without ".rs", or the
// piece before it for a "mod" file (src/net/mod.rs gives net).
std::string module_name(std::string_view file);

}  // namespace tessary::rust_analyzer
