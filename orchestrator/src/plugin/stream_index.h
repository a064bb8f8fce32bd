// The facts a whole-program resolver step reads (the selected nodes of its
// languages and their kEdgeStreamTypes edges), kept by file between runs in
// the project's state folder, so that a run in which a few files changed
// asks the server for theirs only and hands the resolver the same request
// a run that queried everything would.
//
// The request's order is fixed by the facts alone, not by how they were
// read: nodes by their type's place in kNodeStreamTypes, then by id; edges
// by source, then destination (ids compared as numbers when they are
// decimal texts, which the store's ids are). An edge belongs to its source
// node's file; edges whose source is not a selected node are left out (a
// resolver finds no node for them).
//
// The saved form is versioned and carries the step's key (its languages
// and selection) and the run generation that wrote it; a file of another
// version or key, one not older than the current run, or one that does not
// parse is not used. Nothing here decides when the saved form is stale: the
// caller rebuilds it from a full query after any run that may have changed
// the graph without keeping it up to date.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/language.h"
#include "config/log_event.h"
#include "plugin/node_stream.h"
#include "plugin/plugin_output.h"
#include "plugin/resolve_protocol.h"
#include "quor/client.h"

namespace tessary::plugin {

class StreamIndex {
 public:
  // The key of a step's saved facts: its languages and selection.
  static std::string key_of(const std::vector<config::Language>& languages, const StreamSelection& selection);

  // Every selected node and edge of the graph, read as stream_nodes_to_worker
  // reads them. `complete` is false when an edge query failed (its type
  // contributes nothing, as in the plain stream; such facts are not saved).
  // With `beside`, two types are asked for at a time (a failed query there
  // is a warning, and the rest are read on `client`).
  // Errors: a node query's client error on `client`.
  static Result<StreamIndex> query_all(quor::QuorClient& client, const std::vector<config::Language>& languages,
                                       const StreamSelection& selection, const config::LogSink& log,
                                       quor::QuorClient* beside = nullptr);

  // The facts saved by `bytes` (a saved form's content), when they are of
  // this format version, of `key`, and written by a run before `generation`.
  static std::optional<StreamIndex> decode(std::string bytes, std::string_view key, uint64_t generation);

  // Whether a file's facts can be read on their own: its name can stand in
  // a query (no double quote, no control character).
  static bool file_is_queryable(std::string_view file);

  // Replaces what the facts hold of `files` (paths as the graph's nodes
  // name them) by what the server holds of them now. Errors: a query's
  // client error, or a file that file_is_queryable refuses; the facts are
  // then not to be used.
  Status refresh_files(quor::QuorClient& client, const std::vector<std::string>& files,
                       const std::vector<config::Language>& languages, const StreamSelection& selection);

  // The saved form, for `key` and the run `generation`.
  std::string encode(std::string_view key, uint64_t generation) const;

  // Adds every node and edge to `payload` in the request's order.
  void fill(ResolvePayload& payload) const;
  // The payload of `command` over the facts: what fill and for_command
  // give, without the copy in between.
  std::vector<uint8_t> request(const StreamCommand& command) const;

  // The payload of `command` carrying only the facts of `files` (each at
  // its place among all of them) and a "base" naming the kept facts at
  // `base_path` that these facts were read from (the form decode read, of
  // the generation that wrote it) for the rest: for a resolver that reads
  // them itself, the same facts in the same order as request() sends.
  // Only for facts that decode gave and refresh_files updated with `files`.
  std::vector<uint8_t> request_over_base(const StreamCommand& command, const std::vector<std::string>& files,
                                         std::string_view base_path) const;

  // The generation of the run that wrote the saved form these facts were
  // decoded from (0: not decoded).
  uint64_t written() const { return written_; }

  // The file of a kept node by its id (empty for an id it does not hold),
  // for bucketing the resolver's edges by their source's file: a copy of
  // the facts as they are now, which may outlive them. With `only`, of
  // those ids alone.
  SourceFileOf file_lookup(const std::unordered_set<std::string_view>* only = nullptr) const;

  size_t node_count() const { return nodes_.size(); }
  size_t edge_count() const { return edges_.size(); }
  size_t file_count() const;
  bool complete() const { return complete_; }

 private:
  // Texts live in arena_: a node's id then its encoded request object; an
  // edge's source, destination, then its encoded request object.
  struct NodeEntry {
    uint64_t at = 0;
    uint32_t id_size = 0;
    uint32_t bytes_size = 0;
    uint32_t file = 0;
    uint16_t rank = 0;
  };
  struct EdgeEntry {
    uint64_t at = 0;
    uint32_t src_size = 0;
    uint32_t dst_size = 0;
    uint32_t bytes_size = 0;
    uint32_t file = 0;
  };

  std::string_view node_id(const NodeEntry& n) const { return {arena_.data() + n.at, n.id_size}; }
  std::string_view edge_src(const EdgeEntry& e) const { return {arena_.data() + e.at, e.src_size}; }
  std::string_view edge_dst(const EdgeEntry& e) const {
    return {arena_.data() + e.at + e.src_size, e.dst_size};
  }
  uint32_t file_number(std::string_view file);
  // Appends one node (selected by the caller) and returns its entry.
  NodeEntry add_node(const quor::WireNode& node, uint16_t rank, uint32_t file);
  // Appends a node by its id and its request form.
  NodeEntry add_encoded_node(std::string_view id, std::span<const uint8_t> bytes, uint16_t rank, uint32_t file);
  EdgeEntry add_edge(std::string_view src, std::string_view dst, std::string_view type, uint32_t file);
  // The request's order of nodes and of edges.
  bool node_before(const NodeEntry& a, const NodeEntry& b) const;
  bool edge_before(const EdgeEntry& a, const EdgeEntry& b) const;
  void sort_nodes(std::vector<NodeEntry>& nodes) const;
  void sort_edges(std::vector<EdgeEntry>& edges) const;

  std::string arena_;
  std::vector<std::string> files_;
  std::unordered_map<std::string, uint32_t> file_numbers_;
  std::vector<NodeEntry> nodes_;  // in the request's order
  std::vector<EdgeEntry> edges_;  // in the request's order
  bool complete_ = true;
  uint64_t written_ = 0;
};

}  // namespace tessary::plugin
