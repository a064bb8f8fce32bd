#include "pipeline/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analyzer/result_ids.h"
#include "blake3_hash.h"
#include "config/path_text.h"
#include "gc/state_file.h"
#include "pipeline/log_output.h"
#include "pipeline/phase_clock.h"

namespace tessary::pipeline {

const std::array<std::string_view, 2> kUnresolvedQueries = {
    // Calls of the standard library and calls whose receiver is known only at
    // run time are no unresolved symbols (the analyzers mark them).
    R"(violation(X, Name, File) :- node(X, "CALL"), attr(X, "name", Name), attr(X, "file", File), \+ edge(X, _, "CALLS"), \+ node_attr(X, "builtin", "true"), \+ node_attr(X, "dynamicReceiver", "true").)",
    R"(violation(X, Name, File) :- node(X, "IMPORT_BINDING"), attr(X, "name", Name), attr(X, "file", File), \+ edge(X, _, "IMPORTS_FROM").)",
};

std::unordered_set<std::string> nodes_of_other_projects(quor::QuorClient& client, std::string_view project) {
  std::unordered_set<std::string> others;
  if (project.empty()) return others;
  for (const char* type : {"CALL", "IMPORT_BINDING"}) {
    auto nodes = client.query_nodes(type);
    if (!nodes.ok()) continue;
    for (const quor::WireNode& node : nodes.value()) {
      if (node.semantic_id && node.semantic_id->starts_with("tessary://") &&
          !analyzer::node_in_project(node.semantic_id, node.file, project)) {
        others.insert(node.id);
      }
    }
  }
  return others;
}

std::map<std::string, std::string> load_module_index(quor::QuorClient& client, std::string_view project,
                                                     bool* other_projects,
                                                     std::optional<std::vector<quor::WireNode>>* read,
                                                     bool* read_ok) {
  std::map<std::string, std::string> index;
  if (other_projects != nullptr) *other_projects = true;
  if (read != nullptr) read->reset();
  auto modules = client.query_nodes("MODULE");
  if (read_ok != nullptr) *read_ok = modules.ok();
  if (!modules.ok()) return index;
  bool others = false;
  for (const quor::WireNode& node : modules.value()) {
    if (node.file) index[*node.file] = node.id;
    others = others || (node.semantic_id && node.semantic_id->starts_with("tessary://") &&
                        (project.empty() || !analyzer::node_in_project(node.semantic_id, node.file, project)));
  }
  if (other_projects != nullptr) *other_projects = others;
  if (read != nullptr) *read = std::move(modules).value();
  return index;
}

std::vector<analyzer::UnresolvedReference> unresolved_rows(const std::vector<quor::DatalogResult>& results) {
  auto text_of = [](const quor::DatalogResult& row, const char* name) -> std::string {
    const auto it = row.bindings.find(name);
    return it != row.bindings.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
  };
  std::vector<analyzer::UnresolvedReference> rows;
  for (const quor::DatalogResult& row : results) {
    std::string node = text_of(row, "X");
    if (node.empty()) continue;
    rows.push_back(analyzer::UnresolvedReference{std::move(node), text_of(row, "Name"), text_of(row, "File")});
  }
  return rows;
}

size_t count_metadata_word(const std::vector<quor::WireNode>& nodes, std::string_view word) {
  size_t count = 0;
  for (const quor::WireNode& node : nodes) {
    if (node.metadata && node.metadata->find(word) != std::string::npos) ++count;
  }
  return count;
}

namespace {

// What follows the digits of a text that opens with a "_generation"
// member ({"_generation":<digits>...), or nothing for another text. The
// stamped texts are written with sorted keys, so this is how they begin.
std::optional<std::string_view> after_leading_generation(std::string_view text) {
  constexpr std::string_view kHead = "{\"_generation\":";
  if (!text.starts_with(kHead)) return std::nullopt;
  size_t to = kHead.size();
  while (to < text.size() && text[to] >= '0' && text[to] <= '9') ++to;
  if (to == kHead.size()) return std::nullopt;
  return text.substr(to);
}

// The metadata as a JSON object without "_generation"; nothing when the
// text is no JSON object.
std::optional<nlohmann::json> object_without_generation(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  doc.erase("_generation");
  return doc;
}

constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t fnv1a(uint64_t h, std::string_view text) {
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= kFnvPrime;
  }
  return h;
}

// Each field with its length, so that no two nodes read alike.
uint64_t digest_field(uint64_t h, std::string_view text) {
  h = fnv1a(h, std::to_string(text.size()));
  h = fnv1a(h, ":");
  return fnv1a(h, text);
}

std::string_view identity_of(const quor::WireNode& node) {
  return node.semantic_id ? std::string_view(*node.semantic_id) : std::string_view(node.id);
}

constexpr std::string_view kStateHead = "tessary unresolved diagnostics 1\n";
constexpr std::string_view kMadeFromHead = "made from ";

// "<length>:<text>" at the front of `text`, which it leaves after the text.
std::optional<std::string_view> take_counted(std::string_view& text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  size_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + colon, length);
  if (error != std::errc() || end != text.data() + colon || length > text.size() - colon - 1) return std::nullopt;
  const std::string_view out = text.substr(colon + 1, length);
  text.remove_prefix(colon + 1 + length);
  return out;
}

// "<length>:<text>": texts put one after another so never read alike.
void put_counted(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

template <typename... Texts>
void put_all_counted(std::string& out, const Texts&... texts) {
  (put_counted(out, texts), ...);
}

// `count` lower-case hexadecimal digits then `end` at the front of `text`,
// which it leaves after them.
std::optional<std::string_view> take_hex(std::string_view& text, size_t count, char end) {
  if (text.size() <= count || text[count] != end) return std::nullopt;
  const std::string_view digits = text.substr(0, count);
  const bool hex = std::all_of(digits.begin(), digits.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return std::nullopt;
  text.remove_prefix(count + 1);
  return digits;
}

// The 16 digits of the key an earlier program wrote, which stands for no key.
constexpr size_t kEarlierKeyDigits = 16;

}  // namespace

uint64_t diagnostic_digest(const quor::WireNode& node) {
  uint64_t h = kFnvBasis;
  h = digest_field(h, node.semantic_id ? "s" : "-");
  // An absent text is told from every present one by its field's length.
  for (const std::optional<std::string>* text : {&node.node_type, &node.name, &node.file}) {
    h = *text ? digest_field(digest_field(h, "="), **text) : digest_field(h, "-");
  }
  h = digest_field(h, node.exported ? "e" : "-");
  // The metadata as it reads without its run stamp: the text after the
  // stamp where it opens with one (as every stamped record does), else the
  // JSON object without it written again, else the text as it stands.
  if (!node.metadata) return digest_field(h, "-");
  if (const auto rest = after_leading_generation(*node.metadata)) return digest_field(digest_field(h, "L"), *rest);
  if (const auto object = object_without_generation(*node.metadata)) {
    return digest_field(digest_field(h, "J"), object->dump());
  }
  return digest_field(digest_field(h, "T"), *node.metadata);
}

HeldDiagnostics held_diagnostics_of(const std::vector<quor::WireNode>& nodes) {
  HeldDiagnostics held;
  held.reserve(nodes.size());
  for (const quor::WireNode& node : nodes) held[std::string(identity_of(node))] = diagnostic_digest(node);
  return held;
}

std::string diagnostics_state_text(std::string_view file, const HeldDiagnostics& held,
                                   const std::optional<DiagnosticsKey>& made_from) {
  // In identity order, so that the same diagnostics give the same text.
  std::vector<std::pair<std::string_view, uint64_t>> sorted(held.begin(), held.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out(kStateHead);
  put_counted(out, file);
  out += '\n';
  // Its own line, which no digest line can be taken for (it opens with no
  // hexadecimal digit); a program without it reads no state from the text
  // and reads the server instead.
  if (made_from) out += fmt::format("{}{}\n", kMadeFromHead, *made_from);
  for (const auto& [identity, digest] : sorted) {
    out += fmt::format("{:016x} ", digest);
    put_counted(out, identity);
    out += '\n';
  }
  return out;
}

std::optional<HeldDiagnostics> parse_diagnostics_state(std::string_view text, std::string_view file,
                                                       std::optional<DiagnosticsKey>* made_from) {
  if (made_from != nullptr) made_from->reset();
  if (!text.starts_with(kStateHead)) return std::nullopt;
  text.remove_prefix(kStateHead.size());
  const auto named = take_counted(text);
  if (!named || *named != file || !text.starts_with('\n')) return std::nullopt;
  text.remove_prefix(1);
  std::optional<DiagnosticsKey> key;
  if (text.starts_with(kMadeFromHead)) {
    text.remove_prefix(kMadeFromHead.size());
    // An earlier program's key stands for no key: the diagnostics it came
    // with still read, and are made again.
    if (const auto digits = take_hex(text, kDiagnosticsKeyDigits, '\n')) {
      key = DiagnosticsKey(*digits);
    } else if (!take_hex(text, kEarlierKeyDigits, '\n')) {
      return std::nullopt;
    }
  }
  HeldDiagnostics held;
  while (!text.empty()) {
    uint64_t digest = 0;
    const auto digits = take_hex(text, 16, ' ');
    if (!digits) return std::nullopt;
    std::from_chars(digits->data(), digits->data() + digits->size(), digest, 16);
    const auto identity = take_counted(text);
    if (!identity || !text.starts_with('\n')) return std::nullopt;
    text.remove_prefix(1);
    if (!held.emplace(std::string(*identity), digest).second) return std::nullopt;
  }
  if (made_from != nullptr) *made_from = key;
  return held;
}

const std::string& running_program_identity() {
  static const std::string identity = [] {
    struct stat st {};
    if (::stat("/proc/self/exe", &st) == 0) {
      return fmt::format("exe {}:{}:{}:{}.{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                         static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                         static_cast<int64_t>(st.st_mtim.tv_nsec));
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return fmt::format("process {}:{}", static_cast<int64_t>(::getpid()),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }();
  return identity;
}

DiagnosticsKey diagnostics_made_from(const std::vector<analyzer::UnresolvedReference>& rows,
                                     const std::set<std::string>& module_files, std::string_view project,
                                     std::string_view file, std::string_view program) {
  // The digests of the issues made of one sample row, external and
  // internal: they change with the way this program writes its issues,
  // a second check beside the program's identity.
  static const std::string kMadeOfASample = [] {
    const std::vector<analyzer::UnresolvedReference> sample = {{"n", "s", "f"}};
    std::string out;
    for (const std::set<std::string>& modules : {std::set<std::string>{}, std::set<std::string>{"s"}}) {
      const analyzer::GraphFacts made = analyzer::emit_unresolved_import_diagnostics(
          sample, modules, "p", analyzer::BuildStamp{1, "unresolved-diagnostics"}, "f");
      for (const quor::WireNode& node : made.nodes) put_counted(out, std::to_string(diagnostic_digest(node)));
      for (const quor::WireEdge& edge : made.edges) {
        put_all_counted(out, edge.src, edge.dst, edge.edge_type);
      }
    }
    return out;
  }();
  std::string in;
  put_all_counted(in, program, kMadeOfASample, project, file);
  // The module files tell each row's issue internal or external. The
  // virtual file's own module is among them from the run after the one
  // that first wrote it: it stands in the key as the rows whose symbol it
  // contains, so that its coming alone changes nothing that it changes
  // nothing in.
  const bool own_module = module_files.contains(std::string(file));
  put_counted(in, std::to_string(rows.size()));
  for (const analyzer::UnresolvedReference& r : rows) {
    const bool in_own = own_module && file.find(analyzer::strip_relative_prefix(r.symbol)) != std::string_view::npos;
    put_all_counted(in, r.node, r.symbol, r.file, in_own ? "1" : "0");
  }
  put_counted(in, std::to_string(module_files.size() - (own_module ? 1 : 0)));
  for (const std::string& m : module_files) {
    if (m != file) put_counted(in, m);
  }
  return blake3::hex(blake3::hash(in)).substr(0, kDiagnosticsKeyDigits);
}

DiagnosticsChange diagnostics_change(const HeldDiagnostics& held, const std::vector<quor::WireNode>& made) {
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(made.size());
  for (size_t i = 0; i < made.size(); ++i) last[identity_of(made[i])] = i;
  DiagnosticsChange change;
  change.made.reserve(last.size());
  for (const auto& [identity, i] : last) {
    const uint64_t digest = diagnostic_digest(made[i]);
    const std::string& key = change.made.emplace(std::string(identity), digest).first->first;
    const auto it = held.find(key);
    if (it == held.end() || it->second != digest) change.written.push_back(i);
  }
  for (const auto& [identity, digest] : held) {
    if (!last.contains(identity)) change.removed.push_back(identity);
  }
  std::sort(change.written.begin(), change.written.end());
  std::sort(change.removed.begin(), change.removed.end());
  return change;
}

std::string diagnostics_state_path(const std::string& root) {
  const std::string dir = config::join_text(root, ".tessary");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return config::join_text(dir, "unresolved-diagnostics.state");
}

namespace {

// Writes what differs between the held diagnostics (nothing: unknown) and
// `facts`, made from the inputs of key `made_from`, and keeps what the file
// then holds in the state file, with that key. `held_made_from`: the key
// the state file held the diagnostics with.
Status write_diagnostics(RunConnection& connection, const DiagnosticsInputs& inputs, const std::string& file,
                         const analyzer::GraphFacts& facts, const std::optional<HeldDiagnostics>& held,
                         bool held_from_state, const DiagnosticsKey& made_from,
                         const std::optional<DiagnosticsKey>& held_made_from) {
  const bool keeps_state = !inputs.state_path.empty();
  std::optional<DiagnosticsChange> change;
  if (held) change = diagnostics_change(*held, facts.nodes);
  // The made digests once: the change has them where there is one.
  auto state_text = [&] {
    return change ? diagnostics_state_text(file, change->made, made_from)
                  : diagnostics_state_text(file, held_diagnostics_of(facts.nodes), made_from);
  };
  auto save_state = [&] {
    if (keeps_state) (void)gc::write_state_file(inputs.state_path, state_text());
  };
  if (change && change->empty()) {
    // Kept again under the new key, so that the next run with these inputs
    // need not make them.
    if (!held_from_state || held_made_from != made_from) save_state();
    return {};
  }
  const bool whole = !change || !inputs.incremental || held->empty() || facts.nodes.empty() ||
                     change->removed.size() > kMostDiagnosticDeletes ||
                     change->removed.size() + change->written.size() >= facts.nodes.size();
  // From here until the state is saved again the server may hold what no
  // state file says: a run that ends in between leaves none behind.
  if (keeps_state && std::remove(inputs.state_path.c_str()) != 0 && errno != ENOENT) {
    return common::fail(Error(fmt::format("Failed to remove {}: {}", inputs.state_path, std::strerror(errno))));
  }
  TRY_ASSIGN(quor::QuorClient * client, connection.usable());
  auto failed = [](const quor::ClientError& error) {
    return common::fail(with_context("Failed to commit unresolved diagnostics", error));
  };
  if (whole) {
    // The state text is made while the server takes the commit; it is
    // written only once the commit is in.
    std::future<std::string> made_text;
    if (keeps_state && !change) {
      try {
        made_text = std::async(std::launch::async, state_text);
      } catch (const std::system_error&) {
        // No thread to be had: the text is made after the commit.
      }
    }
    const std::vector<std::string> changed = {file};
    if (auto committed = client->commit_batch(changed, facts.nodes, facts.edges, true); !committed.ok()) {
      return failed(committed.error());
    }
    if (made_text.valid()) {
      (void)gc::write_state_file(inputs.state_path, made_text.get());
    } else {
      save_state();
    }
    return {};
  }
  for (const std::string& identity : change->removed) {
    if (auto deleted = client->delete_node(identity); !deleted.ok()) return failed(deleted.error());
  }
  if (!change->written.empty()) {
    std::unordered_map<std::string_view, size_t> edge_to;
    for (size_t i = 0; i < facts.edges.size(); ++i) edge_to[facts.edges[i].dst] = i;
    std::vector<quor::WireNode> nodes;
    std::vector<quor::WireEdge> edges;
    for (const size_t i : change->written) {
      nodes.push_back(facts.nodes[i]);
      if (const auto it = edge_to.find(facts.nodes[i].id); it != edge_to.end()) edges.push_back(facts.edges[it->second]);
    }
    if (auto committed = client->commit_batch({}, nodes, edges, true); !committed.ok()) return failed(committed.error());
  }
  // The store keeps deletions in memory until its next flush: the state
  // file may name what the server holds only once they are durable.
  if (!change->removed.empty()) {
    if (auto flushed = client->rebuild_indexes(); !flushed.ok()) return failed(flushed.error());
  }
  save_state();
  return {};
}

}  // namespace

Status run_unresolved_diagnostics(RunConnection& connection, const DiagnosticsInputs& inputs,
                                  const config::LogSink& sink) {
  // What the packs wrote is flushed and indexed before the queries read it.
  {
    TRY_ASSIGN(quor::QuorClient * client, connection.usable());
    if (auto rebuilt = client->rebuild_indexes(); !rebuilt.ok()) {
      return common::fail(with_context("Failed to rebuild indexes before unresolved diagnostics", rebuilt.error()));
    }
  }
  const auto query_start = SteadyClock::now();
  std::vector<analyzer::UnresolvedReference> rows;
  bool any_answered = false;
  for (const std::string_view query : kUnresolvedQueries) {
    auto client = connection.usable();
    if (!client.ok()) {
      log(sink, config::LogLevel::kWarn,
          fmt::format("Unresolved diagnostics query failed: {}", client.error().display()));
      continue;
    }
    auto results = client.value()->execute_datalog(query);
    if (!results.ok()) {
      log(sink, config::LogLevel::kWarn,
          fmt::format("Unresolved diagnostics query failed: {}", results.error().message()));
      continue;
    }
    any_answered = true;
    for (auto& row : unresolved_rows(results.value())) rows.push_back(std::move(row));
  }
  // Both queries failed: nothing is known, so the earlier diagnostics stay.
  if (!any_answered) return {};
  // The queries see every project of the database: the others' references
  // are theirs to file.
  if (!rows.empty() && inputs.other_projects.value_or(true)) {
    TRY_ASSIGN(quor::QuorClient * client, connection.usable());
    const std::unordered_set<std::string> others = nodes_of_other_projects(*client, inputs.project);
    std::erase_if(rows, [&](const analyzer::UnresolvedReference& row) { return others.contains(row.node); });
  }

  const std::string file = analyzer::unresolved_diagnostics_file(inputs.project);
  const DiagnosticsKey made_from = diagnostics_made_from(rows, inputs.module_files, inputs.project, file);
  std::optional<HeldDiagnostics> held;
  std::optional<DiagnosticsKey> held_made_from;
  bool held_from_state = false;
  // A fresh database holds none of the diagnostics a state file names.
  if (inputs.incremental && !inputs.state_path.empty() && !inputs.fresh_database) {
    if (const std::optional<std::string> text = gc::read_state_file(inputs.state_path)) {
      held = parse_diagnostics_state(*text, file, &held_made_from);
      held_from_state = held.has_value();
    }
  }
  // What the file holds was made from these very inputs: making the
  // issues again would only find them unchanged.
  if (held_from_state && held_made_from == made_from) {
    log(sink, config::LogLevel::kInfo, "Unresolved diagnostics unchanged",
        {{"total", std::to_string(rows.size())}, {"query_ms", std::to_string(ms_since(query_start))}});
    return {};
  }

  // Stamped as they are built: one metadata encoding per record. They are
  // built on another thread while the held ones are read: neither needs
  // the other, and the read mostly waits for the server.
  std::future<analyzer::GraphFacts> building = std::async(std::launch::async, [&] {
    return analyzer::emit_unresolved_import_diagnostics(rows, inputs.module_files, inputs.project,
                                                        analyzer::BuildStamp{inputs.generation, "unresolved-diagnostics"},
                                                        file);
  });

  // Rewriting unchanged diagnostics would only restamp them, and every
  // rewritten record is a change that the next run's rule packs and
  // queries have to look at. The edges need no comparison of their own:
  // each joins the virtual module to one issue and travels in the same
  // commit request as its issue or an earlier one (commit_batch's chunks),
  // and goes with its issue when that is deleted, so each held issue came
  // with its edge.
  auto reader = connection.usable();
  if (!held && reader.ok() && !(inputs.fresh_database && !rows.empty())) {
    auto read = reader.value()->query_nodes_by_file(file);
    if (read.ok()) held = held_diagnostics_of(read.value());
  }
  const analyzer::GraphFacts facts = building.get();
  if (!reader.ok()) return common::fail(std::move(reader).error());
  const uint64_t query_ms = ms_since(query_start);
  const auto commit_start = SteadyClock::now();
  TRY(write_diagnostics(connection, inputs, file, facts, held, held_from_state, made_from, held_made_from));
  if (rows.empty()) return {};
  log(sink, config::LogLevel::kInfo, "Unresolved diagnostics generated",
      {{"total", std::to_string(rows.size())},
       {"external", std::to_string(count_metadata_word(facts.nodes, "unresolved_external"))},
       {"internal", std::to_string(count_metadata_word(facts.nodes, "unresolved_internal"))},
       {"query_ms", std::to_string(query_ms)},
       {"commit_ms", std::to_string(ms_since(commit_start))}});
  return {};
}

}  // namespace tessary::pipeline
