#include "plugin/stream_index.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analyzer/node_json.h"
#include "common/byte_record.h"
#include "common/in_parts.h"
#include "common/mix64.h"
#include "plugin/committed_nodes.h"
#include "plugin/log_target.h"

namespace tessary::plugin {

namespace {

constexpr char kMagic[4] = {'T', 'S', 'F', 'X'};
constexpr uint32_t kVersion = 1;

// Ids compared as numbers when both are decimal texts without leading
// zeros; any two texts in one fixed order.
bool id_less(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Whether the step follows the edges of a node of `type`.
bool edge_source(const StreamSelection& selection, std::string_view type) {
  return selection.edge_source_types.empty() ||
         std::find(selection.edge_source_types.begin(), selection.edge_source_types.end(), type) !=
             selection.edge_source_types.end();
}

std::optional<uint16_t> rank_of(std::string_view type) {
  for (size_t i = 0; i < kNodeStreamTypes.size(); ++i) {
    if (kNodeStreamTypes[i] == type) return static_cast<uint16_t>(i);
  }
  return std::nullopt;
}

using Writer = common::ByteWriter;
using Reader = common::ByteReader;

// `more` (sorted by `before`) merged into `all` (sorted alike), each of
// `more` after the entries of `all` it is not before: what std::merge
// gives. Each of the few entries of `more` finds its place by a binary
// search, so that only a few of the hundreds of thousands of kept entries'
// texts are read (a mapped file's pages are not all touched).
template <class Entry, class Before>
void merge_in(std::vector<Entry>& all, const std::vector<Entry>& more, const Before& before) {
  if (more.empty()) return;
  std::vector<Entry> merged;
  merged.reserve(all.size() + more.size());
  auto from = all.begin();
  for (const Entry& e : more) {
    const auto to = std::upper_bound(from, all.end(), e, before);
    merged.insert(merged.end(), from, to);
    merged.push_back(e);
    from = to;
  }
  merged.insert(merged.end(), from, all.end());
  all = std::move(merged);
}

}  // namespace

std::string StreamIndex::key_of(const std::vector<config::Language>& languages, const StreamSelection& selection) {
  std::string key = "languages";
  for (const config::Language language : languages) key += fmt::format(" {}", static_cast<int>(language));
  key += "\ntypes";
  for (const std::string_view type : kNodeStreamTypes) {
    if (selection.node_types.empty() ||
        std::find(selection.node_types.begin(), selection.node_types.end(), type) != selection.node_types.end()) {
      key += fmt::format(" {}", type);
    }
  }
  key += fmt::format("\nonly with {}:", selection.needed_key);
  for (const std::string_view type : selection.types_needing_key) key += fmt::format(" {}", type);
  key += "\nedges";
  if (selection.edges) {
    for (const std::string_view type : kEdgeStreamTypes) key += fmt::format(" {}", type);
    key += " from";
    for (const std::string_view type : selection.edge_source_types) key += fmt::format(" {}", type);
  }
  return key;
}

bool StreamIndex::file_is_queryable(std::string_view file) {
  if (file.empty()) return false;
  return std::none_of(file.begin(), file.end(), [](char c) {
    return c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

uint32_t StreamIndex::file_number(std::string_view file) {
  const auto [hit, added] = file_numbers_.try_emplace(std::string(file), static_cast<uint32_t>(files_.size()));
  if (added) files_.emplace_back(file);
  return hit->second;
}

StreamIndex::NodeEntry StreamIndex::add_node(const quor::WireNode& node, uint16_t rank, uint32_t file) {
  quor::MsgpackWriter bytes(256);
  write_json_value(bytes, analyzer::node_to_json(node));
  return add_encoded_node(node.id, bytes.bytes(), rank, file);
}

StreamIndex::NodeEntry StreamIndex::add_encoded_node(std::string_view id, std::span<const uint8_t> bytes, uint16_t rank,
                                                     uint32_t file) {
  NodeEntry entry;
  entry.at = arena_.size();
  entry.id_size = static_cast<uint32_t>(id.size());
  entry.bytes_size = static_cast<uint32_t>(bytes.size());
  entry.file = file;
  entry.rank = rank;
  arena_.append(id);
  arena_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return entry;
}

StreamIndex::EdgeEntry StreamIndex::add_edge(std::string_view src, std::string_view dst, std::string_view type,
                                             uint32_t file) {
  quor::MsgpackWriter bytes(128);
  write_json_value(bytes, nlohmann::json{{"src", src}, {"dst", dst}, {"type", type}});
  EdgeEntry entry;
  entry.at = arena_.size();
  entry.src_size = static_cast<uint32_t>(src.size());
  entry.dst_size = static_cast<uint32_t>(dst.size());
  entry.bytes_size = static_cast<uint32_t>(bytes.bytes().size());
  entry.file = file;
  arena_.append(src);
  arena_.append(dst);
  arena_.append(reinterpret_cast<const char*>(bytes.bytes().data()), bytes.bytes().size());
  return entry;
}

bool StreamIndex::node_before(const NodeEntry& a, const NodeEntry& b) const {
  if (a.rank != b.rank) return a.rank < b.rank;
  return id_less(node_id(a), node_id(b));
}

bool StreamIndex::edge_before(const EdgeEntry& a, const EdgeEntry& b) const {
  if (edge_src(a) != edge_src(b)) return id_less(edge_src(a), edge_src(b));
  return id_less(edge_dst(a), edge_dst(b));
}

void StreamIndex::sort_nodes(std::vector<NodeEntry>& nodes) const {
  std::stable_sort(nodes.begin(), nodes.end(),
                   [this](const NodeEntry& a, const NodeEntry& b) { return node_before(a, b); });
}

void StreamIndex::sort_edges(std::vector<EdgeEntry>& edges) const {
  std::stable_sort(edges.begin(), edges.end(),
                   [this](const EdgeEntry& a, const EdgeEntry& b) { return edge_before(a, b); });
  // One edge of a source, destination and type, however often a read gave it.
  const auto same = [this](const EdgeEntry& a, const EdgeEntry& b) {
    return edge_src(a) == edge_src(b) && edge_dst(a) == edge_dst(b) &&
           std::string_view(text(a.at) + a.src_size + a.dst_size, a.bytes_size) ==
               std::string_view(text(b.at) + b.src_size + b.dst_size, b.bytes_size);
  };
  edges.erase(std::unique(edges.begin(), edges.end(), same), edges.end());
}

Result<StreamIndex> StreamIndex::query_all(quor::QuorClient& client, const std::vector<config::Language>& languages,
                                           const StreamSelection& selection, const config::LogSink& log,
                                           quor::QuorClient* beside, CommittedFacts* committed) {
  StreamIndex index;
  // Making a node's request form (its metadata parsed) is most of the
  // work: a window of nodes is made in pieces on several threads, then
  // taken in order, so only one window's forms live at once.
  auto encode = [&](std::vector<quor::WireNode> nodes, uint16_t rank) {
    std::erase_if(nodes, [&](const quor::WireNode& node) { return !stream_selects(node, languages, selection); });
    constexpr size_t kPiece = 1024;
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    struct Piece {
      std::vector<uint8_t> bytes;
      std::vector<size_t> ends;  // of each node's form
    };
    std::vector<Piece> pieces(threads);
    for (size_t start = 0; start < nodes.size(); start += kPiece * threads) {
      const size_t window = std::min(nodes.size() - start, kPiece * threads);
      const size_t count = (window + kPiece - 1) / kPiece;
      common::in_parts(count, count, [&](size_t p, size_t, size_t) {
        quor::MsgpackWriter out(256 * kPiece);
        pieces[p].ends.clear();
        for (size_t i = start + p * kPiece; i < std::min(start + window, start + (p + 1) * kPiece); ++i) {
          write_json_value(out, analyzer::node_to_json(nodes[i]));
          pieces[p].ends.push_back(out.bytes().size());
        }
        pieces[p].bytes = out.take();
      });
      for (size_t p = 0; p < count; ++p) {
        size_t from = 0;
        for (size_t k = 0; k < pieces[p].ends.size(); ++k) {
          const quor::WireNode& node = nodes[start + p * kPiece + k];
          const uint32_t file = index.file_number(*node.file);
          const size_t end = pieces[p].ends[k];
          index.nodes_.push_back(
              index.add_encoded_node(node.id, std::span(pieces[p].bytes).subspan(from, end - from), rank, file));
          from = end;
        }
      }
    }
  };
  const bool from_commits = committed != nullptr && committed->gathered_for(languages, selection);
  if (!from_commits) {
    // The source file of each selected node, for the edges.
    std::unordered_map<std::string, uint32_t> file_of_id;
    auto note = [&](std::vector<quor::WireNode> nodes, uint16_t rank) {
      for (const quor::WireNode& node : nodes) {
        if (edge_source(selection, *node.node_type) && stream_selects(node, languages, selection)) {
          file_of_id.emplace(node.id, index.file_number(*node.file));
        }
      }
      encode(std::move(nodes), rank);
    };
    TRY(query_stream_types(client, selection, note, beside, log));
    index.sort_nodes(index.nodes_);
    if (!index.nodes_.empty()) {
      const auto take = [&](std::string src, std::string dst, std::string_view type) {
        const auto file = file_of_id.find(src);
        if (file != file_of_id.end()) index.edges_.push_back(index.add_edge(src, dst, type, file->second));
      };
      index.complete_ = query_stream_edges(client, selection, log, take);
    }
    index.sort_edges(index.edges_);
    return index;
  }

  // The edges are read on the second connection while the ids are asked
  // for, before the nodes they start at are known: all are kept until then.
  struct RawEdge {
    std::string src;
    std::string dst;
    std::string_view type;
  };
  std::vector<RawEdge> raw_edges;
  bool edges_complete = true;
  const auto gather_edges = [&](quor::QuorClient& on) {
    raw_edges.clear();
    return query_stream_edges(on, selection, log, [&](std::string src, std::string dst, std::string_view type) {
      raw_edges.push_back({std::move(src), std::move(dst), type});
    });
  };
  std::future<bool> edges;
  if (beside != nullptr && selection.edges) {
    try {
      edges = std::async(std::launch::async, [&] { return gather_edges(*beside); });
    } catch (const std::system_error&) {
      // No thread to be had: they are read on `client` after the ids.
    }
  }
  auto ids = client.find_by_types(committed_types(*committed));
  bool edges_gathered = false;
  if (edges.valid()) {
    edges_complete = edges.get();
    // A failed read on the second connection is made again on this one.
    edges_gathered = edges_complete;
  }
  if (!ids.ok()) return common::fail(client_failure(ids.error()));
  if (!edges_gathered) edges_complete = gather_edges(client);
  const StreamSelection rest = index.take_committed(*committed, *ids, selection, log);
  if (!rest.node_types.empty()) TRY(query_stream_types(client, rest, encode, beside, log));
  index.sort_nodes(index.nodes_);

  if (!index.nodes_.empty()) {
    // The source file of each selected node that the step follows the
    // edges of; the first of an id in the request's order.
    std::unordered_map<std::string_view, uint32_t> file_of_id;
    for (const NodeEntry& n : index.nodes_) {
      if (edge_source(selection, kNodeStreamTypes[n.rank])) file_of_id.emplace(index.node_id(n), n.file);
    }
    // The map views the arena, which the edges then grow: each edge's file
    // is found first.
    std::vector<std::pair<const RawEdge*, uint32_t>> kept;
    // An edge's entry: its two ids, then its request form with them again.
    size_t more = 0;
    for (const RawEdge& e : raw_edges) {
      const auto file = file_of_id.find(e.src);
      if (file == file_of_id.end()) continue;
      kept.emplace_back(&e, file->second);
      more += 2 * (e.src.size() + e.dst.size()) + 32;
    }
    file_of_id.clear();
    index.arena_.reserve(index.arena_.size() + more);
    for (const auto& [e, file] : kept) index.edges_.push_back(index.add_edge(e->src, e->dst, e->type, file));
    index.complete_ = edges_complete;
  }
  index.sort_edges(index.edges_);
  return index;
}

std::vector<std::string_view> StreamIndex::committed_types(const CommittedFacts& committed) {
  std::vector<std::string_view> types;
  for (size_t rank = 0; rank < kNodeStreamTypes.size(); ++rank) {
    if (committed.selected_ranks_[rank]) types.push_back(kNodeStreamTypes[rank]);
  }
  return types;
}

void StreamIndex::drop_unused_chunks() {
  // A refresh's chunk holds edge texts too: every entry's text is live.
  std::vector<size_t> live(chunks_.size(), 0);
  const auto note = [&](uint64_t at, size_t size) {
    if (in_chunk(at)) live[(at >> kChunkShift) - 1] += size;
  };
  for (const NodeEntry& n : nodes_) note(n.at, size_t{n.id_size} + n.bytes_size);
  for (const EdgeEntry& e : edges_) note(e.at, size_t{e.src_size} + e.dst_size + e.bytes_size);
  // A chunk mostly of refused types' texts keeps its survivors only, in a
  // chunk of their own size; one with none is let go. Their places keep
  // their chunk's number.
  std::vector<std::string> compacted(chunks_.size());
  std::vector<bool> compact(chunks_.size(), false);
  for (size_t c = 0; c < chunks_.size(); ++c) {
    if (live[c] == 0) {
      std::string().swap(chunks_[c]);
    } else if (live[c] * 2 < chunks_[c].size()) {
      compact[c] = true;
      compacted[c].reserve(live[c]);
    }
  }
  const auto move = [&](uint64_t& at, size_t size) {
    if (!in_chunk(at)) return;
    const size_t c = (at >> kChunkShift) - 1;
    if (!compact[c]) return;
    const uint64_t moved = (uint64_t{c + 1} << kChunkShift) + compacted[c].size();
    compacted[c].append(text(at), size);
    at = moved;
  };
  for (NodeEntry& n : nodes_) move(n.at, size_t{n.id_size} + n.bytes_size);
  for (EdgeEntry& e : edges_) move(e.at, size_t{e.src_size} + e.dst_size + e.bytes_size);
  for (size_t c = 0; c < chunks_.size(); ++c) {
    if (compact[c]) chunks_[c] = std::move(compacted[c]);
  }
}

StreamSelection StreamIndex::take_committed(CommittedFacts& committed, const std::vector<std::vector<std::string>>& ids,
                                            const StreamSelection& selection, const config::LogSink& log) {
  const std::vector<uint16_t> ranks = selected_ranks(committed.selection_);
  CommittedFacts::Taken taken = committed.take();
  const bool failed = committed.failed_.load();
  // A type is taken from the commits when the server's ids of it are
  // exactly the ones noted for it: nothing of it was committed elsewhere,
  // replaced since, or noted twice.
  std::vector<bool> usable(kNodeStreamTypes.size(), !failed && ids.size() == ranks.size());
  {
    std::vector<std::vector<common::u128>> noted(kNodeStreamTypes.size());
    std::vector<CommittedFacts::Noted>& all = taken.noted;
    std::sort(all.begin(), all.end(), [](const CommittedFacts::Noted& a, const CommittedFacts::Noted& b) {
      return a.id < b.id || (a.id == b.id && a.rank < b.rank);
    });
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].unsure) usable[all[i].rank] = false;
      if (i + 1 < all.size() && all[i].id == all[i + 1].id) {
        usable[all[i].rank] = false;
        usable[all[i + 1].rank] = false;
      }
      noted[all[i].rank].push_back(all[i].id);
    }
    all = {};
    std::vector<common::u128> answered;
    for (size_t t = 0; t < ranks.size() && t < ids.size(); ++t) {
      if (!usable[ranks[t]]) continue;
      answered.clear();
      answered.reserve(ids[t].size());
      for (const std::string& id : ids[t]) {
        const std::optional<common::u128> value = common::u128_from_decimal(id);
        // Not a stored id as this run writes them: never noted here.
        if (!value || common::u128_to_decimal(*value) != id) {
          usable[ranks[t]] = false;
          break;
        }
        answered.push_back(*value);
      }
      if (!usable[ranks[t]]) continue;
      std::sort(answered.begin(), answered.end());
      usable[ranks[t]] = answered == noted[ranks[t]];
    }
    *this = std::move(taken.facts);
    std::erase_if(nodes_, [&](const NodeEntry& n) { return !usable[n.rank]; });
    drop_unused_chunks();
  }
  StreamSelection rest = selection;
  rest.node_types.clear();
  size_t taken_types = 0;
  for (const uint16_t rank : ranks) {
    if (usable[rank]) {
      ++taken_types;
    } else {
      rest.node_types.push_back(kNodeStreamTypes[rank]);
    }
  }
  log(config::LogEvent{config::LogLevel::kInfo, kPluginLogTarget, "Resolver facts taken from the analysis commits",
                       {{"types_taken", std::to_string(taken_types)},
                        {"types_read", std::to_string(rest.node_types.size())},
                        {"nodes", std::to_string(nodes_.size())}}});
  return rest;
}

Status StreamIndex::refresh_files(quor::QuorClient& client, const std::vector<std::string>& files,
                                  const std::vector<config::Language>& languages, const StreamSelection& selection) {
  std::unordered_set<uint32_t> replaced;
  for (const std::string& file : files) {
    if (!file_is_queryable(file)) {
      return common::fail(Error(fmt::format("File name cannot stand in a fact query: {}", file)));
    }
    if (const auto hit = file_numbers_.find(file); hit != file_numbers_.end()) replaced.insert(hit->second);
  }

  std::vector<NodeEntry> nodes;
  std::vector<EdgeEntry> edges;
  // The texts kept from the last run are one block as large as the facts
  // (over a hundred megabytes in a large project): appending the few
  // changed files' texts to it would copy all of it into a block twice as
  // large. They are made in a block of their own, moved in as a chunk.
  std::string kept_texts;
  kept_texts.swap(arena_);
  // A refresh that fails midway leaves the kept entries and texts in place.
  struct Restore {
    std::string& arena;
    std::string& kept;
    bool armed = true;
    ~Restore() {
      if (armed) arena.swap(kept);
    }
  };
  Restore restore{arena_, kept_texts};
  const std::vector<std::string> edge_types(kEdgeStreamTypes.begin(), kEdgeStreamTypes.end());
  std::unordered_set<std::string> seen;
  for (const std::string& file : files) {
    if (!seen.insert(file).second) continue;
    auto found = client.query_nodes_by_file(file);
    if (!found.ok()) return common::fail(client_failure(found.error()));
    std::vector<const quor::WireNode*> sources;
    // The adjacency read names nodes by semantic id: the file's own nodes
    // give their store ids.
    std::unordered_map<std::string_view, std::string_view> id_of;
    for (const quor::WireNode& node : *found) {
      if (node.semantic_id) id_of.emplace(*node.semantic_id, node.id);
      if (!node.file || *node.file != file || !stream_selects(node, languages, selection)) continue;
      const std::optional<uint16_t> rank = rank_of(*node.node_type);
      if (!rank) continue;
      nodes.push_back(add_node(node, *rank, file_number(file)));
      if (edge_source(selection, *node.node_type)) sources.push_back(&node);
    }
    if (!selection.edges) continue;
    // A node's own edges through the store's adjacency: a graph query would
    // first build the whole graph's view for its engine. The requests are
    // pipelined, so the file costs about one round trip, not one a node.
    std::vector<std::string_view> source_ids;
    source_ids.reserve(sources.size());
    for (const quor::WireNode* source : sources) source_ids.push_back(source->id);
    auto outgoing = client.outgoing_edges_of(source_ids, edge_types);
    if (!outgoing.ok()) return common::fail(client_failure(outgoing.error()));
    for (size_t s = 0; s < sources.size(); ++s) {
      const quor::WireNode* source = sources[s];
      for (const quor::WireEdge& edge : (*outgoing)[s]) {
        if (std::find(kEdgeStreamTypes.begin(), kEdgeStreamTypes.end(), edge.edge_type) == kEdgeStreamTypes.end()) {
          continue;
        }
        const auto dst = id_of.find(edge.dst);
        if (edge.src != source->semantic_id.value_or(source->id) || dst == id_of.end()) {
          return common::fail(Error(fmt::format("Edge of {} leads outside its file: {}", file, edge.dst)));
        }
        edges.push_back(add_edge(source->id, dst->second, edge.edge_type, file_number(file)));
      }
    }
  }
  // The new texts (now arena_) become a chunk, and the kept ones arena_
  // again, before any entry is read by its place.
  const uint64_t chunk = uint64_t{chunks_.size() + 1} << kChunkShift;
  for (NodeEntry& n : nodes) n.at += chunk;
  for (EdgeEntry& e : edges) e.at += chunk;
  arena_.shrink_to_fit();
  chunks_.push_back(std::move(arena_));
  arena_.swap(kept_texts);
  restore.armed = false;
  std::erase_if(nodes_, [&](const NodeEntry& n) { return replaced.contains(n.file); });
  std::erase_if(edges_, [&](const EdgeEntry& e) { return replaced.contains(e.file); });
  sort_nodes(nodes);
  sort_edges(edges);
  merge_in(nodes_, nodes, [this](const NodeEntry& a, const NodeEntry& b) { return node_before(a, b); });
  merge_in(edges_, edges, [this](const EdgeEntry& a, const EdgeEntry& b) { return edge_before(a, b); });
  return {};
}

size_t StreamIndex::file_count() const {
  std::vector<bool> used(files_.size(), false);
  size_t count = 0;
  for (const NodeEntry& n : nodes_) {
    if (!used[n.file]) {
      used[n.file] = true;
      ++count;
    }
  }
  return count;
}

std::string StreamIndex::encode(std::string_view key, uint64_t generation) const {
  std::deque<std::string> held;
  const std::vector<std::string_view> parts = encode_parts(key, generation, held);
  size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view part : parts) out.append(part);
  return out;
}

std::vector<std::string_view> StreamIndex::encode_parts(std::string_view key, uint64_t generation,
                                                        std::deque<std::string>& held) const {
  // Only the files that still hold facts, renumbered in order of use.
  std::vector<uint32_t> renumbered(files_.size(), UINT32_MAX);
  std::vector<uint32_t> kept;
  auto number = [&](uint32_t file) {
    if (renumbered[file] == UINT32_MAX) {
      renumbered[file] = static_cast<uint32_t>(kept.size());
      kept.push_back(file);
    }
    return renumbered[file];
  };
  size_t arena = 0;
  for (const NodeEntry& n : nodes_) {
    number(n.file);
    arena += n.id_size + n.bytes_size;
  }
  for (const EdgeEntry& e : edges_) {
    number(e.file);
    arena += e.src_size + e.dst_size + e.bytes_size;
  }
  Writer w;
  w.reserve(nodes_.size() * 14 + edges_.size() * 16 + 4096);
  w.raw(kMagic, sizeof kMagic);
  w.u32(kVersion);
  w.u64(generation);
  w.text(key);
  w.u32(static_cast<uint32_t>(kept.size()));
  for (const uint32_t file : kept) w.text(files_[file]);
  w.u64(nodes_.size());
  for (const NodeEntry& n : nodes_) {
    w.u32(n.id_size);
    w.u32(n.bytes_size);
    w.u32(renumbered[n.file]);
    w.u16(n.rank);
  }
  w.u64(edges_.size());
  for (const EdgeEntry& e : edges_) {
    w.u32(e.src_size);
    w.u32(e.dst_size);
    w.u32(e.bytes_size);
    w.u32(renumbered[e.file]);
  }
  w.u64(arena);
  // The runs of texts: a text that starts where the last run ends extends it.
  std::vector<std::string_view> runs;
  const auto add = [&runs](const char* at, size_t size) {
    if (!runs.empty() && runs.back().data() + runs.back().size() == at) {
      runs.back() = std::string_view(runs.back().data(), runs.back().size() + size);
    } else {
      runs.emplace_back(at, size);
    }
  };
  for (const NodeEntry& n : nodes_) add(text(n.at), size_t{n.id_size} + n.bytes_size);
  for (const EdgeEntry& e : edges_) add(text(e.at), size_t{e.src_size} + e.dst_size + e.bytes_size);
  // Runs from this long on are written from where they are.
  constexpr size_t kViewed = size_t{1} << 16;
  std::vector<std::string_view> parts;
  held.push_back(w.take());
  std::string* copying = &held.back();
  // Room for every copied run at once: facts read back whole copy them all.
  size_t copied = copying->size();
  for (const std::string_view run : runs) copied += run.size() < kViewed ? run.size() : 0;
  copying->reserve(copied);
  for (const std::string_view run : runs) {
    if (run.size() < kViewed) {
      copying->append(run);
      continue;
    }
    if (!copying->empty()) parts.emplace_back(*copying);
    parts.push_back(run);
    held.emplace_back();
    copying = &held.back();
  }
  if (!copying->empty()) parts.emplace_back(*copying);
  return parts;
}

std::optional<StreamIndex> StreamIndex::decode(std::string bytes, std::string_view key, uint64_t generation) {
  auto owned = std::make_shared<const std::string>(std::move(bytes));
  const std::string_view view(*owned);
  return decode(std::move(owned), view, key, generation);
}

std::optional<StreamIndex> StreamIndex::decode(std::shared_ptr<const void> owner, std::string_view bytes,
                                               std::string_view key, uint64_t generation) {
  StreamIndex index;
  Reader r(bytes);
  char magic[4];
  uint32_t version = 0;
  uint64_t written = 0;
  std::string_view saved_key;
  uint32_t files = 0;
  if (!r.get(magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0 || !r.get(version) || version != kVersion ||
      !r.get(written) || written >= generation || !r.text(saved_key) || saved_key != key || !r.get(files)) {
    return std::nullopt;
  }
  for (uint32_t i = 0; i < files; ++i) {
    std::string_view file;
    if (!r.text(file) || index.file_numbers_.contains(std::string(file))) return std::nullopt;
    index.file_number(file);
  }
  uint64_t node_count = 0;
  if (!r.get(node_count) || node_count > r.left() / 14) return std::nullopt;
  index.nodes_.resize(node_count);
  uint64_t arena = 0;
  for (NodeEntry& n : index.nodes_) {
    if (!r.get(n.id_size) || !r.get(n.bytes_size) || !r.get(n.file) || !r.get(n.rank)) return std::nullopt;
    if (n.file >= files || n.rank >= kNodeStreamTypes.size() || n.bytes_size == 0) return std::nullopt;
    n.at = arena;
    arena += uint64_t{n.id_size} + n.bytes_size;
  }
  uint64_t edge_count = 0;
  if (!r.get(edge_count) || edge_count > r.left() / 16) return std::nullopt;
  index.edges_.resize(edge_count);
  for (EdgeEntry& e : index.edges_) {
    if (!r.get(e.src_size) || !r.get(e.dst_size) || !r.get(e.bytes_size) || !r.get(e.file)) return std::nullopt;
    if (e.file >= files || e.bytes_size == 0) return std::nullopt;
    e.at = arena;
    arena += uint64_t{e.src_size} + e.dst_size + e.bytes_size;
  }
  uint64_t saved_arena = 0;
  if (!r.get(saved_arena) || saved_arena != arena || r.left() != arena) return std::nullopt;
  const uint64_t start = kInKept + r.at();
  for (NodeEntry& n : index.nodes_) n.at += start;
  for (EdgeEntry& e : index.edges_) e.at += start;
  index.kept_ = bytes;
  index.kept_owner_ = std::move(owner);
  index.written_ = written;
  return index;
}

namespace {

// A bit table over ids (their length and last eight bytes), answering
// "maybe" for every id it was made from and for some others.
class IdSieve {
 public:
  explicit IdSieve(const std::unordered_set<std::string_view>* ids) {
    if (ids == nullptr) return;
    size_t bits = 64;
    while (bits < 16 * ids->size()) bits *= 2;
    mask_ = bits - 1;
    words_.assign(bits / 64, 0);
    for (const std::string_view id : *ids) {
      const uint64_t bit = slot(id);
      words_[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }

  bool may_hold(std::string_view id) const {
    const uint64_t bit = slot(id);
    return (words_[bit / 64] >> (bit % 64)) & 1;
  }

 private:
  uint64_t slot(std::string_view id) const {
    uint64_t tail = 0;
    const size_t n = std::min<size_t>(id.size(), sizeof tail);
    if (n > 0) std::memcpy(&tail, id.data() + id.size() - n, n);
    return common::mix64(tail ^ (static_cast<uint64_t>(id.size()) << 56)) & mask_;
  }

  uint64_t mask_ = 0;
  std::vector<uint64_t> words_;
};

}  // namespace

SourceFileOf StreamIndex::file_lookup(const std::unordered_set<std::string_view>* only) const {
  // Its own copies of the ids and files: a fraction of the facts' size. The
  // ids are copied one after another into one text, which the map views.
  struct Lookup {
    std::vector<std::string> files;
    std::string ids;
    std::unordered_map<std::string_view, uint32_t> file_of_id;
  };
  auto lookup = std::make_shared<Lookup>();
  lookup->files = files_;
  std::vector<const NodeEntry*> kept;
  kept.reserve(only ? only->size() : nodes_.size());
  // A few ids asked about among hundreds of thousands of nodes: each node's
  // id is first sifted by its length and last bytes through a bit table of
  // the asked ids, so that only the few that pass are hashed whole. An id
  // asked about always passes.
  const IdSieve sieve(only);
  // Sifting reads a few bytes of every node's id, which lie apart (each
  // before its node's request form): a cache miss each, so a large node
  // list is sifted in parts on several threads, joined in node order (the
  // first node of an id is the one kept).
  constexpr size_t kNodesPerPart = 32'768;
  const size_t parts =
      only ? std::clamp<size_t>(nodes_.size() / kNodesPerPart, 1, std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8))
           : 1;
  std::vector<std::vector<const NodeEntry*>> sifted(parts);
  common::in_parts(nodes_.size(), parts, [&](size_t p, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const NodeEntry& n = nodes_[i];
      if (only && (!sieve.may_hold(node_id(n)) || !only->contains(node_id(n)))) continue;
      sifted[p].push_back(&n);
    }
  });
  size_t bytes = 0;
  for (const std::vector<const NodeEntry*>& part : sifted) {
    for (const NodeEntry* n : part) {
      kept.push_back(n);
      bytes += n->id_size;
    }
  }
  lookup->ids.reserve(bytes);
  for (const NodeEntry* n : kept) lookup->ids.append(node_id(*n));
  lookup->file_of_id.reserve(kept.size());
  size_t at = 0;
  for (const NodeEntry* n : kept) {
    lookup->file_of_id.emplace(std::string_view(lookup->ids).substr(at, n->id_size), n->file);
    at += n->id_size;
  }
  return [lookup](std::string_view id) {
    const auto hit = lookup->file_of_id.find(id);
    return hit == lookup->file_of_id.end() ? std::string_view() : std::string_view(lookup->files[hit->second]);
  };
}

std::vector<uint8_t> StreamIndex::request(const StreamCommand& command) const {
  if (!command.reads_facts) {
    const auto none = [](std::vector<uint8_t>&) {};
    return ResolvePayload::assemble(command.cmd, command.workspace_packages, 0, 0, 0, none, none, command.state_path,
                                    command.extra_entries, command.extra);
  }
  size_t body = 0;
  for (const NodeEntry& n : nodes_) body += n.bytes_size;
  for (const EdgeEntry& e : edges_) body += e.bytes_size;
  return ResolvePayload::assemble(
      command.cmd, command.workspace_packages, static_cast<uint32_t>(nodes_.size()),
      static_cast<uint32_t>(edges_.size()), body,
      [&](std::vector<uint8_t>& out) {
        for (const NodeEntry& n : nodes_) {
          const uint8_t* at = bytes_at(n.at) + n.id_size;
          out.insert(out.end(), at, at + n.bytes_size);
        }
      },
      [&](std::vector<uint8_t>& out) {
        for (const EdgeEntry& e : edges_) {
          const uint8_t* at = bytes_at(e.at) + e.src_size + e.dst_size;
          out.insert(out.end(), at, at + e.bytes_size);
        }
      },
      command.state_path, command.extra_entries, command.extra);
}

std::vector<uint8_t> StreamIndex::request_over_base(const StreamCommand& command,
                                                    const std::vector<std::string>& files,
                                                    std::string_view base_path) const {
  std::vector<bool> sent(files_.size(), false);
  for (const std::string& file : files) {
    if (const auto hit = file_numbers_.find(file); hit != file_numbers_.end()) sent[hit->second] = true;
  }
  std::vector<uint64_t> node_at;
  std::vector<uint64_t> edge_at;
  size_t body = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!sent[nodes_[i].file]) continue;
    node_at.push_back(i);
    body += nodes_[i].bytes_size;
  }
  for (size_t i = 0; i < edges_.size(); ++i) {
    if (!sent[edges_[i].file]) continue;
    edge_at.push_back(i);
    body += edges_[i].bytes_size;
  }
  const nlohmann::json base = {{"path", base_path},          {"generation", written_}, {"nodes", nodes_.size()},
                               {"edges", edges_.size()},     {"replaced", files},      {"node_at", node_at},
                               {"edge_at", edge_at}};
  std::vector<uint8_t> extra = command.extra;
  for (const nlohmann::json& part : {nlohmann::json("base"), base}) {
    const std::vector<uint8_t> encoded = nlohmann::json::to_msgpack(part);
    extra.insert(extra.end(), encoded.begin(), encoded.end());
  }
  return ResolvePayload::assemble(
      command.cmd, command.workspace_packages, static_cast<uint32_t>(node_at.size()),
      static_cast<uint32_t>(edge_at.size()), body,
      [&](std::vector<uint8_t>& out) {
        for (const uint64_t i : node_at) {
          const uint8_t* at = bytes_at(nodes_[i].at) + nodes_[i].id_size;
          out.insert(out.end(), at, at + nodes_[i].bytes_size);
        }
      },
      [&](std::vector<uint8_t>& out) {
        for (const uint64_t i : edge_at) {
          const EdgeEntry& e = edges_[i];
          const uint8_t* at = bytes_at(e.at) + e.src_size + e.dst_size;
          out.insert(out.end(), at, at + e.bytes_size);
        }
      },
      command.state_path, command.extra_entries + 1, extra);
}

void StreamIndex::fill(ResolvePayload& payload) const {
  for (const NodeEntry& n : nodes_) payload.add_encoded_node({bytes_at(n.at) + n.id_size, n.bytes_size});
  for (const EdgeEntry& e : edges_) {
    payload.add_encoded_edge({bytes_at(e.at) + e.src_size + e.dst_size, e.bytes_size});
  }
}

CommittedFacts::CommittedFacts(std::vector<config::Language> languages, StreamSelection selection)
    : languages_(std::move(languages)),
      selection_(std::move(selection)),
      key_(StreamIndex::key_of(languages_, selection_)),
      selected_ranks_(kNodeStreamTypes.size(), false) {
  for (const uint16_t rank : selected_ranks(selection_)) selected_ranks_[rank] = true;
}

CommittedFacts::~CommittedFacts() { adding_.wait(); }

bool CommittedFacts::gathered_for(const std::vector<config::Language>& languages,
                                  const StreamSelection& selection) const {
  return StreamIndex::key_of(languages, selection) == key_ && selection.project == selection_.project;
}

void CommittedFacts::add_now(const std::vector<quor::WireNode>& nodes) {
  StreamIndex part;
  std::vector<Noted> noted;
  for (const quor::WireNode& node : nodes) {
    if (!node.node_type) continue;
    const std::optional<uint16_t> rank = rank_of(*node.node_type);
    if (!rank || !selected_ranks_[*rank]) continue;
    Noted n;
    n.rank = *rank;
    std::optional<quor::WireNode> answered = CommittedNodes::as_answered(node);
    if (!answered) {
      // Known to be there, but not as what the server answers for it.
      n.id = common::u128_from_decimal(stored_node_id(node.semantic_id ? *node.semantic_id : node.id)).value_or(0);
      n.unsure = true;
    } else {
      n.id = common::u128_from_decimal(answered->id).value_or(0);
      if (stream_selects(*answered, languages_, selection_)) {
        part.nodes_.push_back(part.add_node(*answered, *rank, part.file_number(*answered->file)));
      }
    }
    noted.push_back(n);
  }
  part.arena_.shrink_to_fit();
  std::lock_guard lock(mu_);
  const uint64_t chunk = uint64_t{facts_.chunks_.size() + 1} << StreamIndex::kChunkShift;
  for (StreamIndex::NodeEntry n : part.nodes_) {
    n.at += chunk;
    n.file = facts_.file_number(part.files_[n.file]);
    facts_.nodes_.push_back(n);
  }
  facts_.chunks_.push_back(std::move(part.arena_));
  noted_.insert(noted_.end(), noted.begin(), noted.end());
}

void CommittedFacts::add(std::shared_ptr<const std::vector<quor::WireNode>> nodes) {
  adding_.run([this, nodes]() mutable {
    add_guarded(*nodes);
    // The batch is let go as soon as its forms are made, not when its
    // thread's state is.
    nodes.reset();
  });
}

void CommittedFacts::add_guarded(const std::vector<quor::WireNode>& nodes) noexcept {
  try {
    add_now(nodes);
  } catch (...) {
    // A commit's nodes missing: every type is read back.
    failed_.store(true);
  }
}

void CommittedFacts::give_up() { const Taken gone = take(); }

CommittedFacts::Taken CommittedFacts::take() {
  adding_.wait();
  std::lock_guard lock(mu_);
  Taken taken{std::move(facts_), std::move(noted_)};
  facts_ = StreamIndex();
  noted_ = {};
  // The forms were made on threads of their own, whose freed working
  // memory the allocator keeps in their arenas: given back before the
  // request is made.
  ::malloc_trim(0);
  return taken;
}

}  // namespace tessary::plugin
