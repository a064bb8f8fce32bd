// QuorClient: the orchestrator's connection to a running quor-server.
//
// One Unix-domain stream socket, greeted with `hello`, over which requests
// and replies travel as frames: a 4-byte big-endian length and that many
// bytes of MessagePack, at most 104,857,600 bytes each way. One operation per
// command the orchestrator sends; every failure is a ClientError value.
//
// Safety:
//  - connect() sends nothing until the socket's peer is known to run as this
//    user or as root (SO_PEERCRED).
//  - Each reply must carry the request's "requestId" (or none, as the server
//    answers a request it could not read); any other id is an error.
//  - After a failure inside a frame (a bad announced length, an early end of
//    stream, a failed write, a streamed reply abandoned midway, a reply for
//    another request) the connection is broken: every later operation fails
//    at once with an I/O error instead of reading stale bytes as its answer.
//    Open a new client to go on.
//
// Threads: calls block the calling thread; there are no time-outs, so a
// server that never answers keeps the caller waiting. A client is not
// internally synchronised: use one client per thread (each its own
// connection), or guard a shared one with a mutex held for each whole
// operation. The client owns its socket; dropping it closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "quor/client_error.h"
#include "quor/commit_timing.h"
#include "quor/raw_response.h"
#include "quor/socket_stream.h"
#include "quor/wire_records.h"

namespace tessary::quor {

template <class T>
using ClientResult = common::Result<T, ClientError>;
using ClientStatus = common::Result<void, ClientError>;

inline constexpr uint64_t kMaxFrameBytes = 104'857'600;
inline constexpr uint32_t kProtocolVersion = 3;
// The most nodes, and the most edges, one commit request carries.
inline constexpr size_t kCommitChunkSize = 10'000;

// The result of QuorClient::open_database.
struct OpenedDatabase {
  std::string database_id;
  std::string mode;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

// The result of QuorClient::delete_nodes_by_type_and_source.
struct DeletedNodes {
  uint64_t nodes = 0;
  uint64_t outgoing_edges = 0;
};

// How long an exchange with the server may go without a byte moving before
// the connection is given up: TESSARY_QUOR_TIMEOUT_SECS seconds when that is
// set to a whole number (0: wait for ever), else 600 s. Generous on purpose:
// the server answers nothing while it compacts or materializes rule packs.
inline constexpr uint64_t kDefaultIdleTimeoutSecs = 600;
std::chrono::milliseconds idle_timeout_from_environment();

// A commit request written whose reply is still to be read.
struct SentCommit {
  std::string request_id;
  std::chrono::steady_clock::time_point start;
  uint64_t serialize_ms = 0;
  size_t nodes = 0;
  size_t edges = 0;
  size_t files = 0;
};

struct ClientOptions {
  // Where "commitBatch timing" events go; empty: print_commit_timing.
  CommitTimingSink commit_timing;
  // See idle_timeout_from_environment; 0 waits for ever.
  std::chrono::milliseconds idle_timeout = idle_timeout_from_environment();
};

// Nothing when the reply carries no "error"; otherwise ClientError::Server
// with the reply's "error" and "code". Other keys ("ok": false) do not count.
ClientStatus check_reply(const RawResponse& reply);

class QuorClient {
 public:
  // Connects, checks the peer, sends hello ("r0") and checks that the server
  // speaks protocol version 3. The only way to make a client.
  static ClientResult<QuorClient> connect(std::string_view socket_path, ClientOptions options = {});

  QuorClient(QuorClient&& other) noexcept;
  QuorClient& operator=(QuorClient&& other) noexcept;
  QuorClient(const QuorClient&) = delete;
  QuorClient& operator=(const QuorClient&) = delete;
  ~QuorClient() = default;

  // From the hello reply; empty when the server sent none.
  const std::string& server_version() const { return server_version_; }
  const std::vector<std::string>& features() const { return features_; }
  // Whether an earlier failure left the connection unusable.
  bool broken() const;

  // --- exchanges ------------------------------------------------------------
  // One request {"requestId", "cmd", params...}, one reply, checked.
  ClientResult<RawResponse> request(std::string_view cmd, const nlohmann::json& params);
  // "r0", "r1", ... per connection.
  std::string next_request_id();
  // Sends one frame; a payload over the limit fails and nothing is sent.
  ClientStatus write_frame(std::span<const uint8_t> payload);
  // One frame whose payload is the parts one after the other.
  ClientStatus write_frame_parts(std::span<const std::span<const uint8_t>> parts);
  // Reads and decodes the next frame (not checked for "error").
  ClientResult<RawResponse> read_frame();
  ClientResult<std::vector<uint8_t>> read_payload();

  // --- operations -----------------------------------------------------------
  ClientResult<OpenedDatabase> open_database(std::string_view name, std::string_view mode);
  // An error reply coded DATABASE_EXISTS counts as success (the name is returned).
  ClientResult<std::string> create_database(std::string_view name, bool ephemeral);
  ClientStatus begin_bulk_load();
  ClientStatus end_bulk_load();
  ClientStatus rebuild_indexes();
  ClientStatus compact();
  ClientResult<std::vector<DatalogResult>> execute_datalog(std::string_view source);
  ClientResult<uint32_t> materialize_datalog(std::string_view source);
  // All nodes of a type, gathered over every chunk of a streamed reply.
  ClientResult<std::vector<WireNode>> query_nodes(std::string_view node_type);
  ClientResult<std::vector<WireNode>> query_nodes_by_file(std::string_view file);
  // The ids of the nodes of a type (findByType), as decimal texts, in the
  // order query_nodes gives the same nodes.
  ClientResult<std::vector<std::string>> find_by_type(std::string_view node_type);
  // The ids of the nodes of a file (findByAttr), as decimal texts, in the
  // order query_nodes_by_file gives the same nodes.
  ClientResult<std::vector<std::string>> find_by_file(std::string_view file);
  // find_by_type of each type, in their order, the requests pipelined on
  // this connection a few at a time; a server error on any fails the whole
  // (after every reply asked for is read).
  ClientResult<std::vector<std::vector<std::string>>> find_by_types(std::span<const std::string_view> node_types);
  // Every edge of one type, with its metadata (getEdgesByType).
  ClientResult<std::vector<WireEdge>> edges_by_type(std::string_view edge_type);
  // The edges of `edge_types` that leave node `id` (getOutgoingEdges), with
  // their metadata; none for an unknown node.
  ClientResult<std::vector<WireEdge>> outgoing_edges(std::string_view id, const std::vector<std::string>& edge_types);
  // outgoing_edges of each id, in their order, the requests pipelined on
  // this connection a few at a time; a server error on any fails the whole
  // (after every reply asked for is read).
  ClientResult<std::vector<std::vector<WireEdge>>> outgoing_edges_of(std::span<const std::string_view> ids,
                                                                     const std::vector<std::string>& edge_types);
  // Deletes one node and every edge that leaves or reaches it (deleteNode;
  // the id as the node was committed with, or the server's decimal id). The
  // store makes the deletion durable at its next flush (rebuild_indexes).
  ClientStatus delete_node(std::string_view id);
  ClientResult<uint64_t> delete_edges_by_type_and_source(std::string_view edge_type,
                                                         std::string_view source_tag);
  ClientResult<DeletedNodes> delete_nodes_by_type_and_source(std::string_view node_type,
                                                             std::string_view source_tag);

  // Commits in requests of at most 10,000 nodes and 10,000 edges, the
  // changed files in the first only, one after another; the first failure
  // ends it (earlier chunks stay committed). Deltas are summed, type lists
  // merged without duplicates (order unspecified).
  ClientResult<CommitDelta> commit_batch(std::span<const std::string> changed_files,
                                         std::span<const WireNode> nodes,
                                         std::span<const WireEdge> edges, bool defer_index);
  // One commit request of exactly what it is given; reports its timing.
  ClientResult<CommitDelta> send_commit_batch(std::span<const std::string> changed_files,
                                              std::span<const WireNode> nodes,
                                              std::span<const WireEdge> edges, bool defer_index);
  // Whether commit_batch sends these records in one request.
  static bool fits_one_commit(std::span<const WireNode> nodes, std::span<const WireEdge> edges);

  // send_commit_batch in two steps, so that the next request can be encoded
  // and written while the server still commits this one: begin_commit writes
  // the request, await_commit reads its reply and reports the timing. The
  // next commit request may be begun on another thread before this one is
  // awaited, and a reply awaited while another request is written; replies
  // must be awaited in the order their requests were begun, and nothing else
  // may use the connection while one is outstanding.
  ClientResult<SentCommit> begin_commit(std::span<const std::string> changed_files, std::span<const WireNode> nodes,
                                        std::span<const WireEdge> edges, bool defer_index);
  ClientResult<CommitDelta> await_commit(const SentCommit& sent);
  // begin_commit for records encoded ahead (encode_node_run and
  // encode_edge_run): the request is the one begin_commit writes for them.
  ClientResult<SentCommit> begin_encoded_commit(std::span<const std::string> changed_files,
                                                const EncodedRecords& records, bool defer_index);

 private:
  QuorClient(UnixStream stream, ClientOptions options);

  ClientStatus ensure_usable() const;
  std::optional<std::string> take_broken();
  ClientError break_connection(std::string reason, ClientError error);
  // Reads the reply to request `id`, rejecting one meant for another request.
  ClientResult<RawResponse> read_reply(const std::string& id);
  ClientStatus request_ack(std::string_view cmd);
  // One request whose reply is read as a plain MessagePack document (a map,
  // its request id checked, an error reply failing as the server's error).
  ClientResult<nlohmann::json> document_request(std::string_view cmd, const nlohmann::json& params);
  // The reply of document_request to request `id`, read and checked.
  ClientResult<nlohmann::json> read_document_reply(std::string_view cmd, const std::string& id);
  // `count` requests of `cmd` (params_of(i) the i-th's) pipelined on this
  // connection, a few unanswered at a time, each reply decoded by `decode`,
  // in order; a server error on any fails the whole after every reply asked
  // for is read.
  template <class T>
  ClientResult<std::vector<T>> pipelined(std::string_view cmd, size_t count,
                                         const std::function<nlohmann::json(size_t)>& params_of,
                                         const std::function<T(const nlohmann::json&)>& decode);
  // One request whose reply is an "edges" list, read as edges_by_type reads it.
  ClientResult<std::vector<WireEdge>> edge_list_request(std::string_view cmd, const nlohmann::json& params);

  UnixStream stream_;
  std::string server_version_;
  std::vector<std::string> features_;
  std::atomic<uint64_t> request_counter_{0};
  // Set by the first failure inside a frame, from the thread writing or the
  // one reading a reply.
  mutable std::mutex broken_mu_;
  std::optional<std::string> broken_;
  CommitTimingSink commit_timing_;
};

}  // namespace tessary::quor
