/*
 * Walks a decoded prism tree once and turns it into the graph nodes and edges of one Ruby file.
 * Control runs from visit_program through visit_guarded into the switch of visit_node, whose arms
 * emit their nodes and descend into children. The arms share the scope stack, the current function
 * and the current visibility, which are saved and restored around bodies. References, calls and
 * superclasses are noted during the walk and linked by the two resolve methods afterwards. Those
 * must run before finish, which moves the nodes and edges out.
 */
#include "ruby_analyzer/ruby_visitor.h"

#include "ruby_analyzer/constant_candidates.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "analyzer/entity_id.h"
#include "config/path_text.h"
#include "ruby_analyzer/stack_growth.h"

// Every prism node kind must have its arm: a kind missing from the dispatch
// is a build error, not a silently skipped subtree.
#pragma GCC diagnostic error "-Wswitch"

namespace tessary::ruby_analyzer {

namespace {

namespace f = prism::field;
using K = prism::NodeKind;
using nlohmann::json;

// The walk continues on a fresh segment when less than this is left.
constexpr size_t kStackReserve = 64 * 1024;
// Must stay well above kStackReserve. Otherwise the first check on a fresh segment would find too
// little left and ask for yet another one.
constexpr size_t kStackSegmentBytes = 2 * 1024 * 1024;

const std::string kReadsFrom = "READS_FROM";

// Builds a JSON object even from an empty list, where a default json would be null. If a key is
// repeated, the later entry wins.
json meta(std::initializer_list<std::pair<std::string, json>> entries) {
  json object = json::object();
  for (const auto& [key, value] : entries) object[key] = value;
  return object;
}

bool is_ascii(std::string_view bytes) {
  // The bytes are read as unsigned char because plain char may be signed, and then no byte could
  // compare as 0x80 or above.
  for (unsigned char c : bytes) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The MODULE node's name: the last path part without its trailing ".rb"s.
std::string module_name(std::string_view file) {
  // "lib/app/user.rb" gives "user", "x.rb.rb" gives "x", and a path without a slash is taken
  // whole.
  const size_t slash = file.rfind('/');
  std::string_view name = slash == std::string_view::npos ? file : file.substr(slash + 1);
  while (name.size() >= 3 && name.substr(name.size() - 3) == ".rb") name.remove_suffix(3);
  return std::string(name);
}

}  // namespace

// ---- helpers of the file analysis ---------------------------------------------

std::string_view visibility_name(Visibility visibility) {
  // There is no default label, so that -Wswitch, an error in this file, catches a new enumerator.
  // The return after the switch serves values outside the enumeration.
  switch (visibility) {
    case Visibility::Public: return "public";
    case Visibility::Private: return "private";
    case Visibility::Protected: return "protected";
  }
  return "public";
}

// ASCII is already valid UTF-8 and is copied as it is; other bytes go through the lossy
// conversion, so names put into nodes and JSON metadata are text even if the source has broken
// bytes.
std::string text_of(std::string_view bytes) {
  if (is_ascii(bytes)) return std::string(bytes);
  return config::to_utf8_lossy(bytes);
}

// `:name` and `"name"` both give "name", as Ruby's attr_reader and alias_method accept either. A
// string with interpolation is another node kind and gives nothing, because its value is not known
// before run time.
std::optional<std::string> string_or_symbol_value(Node node) {
  if (!node) return std::nullopt;
  if (node.kind() == K::StringNode) return text_of(node.string(f::StringNode::unescaped));
  if (node.kind() == K::SymbolNode) return text_of(node.string(f::SymbolNode::unescaped));
  return std::nullopt;
}

// Narrower than string_or_symbol_value: a symbol is no path, so `require :json` does not count as
// a literal import.
std::optional<std::string> string_literal_value(Node node) {
  if (!node || node.kind() != K::StringNode) return std::nullopt;
  return text_of(node.string(f::StringNode::unescaped));
}

std::vector<Node> collect_prism_nodes(NodeList list) {
  std::vector<Node> out;
  out.reserve(list.size());
  for (Node node : list) out.push_back(node);
  return out;
}

// Flags are present with true or absent altogether; readers need not expect false from this
// helper.
std::pair<std::string, json> flag_entry(std::string key) { return {std::move(key), true}; }

std::pair<std::string, json> text_entry(std::string key, std::string value) {
  return {std::move(key), std::move(value)};
}

// ---- state, positions, output ---------------------------------------------------

RubyVisitor::RubyVisitor(std::string file, std::string_view source)
    : file_(std::move(file)),
      module_id_(analyzer::module_id(file_)),
      source_(source),
      line_starts_(line_table(source)),
      scope_stack_{module_id_},
      scope_kinds_{RubyScopeKind::Module} {}

std::vector<uint32_t> RubyVisitor::line_table(std::string_view source) {
  std::vector<uint32_t> starts{0};
  const char* const begin = source.data();
  const char* const end = begin + source.size();
  // The bound also keeps memchr away from an empty source, whose data pointer may be null; the
  // table is then just {0}.
  for (const char* at = begin; at < end;) {
    const void* newline = std::memchr(at, '\n', static_cast<size_t>(end - at));
    if (newline == nullptr) break;
    at = static_cast<const char*>(newline) + 1;
    starts.push_back(static_cast<uint32_t>(at - begin));
  }
  return starts;
}

std::pair<int64_t, int64_t> RubyVisitor::line_column(const std::vector<uint32_t>& line_starts,
                                                     uint32_t offset) {
  const auto count = static_cast<size_t>(
      std::upper_bound(line_starts.begin(), line_starts.end(), offset) - line_starts.begin());
  // A table from line_table starts with 0, so count is at least 1 there. The zero case keeps the
  // subtraction from wrapping.
  const size_t index = count == 0 ? 0 : count - 1;
  return {static_cast<int64_t>(index) + 1,
          static_cast<int64_t>(offset) - static_cast<int64_t>(line_starts[index])};
}

// The file's module id sits at the bottom of the stack from construction on, so an empty stack
// means that a pop had no matching push.
const std::string& RubyVisitor::innermost_scope() const {
  if (scope_stack_.empty()) throw std::logic_error("scope stack empty");
  return scope_stack_.back();
}

// Pushed directly instead of through add_contains, since the file's module is the outermost scope
// and has nothing around it. It comes before the walk so that it is the first node of the
// analysis.
void RubyVisitor::emit_module_node() {
  GraphNode node;
  node.id = module_id_;
  node.type = "MODULE";
  node.name = module_name(file_);
  node.file = file_;
  node.line = 1;
  node.column = 0;
  node.exported = true;
  nodes_.push_back(std::move(node));
}

// Only builds the record; the caller decides whether it goes out through add_declaration,
// add_contains or directly. The end position comes from the offset one past the node's last byte.
GraphNode RubyVisitor::make_node(std::string id, std::string type, std::string name, Node at,
                                 bool exported, json metadata) const {
  GraphNode node;
  node.id = std::move(id);
  node.type = std::move(type);
  node.name = std::move(name);
  node.file = file_;
  std::tie(node.line, node.column) = line_column(line_starts_, at.start());
  std::tie(node.end_line, node.end_column) = line_column(line_starts_, at.end());
  node.exported = exported;
  node.metadata = std::move(metadata);
  return node;
}

// Opens a scope for the names declared in a body. Types and functions have had their node emitted
// by the caller, so only Block scopes get one here. Call it after adding the owner's own node:
// from here on innermost_scope is the new scope, and the owner would be recorded as contained in
// itself.
void RubyVisitor::push_scope(const std::string& id, RubyScopeKind kind, Node at) {
  const std::string parent = innermost_scope();
  if (kind == RubyScopeKind::Block) {
    nodes_.push_back(make_node(id, "SCOPE", "block", at, false, meta({text_entry("kind", "block")})));
  }
  add_plain_edge(parent, id, "HAS_SCOPE");
  // The parent link outlives the pop, because resolve_references climbs these links after the
  // walk. For a repeated id the later parent replaces the earlier one.
  scope_parents_[id] = parent;
  scope_stack_.push_back(id);
  scope_kinds_.push_back(kind);
}

// Must pair with push_scope. Both stacks shrink together, so that position i in one describes
// position i in the other; enclosing_type_name and lexical_namespace rely on that.
void RubyVisitor::pop_scope() {
  if (scope_stack_.empty()) throw std::logic_error("popping empty scope stack");
  scope_stack_.pop_back();
  if (!scope_kinds_.empty()) scope_kinds_.pop_back();
}

// For things that later code can look up by name. The name is filed under the scope that is
// innermost now, so a method is declared in its class as long as this runs before the method's own
// scope is pushed. The node is moved last because the edges and the table still need its id and
// name.
void RubyVisitor::add_declaration(GraphNode node) {
  const std::string scope = innermost_scope();
  add_plain_edge(scope, node.id, "CONTAINS");
  add_plain_edge(scope, node.id, "DECLARES");
  // Repeated names are kept in walk order; resolve_references searches from the back, so the
  // latest one wins.
  declarations_[scope].emplace_back(node.name, node.id);
  nodes_.push_back(std::move(node));
}

// For nodes that are not looked up by name, such as calls, references and imports, and for types.
// A MODULE gets no CONTAINS edge; its tie to the surrounding scope is the HAS_SCOPE edge from
// push_scope.
void RubyVisitor::add_contains(GraphNode node) {
  if (node.type != "MODULE") add_plain_edge(innermost_scope(), node.id, "CONTAINS");
  nodes_.push_back(std::move(node));
}

void RubyVisitor::add_call_node(std::string id, std::string name, Node at) {
  add_contains(make_node(std::move(id), "CALL", std::move(name), at, false));
}

void RubyVisitor::add_edge(GraphEdge edge) { edges_.push_back(std::move(edge)); }

void RubyVisitor::add_plain_edge(std::string src, std::string dst, std::string type,
                                 json metadata) {
  GraphEdge edge;
  edge.src = std::move(src);
  edge.dst = std::move(dst);
  edge.type = std::move(type);
  edge.metadata = std::move(metadata);
  edges_.push_back(std::move(edge));
}

// Notes the read instead of linking it, because the declaration may come later in the file. The
// scope is stored now, since the stack will have unwound by the time the reference is resolved.
void RubyVisitor::add_reads_from(std::string name, std::string source_id) {
  pending_references_.push_back(
      {std::move(name), std::move(source_id), kReadsFrom, innermost_scope()});
}

// The name of the nearest type around the walk's position, or nothing at the top level. Function
// and Block scopes are skipped, and so is the file's own module, which is no Ruby type. The name
// is cut out of the scope id: the text after the last arrow and before the first bracket, so an id
// ending in "->User[in:App]" gives "User".
std::optional<std::string> RubyVisitor::enclosing_type_name() const {
  const size_t n = std::min(scope_stack_.size(), scope_kinds_.size());
  for (size_t i = n; i-- > 0;) {
    const RubyScopeKind kind = scope_kinds_[i];
    const std::string& id = scope_stack_[i];
    if ((kind != RubyScopeKind::Module && kind != RubyScopeKind::Class) || id == module_id_) {
      continue;
    }
    const size_t arrow = id.rfind("->");
    std::string_view name(id);
    if (arrow != std::string::npos) name.remove_prefix(arrow + 2);
    const size_t bracket = name.find('[');
    if (bracket != std::string_view::npos) name = name.substr(0, bracket);
    if (name == "<<self") {
      // The methods of `class << self` are the enclosing type's singleton
      // methods: the parent names that type, as for `def self.x`.
      for (size_t j = i; j-- > 0;) {
        // Continues outwards from the singleton class to find the type that `self` stands for
        // there.
        const RubyScopeKind outer = scope_kinds_[j];
        if ((outer != RubyScopeKind::Module && outer != RubyScopeKind::Class) || scope_stack_[j] == module_id_) {
          continue;
        }
        std::string_view outer_name(scope_stack_[j]);
        const size_t outer_arrow = outer_name.rfind("->");
        if (outer_arrow != std::string_view::npos) outer_name.remove_prefix(outer_arrow + 2);
        const size_t outer_bracket = outer_name.find('[');
        if (outer_bracket != std::string_view::npos) outer_name = outer_name.substr(0, outer_bracket);
        // A singleton class inside another one has no name of its own to offer, so the search goes
        // on to a named type.
        if (outer_name.starts_with("<<")) continue;
        // In `class User` with `class << self`, this gives "<<User", the same parent that
        // visit_def gives to `def self.x`, so both spellings lead to equal ids.
        return "<<" + std::string(outer_name);
      }
    }
    // `class << obj` comes through here as "<<obj", and so does "<<self" when no named type
    // surrounds it.
    return std::string(name);
  }
  return std::nullopt;
}

// The enclosing types from the outside in, joined as Ruby writes them: `class User` inside `module
// App` gives "App::User". It is empty at the top level. Taken before a type's scope is pushed, it
// is the namespace around that type; taken inside the body, it includes the type.
std::string RubyVisitor::lexical_namespace() const {
  std::string out;
  const size_t n = std::min(scope_stack_.size(), scope_kinds_.size());
  for (size_t i = 0; i < n; ++i) {
    const RubyScopeKind kind = scope_kinds_[i];
    const std::string& id = scope_stack_[i];
    if ((kind != RubyScopeKind::Module && kind != RubyScopeKind::Class) || id == module_id_) continue;
    // Finds the second arrow of the id, so the name begins after the file and the node type.
    const size_t type_arrow = id.find("->", id.find("->") + 2);
    std::string_view name(id);
    if (type_arrow != std::string::npos) name.remove_prefix(type_arrow + 2);
    const size_t bracket = name.find('[');
    if (bracket != std::string_view::npos) name = name.substr(0, bracket);
    // A singleton class adds no name to a constant path, so code inside `class << self` keeps the
    // namespace of the type around it.
    if (name.starts_with("<<")) continue;
    if (!out.empty()) out += "::";
    out += name;
  }
  return out;
}

namespace {

using ruby::constant_candidates;

// Methods of Kernel and Module that a Ruby file calls without defining them
// (and `it`, the implicit block parameter read as a call by older syntax).
bool is_kernel_method(std::string_view method) {
  // Built once on the first call; the views point at string literals, which live as long as the
  // program. A hit just sets the "builtin" flag on a call. The call is still matched against the
  // file's methods, so a file that defines its own `format` keeps its CALLS edge.
  static const std::unordered_set<std::string_view> kKernel = {
      "puts", "print", "p", "pp", "printf", "sprintf", "format", "raise", "fail", "loop", "lambda", "proc",
      "block_given?", "catch", "throw", "sleep", "rand", "srand", "exit", "exit!", "abort", "at_exit", "gets",
      "warn", "binding", "caller", "eval", "instance_eval", "instance_exec", "class_eval", "module_eval",
      "define_method", "attr", "module_function", "private_constant", "public_constant", "private_class_method",
      "public_class_method", "freeze", "frozen?", "dup", "clone", "send", "public_send", "respond_to?",
      "is_a?", "kind_of?", "instance_of?", "nil?", "tap", "then", "autoload", "load", "Integer", "Float",
      "String", "Array", "Hash", "Rational", "Complex", "open", "system", "spawn", "trap", "super", "it",
      "instance_variable_get", "instance_variable_set", "instance_variables", "method", "methods",
      "singleton_class", "extend", "include", "prepend", "object_id", "hash", "inspect", "to_s", "class",
      "require", "require_relative", "alias_method", "protected", "private", "public", "attr_reader",
      "attr_writer", "attr_accessor", "new", "allocate", "raise_error", "const_get", "const_set"};
  return kKernel.contains(method);
}

// "App::Util" gives "Util"; a path without "::" is returned whole. Call owners and modules_ both
// use this short form, so that they can be compared.
std::string last_constant_segment(std::string_view path) {
  const size_t cut = path.rfind("::");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 2));
}

}  // namespace

// Links pending calls to methods and pending superclasses to classes of the same file. It needs
// the complete node list, so it runs after the walk. Here only edges are added: by_id holds
// pointers into nodes_, which growth of that vector would invalidate.
void RubyVisitor::resolve_calls_and_superclasses() {
  std::unordered_map<std::string, const GraphNode*> by_id;
  std::unordered_map<std::string, std::string> classes;  // qualified name -> first CLASS id
  for (const GraphNode& node : nodes_) {
    if (node.type == "FUNCTION") by_id.emplace(node.id, &node);
    if (node.type == "CLASS") {
      // Singleton classes carry no qualifiedName and so cannot be found as a superclass. emplace
      // keeps the first entry, so for a class opened several times the first one is the target.
      const auto qualified = node.metadata.find("qualifiedName");
      if (qualified != node.metadata.end() && qualified->is_string()) classes.emplace(qualified->get<std::string>(), node.id);
    }
  }
  for (const PendingCall& call : pending_calls_) {
    // Rebuilds the id that visit_def would have given the method. An empty owner stands for a
    // top-level method, whose id has no parent part.
    std::string target = call.owner.empty() ? plain_id("FUNCTION", call.method)
                                            : analyzer::semantic_id(file_, "FUNCTION", call.method, call.owner);
    // `M.f` reaches a module's own method too (`module_function`,
    // `extend self`).
    if (!by_id.contains(target) && call.owner.starts_with("<<")) {
      // For `Util.run` the owner is "<<Util". If no singleton method `run` exists, the id is tried
      // again with the parent "Util".
      target = analyzer::semantic_id(file_, "FUNCTION", call.method, call.owner.substr(2));
      // The second try holds for modules of this file. For a class it would link a call on the
      // class to an instance method, which such a call does not reach.
      if (!modules_.contains(call.owner.substr(2))) continue;
    }
    // A call without a match gets no edge here, but its CALL node keeps calleeOwner and calleeName
    // in its metadata.
    if (by_id.contains(target)) add_plain_edge(call.call_id, target, "CALLS", meta({text_entry("resolvedVia", "ruby-same-file")}));
  }
  for (const PendingSuperclass& pending : pending_superclasses_) {
    for (const std::string& candidate : constant_candidates(pending.name_space, pending.superclass)) {
      const auto hit = classes.find(candidate);
      // A class must not extend itself. With `class Error < StandardError::Error` or `class Error
      // < Error` inside a module, a candidate can be the very class being defined; it is passed
      // over and the next one is tried.
      if (hit == classes.end() || hit->second == pending.class_id) continue;
      add_plain_edge(pending.class_id, hit->second, "EXTENDS", meta({text_entry("superclass", pending.superclass)}));
      // Candidates are tried in the order given, and the first other class that matches wins.
      break;
    }
  }
}

// An id of file, type and name alone: writes to one global in several places of a file share it.
std::string RubyVisitor::plain_id(std::string_view type, std::string_view name) const {
  return analyzer::semantic_id(file_, type, name);
}

// Adds the enclosing type as parent, which keeps `save` in User apart from `save` in Post. It
// depends on the scope stack, so take the id before pushing the new type's scope.
std::string RubyVisitor::type_scoped_id(std::string_view type, std::string_view name) const {
  return analyzer::semantic_id(file_, type, name, enclosing_type_name());
}

// Uses the whole id of the current function as parent, so a parameter `x` of one method differs
// from `x` of another. current_function_ must therefore be set before the parameters are visited.
std::string RubyVisitor::function_scoped_id(std::string_view type, std::string_view name) const {
  return analyzer::semantic_id(file_, type, name, current_function_);
}

// For things that have no unique name, such as calls, blocks and references: the line and column
// go into the id as a hash. Two nodes can still share name and place, as the two imports of
// `include A, A` do, so the id passes through claims_. Callers keep the returned id for their
// edges and do not ask a second time.
std::string RubyVisitor::positional_id(std::string_view type, std::string_view name, Node at) {
  const auto [line, column] = line_column(line_starts_, at.start());
  return claims_.claim(
      analyzer::semantic_id(file_, type, name, std::nullopt, analyzer::position_hash(line, column)), line,
      column);
}

// Links each noted read to a declaration of its name, climbing from the scope of the read to the
// file's module. The nearest scope that declares the name wins. The climb passes through method
// and type bodies alike, which constants need and which lets a block see the locals around it.
void RubyVisitor::resolve_references() {
  // Only unresolved references look for their node; index the first node of
  // each id once, when the first of them needs it.
  std::unordered_map<std::string, size_t> first_node;
  bool indexed = false;
  for (const PendingReference& reference : pending_references_) {
    // Points into the reference and later into scope_parents_. Neither container changes during
    // this loop, so the pointer stays good.
    const std::string* scope = &reference.scope_id;
    bool resolved = false;
    // Scopes of equal id (a method defined again inside itself) can make the
    // parent chain a cycle; no chain is longer than the number of scopes.
    for (size_t steps = 0; steps <= scope_parents_.size(); ++steps) {
      auto declared = declarations_.find(*scope);
      if (declared != declarations_.end()) {
        const auto& list = declared->second;
        // Searching backwards takes the last declaration of the name in that scope, even one that
        // stands after the read in the source.
        auto hit = std::find_if(list.rbegin(), list.rend(),
                                [&](const auto& entry) { return entry.first == reference.name; });
        if (hit != list.rend()) {
          add_plain_edge(reference.source_id, hit->second, reference.edge_type);
          resolved = true;
          break;
        }
      }
      auto parent = scope_parents_.find(*scope);
      // The file's module has no parent entry, so the climb ends there unresolved.
      if (parent == scope_parents_.end()) break;
      scope = &parent->second;
    }
    if (resolved) continue;
    if (!indexed) {
      indexed = true;
      // emplace ignores ids that are already indexed, so an index refers to the first node with
      // that id.
      for (size_t i = 0; i < nodes_.size(); ++i) first_node.emplace(nodes_[i].id, i);
    }
    auto node = first_node.find(reference.source_id);
    // The mark is set on failure only: a reference without "resolved" was either linked or noted
    // without a lookup.
    if (node != first_node.end()) nodes_[node->second].metadata["resolved"] = false;
  }
}

// Ends the visitor's life: the nodes, edges and exports are moved out, so nothing may be visited
// or resolved afterwards.
analyzer::FileAnalysis RubyVisitor::finish() {
  analyzer::FileAnalysis analysis;
  analysis.file = file_;
  analysis.module_id = module_id_;
  analysis.nodes = std::move(nodes_);
  analysis.edges = std::move(edges_);
  analysis.exports = std::move(exports_);
  return analysis;
}

// ---- names ------------------------------------------------------------------------

std::string RubyVisitor::constant_name(std::string_view constant) { return text_of(constant); }

// Spells a constant as the source does. For `A::B::C` it recurses into the parent for "A::B" and
// then adds "::C". A leading `::` has no parent node, so `::C` and `C` both give "C".
std::string RubyVisitor::constant_path_name(Node node) const {
  if (node.kind() == K::ConstantPathNode) {
    std::string out;
    if (Node parent = node.child(f::ConstantPathNode::parent)) out = constant_path_name(parent);
    // The name can be absent in a path that was cut off; what came before it is then the result.
    if (node.has_constant(f::ConstantPathNode::name)) {
      if (!out.empty()) out += "::";
      out += constant_name(node.constant(f::ConstantPathNode::name));
    }
    return out;
  }
  if (node.kind() == K::ConstantReadNode) {
    return constant_name(node.constant(f::ConstantReadNode::name));
  }
  // Callers also pass receivers and superclass expressions, which need not be constants. Those
  // give their source text, so the receiver of `user.save` is "user".
  return text_of(node.source_text());
}

// Names the two sides of an alias. A symbol gives its value without the colon, so `alias :size
// :count` and `alias size count` yield the same names.
std::string RubyVisitor::node_text(Node node) const {
  switch (node.kind()) {
    case K::GlobalVariableReadNode:
      return constant_name(node.constant(f::GlobalVariableReadNode::name));
    case K::BackReferenceReadNode:
      return constant_name(node.constant(f::BackReferenceReadNode::name));
    case K::SymbolNode: return text_of(node.string(f::SymbolNode::unescaped));
    default: return text_of(node.source_text());
  }
}

// ---- walk -------------------------------------------------------------------------

void RubyVisitor::visit_program(Node program) {
  visit_statements(program.child(f::ProgramNode::statements));
}

// The recursion into child nodes passes through here, so deep nesting costs new stack segments and
// does not overflow the thread's stack. A method that descends by calling visit_node directly
// would skip the check.
void RubyVisitor::visit_guarded(Node node) {
  // No value means that the remaining stack is unknown; that case takes the new segment, just like
  // too little room.
  const std::optional<size_t> left = remaining_stack();
  if (left && *left >= kStackReserve) {
    visit_node(node);
    return;
  }
  run_on_new_stack(kStackSegmentBytes, [&] { visit_node(node); });
}

void RubyVisitor::visit_each(NodeList list) {
  for (Node node : list) visit_guarded(node);
}

// visit_guarded does not test for absence, so optional fields go through here and required ones go
// to it directly.
void RubyVisitor::visit_optional(Node node) {
  if (node) visit_guarded(node);
}

// Takes the statement list without a detour through the StatementsNode arm, which saves a level of
// recursion. An absent body visits nothing.
void RubyVisitor::visit_statements(Node statements) {
  if (statements) visit_each(statements.list(f::StatementsNode::body));
}

// Follows the order in which Ruby writes parameters: required, optional, rest, trailing required,
// keywords, keyword rest, block. Callers have set the function and its scope beforehand, as
// visit_parameter builds ids and declarations from them.
void RubyVisitor::visit_parameters(Node parameters) {
  visit_each(parameters.list(f::ParametersNode::requireds));
  visit_each(parameters.list(f::ParametersNode::optionals));
  visit_optional(parameters.child(f::ParametersNode::rest));
  visit_each(parameters.list(f::ParametersNode::posts));
  visit_each(parameters.list(f::ParametersNode::keywords));
  visit_optional(parameters.child(f::ParametersNode::keyword_rest));
  visit_optional(parameters.child(f::ParametersNode::block));
}

// Later `rescue` clauses hang off the earlier ones, and the loop follows them without recursion.
// In each clause come the exception classes, then the `=> e` target, then the body, so `e` is
// declared before the statements that read it.
void RubyVisitor::visit_rescue_chain(Node rescue) {
  for (Node clause = rescue; clause; clause = clause.child(f::RescueNode::subsequent)) {
    visit_each(clause.list(f::RescueNode::exceptions));
    visit_optional(clause.child(f::RescueNode::reference));
    visit_statements(clause.child(f::RescueNode::statements));
  }
}

// Links the written thing to the first node that its value emits. In `x = load(y)` that is the
// CALL of `load`, because calls add their node before they visit arguments; the read of `y` comes
// later. `x = 1` emits nothing and gets no edge. Arms must keep adding their own node before their
// children, or such edges would point at a part of the value.
void RubyVisitor::assign_from(const std::string& written_id, Node value) {
  const size_t before = nodes_.size();
  visit_guarded(value);
  // `before` is the index of the first added node. An index stays right when the vector has grown,
  // where a pointer would not.
  if (nodes_.size() > before) add_plain_edge(written_id, nodes_[before].id, "ASSIGNED_FROM");
}

// Dispatches on the node kind. Nothing descends by itself: an arm is where its node's children are
// reached, so a child that an arm leaves out does not enter the graph. Arms of equal shape are
// still written out, because the field indexes belong to the node kind.
void RubyVisitor::visit_node(Node node) {
  switch (node.kind()) {
    // ---- definitions ----
    case K::AliasGlobalVariableNode: {
      // Globals are shared by the whole file, so the new name gets an id without a type. The old
      // name is kept as text in alias_of and makes no edge.
      const std::string name = node_text(node.child(f::AliasGlobalVariableNode::new_name));
      add_declaration(make_node(
          plain_id("VARIABLE", name), "VARIABLE", name, node, false,
          meta({text_entry("kind", "global"),
                text_entry("alias_of", node_text(node.child(f::AliasGlobalVariableNode::old_name)))})));
      return;
    }
    case K::AliasMethodNode: {
      // `alias size count` in a class declares a FUNCTION `size` of that type with alias_of
      // "count". In a private section it is not exported.
      const std::string name = node_text(node.child(f::AliasMethodNode::new_name));
      add_declaration(make_node(
          type_scoped_id("FUNCTION", name), "FUNCTION", name, node,
          current_visibility_ == Visibility::Public,
          meta({text_entry("kind", "alias"),
                text_entry("alias_of", node_text(node.child(f::AliasMethodNode::old_name)))})));
      return;
    }
    case K::BlockLocalVariableNode:
      // The names after the semicolon in `|a; b|`. They have no value, and the empty Node makes
      // visit_variable skip the assignment edge.
      visit_variable(node, constant_name(node.constant(f::BlockLocalVariableNode::name)),
                     "block_local", true, Node());
      return;
    case K::BlockNode: visit_function_like(node, "<block>", "block"); return;
    case K::BlockParameterNode:
      // An anonymous `&` has no name and declares nothing, unlike the bare `*` and `**` below,
      // which use their sign as name.
      if (node.has_constant(f::BlockParameterNode::name)) {
        visit_parameter(node, constant_name(node.constant(f::BlockParameterNode::name)),
                        meta({flag_entry("block")}));
      }
      return;
    case K::ClassNode: visit_class(node); return;
    // `&&=`, `+=` and the like, and `||=` are three node kinds. In the graph they count as the
    // same thing: a write to the variable with a value.
    case K::ClassVariableAndWriteNode:
      visit_class_variable_compound_write(
          constant_name(node.constant(f::ClassVariableAndWriteNode::name)), node,
          node.child(f::ClassVariableAndWriteNode::value));
      return;
    case K::ClassVariableOperatorWriteNode:
      visit_class_variable_compound_write(
          constant_name(node.constant(f::ClassVariableOperatorWriteNode::name)), node,
          node.child(f::ClassVariableOperatorWriteNode::value));
      return;
    case K::ClassVariableOrWriteNode:
      visit_class_variable_compound_write(
          constant_name(node.constant(f::ClassVariableOrWriteNode::name)), node,
          node.child(f::ClassVariableOrWriteNode::value));
      return;
    // A target stands on the left of a multiple assignment or receives a value in a similar place.
    // The value belongs to the node around it, so there is none to pass on here.
    case K::ClassVariableTargetNode:
      visit_variable(node, constant_name(node.constant(f::ClassVariableTargetNode::name)), "class",
                     true, Node());
      return;
    case K::ClassVariableWriteNode:
      visit_variable(node, constant_name(node.constant(f::ClassVariableWriteNode::name)), "class",
                     true, node.child(f::ClassVariableWriteNode::value));
      return;
    case K::ConstantAndWriteNode:
      visit_constant_compound_write(constant_name(node.constant(f::ConstantAndWriteNode::name)),
                                    node, node.child(f::ConstantAndWriteNode::value));
      return;
    case K::ConstantOperatorWriteNode:
      visit_constant_compound_write(
          constant_name(node.constant(f::ConstantOperatorWriteNode::name)), node,
          node.child(f::ConstantOperatorWriteNode::value));
      return;
    case K::ConstantOrWriteNode:
      visit_constant_compound_write(constant_name(node.constant(f::ConstantOrWriteNode::name)),
                                    node, node.child(f::ConstantOrWriteNode::value));
      return;
    case K::ConstantPathAndWriteNode:
      visit_constant_compound_write(
          constant_path_name(node.child(f::ConstantPathAndWriteNode::target)), node,
          node.child(f::ConstantPathAndWriteNode::value));
      return;
    case K::ConstantPathOperatorWriteNode:
      visit_constant_compound_write(
          constant_path_name(node.child(f::ConstantPathOperatorWriteNode::target)), node,
          node.child(f::ConstantPathOperatorWriteNode::value));
      return;
    case K::ConstantPathOrWriteNode:
      visit_constant_compound_write(
          constant_path_name(node.child(f::ConstantPathOrWriteNode::target)), node,
          node.child(f::ConstantPathOrWriteNode::value));
      return;
    case K::ConstantPathTargetNode: {
      std::string name;
      // `A::B, c = 1, 2` gives "A::B". With a leading `::` there is no parent and the name alone
      // remains; a target without a name falls back to its source text.
      if (node.has_constant(f::ConstantPathTargetNode::name)) {
        if (Node parent = node.child(f::ConstantPathTargetNode::parent)) {
          name = constant_path_name(parent) + "::";
        }
        name += constant_name(node.constant(f::ConstantPathTargetNode::name));
      } else {
        name = text_of(node.source_text());
      }
      // The path itself says where the constant lives, so the id does not take the enclosing type
      // as parent.
      visit_constant(node, std::move(name), false, Node());
      return;
    }
    case K::ConstantPathWriteNode:
      visit_constant(node, constant_path_name(node.child(f::ConstantPathWriteNode::target)), false,
                     node.child(f::ConstantPathWriteNode::value));
      return;
    case K::ConstantTargetNode:
      visit_constant(node, constant_name(node.constant(f::ConstantTargetNode::name)), true,
                     Node());
      return;
    case K::ConstantWriteNode:
      visit_constant(node, constant_name(node.constant(f::ConstantWriteNode::name)), true,
                     node.child(f::ConstantWriteNode::value));
      return;
    case K::DefNode: visit_def(node); return;
    case K::ForNode: visit_for(node); return;
    case K::ForwardingParameterNode:
      // `...` is declared under its own sign, so that the method shows a parameter although it has
      // no name.
      visit_parameter(node, "...", meta({flag_entry("forwarding")}));
      return;
    case K::GlobalVariableAndWriteNode:
      visit_global_variable_compound_write(
          constant_name(node.constant(f::GlobalVariableAndWriteNode::name)), node,
          node.child(f::GlobalVariableAndWriteNode::value));
      return;
    case K::GlobalVariableOperatorWriteNode:
      visit_global_variable_compound_write(
          constant_name(node.constant(f::GlobalVariableOperatorWriteNode::name)), node,
          node.child(f::GlobalVariableOperatorWriteNode::value));
      return;
    case K::GlobalVariableOrWriteNode:
      visit_global_variable_compound_write(
          constant_name(node.constant(f::GlobalVariableOrWriteNode::name)), node,
          node.child(f::GlobalVariableOrWriteNode::value));
      return;
    case K::GlobalVariableTargetNode:
      visit_variable(node, constant_name(node.constant(f::GlobalVariableTargetNode::name)),
                     "global", false, Node());
      return;
    case K::GlobalVariableWriteNode:
      visit_variable(node, constant_name(node.constant(f::GlobalVariableWriteNode::name)),
                     "global", false, node.child(f::GlobalVariableWriteNode::value));
      return;
    case K::InstanceVariableAndWriteNode:
      visit_instance_variable_compound_write(
          constant_name(node.constant(f::InstanceVariableAndWriteNode::name)), node,
          node.child(f::InstanceVariableAndWriteNode::value));
      return;
    case K::InstanceVariableOperatorWriteNode:
      visit_instance_variable_compound_write(
          constant_name(node.constant(f::InstanceVariableOperatorWriteNode::name)), node,
          node.child(f::InstanceVariableOperatorWriteNode::value));
      return;
    case K::InstanceVariableOrWriteNode:
      visit_instance_variable_compound_write(
          constant_name(node.constant(f::InstanceVariableOrWriteNode::name)), node,
          node.child(f::InstanceVariableOrWriteNode::value));
      return;
    case K::InstanceVariableTargetNode:
      visit_variable(node, constant_name(node.constant(f::InstanceVariableTargetNode::name)),
                     "instance", true, Node());
      return;
    case K::InstanceVariableWriteNode:
      visit_variable(node, constant_name(node.constant(f::InstanceVariableWriteNode::name)),
                     "instance", true, node.child(f::InstanceVariableWriteNode::value));
      return;
    // Declaring `it` in the block's scope gives the lookup of ItLocalVariableReadNode below
    // something to find.
    case K::ItParametersNode: visit_parameter(node, "it", json::object()); return;
    case K::KeywordRestParameterNode:
      // A bare `**` has no constant, so the sign serves as name.
      visit_parameter(node,
                      node.has_constant(f::KeywordRestParameterNode::name)
                          ? constant_name(node.constant(f::KeywordRestParameterNode::name))
                          : std::string("**"),
                      meta({flag_entry("keyword_rest")}));
      return;
    case K::LambdaNode: visit_function_like(node, "<lambda>", "lambda"); return;
    case K::LocalVariableAndWriteNode:
      visit_variable(node, constant_name(node.constant(f::LocalVariableAndWriteNode::name)),
                     "local", true, node.child(f::LocalVariableAndWriteNode::value));
      return;
    case K::LocalVariableOperatorWriteNode:
      visit_variable(node, constant_name(node.constant(f::LocalVariableOperatorWriteNode::name)),
                     "local", true, node.child(f::LocalVariableOperatorWriteNode::value));
      return;
    case K::LocalVariableOrWriteNode:
      visit_variable(node, constant_name(node.constant(f::LocalVariableOrWriteNode::name)),
                     "local", true, node.child(f::LocalVariableOrWriteNode::value));
      return;
    case K::LocalVariableTargetNode:
      visit_variable(node, constant_name(node.constant(f::LocalVariableTargetNode::name)), "local",
                     true, Node());
      return;
    case K::LocalVariableWriteNode:
      visit_variable(node, constant_name(node.constant(f::LocalVariableWriteNode::name)), "local",
                     true, node.child(f::LocalVariableWriteNode::value));
      return;
    case K::ModuleNode: visit_module(node); return;
    case K::NoKeywordsParameterNode:
      visit_parameter(node, "**nil", meta({flag_entry("no_keywords")}));
      return;
    case K::NumberedParametersNode: visit_numbered_parameters(node); return;
    case K::OptionalKeywordParameterNode:
      // The parameter is declared before its default is visited; the default is then walked in the
      // scope of the same function.
      visit_parameter(node, constant_name(node.constant(f::OptionalKeywordParameterNode::name)),
                      meta({flag_entry("keyword"), flag_entry("default")}),
                      node.child(f::OptionalKeywordParameterNode::value));
      return;
    case K::OptionalParameterNode:
      visit_parameter(node, constant_name(node.constant(f::OptionalParameterNode::name)),
                      meta({flag_entry("default")}), node.child(f::OptionalParameterNode::value));
      return;
    // `END { }` and `BEGIN { }` hold code of their own and are treated as nameless functions, like
    // blocks.
    case K::PostExecutionNode: visit_function_like(node, "<END>", "END"); return;
    case K::PreExecutionNode: visit_function_like(node, "<BEGIN>", "BEGIN"); return;
    case K::RequiredKeywordParameterNode:
      visit_parameter(node, constant_name(node.constant(f::RequiredKeywordParameterNode::name)),
                      meta({flag_entry("keyword")}));
      return;
    case K::RequiredParameterNode:
      visit_parameter(node, constant_name(node.constant(f::RequiredParameterNode::name)),
                      json::object());
      return;
    case K::RestParameterNode:
      visit_parameter(node,
                      node.has_constant(f::RestParameterNode::name)
                          ? constant_name(node.constant(f::RestParameterNode::name))
                          : std::string("*"),
                      meta({flag_entry("rest")}));
      return;
    case K::SingletonClassNode: visit_singleton_class(node); return;

    // ---- calls, references, imports, issues ----
    case K::BackReferenceReadNode:
      // Lookup is off for special globals such as `$~`-style back references: the interpreter sets
      // them, so a file has no declaration to link to.
      visit_reference(node, constant_name(node.constant(f::BackReferenceReadNode::name)),
                      "back_reference", false);
      return;
    case K::CallAndWriteNode:
      // `a.b ||= v` reads `b` and writes `b=`. The CALL takes the name of the read.
      visit_call_write(node, constant_name(node.constant(f::CallAndWriteNode::read_name)),
                       node.child(f::CallAndWriteNode::value),
                       node.child(f::CallAndWriteNode::receiver));
      return;
    case K::CallNode: visit_call(node); return;
    case K::CallOperatorWriteNode:
      visit_call_write(node, constant_name(node.constant(f::CallOperatorWriteNode::read_name)),
                       node.child(f::CallOperatorWriteNode::value),
                       node.child(f::CallOperatorWriteNode::receiver));
      return;
    case K::CallOrWriteNode:
      visit_call_write(node, constant_name(node.constant(f::CallOrWriteNode::read_name)),
                       node.child(f::CallOrWriteNode::value),
                       node.child(f::CallOrWriteNode::receiver));
      return;
    case K::CallTargetNode: {
      // One target of a multiple assignment, as in `a.b, c = 1, 2`. The values are visited by the
      // MultiWriteNode arm, so just the receiver is left to walk.
      const std::string name = constant_name(node.constant(f::CallTargetNode::name));
      add_call_node(positional_id("CALL", name, node), name, node);
      visit_guarded(node.child(f::CallTargetNode::receiver));
      return;
    }
    case K::ClassVariableReadNode:
      // Reads of class, instance and global variables are recorded without a lookup: they get
      // neither a READS_FROM edge nor a "resolved" mark.
      visit_reference(node, constant_name(node.constant(f::ClassVariableReadNode::name)), "class",
                      false);
      return;
    case K::ConstantPathNode:
      // The path makes one reference: `A::B::C` gives a single node with that name, and the inner
      // parts are not visited on their own.
      visit_reference(node, constant_path_name(node), "constant_path", true);
      return;
    case K::ConstantReadNode:
      visit_reference(node, constant_name(node.constant(f::ConstantReadNode::name)), "constant",
                      true);
      return;
    case K::ForwardingSuperNode:
      // `super` without parentheses hands on the method's own arguments, so there is no argument
      // list to walk.
      visit_keyword_call(node, "super", meta({flag_entry("super"), flag_entry("forwarding")}),
                         Node());
      return;
    case K::GlobalVariableReadNode:
      visit_reference(node, constant_name(node.constant(f::GlobalVariableReadNode::name)),
                      "global", false);
      return;
    case K::IndexAndWriteNode:
    case K::IndexOperatorWriteNode:
    case K::IndexOrWriteNode:
    case K::IndexTargetNode: visit_index_call(node); return;
    case K::InstanceVariableReadNode:
      visit_reference(node, constant_name(node.constant(f::InstanceVariableReadNode::name)),
                      "instance", false);
      return;
    case K::ItLocalVariableReadNode: visit_reference(node, "it", std::nullopt, true); return;
    case K::LocalVariableReadNode:
      visit_reference(node, constant_name(node.constant(f::LocalVariableReadNode::name)), "local",
                      true);
      return;
    case K::MissingNode:
      // prism puts this node where the syntax had a gap. It is reported as an ISSUE at that place,
      // and the walk goes on with the rest of the file.
      add_contains(make_node(
          positional_id("ISSUE", "parse_error", node), "ISSUE", "parse_error", node, false,
          meta({text_entry("category", "parse_error"), text_entry("severity", "error"),
                text_entry("message", "Missing or malformed syntax detected by parser")})));
      return;
    case K::NumberedReferenceReadNode:
      // `$1` is stored as a number, not as a name, so the name is taken from the source text.
      visit_reference(node, text_of(node.source_text()), "numbered_reference", false);
      return;
    case K::SuperNode:
      visit_keyword_call(node, "super", meta({flag_entry("super")}),
                         node.child(f::SuperNode::arguments));
      return;
    case K::YieldNode:
      visit_keyword_call(node, "yield", meta({flag_entry("yield")}),
                         node.child(f::YieldNode::arguments));
      return;

    // ---- structure: children in a fixed order ----
    case K::AlternationPatternNode:
      // Order counts in the arms below: assign_from and visit_ordinary_call take the first node
      // emitted by a subtree as its value, so for `x = a || b` the edge goes to `a`.
      visit_guarded(node.child(f::AlternationPatternNode::left));
      visit_guarded(node.child(f::AlternationPatternNode::right));
      return;
    case K::AndNode:
      visit_guarded(node.child(f::AndNode::left));
      visit_guarded(node.child(f::AndNode::right));
      return;
    case K::OrNode:
      visit_guarded(node.child(f::OrNode::left));
      visit_guarded(node.child(f::OrNode::right));
      return;
    case K::ArgumentsNode: visit_each(node.list(f::ArgumentsNode::arguments)); return;
    case K::ArrayNode: visit_each(node.list(f::ArrayNode::elements)); return;
    case K::ArrayPatternNode:
      // For `Point[x, *others, y]` this is `Point`, then `x`, then the splat, then `y`.
      visit_optional(node.child(f::ArrayPatternNode::constant));
      visit_each(node.list(f::ArrayPatternNode::requireds));
      visit_optional(node.child(f::ArrayPatternNode::rest));
      visit_each(node.list(f::ArrayPatternNode::posts));
      return;
    case K::AssocNode:
      visit_guarded(node.child(f::AssocNode::key));
      visit_guarded(node.child(f::AssocNode::value));
      return;
    // An anonymous `**` passed on to another call has no value node.
    case K::AssocSplatNode: visit_optional(node.child(f::AssocSplatNode::value)); return;
    case K::BeginNode:
      // The same order as in the source: body, rescue clauses, else, ensure. The rescue chain is
      // entered directly, as it loops over its clauses by itself.
      visit_statements(node.child(f::BeginNode::statements));
      if (Node rescue = node.child(f::BeginNode::rescue_clause)) visit_rescue_chain(rescue);
      visit_optional(node.child(f::BeginNode::else_clause));
      visit_optional(node.child(f::BeginNode::ensure_clause));
      return;
    case K::BlockArgumentNode: visit_optional(node.child(f::BlockArgumentNode::expression)); return;
    case K::BlockParametersNode:
      // Block parameters are declared before the block-local names, and both before the body,
      // which visit_function_like visits next.
      if (Node parameters = node.child(f::BlockParametersNode::parameters)) {
        visit_parameters(parameters);
      }
      visit_each(node.list(f::BlockParametersNode::locals));
      return;
    case K::BreakNode:
      // `break`, `next` and `return` wrap their values in an ArgumentsNode; its elements are
      // visited directly, and a bare keyword has none.
      if (Node arguments = node.child(f::BreakNode::arguments)) {
        visit_each(arguments.list(f::ArgumentsNode::arguments));
      }
      return;
    case K::NextNode:
      if (Node arguments = node.child(f::NextNode::arguments)) {
        visit_each(arguments.list(f::ArgumentsNode::arguments));
      }
      return;
    case K::ReturnNode:
      if (Node arguments = node.child(f::ReturnNode::arguments)) {
        visit_each(arguments.list(f::ArgumentsNode::arguments));
      }
      return;
    case K::CapturePatternNode:
      // In `pattern => name` the pattern is walked first, then the name that captures the match.
      visit_guarded(node.child(f::CapturePatternNode::value));
      visit_guarded(node.child(f::CapturePatternNode::target));
      return;
    case K::CaseMatchNode:
      visit_optional(node.child(f::CaseMatchNode::predicate));
      visit_each(node.list(f::CaseMatchNode::conditions));
      visit_optional(node.child(f::CaseMatchNode::else_clause));
      return;
    case K::CaseNode:
      visit_optional(node.child(f::CaseNode::predicate));
      visit_each(node.list(f::CaseNode::conditions));
      visit_optional(node.child(f::CaseNode::else_clause));
      return;
    case K::DefinedNode: visit_guarded(node.child(f::DefinedNode::value)); return;
    case K::ElseNode: visit_statements(node.child(f::ElseNode::statements)); return;
    case K::EmbeddedStatementsNode:
      visit_statements(node.child(f::EmbeddedStatementsNode::statements));
      return;
    case K::EnsureNode: visit_statements(node.child(f::EnsureNode::statements)); return;
    case K::EmbeddedVariableNode: visit_guarded(node.child(f::EmbeddedVariableNode::variable)); return;
    case K::FindPatternNode:
      visit_optional(node.child(f::FindPatternNode::constant));
      // For `[*, x, *]` the two splats are required children, while the constant in front may be
      // missing.
      visit_guarded(node.child(f::FindPatternNode::left));
      visit_each(node.list(f::FindPatternNode::requireds));
      visit_guarded(node.child(f::FindPatternNode::right));
      return;
    case K::FlipFlopNode:
      // Either side may be absent, as in the endless range `1..`.
      visit_optional(node.child(f::FlipFlopNode::left));
      visit_optional(node.child(f::FlipFlopNode::right));
      return;
    case K::RangeNode:
      visit_optional(node.child(f::RangeNode::left));
      visit_optional(node.child(f::RangeNode::right));
      return;
    case K::HashNode: visit_each(node.list(f::HashNode::elements)); return;
    case K::KeywordHashNode: visit_each(node.list(f::KeywordHashNode::elements)); return;
    case K::HashPatternNode:
      visit_optional(node.child(f::HashPatternNode::constant));
      visit_each(node.list(f::HashPatternNode::elements));
      visit_optional(node.child(f::HashPatternNode::rest));
      return;
    case K::IfNode:
      // An `elsif` is another IfNode in `subsequent`, so a long chain nests one level per branch;
      // visit_optional leads it through the stack check.
      visit_guarded(node.child(f::IfNode::predicate));
      visit_statements(node.child(f::IfNode::statements));
      visit_optional(node.child(f::IfNode::subsequent));
      return;
    // The shorthand `{x:}` leaves the value out; prism supplies the read or call that it stands
    // for, which is visited like a written one.
    case K::ImplicitNode: visit_guarded(node.child(f::ImplicitNode::value)); return;
    case K::InNode:
      visit_guarded(node.child(f::InNode::pattern));
      visit_statements(node.child(f::InNode::statements));
      return;
    case K::InterpolatedMatchLastLineNode:
      // Of the parts of an interpolated literal, the fixed text emits nothing; the embedded code
      // and variables do.
      visit_each(node.list(f::InterpolatedMatchLastLineNode::parts));
      return;
    case K::InterpolatedRegularExpressionNode:
      visit_each(node.list(f::InterpolatedRegularExpressionNode::parts));
      return;
    case K::InterpolatedStringNode: visit_each(node.list(f::InterpolatedStringNode::parts)); return;
    case K::InterpolatedSymbolNode: visit_each(node.list(f::InterpolatedSymbolNode::parts)); return;
    case K::InterpolatedXStringNode:
      visit_each(node.list(f::InterpolatedXStringNode::parts));
      return;
    case K::MatchPredicateNode:
      visit_guarded(node.child(f::MatchPredicateNode::value));
      visit_guarded(node.child(f::MatchPredicateNode::pattern));
      return;
    case K::MatchRequiredNode:
      visit_guarded(node.child(f::MatchRequiredNode::value));
      visit_guarded(node.child(f::MatchRequiredNode::pattern));
      return;
    case K::MatchWriteNode: visit_guarded(node.child(f::MatchWriteNode::call)); return;
    case K::MultiTargetNode:
      // Covers nested targets as well, as in `(a, b), c = pair`; the splat stands between the left
      // and right groups.
      visit_each(node.list(f::MultiTargetNode::lefts));
      visit_optional(node.child(f::MultiTargetNode::rest));
      visit_each(node.list(f::MultiTargetNode::rights));
      return;
    case K::MultiWriteNode:
      visit_each(node.list(f::MultiWriteNode::lefts));
      visit_optional(node.child(f::MultiWriteNode::rest));
      visit_each(node.list(f::MultiWriteNode::rights));
      // The targets come before the value and are not matched with parts of it, so multiple
      // assignments get no ASSIGNED_FROM edges.
      visit_guarded(node.child(f::MultiWriteNode::value));
      return;
    case K::ParametersNode: visit_parameters(node); return;
    case K::ParenthesesNode: visit_optional(node.child(f::ParenthesesNode::body)); return;
    case K::PinnedExpressionNode:
      visit_guarded(node.child(f::PinnedExpressionNode::expression));
      return;
    case K::PinnedVariableNode: visit_guarded(node.child(f::PinnedVariableNode::variable)); return;
    case K::ProgramNode: visit_statements(node.child(f::ProgramNode::statements)); return;
    case K::RescueModifierNode:
      visit_guarded(node.child(f::RescueModifierNode::expression));
      visit_guarded(node.child(f::RescueModifierNode::rescue_expression));
      return;
    case K::RescueNode: visit_rescue_chain(node); return;
    case K::ShareableConstantNode: visit_guarded(node.child(f::ShareableConstantNode::write)); return;
    case K::SplatNode: visit_optional(node.child(f::SplatNode::expression)); return;
    case K::StatementsNode: visit_each(node.list(f::StatementsNode::body)); return;
    case K::UndefNode: visit_each(node.list(f::UndefNode::names)); return;
    case K::UnlessNode:
      visit_guarded(node.child(f::UnlessNode::predicate));
      visit_statements(node.child(f::UnlessNode::statements));
      visit_optional(node.child(f::UnlessNode::else_clause));
      return;
    case K::UntilNode:
      visit_guarded(node.child(f::UntilNode::predicate));
      visit_statements(node.child(f::UntilNode::statements));
      return;
    case K::WhileNode:
      visit_guarded(node.child(f::WhileNode::predicate));
      visit_statements(node.child(f::WhileNode::statements));
      return;
    case K::WhenNode:
      // The conditions of one `when` may be several; they are visited in order, before the body.
      visit_each(node.list(f::WhenNode::conditions));
      visit_statements(node.child(f::WhenNode::statements));
      return;

    // ---- leaves ----
    case K::FalseNode:
    // Nodes that add nothing to the graph. As a result a literal yields no ASSIGNED_FROM edge when
    // assigned and no PASSES_ARGUMENT edge when passed.
    case K::FloatNode:
    case K::ForwardingArgumentsNode:
    case K::ImaginaryNode:
    case K::ImplicitRestNode:
    case K::IntegerNode:
    case K::MatchLastLineNode:
    case K::NilNode:
    case K::RationalNode:
    case K::RedoNode:
    case K::RegularExpressionNode:
    case K::RetryNode:
    case K::SelfNode:
    case K::SourceEncodingNode:
    case K::SourceFileNode:
    case K::SourceLineNode:
    case K::StringNode:
    case K::SymbolNode:
    case K::TrueNode:
    case K::XStringNode: return;
  }
}

// ---- definition arms --------------------------------------------------------------

void RubyVisitor::visit_module(Node node) {
  // The name, id and outer namespace are worked out before the scope is pushed; afterwards the
  // module would count as its own parent.
  const std::string name = constant_path_name(node.child(f::ModuleNode::constant_path));
  const std::string id = type_scoped_id("MODULE", name);
  const std::string outer = lexical_namespace();
  // Remembered by its last segment, since call owners are short names too: `App::Util.run` looks
  // for "Util".
  modules_.insert(last_constant_segment(name));
  // `module Util` inside `App` is named "Util" and has the qualifiedName "App::Util"; at the top
  // level the two are equal.
  add_contains(make_node(id, "MODULE", name, node, true,
                         meta({text_entry("qualifiedName", outer.empty() ? name : outer + "::" + name)})));
  exports_.push_back({name, id, "module", std::nullopt});
  // A bare `private` in the body ends with the body, as it does in a class.
  const Visibility saved = current_visibility_;
  current_visibility_ = Visibility::Public;
  push_scope(id, RubyScopeKind::Module, node);
  visit_optional(node.child(f::ModuleNode::body));
  pop_scope();
  current_visibility_ = saved;
}

void RubyVisitor::visit_class(Node node) {
  // A class opened as `class App::User` keeps the whole path as its name.
  const std::string name = constant_path_name(node.child(f::ClassNode::constant_path));
  const std::string id = type_scoped_id("CLASS", name);
  const std::string outer = lexical_namespace();
  json metadata = json::object();
  metadata["qualifiedName"] = outer.empty() ? name : outer + "::" + name;
  if (Node superclass = node.child(f::ClassNode::superclass)) {
    // For an expression such as `Struct.new(:a)` this is the source text, which is kept in the
    // metadata although it is not linked.
    const std::string text = constant_path_name(superclass);
    metadata["superclass"] = text;
    // The namespace around the class, without the class itself: Ruby evaluates the superclass
    // before the class body opens.
    metadata["namespace"] = outer;
    // Linked after the walk to a class of this file, or by the resolver to
    // one of another file; an expression (Struct.new(..)) links nowhere.
    if (superclass.kind() == K::ConstantReadNode || superclass.kind() == K::ConstantPathNode) {
      pending_superclasses_.push_back({id, text, outer});
    }
  }
  add_contains(make_node(id, "CLASS", name, node, true, std::move(metadata)));
  exports_.push_back({name, id, "class", std::nullopt});
  const Visibility saved = current_visibility_;
  // A class body starts out public, whatever visibility was in force around it.
  current_visibility_ = Visibility::Public;
  push_scope(id, RubyScopeKind::Class, node);
  visit_optional(node.child(f::ClassNode::body));
  pop_scope();
  current_visibility_ = saved;
}

void RubyVisitor::visit_singleton_class(Node node) {
  const std::string name =
      "<<" + constant_path_name(node.child(f::SingletonClassNode::expression));
  // One type may open `class << self` several times, so the position tells these nodes apart. They
  // are not exported and have no qualifiedName, which keeps them out of the superclass lookup.
  const std::string id = positional_id("CLASS", name, node);
  add_contains(make_node(id, "CLASS", name, node, false, meta({flag_entry("singleton")})));
  // Visibility set inside `class << x` applies to its body only.
  const Visibility saved = current_visibility_;
  current_visibility_ = Visibility::Public;
  push_scope(id, RubyScopeKind::Class, node);
  visit_optional(node.child(f::SingletonClassNode::body));
  pop_scope();
  current_visibility_ = saved;
}

// Declares the method in its type, then walks parameters and body in a scope of its own.
// Everything that depends on the surroundings, such as id, owner, visibility and edges, is settled
// before that scope is pushed.
void RubyVisitor::visit_def(Node node) {
  const std::string name = constant_name(node.constant(f::DefNode::name));
  // A singleton method (`def self.x`, `def obj.x`) is another method than
  // the instance method of the same name: its parent is "<<" and the type
  // (or the receiver's text).
  std::string id = type_scoped_id("FUNCTION", name);
  std::optional<std::string> owner = enclosing_type_name();
  if (Node receiver = node.child(f::DefNode::receiver)) {
    std::string type;
    if (receiver.kind() == K::SelfNode) {
      // In class User, `def self.find` gets the owner "<<User"; at the top level it becomes
      // "<<self".
      type = enclosing_type_name().value_or("self");
      // Inside `class << self` the type name already begins with "<<"; it is stripped so that the
      // prefix added below is not doubled.
      if (type.starts_with("<<")) type.erase(0, 2);
    } else {
      // `def User.find` gives the same owner as `def self.find` inside User, and `def obj.x` gives
      // "<<obj".
      type = constant_path_name(receiver);
    }
    owner = "<<" + type;
    id = analyzer::semantic_id(file_, "FUNCTION", name, *owner);
  }
  json metadata = meta({text_entry("kind", "method"),
                        text_entry("visibility", std::string(visibility_name(current_visibility_)))});
  // What calls name this method by: the type (or "<<" and the type for a
  // singleton method) as its id's parent gives it.
  if (owner) metadata["owner"] = *owner;
  if (node.child(f::DefNode::receiver)) metadata["static"] = true;
  add_declaration(make_node(id, "FUNCTION", name, node, current_visibility_ == Visibility::Public,
                            std::move(metadata)));
  // Only methods inside a type get this edge; a top-level method is tied to the file by the edges
  // of add_declaration and push_scope.
  if (enclosing_type_name()) add_plain_edge(innermost_scope(), id, "HAS_METHOD");
  // A method may be defined inside another one, so the outer function's id is kept and put back
  // afterwards.
  std::optional<std::string> saved = std::move(current_function_);
  current_function_ = id;
  push_scope(id, RubyScopeKind::Function, node);
  // Parameters come first, so they are already declared in the method's scope when the body is
  // walked.
  if (Node parameters = node.child(f::DefNode::parameters)) visit_parameters(parameters);
  visit_optional(node.child(f::DefNode::body));
  pop_scope();
  current_function_ = std::move(saved);
}

// Blocks, lambdas, BEGIN and END: functions without a name that code could use. They go out
// through add_contains, not add_declaration, and are identified by position because many share a
// name like "<block>". Their own scope holds the names declared inside, while reads climb from it
// to the code around.
void RubyVisitor::visit_function_like(Node node, std::string_view name, std::string_view kind) {
  const std::string id = positional_id("FUNCTION", name, node);
  add_contains(make_node(id, "FUNCTION", std::string(name), node, false,
                         meta({text_entry("kind", std::string(kind))})));
  std::optional<std::string> saved = std::move(current_function_);
  current_function_ = id;
  push_scope(id, RubyScopeKind::Function, node);
  switch (node.kind()) {
    case K::BlockNode:
      visit_optional(node.child(f::BlockNode::parameters));
      visit_optional(node.child(f::BlockNode::body));
      break;
    case K::LambdaNode:
      visit_optional(node.child(f::LambdaNode::parameters));
      visit_optional(node.child(f::LambdaNode::body));
      break;
    case K::PreExecutionNode: visit_statements(node.child(f::PreExecutionNode::statements)); break;
    case K::PostExecutionNode: visit_statements(node.child(f::PostExecutionNode::statements)); break;
    // Reached when visit_node sends a kind here that has no arm above; a new caller must add one.
    default: throw std::logic_error("ruby_analyzer: unhandled Prism node variant");
  }
  pop_scope();
  current_function_ = std::move(saved);
}

void RubyVisitor::visit_for(Node node) {
  // The loop variable and the collection are visited before the scope opens, because in Ruby the
  // variable of a `for` lives on after the loop and belongs to the surrounding code.
  visit_guarded(node.child(f::ForNode::index));
  visit_guarded(node.child(f::ForNode::collection));
  // A Block scope gets its SCOPE node from push_scope, so none is added here.
  push_scope(positional_id("SCOPE", "for", node), RubyScopeKind::Block, node);
  visit_statements(node.child(f::ForNode::statements));
  pop_scope();
}

void RubyVisitor::visit_parameter(Node node, std::string name, json metadata, Node value) {
  // The id is built first, as the name is moved into the node on the next line.
  const std::string id = function_scoped_id("PARAMETER", name);
  add_declaration(make_node(id, "PARAMETER", std::move(name), node, false, std::move(metadata)));
  // The default value is walked for its references and calls, but no ASSIGNED_FROM edge is made
  // from it.
  visit_optional(value);
}

void RubyVisitor::visit_numbered_parameters(Node node) {
  const uint32_t maximum = node.number(f::NumberedParametersNode::maximum);
  // A block that uses `_2` has a maximum of 2 and declares both `_1` and `_2`, even if `_1` is not
  // used. They share the location of the one node.
  for (uint32_t i = 1; i <= maximum; ++i) {
    visit_parameter(node, fmt::format("_{}", i), meta({flag_entry("numbered")}));
  }
}

// Constants are exported wherever they stand. `type_scoped` is false for plain writes and targets
// with a path such as `A::B = 1`, whose name already says where the constant belongs.
void RubyVisitor::visit_constant(Node node, std::string name, bool type_scoped, Node value) {
  const std::string id = type_scoped ? type_scoped_id("CONSTANT", name) : plain_id("CONSTANT", name);
  add_declaration(make_node(id, "CONSTANT", std::move(name), node, true));
  // Must follow the declaration: assign_from counts the nodes on entry and would otherwise take
  // the constant itself for its value.
  if (value) assign_from(id, value);
}

void RubyVisitor::visit_variable(Node node, std::string name, std::string_view kind,
                                 bool type_scoped, Node value) {
  // Globals come with type_scoped false, as they are the same variable in every type; the other
  // kinds take the enclosing type into the id.
  const std::string id = type_scoped ? type_scoped_id("VARIABLE", name) : plain_id("VARIABLE", name);
  add_declaration(make_node(id, "VARIABLE", std::move(name), node, false,
                            meta({text_entry("kind", std::string(kind))})));
  if (value) assign_from(id, value);
}

void RubyVisitor::visit_class_variable_compound_write(std::string name, Node location,
                                                      Node value) {
  // The read half of `@@count += 1` makes no REFERENCE of its own; the graph shows the write and
  // its value.
  visit_variable(location, std::move(name), "class", true, value);
}

void RubyVisitor::visit_instance_variable_compound_write(std::string name, Node location,
                                                         Node value) {
  visit_variable(location, std::move(name), "instance", true, value);
}

void RubyVisitor::visit_global_variable_compound_write(std::string name, Node location,
                                                       Node value) {
  visit_variable(location, std::move(name), "global", false, value);
}

void RubyVisitor::visit_constant_compound_write(std::string name, Node location, Node value) {
  // Passes type_scoped as true for paths as well, so the id of `A::B ||= 1` includes the enclosing
  // type.
  visit_constant(location, std::move(name), true, value);
}

// ---- call, reference, import and issue arms ---------------------------------------

void RubyVisitor::visit_call(Node node) {
  // Much of what looks like syntax in Ruby is a method call. The names tested here declare
  // something or change state, so they get their own arms and no CALL node. `include` and its kin
  // qualify only with constants as arguments; `extend self` thus ends up as an ordinary call.
  const std::string method = constant_name(node.constant(f::CallNode::name));
  if (method == "require" || method == "require_relative") {
    visit_require(node, method);
  } else if ((method == "include" || method == "extend" || method == "prepend") && is_mixin(node)) {
    visit_mixin(node, method);
  } else if (method == "public") {
    visit_visibility(node, Visibility::Public);
  } else if (method == "private") {
    visit_visibility(node, Visibility::Private);
  } else if (method == "protected") {
    visit_visibility(node, Visibility::Protected);
  } else if (method == "attr_reader" || method == "attr_writer" || method == "attr_accessor") {
    visit_attribute(node, method);
  } else if (method == "alias_method") {
    visit_alias_method(node);
  } else {
    visit_ordinary_call(node, method);
  }
}

namespace {

// Gives an empty list for a call without arguments, so callers can loop or ask for the size
// without testing first.
NodeList call_arguments(Node call) {
  Node arguments = call.child(f::CallNode::arguments);
  return arguments ? arguments.list(f::ArgumentsNode::arguments) : NodeList();
}

}  // namespace

// Emits the CALL node, notes what it probably calls, and links its arguments. The owner has three
// states: absent for a receiver known only at run time, empty for a top-level method, and
// otherwise the type that would hold the method. Just the first keeps the call out of
// pending_calls_.
void RubyVisitor::visit_ordinary_call(Node node, const std::string& method) {
  Node receiver = node.child(f::CallNode::receiver);
  json metadata = json::object();
  std::string name = method;
  if (receiver) {
    const std::string text = constant_path_name(receiver);
    // The name includes the receiver as written: `user.save` and `post.save` are different names,
    // while the metadata keeps "save" by itself under "method".
    name = text + "." + method;
    metadata["receiver"] = text;
  }
  metadata["method"] = method;
  // The FUNCTION this call names when the file or the graph has it: a method
  // of the enclosing type for a call without receiver or on self (singleton
  // methods inside singleton methods), a singleton method of a named constant
  // (`initialize` for `new`), a top-level method at the top level. Other
  // receivers are only known at run time.
  std::optional<std::string> owner;
  if (!receiver || receiver.kind() == K::SelfNode) {
    const std::optional<std::string> type = enclosing_type_name();
    if (!type) {
      // Empty is not the same as absent: it tells resolve_calls_and_superclasses to look for a
      // method without a parent.
      owner = "";
    } else if (!type->starts_with("<<") && current_function_ && current_function_->find("[in:<<") != std::string::npos) {
      // Inside `def self.find` of User, the function's id contains "[in:<<User", so a bare `build`
      // is looked for among the singleton methods as "<<User".
      owner = "<<" + *type;
    } else {
      owner = *type;
    }
  } else if (receiver.kind() == K::ConstantReadNode || receiver.kind() == K::ConstantPathNode) {
    const std::string constant = last_constant_segment(constant_path_name(receiver));
    // `User.new` runs an instance method, so its owner is "User" and the callee becomes
    // `initialize`; `User.find` looks under "<<User".
    owner = method == "new" ? constant : "<<" + constant;
  } else {
    metadata["dynamicReceiver"] = true;
  }
  if (!receiver && is_kernel_method(method)) metadata["builtin"] = true;
  const std::string callee = owner && receiver && method == "new" ? std::string("initialize") : method;
  if (owner) {
    metadata["calleeOwner"] = *owner;
    metadata["calleeName"] = callee;
    // The enclosing type's qualified name: its superclasses and mixins may
    // define the method instead.
    if (!receiver || receiver.kind() == K::SelfNode) {
      // For a call in User inside App this is "App::User". At the top level it would be empty and
      // is left out.
      if (const std::string outer = lexical_namespace(); !outer.empty()) metadata["namespace"] = outer;
    }
  }
  const std::string id = positional_id("CALL", name, node);
  // Added before the arguments and the receiver are walked, so that an assignment or an outer call
  // links to this call and not to one of its parts.
  add_contains(make_node(id, "CALL", name, node, false, std::move(metadata)));
  // Keeps the id just made, as the edge is added after the walk and needs exactly this node.
  if (owner) pending_calls_.push_back({id, callee, *owner});
  uint32_t index = 0;
  for (Node argument : call_arguments(node)) {
    const size_t before = nodes_.size();
    visit_guarded(argument);
    // A plain variable, constant or `self` also puts its name on the edge; other expressions have
    // no single name.
    std::optional<std::string> argument_name;
    switch (argument.kind()) {
      case K::LocalVariableReadNode:
        argument_name = constant_name(argument.constant(f::LocalVariableReadNode::name));
        break;
      case K::InstanceVariableReadNode:
        argument_name = constant_name(argument.constant(f::InstanceVariableReadNode::name));
        break;
      case K::ConstantReadNode:
        argument_name = constant_name(argument.constant(f::ConstantReadNode::name));
        break;
      case K::SelfNode: argument_name = "self"; break;
      default: break;
    }
    // The argument's first node is what is passed; a literal makes none.
    if (nodes_.size() > before) {
      // The index counts literals too. In `foo(1, x)` the literal has no edge and `x` gets index
      // 1, so the number is the argument's place in the call. In `foo(bar(x))` the edge goes to
      // the call of `bar`.
      json edge_metadata = meta({{"index", index}});
      if (argument_name) edge_metadata["name"] = *argument_name;
      add_plain_edge(id, nodes_[before].id, "PASSES_ARGUMENT", std::move(edge_metadata));
    }
    ++index;
  }
  // Receiver and block come after the arguments, so their nodes cannot be taken for an argument's
  // first node.
  visit_optional(receiver);
  visit_optional(node.child(f::CallNode::block));
}

void RubyVisitor::visit_require(Node node, const std::string& method) {
  const NodeList arguments = call_arguments(node);
  std::optional<std::string> literal;
  // `require "json"` gives the path "json"; a computed path becomes "<dynamic>", so the import
  // still shows.
  if (!arguments.empty()) literal = string_literal_value(arguments[0]);
  const std::string path = literal ? *literal : std::string("<dynamic>");
  const std::string id = positional_id("IMPORT", path, node);
  add_contains(make_node(id, "IMPORT", path, node, false,
                         meta({text_entry("kind", method), text_entry("source", path)})));
  // The edge starts at the file's module even inside a class or method, as a require loads a file
  // for the whole program.
  add_plain_edge(module_id_, id, "IMPORTS_FROM", meta({text_entry("source", path)}));
}

bool RubyVisitor::is_mixin(Node node) {
  // `include M`, `obj.extend(M)`: modules named by constants;
  // `path.prepend("/")` is an ordinary call.
  const NodeList arguments = call_arguments(node);
  if (arguments.empty()) return false;
  for (Node argument : arguments) {
    // One argument that is no constant makes the whole call ordinary, including the constants
    // beside it.
    if (argument.kind() != K::ConstantReadNode && argument.kind() != K::ConstantPathNode) return false;
  }
  return true;
}

void RubyVisitor::visit_mixin(Node node, const std::string& method) {
  const std::string outer = lexical_namespace();
  for (Node argument : call_arguments(node)) {
    const std::string name = constant_path_name(argument);
    // `include A, B` gives two imports. Both take the position of the call and differ by name.
    const std::string id = positional_id("IMPORT", name, node);
    add_contains(make_node(id, "IMPORT", name, node, false,
                           meta({text_entry("kind", method), text_entry("source", name), text_entry("namespace", outer)})));
    // Starts at the innermost scope, unlike a require, because a mixin changes the type in whose
    // body it stands.
    add_plain_edge(innermost_scope(), id, "IMPORTS_FROM", meta({text_entry("kind", method)}));
  }
}

void RubyVisitor::visit_visibility(Node node, Visibility visibility) {
  const NodeList arguments = call_arguments(node);
  if (arguments.empty()) {
    // A bare `private` holds for what follows in the body. visit_module, visit_class and
    // visit_singleton_class put the old value back at the end.
    current_visibility_ = visibility;
    return;
  }
  // `private def x` changes the visibility for its arguments only: the method is visited as
  // private, and the next one has the former visibility again.
  const Visibility saved = current_visibility_;
  current_visibility_ = visibility;
  visit_each(arguments);
  current_visibility_ = saved;
}

void RubyVisitor::visit_attribute(Node node, const std::string& method) {
  // `attr_accessor` satisfies both tests, so `attr_accessor :name` declares `name` and `name=`.
  const bool reader = method != "attr_writer";
  const bool writer = method != "attr_reader";
  const std::string visibility(visibility_name(current_visibility_));
  const bool exported = current_visibility_ == Visibility::Public;
  // The generated methods have no `def` of their own, so they take the position of the attr call.
  // They get the same type-scoped ids as written methods, and calls to them resolve in the same
  // way.
  auto add = [&](std::string name, const char* kind) {
    const std::string id = type_scoped_id("FUNCTION", name);
    add_declaration(make_node(id, "FUNCTION", std::move(name), node, exported,
                              meta({text_entry("kind", kind), text_entry("visibility", visibility)})));
    if (enclosing_type_name()) add_plain_edge(innermost_scope(), id, "HAS_METHOD");
  };
  for (Node argument : call_arguments(node)) {
    const std::optional<std::string> name = string_or_symbol_value(argument);
    // An argument without a literal name, such as `*NAMES`, is skipped and the others still count.
    if (!name) continue;
    if (reader) add(*name, "attr_reader");
    if (writer) add(*name + "=", "attr_writer");
  }
}

void RubyVisitor::visit_alias_method(Node node) {
  const NodeList arguments = call_arguments(node);
  // Without both names there is nothing to declare.
  if (arguments.size() < 2) return;
  const std::string name = string_or_symbol_value(arguments[0]).value_or("");
  const std::string aliased = string_or_symbol_value(arguments[1]).value_or("");
  // The same kind of node as the `alias` keyword gives, with the visibility recorded in addition.
  add_declaration(make_node(
      type_scoped_id("FUNCTION", name), "FUNCTION", name, node,
      current_visibility_ == Visibility::Public,
      meta({text_entry("kind", "alias"), text_entry("alias_of", aliased),
            text_entry("visibility", std::string(visibility_name(current_visibility_)))})));
}

// Serves `a.b ||= v` and its relatives. The CALL is not put into pending_calls_, so it gets no
// CALLS edge.
void RubyVisitor::visit_call_write(Node node, std::string name, Node value, Node receiver) {
  add_call_node(positional_id("CALL", name, node), name, node);
  visit_guarded(value);
  visit_optional(receiver);
}

// Handles writes through brackets, such as `h[k] ||= v`. The fields have other indexes in each
// kind, so the switch picks them out and the shared end visits them. A plain read `h[k]` is a
// CallNode and does not come here.
void RubyVisitor::visit_index_call(Node node) {
  Node receiver, arguments, value;
  switch (node.kind()) {
    case K::IndexAndWriteNode:
      receiver = node.child(f::IndexAndWriteNode::receiver);
      arguments = node.child(f::IndexAndWriteNode::arguments);
      value = node.child(f::IndexAndWriteNode::value);
      break;
    case K::IndexOperatorWriteNode:
      receiver = node.child(f::IndexOperatorWriteNode::receiver);
      arguments = node.child(f::IndexOperatorWriteNode::arguments);
      value = node.child(f::IndexOperatorWriteNode::value);
      break;
    case K::IndexOrWriteNode:
      receiver = node.child(f::IndexOrWriteNode::receiver);
      arguments = node.child(f::IndexOrWriteNode::arguments);
      value = node.child(f::IndexOrWriteNode::value);
      break;
    // A target in a multiple assignment has no value of its own; `value` stays empty and is
    // skipped at the end.
    case K::IndexTargetNode:
      receiver = node.child(f::IndexTargetNode::receiver);
      arguments = node.child(f::IndexTargetNode::arguments);
      break;
    default: throw std::logic_error("ruby_analyzer: unhandled Prism node variant");
  }
  // The calls share the name "[]" and are told apart by position.
  add_call_node(positional_id("CALL", "[]", node), "[]", node);
  visit_optional(receiver);
  if (arguments) visit_each(arguments.list(f::ArgumentsNode::arguments));
  visit_optional(value);
}

// `super` and `yield` name no method that could be looked up, so nothing is noted for later. Their
// arguments are walked but not linked by PASSES_ARGUMENT.
void RubyVisitor::visit_keyword_call(Node node, std::string name, json metadata, Node arguments) {
  add_contains(make_node(positional_id("CALL", name, node), "CALL", name, node, false,
                         std::move(metadata)));
  if (arguments) visit_each(arguments.list(f::ArgumentsNode::arguments));
}

// Emits a REFERENCE at the place of the read. `kind` is absent for `it`, and the metadata is then
// an empty object.
void RubyVisitor::visit_reference(Node node, std::string name,
                                  std::optional<std::string_view> kind, bool lookup) {
  const std::string id = positional_id("REFERENCE", name, node);
  json metadata = json::object();
  if (kind) metadata["kind"] = std::string(*kind);
  add_contains(make_node(id, "REFERENCE", name, node, false, std::move(metadata)));
  // The name is moved here because this is its last use. Without `lookup` the read stays unlinked
  // on purpose, not as a failed resolution.
  if (lookup) add_reads_from(std::move(name), id);
}

}  // namespace tessary::ruby_analyzer
