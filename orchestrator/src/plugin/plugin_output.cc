#include "plugin/plugin_output.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analyzer/node_json.h"
#include "blake3_hash.h"
#include "common/u128.h"
#include "common/json_nesting.h"

namespace tessary::plugin {

namespace {

// Deeper metadata than this is replaced by the bare stamp: the JSON parser
// itself has no depth limit.
constexpr size_t kMaxMetadataDepth = 128;

// The stamp of a record that had no usable metadata: only the two keys.
std::string bare_stamp(std::string_view source, uint64_t generation) {
  return fmt::format(R"({{"_generation":{},"_source":{}}})", generation,
                     analyzer::compact_json(nlohmann::json(std::string(source))));
}

void stamp_with(std::optional<std::string>& metadata, std::string_view source, uint64_t generation,
                const std::string& bare) {
  if (!metadata || metadata->empty() || !common::json_nesting_within(*metadata, kMaxMetadataDepth)) {
    metadata = bare;
    return;
  }
  nlohmann::json object = nlohmann::json::parse(*metadata, nullptr, false);
  if (!object.is_object()) {
    metadata = bare;
    return;
  }
  object["_source"] = std::string(source);
  object["_generation"] = generation;
  metadata = analyzer::compact_json(object);
}

}  // namespace

Error client_failure(const quor::ClientError& error) {
  Error out(error.message());
  if (auto cause = error.cause()) out.causes.push_back(std::move(*cause));
  return out;
}

std::string virtual_file_of(std::string_view source) {
  std::string file(kVirtualFilePrefix);
  file += source;
  return file;
}

std::string edge_file_of(std::string_view source) {
  std::string file(kEdgeFilePrefix);
  file += source;
  return file;
}

void place_edges_under(std::vector<quor::WireEdge>& edges, std::string_view file) {
  for (quor::WireEdge& e : edges) {
    nlohmann::json object = e.metadata ? nlohmann::json::parse(*e.metadata, nullptr, false) : nlohmann::json();
    if (!object.is_object()) object = nlohmann::json::object();
    object["__file_context"] = std::string(file);
    e.metadata = analyzer::compact_json(object);
  }
}

bool is_replaceable_file(std::string_view file) {
  return file.starts_with(kVirtualFilePrefix) || file.starts_with('<');
}

Status validate_plugin_output(const PluginOutput& output) {
  for (size_t i = 0; i < output.nodes.size(); ++i) {
    if (output.nodes[i].id.empty()) {
      return common::fail(Error(fmt::format("Node at index {} has an empty ID", i)));
    }
  }
  for (size_t i = 0; i < output.edges.size(); ++i) {
    const quor::WireEdge& e = output.edges[i];
    const char* field = e.src.empty() ? "src" : e.dst.empty() ? "dst" : e.edge_type.empty() ? "edge_type" : nullptr;
    if (field) return common::fail(Error(fmt::format("Edge at index {} has an empty {}", i, field)));
  }
  return {};
}

void stamp_record_provenance(std::optional<std::string>& metadata, std::string_view source,
                             uint64_t generation) {
  stamp_with(metadata, source, generation, bare_stamp(source, generation));
}

void stamp_output_provenance(PluginOutput& output, std::string_view source, uint64_t generation) {
  const std::string bare = bare_stamp(source, generation);
  for (quor::WireNode& n : output.nodes) stamp_with(n.metadata, source, generation, bare);
  for (quor::WireEdge& e : output.edges) stamp_with(e.metadata, source, generation, bare);
}

void assign_virtual_file(PluginOutput& output, std::string_view source) {
  const std::string file = virtual_file_of(source);
  for (quor::WireNode& n : output.nodes) {
    if (!n.file || n.file->empty()) n.file = file;
  }
}

std::unordered_set<std::string> collect_virtual_files(const std::vector<quor::WireNode>& nodes) {
  std::unordered_set<std::string> files;
  for (const quor::WireNode& n : nodes) {
    if (n.file && is_replaceable_file(*n.file)) files.insert(*n.file);
  }
  return files;
}

void dedup_virtual_nodes(PluginOutput& output) {
  std::unordered_set<std::string_view> seen;
  auto& nodes = output.nodes;
  size_t kept = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const quor::WireNode& n = nodes[i];
    const bool is_virtual = !n.file || n.file->empty() || n.file->starts_with(kVirtualFilePrefix);
    // The set views ids of nodes already moved to their final place, which
    // stay put for the rest of the pass.
    const bool keep = !is_virtual || !n.semantic_id || !seen.contains(*n.semantic_id);
    if (!keep) continue;
    if (kept != i) nodes[kept] = std::move(nodes[i]);
    if (is_virtual && nodes[kept].semantic_id) seen.insert(*nodes[kept].semantic_id);
    ++kept;
  }
  nodes.resize(kept);
}

ReplacedFiles::ReplacedFiles(std::vector<std::string> named_by_first_commit)
    : first_commit_(std::move(named_by_first_commit)) {}

std::vector<std::string> ReplacedFiles::take_new(const std::unordered_set<std::string>& files) {
  std::vector<std::string> fresh;
  if (!first_taken_) {
    first_taken_ = true;
    for (std::string& f : first_commit_) {
      if (named_.insert(f).second) fresh.push_back(std::move(f));
    }
    first_commit_.clear();
  }
  for (const std::string& f : files) {
    if (named_.insert(f).second) fresh.push_back(f);
  }
  return fresh;
}

namespace {
std::string stored_id(std::string_view text);
}  // namespace

HeldEdges held_edges(quor::QuorClient& client, std::string_view source, const std::vector<quor::WireEdge>& edges) {
  HeldEdges held;
  std::set<std::string_view> types;
  for (const quor::WireEdge& e : edges) types.insert(e.edge_type);
  for (const std::string_view type : types) {
    auto found = client.edges_by_type(type);
    if (!found.ok()) continue;
    for (quor::WireEdge& e : found.value()) {
      if (!e.metadata) continue;
      const nlohmann::json meta = nlohmann::json::parse(*e.metadata, nullptr, false);
      if (!meta.is_object() || meta.value("_source", std::string()) != source) continue;
      held.emplace(std::make_tuple(stored_id(e.src), stored_id(e.dst), std::move(e.edge_type)), std::move(*e.metadata));
    }
  }
  return held;
}

namespace {

// An edge end as the store writes it back: a decimal id stays (without a
// leading "+" or zeros), any other text names the node of that semantic id,
// whose id is the first 16 bytes of its BLAKE3 digest, read little-endian.
std::string stored_id(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    if (const std::optional<common::u128> id = common::u128_from_decimal(digits)) return common::u128_to_decimal(*id);
  }
  const blake3::Digest digest = blake3::hash(text);
  return common::u128_to_decimal(common::u128_from_le(digest.data()));
}

// Whether two metadata texts are the same object but for "_generation".
bool same_but_generation(const std::string& a, const std::string& b) {
  nlohmann::json x = nlohmann::json::parse(a, nullptr, false);
  nlohmann::json y = nlohmann::json::parse(b, nullptr, false);
  if (!x.is_object() || !y.is_object()) return false;
  x.erase("_generation");
  y.erase("_generation");
  return x == y;
}

}  // namespace

Status commit_plugin_output(std::string_view source, PluginOutput& output, quor::QuorClient& client,
                            uint64_t generation) {
  ReplacedFiles fresh({edge_file_of(source)});
  const HeldEdges held = held_edges(client, source, output.edges);
  return commit_plugin_output(source, output, client, generation, fresh, &held);
}

Status commit_plugin_output(std::string_view source, PluginOutput& output, quor::QuorClient& client,
                            uint64_t generation, ReplacedFiles& replaced, const HeldEdges* held) {
  TRY(validate_plugin_output(output));
  stamp_output_provenance(output, source, generation);
  if (held && !held->empty()) {
    place_edges_under(output.edges, edge_file_of(source));
    for (quor::WireEdge& e : output.edges) {
      const auto kept = held->find(std::make_tuple(stored_id(e.src), stored_id(e.dst), e.edge_type));
      if (kept != held->end() && e.metadata && same_but_generation(kept->second, *e.metadata)) {
        e.metadata = kept->second;
      }
    }
  }
  assign_virtual_file(output, source);
  place_edges_under(output.edges, edge_file_of(source));
  const std::vector<std::string> changed = replaced.take_new(collect_virtual_files(output.nodes));
  auto committed = client.commit_batch(changed, output.nodes, output.edges, true);
  if (!committed.ok()) {
    return common::fail(
        client_failure(committed.error()).context(fmt::format("Failed to commit {} output", source)));
  }
  return {};
}

}  // namespace tessary::plugin
