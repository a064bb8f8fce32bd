// RubyVisitor: the walk of one Ruby file's prism tree into graph nodes,
// edges, exports and by-name references, with the scope stack that tells
// each entity where it lives.
//
// One visitor per file, used by one thread, dropped after the file. The
// walk never fails on input: broken syntax that prism recovered becomes
// ISSUE nodes. A broken invariant of the visitor itself (an empty scope
// stack, a node kind an arm cannot take) throws std::logic_error, which
// ends that one file's analysis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analyzer/entity_id.h"
#include "analyzer/file_analysis.h"
#include "ruby_analyzer/prism_tree.h"

namespace tessary::ruby_analyzer {

using analyzer::ExportInfo;
using analyzer::GraphEdge;
using analyzer::GraphNode;

// A reference by name, resolved after the walk against the declarations of
// the scope it was made in and of that scope's parents.
struct PendingReference {
  std::string name;
  std::string source_id;
  std::string edge_type;
  std::string scope_id;
};

enum class RubyScopeKind : uint8_t { Module = 0, Class = 1, Function = 2, Block = 3 };

enum class Visibility : uint8_t { Public = 0, Private = 1, Protected = 2 };

// "public", "private" or "protected".
std::string_view visibility_name(Visibility visibility);

// Source bytes as text, with ill-formed UTF-8 replaced by U+FFFD.
std::string text_of(std::string_view bytes);

// The unescaped value of a StringNode or SymbolNode; nothing otherwise.
std::optional<std::string> string_or_symbol_value(Node node);
// The unescaped value of a StringNode; nothing otherwise.
std::optional<std::string> string_literal_value(Node node);
// The nodes of a list, in list order.
std::vector<Node> collect_prism_nodes(NodeList list);
// Metadata entries: the key with JSON true, or with the text as a string.
std::pair<std::string, nlohmann::json> flag_entry(std::string key);
std::pair<std::string, nlohmann::json> text_entry(std::string key, std::string value);

class RubyVisitor {
 public:
  RubyVisitor(std::string file, std::string_view source);

  // Offsets at which lines start: 0, then one past every line feed.
  static std::vector<uint32_t> line_table(std::string_view source);
  // (line from 1, column from 0 in bytes) of a byte offset.
  static std::pair<int64_t, int64_t> line_column(const std::vector<uint32_t>& line_starts,
                                                 uint32_t offset);

  // The MODULE node of the file, first of all nodes.
  void emit_module_node();
  // Walks the program's top-level statements.
  void visit_program(Node program);
  // Resolves the pending references and appends their edges.
  void resolve_references();
  // The file's analysis; the visitor is spent afterwards.
  analyzer::FileAnalysis finish();

  // ---- walk ----
  void visit_node(Node node);
  void visit_guarded(Node node);
  void visit_parameters(Node parameters);
  void visit_rescue_chain(Node rescue);
  void visit_index_call(Node node);

  // ---- scopes and output ----
  void push_scope(const std::string& id, RubyScopeKind kind, Node at);
  void pop_scope();
  void add_declaration(GraphNode node);
  void add_contains(GraphNode node);
  void add_call_node(std::string id, std::string name, Node at);
  void add_edge(GraphEdge edge);
  void add_reads_from(std::string name, std::string source_id);
  std::optional<std::string> enclosing_type_name() const;
  // The names of the enclosing modules and classes joined with "::" ("" at
  // the top level): where constants written in the current scope are looked
  // up first.
  std::string lexical_namespace() const;
  // Links the calls whose target the file decides (the method of the
  // enclosing type, of a named constant, or a top-level method) and the
  // classes whose superclass the file declares.
  void resolve_calls_and_superclasses();

  // ---- names ----
  std::string constant_path_name(Node node) const;
  static std::string constant_name(std::string_view constant);
  std::string node_text(Node node) const;

 private:
  const std::string& innermost_scope() const;

  // Ids in the four forms every arm uses.
  std::string plain_id(std::string_view type, std::string_view name) const;
  std::string type_scoped_id(std::string_view type, std::string_view name) const;
  std::string function_scoped_id(std::string_view type, std::string_view name) const;
  // Ids by position are claimed (analyzer::IdClaims): nodes at different
  // positions whose position hashes agree get ordinals.
  std::string positional_id(std::string_view type, std::string_view name, Node at);

  // A node of the file with the positions of `at`.
  GraphNode make_node(std::string id, std::string type, std::string name, Node at,
                      bool exported, nlohmann::json metadata = nlohmann::json::object()) const;
  void add_plain_edge(std::string src, std::string dst, std::string type,
                      nlohmann::json metadata = nlohmann::json::object());

  // Walks each child through the guard.
  void visit_each(NodeList list);
  void visit_optional(Node node);
  // The statements of a StatementsNode field, when present.
  void visit_statements(Node statements);
  // Walks `value` and links `written_id` to the first node it made.
  void assign_from(const std::string& written_id, Node value);

  // Definition arms.
  void visit_module(Node node);
  void visit_class(Node node);
  void visit_singleton_class(Node node);
  void visit_def(Node node);
  void visit_function_like(Node node, std::string_view name, std::string_view kind);
  void visit_for(Node node);
  void visit_parameter(Node node, std::string name, nlohmann::json metadata, Node value = Node());
  void visit_numbered_parameters(Node node);
  void visit_constant(Node node, std::string name, bool type_scoped, Node value);
  void visit_variable(Node node, std::string name, std::string_view kind, bool type_scoped,
                      Node value);
  void visit_class_variable_compound_write(std::string name, Node location, Node value);
  void visit_instance_variable_compound_write(std::string name, Node location, Node value);
  void visit_global_variable_compound_write(std::string name, Node location, Node value);
  void visit_constant_compound_write(std::string name, Node location, Node value);

  // Call, reference, import and issue arms.
  void visit_call(Node node);
  void visit_ordinary_call(Node node, const std::string& method);
  void visit_require(Node node, const std::string& method);
  void visit_mixin(Node node, const std::string& method);
  bool is_mixin(Node node);
  void visit_visibility(Node node, Visibility visibility);
  void visit_attribute(Node node, const std::string& method);
  void visit_alias_method(Node node);
  void visit_call_write(Node node, std::string name, Node value, Node receiver);
  void visit_reference(Node node, std::string name, std::optional<std::string_view> kind,
                       bool lookup);
  void visit_keyword_call(Node node, std::string name, nlohmann::json metadata, Node arguments);

  std::string file_;
  std::string module_id_;
  std::string_view source_;
  std::vector<uint32_t> line_starts_;
  std::vector<std::string> scope_stack_;
  std::vector<RubyScopeKind> scope_kinds_;
  analyzer::IdClaims claims_;
  std::vector<GraphNode> nodes_;
  std::vector<GraphEdge> edges_;
  std::vector<ExportInfo> exports_;
  std::vector<PendingReference> pending_references_;
  // Calls whose target is the FUNCTION `owner`/`name` if the file has it:
  // (call id, method name, owner as in FUNCTION ids, "" for top level).
  struct PendingCall {
    std::string call_id;
    std::string method;
    std::string owner;
  };
  std::vector<PendingCall> pending_calls_;
  // Classes with a superclass: (class id, superclass text, namespace).
  struct PendingSuperclass {
    std::string class_id;
    std::string superclass;
    std::string name_space;
  };
  std::vector<PendingSuperclass> pending_superclasses_;
  // The last names of the modules the file declares.
  std::unordered_set<std::string> modules_;
  std::optional<std::string> current_function_;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> declarations_;
  std::unordered_map<std::string, std::string> scope_parents_;
  Visibility current_visibility_ = Visibility::Public;
};

}  // namespace tessary::ruby_analyzer
