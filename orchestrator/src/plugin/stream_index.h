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

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/u128.h"
#include "config/language.h"
#include "config/log_event.h"
#include "plugin/bounded_tasks.h"
#include "plugin/node_stream.h"
#include "plugin/plugin_output.h"
#include "plugin/resolve_protocol.h"
#include "quor/client.h"

namespace tessary::plugin {

class CommittedFacts;

class StreamIndex {
 public:
  // The key of a step's saved facts: its languages and selection.
  static std::string key_of(const std::vector<config::Language>& languages, const StreamSelection& selection);

  // Every selected node and edge of the graph, read as stream_nodes_to_worker
  // reads them. `complete` is false when an edge query failed (its type
  // contributes nothing, as in the plain stream; such facts are not saved).
  // With `beside`, two types are asked for at a time (a failed query there
  // is a warning, and the rest are read on `client`).
  // With `committed` (gathered for these languages and this selection), a
  // type whose ids on the server are exactly those it noted takes its
  // nodes from there, and only its ids are asked for; the others are read
  // as without it. The facts are the same either way. `committed` gives
  // its nodes up to the first such call.
  // Errors: a node or id query's client error on `client`.
  static Result<StreamIndex> query_all(quor::QuorClient& client, const std::vector<config::Language>& languages,
                                       const StreamSelection& selection, const config::LogSink& log,
                                       quor::QuorClient* beside = nullptr, CommittedFacts* committed = nullptr);

  // The facts saved by `bytes` (a saved form's content), when they are of
  // this format version, of `key`, and written by a run before `generation`.
  static std::optional<StreamIndex> decode(std::string bytes, std::string_view key, uint64_t generation);
  // The same over `bytes` that `owner` keeps (a mapped file): the texts
  // are not copied but viewed where they are, for as long as the facts
  // (or a lookup made from them) live.
  static std::optional<StreamIndex> decode(std::shared_ptr<const void> owner, std::string_view bytes,
                                           std::string_view key, uint64_t generation);

  // Whether a file's facts can be read on their own: its name can stand in
  // a query (no double quote, no control character).
  static bool file_is_queryable(std::string_view file);

  // Replaces what the facts hold of `files` (paths as the graph's nodes
  // name them) by what the server holds of them now. Errors: a query's
  // client error, or a file that file_is_queryable refuses; the facts are
  // then as they were, but not to be used: the server holds other facts.
  Status refresh_files(quor::QuorClient& client, const std::vector<std::string>& files,
                       const std::vector<config::Language>& languages, const StreamSelection& selection);

  // The saved form, for `key` and the run `generation`.
  std::string encode(std::string_view key, uint64_t generation) const;
  // The same as parts to be written one after another: the tables, then
  // the texts. A long run of texts that lie one after another where they
  // are kept (the kept facts' texts mostly do) is a view of them; the
  // tables and shorter runs are copied into texts of `held` (a part per
  // node of facts in the request's order, not as they were read, would
  // cost a write each). The parts live as long as these facts and `held`.
  std::vector<std::string_view> encode_parts(std::string_view key, uint64_t generation,
                                             std::deque<std::string>& held) const;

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

  // Lets go of the chunks' texts no node or edge entry points at any more,
  // and packs those of a chunk mostly let go into one of their size.
  void drop_unused_chunks();

  size_t node_count() const { return nodes_.size(); }
  size_t edge_count() const { return edges_.size(); }
  size_t file_count() const;
  bool complete() const { return complete_; }

 private:
  friend class CommittedFacts;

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

  // An entry's place: in arena_, or (from kInChunk on) the chunk above
  // kChunkShift, less one, and the place in it below.
  // From kInKept on, the place in kept_ above it.
  static constexpr int kChunkShift = 40;
  static constexpr uint64_t kInChunk = uint64_t{1} << kChunkShift;
  static constexpr uint64_t kInKept = uint64_t{1} << 62;
  static bool in_chunk(uint64_t at) { return at >= kInChunk && at < kInKept; }
  const char* text(uint64_t at) const {
    if (at < kInChunk) return arena_.data() + at;
    if (at >= kInKept) return kept_.data() + (at - kInKept);
    return chunks_[(at >> kChunkShift) - 1].data() + (at & (kInChunk - 1));
  }
  const uint8_t* bytes_at(uint64_t at) const { return reinterpret_cast<const uint8_t*>(text(at)); }
  std::string_view node_id(const NodeEntry& n) const { return {text(n.at), n.id_size}; }
  std::string_view edge_src(const EdgeEntry& e) const { return {text(e.at), e.src_size}; }
  std::string_view edge_dst(const EdgeEntry& e) const {
    return {text(e.at) + e.src_size, e.dst_size};
  }
  uint32_t file_number(std::string_view file);
  // The types `committed` selects, in kNodeStreamTypes order.
  static std::vector<std::string_view> committed_types(const CommittedFacts& committed);
  // Moves in the nodes `committed` gathered of each type whose ids on the
  // server (`ids`, one list per committed_types entry) are exactly the
  // ones it noted, and gives `selection` narrowed to the types left to
  // read (none: every type was taken).
  StreamSelection take_committed(CommittedFacts& committed, const std::vector<std::vector<std::string>>& ids,
                                 const StreamSelection& selection, const config::LogSink& log);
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
  // The texts of decoded facts, where they were read (a mapped file), and
  // what keeps them.
  std::string_view kept_;
  std::shared_ptr<const void> kept_owner_;
  // Texts made elsewhere and moved in whole (CommittedFacts' commits).
  std::vector<std::string> chunks_;
  std::vector<std::string> files_;
  std::unordered_map<std::string, uint32_t> file_numbers_;
  std::vector<NodeEntry> nodes_;  // in the request's order
  std::vector<EdgeEntry> edges_;  // in the request's order
  bool complete_ = true;
  uint64_t written_ = 0;
};

// The nodes a full run's analysis commits, gathered for one step's
// selection as each commit is accepted, so that the step reads back their
// ids only (StreamIndex::query_all). A node the selection sends is made
// into its request form from the committed record as the server answers it
// (CommittedNodes::as_answered); a node of a selected type that it does not
// send is noted by id alone. A type with a node whose answer is not sure,
// or with an id noted twice, is read back whole.
//
class CommittedFacts {
 public:
  CommittedFacts(std::vector<config::Language> languages, StreamSelection selection);
  ~CommittedFacts();
  CommittedFacts(const CommittedFacts&) = delete;
  CommittedFacts& operator=(const CommittedFacts&) = delete;

  // Takes the nodes of one commit that the server accepted: they are read,
  // and their request forms made, on a thread of their own while the
  // caller goes on (the list is held until then); with several commits
  // still being made, the caller first waits for the oldest. Safe to call
  // from several threads.
  void add(std::shared_ptr<const std::vector<quor::WireNode>> nodes);

  // Lets go of everything gathered: the step they were for reads none of
  // them (it does not run, or has read them back).
  void give_up();

  // Whether these are the facts of `languages` and `selection`.
  bool gathered_for(const std::vector<config::Language>& languages, const StreamSelection& selection) const;

 private:
  friend class StreamIndex;

  // One node of a selected type: its stored id and its type's rank.
  struct Noted {
    common::u128 id = 0;
    uint16_t rank = 0;
    bool unsure = false;  // not sure to be what the server answers
  };
  struct Taken {
    StreamIndex facts;  // the sent nodes, in no order
    std::vector<Noted> noted;
  };

  // Makes one commit's forms and adds them.
  void add_now(const std::vector<quor::WireNode>& nodes);
  // add_now, a failure of which (no memory) sets failed_.
  void add_guarded(const std::vector<quor::WireNode>& nodes) noexcept;
  // What every add() so far gave; given up here.
  Taken take();

  std::vector<config::Language> languages_;
  StreamSelection selection_;
  std::string key_;
  std::vector<bool> selected_ranks_;
  std::mutex mu_;
  // The sent nodes, each commit's texts one chunk of them (not copied
  // again when they are taken).
  StreamIndex facts_;
  std::vector<Noted> noted_;
  // A commit's forms could not be made: nothing is taken.
  std::atomic<bool> failed_{false};
  // Last, so that it is waited for before what its tasks fill goes.
  BoundedTasks adding_{8};
};

}  // namespace tessary::plugin
