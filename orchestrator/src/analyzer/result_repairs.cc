/*
 * Repairs an analysis in place and converts its nodes and edges into wire records.
 * postprocess_analysis fixes the order of the repairs: positions, root-relative paths, missing
 * edges, exported flags and finally URIs, after which the records are ready for conversion. The
 * conversion collects metadata as a list of Member entries that point into the record and writes
 * them straight to JSON text with sorted keys. The stamped conversions also add a generation and a
 * source, and take their record by value so that its strings can be moved.
 */
#include "analyzer/result_repairs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <unordered_set>

#include "analyzer/node_json.h"
#include "analyzer/result_ids.h"
#include "common/read_file.h"

namespace tessary::analyzer {

bool is_js_ts_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A name such as ".ts" counts as having no extension. Only the last suffix matters, so
  // "types.d.ts" is accepted, and the match is case-sensitive.
  if (dot == std::string_view::npos || dot == 0) return false;
  static constexpr std::array<std::string_view, 8> kExtensions = {"js", "ts", "jsx", "tsx", "mjs", "cjs", "mts", "cts"};
  const std::string_view ext = name.substr(dot + 1);
  return std::find(kExtensions.begin(), kExtensions.end(), ext) != kExtensions.end();
}

// Reads each node's `line` and `end_line` as byte offsets into the file and replaces them with a
// line counted from 1 and a byte column counted from 0, overwriting the old columns. Run it once
// only, since a converted line would be taken for an offset again. If the file cannot be read, the
// positions stay as they are.
void fill_line_columns(FileAnalysis& analysis, const std::string& path) {
  const std::optional<std::string> source = common::read_whole_file(path);
  if (!source) return;
  std::vector<int64_t> line_starts{0};
  for (size_t i = 0; i < source->size(); ++i) {
    if ((*source)[i] == '\n') line_starts.push_back(static_cast<int64_t>(i) + 1);
  }
  auto convert = [&](int64_t& line, int64_t& column) {
    // A negative value is no offset, and the pair is left alone.
    if (line < 0) return;
    // Copied because `line` is overwritten before the column is computed from the offset.
    const int64_t offset = line;
    const auto after = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
    const auto index = after - line_starts.begin();  // entries <= offset; at least 1
    line = index;
    column = offset - line_starts[static_cast<size_t>(index - 1)];
  };
  for (GraphNode& node : analysis.nodes) {
    convert(node.line, node.column);
    convert(node.end_line, node.end_column);
  }
}

void add_missing_contains_edges(FileAnalysis& analysis) {
  std::unordered_set<std::string_view> contained;
  for (const GraphEdge& edge : analysis.edges) {
    // An edge counts whatever its source is, so a function held by a class does not get a second
    // container.
    if (edge.type == "CONTAINS") contained.insert(edge.dst);
  }
  // New edges wait in their own vector because `contained` holds views into the strings of
  // analysis.edges, and growing that vector could invalidate them.
  std::vector<GraphEdge> added;
  for (const GraphNode& node : analysis.nodes) {
    if (node.type == "FUNCTION" && !contained.count(node.id)) {
      added.push_back(GraphEdge{analysis.module_id, node.id, "CONTAINS", nlohmann::json::object()});
    }
  }
  analysis.edges.insert(analysis.edges.end(), std::make_move_iterator(added.begin()),
                        std::make_move_iterator(added.end()));
}

// Links a SCOPE node to the class or function whose id it extends: "a.ts->FUNCTION->f:scope" gets
// an edge from "a.ts->FUNCTION->f". Existing HAS_SCOPE edges are not looked at, so a second run
// would add the same edges again.
void add_has_scope_edges(FileAnalysis& analysis) {
  std::unordered_set<std::string_view> owners;
  for (const GraphNode& node : analysis.nodes) {
    if (node.type == "CLASS" || node.type == "FUNCTION") owners.insert(node.id);
  }
  if (owners.empty()) return;
  constexpr std::string_view kSuffix = ":scope";
  std::vector<GraphEdge> added;
  for (const GraphNode& node : analysis.nodes) {
    if (node.type != "SCOPE" || !std::string_view(node.id).ends_with(kSuffix)) continue;
    const std::string_view owner = std::string_view(node.id).substr(0, node.id.size() - kSuffix.size());
    // A scope whose shortened id names no class or function in this analysis gets no edge.
    if (owners.count(owner)) added.push_back(GraphEdge{std::string(owner), node.id, "HAS_SCOPE", nlohmann::json::object()});
  }
  analysis.edges.insert(analysis.edges.end(), std::make_move_iterator(added.begin()),
                        std::make_move_iterator(added.end()));
}

void fix_exported_flags(FileAnalysis& analysis, const config::LogSink& log) {
  std::unordered_set<std::string_view> exported;
  for (const ExportInfo& info : analysis.exports) exported.insert(info.node_id);
  size_t fixed = 0;
  for (GraphNode& node : analysis.nodes) {
    // The flag is only ever raised; a node already marked as exported keeps its mark even if the
    // list lacks it. Ids must be in the same form on both sides, so this runs before or after a
    // rewrite of both, never between.
    if (!node.exported && exported.count(node.id)) {
      node.exported = true;
      ++fixed;
    }
  }
  if (fixed > 0 && log) {
    log(config::LogEvent{config::LogLevel::kDebug, "tessary_orchestrator::analyzer",
                         "Fixed exported flags from exports list",
                         {{"fixed", std::to_string(fixed)}, {"file", analysis.file}}});
  }
}

void postprocess_analysis(FileAnalysis& analysis, const std::string& path, std::string_view root,
                          std::string_view project, const config::LogSink& log) {
  // Confined to these extensions because the conversion takes `line` for an offset and would spoil
  // real line numbers. It reads the file by `path`, which the later steps do not change.
  if (is_js_ts_path(path)) fill_line_columns(analysis, path);
  relativize_result_paths(analysis, root);
  add_missing_contains_edges(analysis);
  add_has_scope_edges(analysis);
  fix_exported_flags(analysis, log);
  // Last, so that the edges added above are rewritten together with the nodes they name.
  rewrite_semantic_ids(analysis, project);
}

namespace {

// One member of a metadata object being written: its key and either a value
// of the record's own JSON (`json`) or one of the figures and texts the
// conversion adds.
struct Member {
  std::string_view key;
  // Not owned, like the key and text views: the record, its stamp and their strings must stay
  // alive and unchanged until object_text has run.
  const nlohmann::json* json = nullptr;
  // Written only when the other three are unset, since object_text tries json, text and the
  // unsigned figure first.
  int64_t signed_figure = 0;
  std::optional<uint64_t> unsigned_figure;
  std::optional<std::string_view> text;

  static Member of_json(std::string_view key, const nlohmann::json& value) {
    Member m;
    m.key = key;
    m.json = &value;
    return m;
  }
  static Member of_figure(std::string_view key, int64_t figure) {
    Member m;
    m.key = key;
    m.signed_figure = figure;
    return m;
  }
  static Member of_unsigned(std::string_view key, uint64_t figure) {
    Member m;
    m.key = key;
    m.unsigned_figure = figure;
    return m;
  }
  static Member of_text(std::string_view key, std::string_view text) {
    Member m;
    m.key = key;
    m.text = text;
    return m;
  }
};

// Whether `text` is written as a JSON string byte for byte: printable ASCII
// other than the quote and the backslash.
bool is_plain_text(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up fail on either kind of char: where it is signed they are negative and
    // below 0x20, where it is unsigned they are above 0x7E.
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_json_text(std::string& out, std::string_view text) {
  if (is_plain_text(text)) {
    out.push_back('"');
    out.append(text);
    out.push_back('"');
    return;
  }
  // Everything else goes through the library, which escapes it and replaces invalid UTF-8.
  out.append(compact_json(nlohmann::json(std::string(text))));
}

void append_figure(std::string& out, auto figure) {
  // The longest 64-bit figures take 20 characters, sign included, so to_chars cannot run out of
  // room and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, figure).ptr;
  out.append(digits, end);
}

// The members as one compact JSON object, keys in byte order: the text that
// compact_json gives for the same members in an nlohmann object.
std::string object_text(std::vector<Member>& members) {
  // Reorders the caller's list. Keys must be unique by now, which add_own_members ensures by
  // leaving out those already taken.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  std::string out;
  out.reserve(16 + members.size() * 24);
  out.push_back('{');
  for (const Member& member : members) {
    // More than the opening brace in the text means a member has been written.
    if (out.size() > 1) out.push_back(',');
    append_json_text(out, member.key);
    out.push_back(':');
    if (member.json != nullptr) {
      out.append(compact_json(*member.json));
    } else if (member.text) {
      append_json_text(out, *member.text);
    } else if (member.unsigned_figure) {
      append_figure(out, *member.unsigned_figure);
    } else {
      append_figure(out, member.signed_figure);
    }
  }
  out.push_back('}');
  return out;
}

// Whether one of the first `added` members (those the conversion sets) has
// the key.
bool is_added_key(const std::vector<Member>& members, size_t added, std::string_view key) {
  for (size_t i = 0; i < added; ++i) {
    if (members[i].key == key) return true;
  }
  return false;
}

// Adds the record's own members under the keys the conversion does not set
// (the members already there): those of `metadata`, then those of `extra`
// that `metadata` lacks.
void add_own_members(std::vector<Member>& members, const nlohmann::json& metadata, const nlohmann::json* extra) {
  const size_t added = members.size();
  const bool has_metadata = metadata.is_object();
  if (has_metadata) {
    for (auto it = metadata.begin(); it != metadata.end(); ++it) {
      if (!is_added_key(members, added, it.key())) members.push_back(Member::of_json(it.key(), it.value()));
    }
  }
  if (extra != nullptr && extra->is_object()) {
    for (auto it = extra->begin(); it != extra->end(); ++it) {
      if (has_metadata && metadata.contains(it.key())) continue;
      if (!is_added_key(members, added, it.key())) members.push_back(Member::of_json(it.key(), it.value()));
    }
  }
}

void add_stamp(std::vector<Member>& members, const RecordStamp& stamp) {
  members.push_back(Member::of_unsigned("_generation", stamp.generation));
  members.push_back(Member::of_text("_source", stamp.source));
}

// The node's metadata object as into_wire_node describes it, with the
// stamp's keys when there is one, written without building the object.
std::string node_metadata_text(const GraphNode& node, const RecordStamp* stamp) {
  std::vector<Member> members;
  // Eight places cover the four positions and the two stamp keys.
  members.reserve(8 + (node.metadata.is_object() ? node.metadata.size() : 0) +
                  (node.extra.is_object() ? node.extra.size() : 0));
  members.push_back(Member::of_figure("line", node.line));
  members.push_back(Member::of_figure("column", node.column));
  members.push_back(Member::of_figure("endLine", node.end_line));
  members.push_back(Member::of_figure("endColumn", node.end_column));
  // The stamp has to be in the list before the record's own members, or a "_generation" or
  // "_source" in the metadata would appear beside it as a duplicate key.
  if (stamp != nullptr) add_stamp(members, *stamp);
  add_own_members(members, node.metadata, &node.extra);
  return object_text(members);
}

// The node's texts move into the record.
quor::WireNode wire_node_with(GraphNode node, std::string metadata) {
  quor::WireNode wire;
  // Copied, because the next line moves the id away.
  wire.id = node.id;
  wire.semantic_id = std::move(node.id);
  wire.node_type = std::move(node.type);
  wire.name = std::move(node.name);
  wire.file = std::move(node.file);
  wire.exported = node.exported;
  wire.metadata = std::move(metadata);
  return wire;
}

}  // namespace

quor::WireNode into_wire_node(const GraphNode& node) { return wire_node_with(node, node_metadata_text(node, nullptr)); }

quor::WireEdge into_wire_edge(const GraphEdge& edge) {
  quor::WireEdge wire;
  wire.src = edge.src;
  wire.dst = edge.dst;
  wire.edge_type = edge.type;
  // Empty or non-object metadata leaves the field unset, whereas a stamped edge always has an
  // object with at least the two stamp keys.
  if (edge.metadata.is_object() && !edge.metadata.empty()) wire.metadata = compact_json(edge.metadata);
  return wire;
}

quor::WireNode into_stamped_wire_node(GraphNode node, const RecordStamp& stamp) {
  // The text must be complete before the node is moved on the next line, as it is built from the
  // node's fields.
  std::string metadata = node_metadata_text(node, &stamp);
  return wire_node_with(std::move(node), std::move(metadata));
}

quor::WireEdge into_stamped_wire_edge(GraphEdge edge, const RecordStamp& stamp) {
  std::vector<Member> members;
  members.reserve(2 + (edge.metadata.is_object() ? edge.metadata.size() : 0));
  add_stamp(members, stamp);
  add_own_members(members, edge.metadata, nullptr);
  std::string metadata = object_text(members);
  return quor::WireEdge{std::move(edge.src), std::move(edge.dst), std::move(edge.type), std::move(metadata)};
}

std::vector<quor::WireNode> nodes_to_wire(const FileAnalysis& analysis) {
  std::vector<quor::WireNode> out;
  out.reserve(analysis.nodes.size());
  // Works on a copy of each node, so the analysis stays intact and the records keep its order.
  for (const GraphNode& node : analysis.nodes) out.push_back(into_wire_node(node));
  return out;
}

std::vector<quor::WireEdge> edges_to_wire(const FileAnalysis& analysis) {
  std::vector<quor::WireEdge> out;
  out.reserve(analysis.edges.size());
  for (const GraphEdge& edge : analysis.edges) out.push_back(into_wire_edge(edge));
  return out;
}

}  // namespace tessary::analyzer
