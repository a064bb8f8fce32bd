/*
 * Sends requests to quor-server over a Unix socket and reads the replies. Each message is one
 * frame, a four-byte length with the high byte first and then the payload, and each request
 * carries an id that its reply is checked against. Replies are taken in the order the requests
 * were written, so whoever writes a request must read its answer before reading that of a later
 * one. When a failure leaves the position in the byte stream or the pairing of replies in doubt,
 * the client is marked broken and refuses further traffic; a server error in a complete reply
 * leaves it usable.
 */
#include "quor/client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "quor/peer_credentials.h"
#include "quor/quoted_text.h"
#include "quor/request_encoding.h"

namespace tessary::quor {

namespace {

// The steady clock never runs backwards, so the difference is never negative; fractions of a
// millisecond are dropped.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Rounds up: 5 items in groups of 2 need 3 groups, and 0 items need none. `d` must not be 0.
size_t ceil_div(size_t n, size_t d) { return (n + d - 1) / d; }

// The sub-range [i*size, min((i+1)*size, n)) of a list; empty past its end.
template <class T>
std::span<const T> chunk_of(std::span<const T> all, size_t i, size_t size) {
  // Both ends are clamped. With 5 items and size 2, chunk 2 is [4, 5) and chunk 3 begins at min(5,
  // 6) = 5, so it is empty. commit_batch relies on this when one of its lists is shorter than the
  // other.
  const size_t begin = std::min(all.size(), i * size);
  const size_t end = std::min(all.size(), begin + size);
  return all.subspan(begin, end - begin);
}

}  // namespace

ClientStatus check_reply(const RawResponse& reply) {
  if (!reply.error) return {};
  return common::fail(ClientError::server(*reply.error, reply.code));
}

QuorClient::QuorClient(UnixStream stream, ClientOptions options)
    : stream_(std::move(stream)), commit_timing_(std::move(options.commit_timing)) {
  // With a default in place, await_commit can call the callback without testing it.
  if (!commit_timing_) commit_timing_ = print_commit_timing;
}

// The atomic counter and the mutex cannot be moved: the counter's value is copied and this object
// gets its own mutex. Carrying the counter over keeps new ids distinct from those already used on
// the stream.
QuorClient::QuorClient(QuorClient&& other) noexcept
    : stream_(std::move(other.stream_)),
      server_version_(std::move(other.server_version_)),
      features_(std::move(other.features_)),
      request_counter_(other.request_counter_.load()),
      broken_(other.take_broken()),
      commit_timing_(std::move(other.commit_timing_)) {}

QuorClient& QuorClient::operator=(QuorClient&& other) noexcept {
  if (this != &other) {
    stream_ = std::move(other.stream_);
    server_version_ = std::move(other.server_version_);
    features_ = std::move(other.features_);
    request_counter_.store(other.request_counter_.load());
    // The reason is taken under the other client's lock and stored under this one's. The two locks
    // are never held together, so two clients assigned to each other cannot deadlock.
    std::optional<std::string> broken = other.take_broken();
    {
      std::lock_guard lock(broken_mu_);
      broken_ = std::move(broken);
    }
    commit_timing_ = std::move(other.commit_timing_);
  }
  return *this;
}

namespace {

// A stream failure as the client reports it: a wait that ran out says what
// to do about it.
std::string stream_failure(std::string text, std::chrono::milliseconds timeout) {
  // Only a text that starts with kNoProgress is replaced; other failures pass through unchanged.
  // The seconds shown are rounded down, so 1500 ms reads as 1 s.
  if (!std::string_view(text).starts_with(UnixStream::kNoProgress)) return text;
  return fmt::format("quor-server sent or took nothing for {} s; it may be stuck (set TESSARY_QUOR_TIMEOUT_SECS "
                     "to wait longer, 0 for ever)",
                     std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

}  // namespace

// The whole value must be a plain unsigned number. "90" gives 90000 ms and "100000" is capped at
// 86400 s, while "90s", "-5" and an empty value leave the default in place.
std::chrono::milliseconds idle_timeout_from_environment() {
  const char* text = std::getenv("TESSARY_QUOR_TIMEOUT_SECS");
  uint64_t secs = kDefaultIdleTimeoutSecs;
  if (text != nullptr && *text != '\0') {
    uint64_t value = 0;
    const char* end = text + std::strlen(text);
    const auto [at, ec] = std::from_chars(text, end, value);
    // A day at most: beyond that the socket time-out would overflow its
    // seconds field on no platform, but no run needs it either.
    if (ec == std::errc() && at == end) secs = std::min<uint64_t>(value, 86'400);
  }
  return std::chrono::milliseconds(secs * 1000);
}

// The steps are ordered: open the socket, check its owner, say hello, compare protocol versions. A
// client is returned only when all of them succeed.
ClientResult<QuorClient> QuorClient::connect(std::string_view socket_path, ClientOptions options) {
  auto stream = UnixStream::connect(socket_path, options.idle_timeout);
  if (!stream.ok()) {
    return common::fail(ClientError::connect(std::string(socket_path), std::move(stream).error()));
  }
  // Nothing may reach a server that another user runs: check before hello.
  auto peer = check_socket_peer(stream->fd());
  if (!peer.ok()) {
    return common::fail(ClientError::connect(std::string(socket_path), std::move(peer).error()));
  }
  // The options are moved here, so the idle timeout had to be read from them earlier, when the
  // stream was opened.
  QuorClient client(std::move(stream).value(), std::move(options));
  const nlohmann::json hello = {{"clientId", "tessary-orchestrator"},
                                {"protocolVersion", kProtocolVersion}};
  TRY_ASSIGN(RawResponse reply, client.request("hello", hello));
  // A reply without a version counts as version 0 and goes through the same comparison.
  const uint32_t version = reply.protocol_version.value_or(0);
  if (version != kProtocolVersion) {
    return common::fail(ClientError::protocol_mismatch(kProtocolVersion, version));
  }
  // Both are optional in the reply; a server that omits them yields an empty version and an empty
  // feature list.
  client.server_version_ = std::move(reply.server_version).value_or(std::string());
  client.features_ = std::move(reply.features).value_or(std::vector<std::string>{});
  return client;
}

std::optional<std::string> QuorClient::take_broken() {
  std::lock_guard lock(broken_mu_);
  // Moving from an optional does not empty it, so a client that was broken still counts as broken
  // after its reason has been taken.
  return std::move(broken_);
}

std::string QuorClient::next_request_id() {
  // Reading and adding are one atomic step, so concurrent callers get different ids. With the
  // counter at 7 this returns "r7" and leaves 8.
  return fmt::format("r{}", request_counter_.fetch_add(1, std::memory_order_seq_cst));
}

// pipelined uses this to tell an error that concerns one request from one that ends the
// connection.
bool QuorClient::broken() const {
  std::lock_guard lock(broken_mu_);
  return broken_.has_value();
}

// After a failure partway through a frame the next bytes could be the middle of a payload, and
// reading them as a length would produce nonsense. Reads and writes of frames both begin with this
// check.
ClientStatus QuorClient::ensure_usable() const {
  std::lock_guard lock(broken_mu_);
  if (!broken_) return {};
  return common::fail(ClientError::io(fmt::format(
      "connection unusable after an earlier failure inside a frame ({}); open a new connection",
      *broken_)));
}

ClientError QuorClient::break_connection(std::string reason, ClientError error) {
  std::lock_guard lock(broken_mu_);
  // The first reason is kept, because later failures are usually its consequences. The error is
  // handed back unchanged so that callers can mark and return in one expression.
  if (!broken_) broken_ = std::move(reason);
  return error;
}

ClientStatus QuorClient::write_frame(std::span<const uint8_t> payload) {
  const std::span<const uint8_t> parts[1] = {payload};
  return write_frame_parts(parts);
}

// Sends the parts as the payload of a single frame without joining them in memory. The receiver
// cannot see where one part ends and the next begins.
ClientStatus QuorClient::write_frame_parts(std::span<const std::span<const uint8_t>> parts) {
  TRY(ensure_usable());
  size_t size = 0;
  for (const std::span<const uint8_t> part : parts) size += part.size();
  // Checked before the first byte goes out, so an oversized message is refused and the connection
  // stays usable.
  if (size > kMaxFrameBytes) {
    return common::fail(ClientError::message_too_large(size, kMaxFrameBytes));
  }
  // The cast keeps the value as long as kMaxFrameBytes fits in 32 bits. A size of 300 gives the
  // header bytes 0, 0, 1, 44.
  const auto n = static_cast<uint32_t>(size);
  const uint8_t header[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  auto written = stream_.write(header);
  for (const std::span<const uint8_t> part : parts) {
    if (!written.ok()) break;
    written = stream_.write(part);
  }
  // The caller will wait for a reply next, so nothing may stay behind in the stream's buffer.
  if (written.ok()) written = stream_.flush();
  if (!written.ok()) {
    const std::string text = stream_failure(std::move(written).error(), stream_.idle_timeout());
    // Part of the frame may already have been sent and cannot be taken back, so any write failure
    // ends the use of this connection.
    return common::fail(break_connection("write failed: " + text, ClientError::io(text)));
  }
  return {};
}

// Reads exactly one frame and leaves the stream at the start of the next, whatever the payload
// holds.
ClientResult<std::vector<uint8_t>> QuorClient::read_payload() {
  TRY(ensure_usable());
  uint8_t header[4];
  // A time-out here also breaks the connection: the late reply could still arrive and would then
  // be taken for the answer to the next request.
  if (auto got = stream_.read_exact(header); !got.ok()) {
    const std::string text = stream_failure(std::move(got).error(), stream_.idle_timeout());
    return common::fail(break_connection("reading a frame header: " + text, ClientError::io(text)));
  }
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // Tested before the buffer is allocated, so a bad length cannot demand up to 4 GiB. The
  // announced bytes stay unread, which is why the connection is broken as well.
  if (length > kMaxFrameBytes) {
    return common::fail(break_connection(
        fmt::format("a frame announced {} bytes", length),
        ClientError::message_too_large(length, kMaxFrameBytes)));
  }
  // A length of 0 is accepted and gives an empty payload; judging that is left to the decoder.
  std::vector<uint8_t> payload(length);
  const std::span<uint8_t> body(payload.data(), length);
  if (auto got = stream_.read_exact(body); !got.ok()) {
    const std::string text = stream_failure(std::move(got).error(), stream_.idle_timeout());
    return common::fail(break_connection("reading a frame payload: " + text, ClientError::io(text)));
  }
  return payload;
}

ClientResult<RawResponse> QuorClient::read_frame() {
  TRY_ASSIGN(const std::vector<uint8_t> payload, read_payload());
  auto reply = RawResponse::deserialize(payload);
  // The frame has been consumed in full, so a reply that cannot be decoded does not put the stream
  // out of step.
  if (!reply.ok()) return common::fail(ClientError::decode(std::move(reply).error().message));
  return std::move(reply).value();
}

ClientResult<RawResponse> QuorClient::read_reply(const std::string& id) {
  TRY_ASSIGN(RawResponse reply, read_frame());
  // A reply without an id is accepted. A different id means that requests and replies no longer
  // pair up, and every later answer would be off too.
  if (reply.request_id && *reply.request_id != id) {
    const std::string text = fmt::format("reply carries requestId {} but answers request {}",
                                         quoted_text(*reply.request_id), quoted_text(id));
    return common::fail(break_connection(text, ClientError::io(text)));
  }
  return reply;
}

// The exchange for commands answered by one frame. No lock is held from the write to the read, so
// two threads must not use one client for requests at the same time, or one could read the other's
// reply.
ClientResult<RawResponse> QuorClient::request(std::string_view cmd, const nlohmann::json& params) {
  TRY(ensure_usable());
  const std::string id = next_request_id();
  auto payload = encode_request(id, cmd, params);
  // Nothing has been written when encoding fails, so only this request is lost; its id is simply
  // skipped.
  if (!payload.ok()) return common::fail(ClientError::encode(std::move(payload).error()));
  TRY(write_frame(*payload));
  TRY_ASSIGN(RawResponse reply, read_reply(id));
  TRY(check_reply(reply));
  return reply;
}

// Success means only that the reply carried no error; its other fields are dropped.
ClientStatus QuorClient::request_ack(std::string_view cmd) {
  TRY(request(cmd, nlohmann::json::object()));
  return {};
}

ClientResult<OpenedDatabase> QuorClient::open_database(std::string_view name,
                                                       std::string_view mode) {
  TRY_ASSIGN(RawResponse reply, request("openDatabase", {{"mode", mode}, {"name", name}}));
  // Fields absent from the reply fall back to what was asked for, and missing counts read as 0.
  return OpenedDatabase{std::move(reply.database_id).value_or(std::string(name)),
                        std::move(reply.mode).value_or(std::string(mode)),
                        reply.node_count.value_or(0), reply.edge_count.value_or(0)};
}

ClientResult<std::string> QuorClient::create_database(std::string_view name, bool ephemeral) {
  auto reply = request("createDatabase", {{"ephemeral", ephemeral}, {"name", name}});
  if (!reply.ok()) {
    // server_code gives a pointer to an optional code, so both levels are tested before the
    // comparison. A database that already exists counts as success, which lets callers create it
    // without asking first; whether its ephemeral setting matches is not checked.
    const auto* code = reply.error().server_code();
    if (code && *code && **code == "DATABASE_EXISTS") return std::string(name);
    return common::fail(std::move(reply).error());
  }
  return std::move(reply->database_id).value_or(std::string(name));
}

ClientStatus QuorClient::begin_bulk_load() { return request_ack("beginBulkLoad"); }
ClientStatus QuorClient::end_bulk_load() { return request_ack("endBulkLoad"); }
ClientStatus QuorClient::rebuild_indexes() { return request_ack("rebuildIndexes"); }
ClientStatus QuorClient::compact() { return request_ack("compact"); }

// Does not go through request, because one request may be answered by several frames that all
// carry the same id.
ClientResult<std::vector<DatalogResult>> QuorClient::execute_datalog(std::string_view source) {
  TRY(ensure_usable());
  const std::string id = next_request_id();
  auto payload = encode_request(id, "executeDatalog", {{"explain", false}, {"source", source}});
  if (!payload.ok()) return common::fail(ClientError::encode(std::move(payload).error()));
  TRY(write_frame(*payload));

  // Rows too many for one frame come in chunks, the last one marked done; a
  // reply without "done" is the whole answer.
  std::vector<DatalogResult> rows;
  // Becomes true once a chunk marked as not done has arrived. From then on a failed read leaves an
  // unknown number of chunks on the wire, so the connection has to be given up; a first frame that
  // merely fails to decode does not have that effect.
  bool streaming = false;
  for (;;) {
    auto frame = read_reply(id);
    if (!frame.ok()) {
      if (!streaming) return common::fail(std::move(frame).error());
      return common::fail(break_connection("a streamed reply was abandoned midway", std::move(frame).error()));
    }
    if (auto checked = check_reply(*frame); !checked.ok()) {
      // An error marked done = false announces more frames for this request, which nobody would
      // read. Without that mark the error is the last frame and the connection stays usable.
      if (frame->done == false) {
        return common::fail(break_connection("a streamed reply was abandoned midway", std::move(checked).error()));
      }
      return common::fail(std::move(checked).error());
    }
    if (frame->results) {
      // The first chunk with rows is taken over whole, which spares a copy for the common
      // single-frame answer; later chunks are appended in order of arrival.
      if (rows.empty()) {
        rows = std::move(*frame->results);
      } else {
        rows.insert(rows.end(), std::make_move_iterator(frame->results->begin()),
                    std::make_move_iterator(frame->results->end()));
      }
    }
    // `done` has three states. Missing and true both differ from false and end the answer; only an
    // explicit false asks for another frame.
    if (frame->done != false) return rows;
    streaming = true;
  }
}

ClientResult<uint32_t> QuorClient::materialize_datalog(std::string_view source) {
  TRY_ASSIGN(const RawResponse reply, request("materializeDatalog", {{"source", source}}));
  return reply.count.value_or(0);
}

// Collects the nodes of one type over as many frames as the server sends, up to the first frame
// not marked done = false. Unlike execute_datalog, any failed read breaks the connection, even on
// the first frame.
ClientResult<std::vector<WireNode>> QuorClient::query_nodes(std::string_view node_type) {
  TRY(ensure_usable());
  const std::string id = next_request_id();
  // The doubled inner braces make the value an object, {"query": {"nodeType": ...}}; a single pair
  // would make it a two-element array.
  const nlohmann::json params = {{"query", {{"nodeType", node_type}}}};
  auto payload = encode_request(id, "queryNodes", params);
  if (!payload.ok()) return common::fail(ClientError::encode(std::move(payload).error()));
  TRY(write_frame(*payload));

  std::vector<WireNode> nodes;
  for (;;) {
    auto frame = read_reply(id);
    if (!frame.ok()) {
      // Whether more chunks follow is unknown: the stream is abandoned.
      return common::fail(break_connection("a streamed reply was abandoned midway",
                                           std::move(frame).error()));
    }
    if (auto checked = check_reply(*frame); !checked.ok()) {
      if (frame->done == false) {
        return common::fail(break_connection("a streamed reply was abandoned midway",
                                             std::move(checked).error()));
      }
      return common::fail(std::move(checked).error());
    }
    if (frame->nodes) {
      if (nodes.empty()) {
        nodes = std::move(*frame->nodes);
      } else {
        nodes.insert(nodes.end(), std::make_move_iterator(frame->nodes->begin()),
                     std::make_move_iterator(frame->nodes->end()));
      }
    }
    if (frame->done != false) return nodes;
  }
}

// Takes a single reply, not a stream; a reply without nodes gives an empty list, not an error.
ClientResult<std::vector<WireNode>> QuorClient::query_nodes_by_file(std::string_view file) {
  TRY_ASSIGN(RawResponse reply, request("queryNodesByFile", {{"file", file}}));
  return std::move(reply.nodes).value_or(std::vector<WireNode>{});
}

namespace {

// A missing or malformed list reads as no ids, and entries that are not text are skipped, so the
// result can be shorter than the list in the reply.
std::vector<std::string> ids_of_reply(const nlohmann::json& reply) {
  std::vector<std::string> ids;
  const auto list = reply.find("ids");
  if (list == reply.end() || !list->is_array()) return ids;
  ids.reserve(list->size());
  for (const nlohmann::json& id : *list) {
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace

ClientResult<std::vector<std::string>> QuorClient::find_by_type(std::string_view node_type) {
  TRY_ASSIGN(const nlohmann::json reply, document_request("findByType", {{"nodeType", node_type}}));
  return ids_of_reply(reply);
}

ClientResult<std::vector<std::string>> QuorClient::find_by_file(std::string_view file) {
  // The query queryNodesByFile makes: the file alone, no name fallback.
  const nlohmann::json query = {{"file", file}, {"fuzzyNameFallback", false}};
  TRY_ASSIGN(const nlohmann::json reply, document_request("findByAttr", {{"query", query}}));
  return ids_of_reply(reply);
}

// Sends `count` requests of one command without waiting for each answer, and returns the decoded
// replies so that entry i belongs to request i. It is all or nothing: after any error the replies
// still due are read where possible, and then only the first error is returned. A count of 0
// writes nothing and gives an empty list.
template <class T>
ClientResult<std::vector<T>> QuorClient::pipelined(std::string_view cmd, size_t count,
                                                   const std::function<nlohmann::json(size_t)>& params_of,
                                                   const std::function<T(const nlohmann::json&)>& decode) {
  TRY(ensure_usable());
  // The server works on the next request while this side decodes a reply.
  // At most kPipelineWindow requests are unanswered at once: each is small,
  // so their bytes stay far below what the socket buffers, and writing the
  // next never waits on a server that waits for its replies to be read.
  constexpr size_t kPipelineWindow = 32;
  // Ids are kept per request because a reply is checked long after later requests have been sent.
  std::vector<std::string> request_ids(count);
  std::vector<T> out;
  out.reserve(count);
  std::optional<ClientError> first_error;
  size_t sent = 0;
  bool sending = true;
  for (size_t i = 0; i < count; ++i) {
    // With 100 requests, the first round sends 0 to 31; after reply 0 has been read the limit is
    // 33, so request 32 follows. From then on one request goes out for each reply taken in.
    while (sending && sent < count && sent < i + kPipelineWindow) {
      request_ids[sent] = next_request_id();
      auto payload = encode_request(request_ids[sent], cmd, params_of(sent));
      ClientStatus written = payload.ok() ? write_frame(*payload)
                                          : ClientStatus(common::fail(ClientError::encode(std::move(payload).error())));
      if (!written.ok()) {
        // Nothing of a refused request was written: the replies of those
        // sent before it are still read, and nothing more is sent.
        if (broken()) return common::fail(std::move(written).error());
        if (!first_error) first_error = std::move(written).error();
        sending = false;
      } else {
        ++sent;
      }
    }
    // Reached only after sending has stopped early: every request that was written has been
    // answered, so another read would wait for a reply that never comes.
    if (i >= sent) break;
    // A server error answers its own request only: the later replies are
    // still read, so the connection stays in step.
    auto reply = read_document_reply(cmd, request_ids[i]);
    if (!reply.ok()) {
      // On a broken connection the remaining replies cannot be read, so the loop ends at once.
      if (broken()) return common::fail(std::move(reply).error());
      if (!first_error) first_error = std::move(reply).error();
      // Keeps later entries at the index of their request. The placeholder never reaches the
      // caller, because first_error is set by now.
      out.emplace_back();
      continue;
    }
    out.push_back(decode(*reply));
  }
  if (first_error) return common::fail(std::move(*first_error));
  return out;
}

ClientResult<std::vector<std::vector<std::string>>> QuorClient::find_by_types(
    std::span<const std::string_view> node_types) {
  // The lambda captures node_types by reference, which is sound because pipelined calls it only
  // before returning.
  return pipelined<std::vector<std::string>>(
      "findByType", node_types.size(), [&](size_t i) { return nlohmann::json{{"nodeType", node_types[i]}}; },
      ids_of_reply);
}

ClientResult<std::vector<WireEdge>> QuorClient::edges_by_type(std::string_view edge_type) {
  return edge_list_request("getEdgesByType", {{"edgeType", edge_type}});
}

ClientResult<std::vector<WireEdge>> QuorClient::outgoing_edges(std::string_view id,
                                                               const std::vector<std::string>& edge_types) {
  return edge_list_request("getOutgoingEdges", {{"id", id}, {"edgeTypes", edge_types}});
}

// Like request, but returns the reply as a plain document, for commands whose fields RawResponse
// does not hold.
ClientResult<nlohmann::json> QuorClient::document_request(std::string_view cmd, const nlohmann::json& params) {
  TRY(ensure_usable());
  const std::string id = next_request_id();
  auto payload = encode_request(id, cmd, params);
  if (!payload.ok()) return common::fail(ClientError::encode(std::move(payload).error()));
  TRY(write_frame(*payload));
  return read_document_reply(cmd, id);
}

ClientResult<nlohmann::json> QuorClient::read_document_reply(std::string_view cmd, const std::string& id) {
  TRY_ASSIGN(const std::vector<uint8_t> bytes, read_payload());
  // The arguments ask for the whole input to be used and for no exceptions: a malformed reply
  // becomes a discarded value, which is not an object and so fails the next test as a decoding
  // error.
  nlohmann::json reply = nlohmann::json::from_msgpack(bytes, true, false);
  if (!reply.is_object()) return common::fail(ClientError::decode(fmt::format("{} reply is not a map", cmd)));
  // The same rule as in read_reply: a missing id passes, while one that is not text or differs
  // breaks the connection.
  if (const auto rid = reply.find("requestId"); rid != reply.end() && (!rid->is_string() || *rid != id)) {
    const std::string text = fmt::format("reply to {} answers another request ({})", cmd, rid->dump());
    return common::fail(break_connection(text, ClientError::io(text)));
  }
  // Only a text counts as a server error, and the code is optional beside it. The frame was read
  // completely, so the connection stays usable.
  if (const auto error = reply.find("error"); error != reply.end() && error->is_string()) {
    std::optional<std::string> code;
    if (const auto c = reply.find("code"); c != reply.end() && c->is_string()) code = c->get<std::string>();
    return common::fail(ClientError::server(error->get<std::string>(), std::move(code)));
  }
  return reply;
}

namespace {

// The "edges" list of an edge list reply; a member that is not text reads
// as empty (nlohmann's value() throws).
std::vector<WireEdge> edges_of_reply(const nlohmann::json& reply) {
  std::vector<WireEdge> edges;
  const auto list = reply.find("edges");
  if (list == reply.end() || !list->is_array()) return edges;
  const auto text_of = [](const nlohmann::json& e, const char* key) {
    const auto it = e.find(key);
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const nlohmann::json& e : *list) {
    // Entries that are not objects are dropped, whereas an object with missing fields still yields
    // an edge with empty texts.
    if (!e.is_object()) continue;
    WireEdge edge{text_of(e, "src"), text_of(e, "dst"), text_of(e, "edgeType"), std::nullopt};
    // Metadata stays absent unless it is text, so callers can tell "none" from an empty string.
    if (const auto meta = e.find("metadata"); meta != e.end() && meta->is_string()) edge.metadata = *meta;
    edges.push_back(std::move(edge));
  }
  return edges;
}

}  // namespace

ClientResult<std::vector<WireEdge>> QuorClient::edge_list_request(std::string_view cmd, const nlohmann::json& params) {
  // The edge list is read as a plain MessagePack document: the reply
  // record of the other requests has no edges.
  TRY_ASSIGN(const nlohmann::json reply, document_request(cmd, params));
  return edges_of_reply(reply);
}

// Entry i of the result holds the edges of ids[i]; the same edge types are sent with every
// request.
ClientResult<std::vector<std::vector<WireEdge>>> QuorClient::outgoing_edges_of(
    std::span<const std::string_view> ids, const std::vector<std::string>& edge_types) {
  return pipelined<std::vector<WireEdge>>(
      "getOutgoingEdges", ids.size(),
      [&](size_t i) { return nlohmann::json{{"id", ids[i]}, {"edgeTypes", edge_types}}; }, edges_of_reply);
}

ClientStatus QuorClient::delete_node(std::string_view id) {
  TRY(request("deleteNode", {{"id", id}}));
  return {};
}

ClientResult<uint64_t> QuorClient::delete_edges_by_type_and_source(std::string_view edge_type,
                                                                   std::string_view source_tag) {
  TRY_ASSIGN(const RawResponse reply,
             request("deleteEdgesByTypeAndSource", {{"edgeType", edge_type}, {"sourceTag", source_tag}}));
  return reply.deleted.value_or(0);
}

ClientResult<DeletedNodes> QuorClient::delete_nodes_by_type_and_source(std::string_view node_type,
                                                                       std::string_view source_tag) {
  TRY_ASSIGN(const RawResponse reply,
             request("deleteNodesByTypeAndSource", {{"nodeType", node_type}, {"sourceTag", source_tag}}));
  return DeletedNodes{reply.deleted_nodes.value_or(0), reply.deleted_outgoing_edges.value_or(0)};
}

// Writes the commit and returns without waiting, so the caller can work while the server does.
// await_commit must read the reply before any other request on this client reads one; otherwise
// that request would meet a foreign id and break the connection. Several commits may be under way
// if they are awaited in the order they were begun.
ClientResult<SentCommit> QuorClient::begin_commit(std::span<const std::string> changed_files,
                                                  std::span<const WireNode> nodes, std::span<const WireEdge> edges,
                                                  bool defer_index) {
  TRY(ensure_usable());
  SentCommit sent;
  // Taken before encoding, so that both the encoding time and the total are measured from the same
  // moment.
  sent.start = std::chrono::steady_clock::now();
  sent.request_id = next_request_id();
  sent.nodes = nodes.size();
  sent.edges = edges.size();
  sent.files = changed_files.size();
  const std::vector<uint8_t> payload = encode_commit_batch(sent.request_id, changed_files, nodes, edges, defer_index);
  sent.serialize_ms = elapsed_ms(sent.start);
  TRY(write_frame(payload));
  return sent;
}

// The same contract as begin_commit, for records that were encoded beforehand: only the
// surrounding pieces are built here.
ClientResult<SentCommit> QuorClient::begin_encoded_commit(std::span<const std::string> changed_files,
                                                          const EncodedRecords& records, bool defer_index) {
  TRY(ensure_usable());
  SentCommit sent;
  sent.start = std::chrono::steady_clock::now();
  sent.request_id = next_request_id();
  sent.nodes = records.node_count;
  sent.edges = records.edge_count;
  sent.files = changed_files.size();
  const CommitFrame frame =
      encode_commit_frame(sent.request_id, changed_files, records.node_count, records.edge_count, defer_index);
  std::vector<std::span<const uint8_t>> parts;
  // The three extra parts are head, middle and tail; 2 node runs and 1 edge run make 6 parts. They
  // are views, so `frame` and `records` must stay alive until the write has finished.
  parts.reserve(records.node_runs.size() + records.edge_runs.size() + 3);
  parts.emplace_back(frame.head);
  for (const std::vector<uint8_t>& run : records.node_runs) parts.emplace_back(run);
  // The order is fixed: the middle piece separates node runs from edge runs, and a run on the
  // wrong side of it would be counted as the other kind.
  parts.emplace_back(frame.middle);
  for (const std::vector<uint8_t>& run : records.edge_runs) parts.emplace_back(run);
  parts.emplace_back(frame.tail);
  sent.serialize_ms = elapsed_ms(sent.start);
  TRY(write_frame_parts(parts));
  return sent;
}

ClientResult<CommitDelta> QuorClient::await_commit(const SentCommit& sent) {
  TRY_ASSIGN(RawResponse reply, read_reply(sent.request_id));
  // A refused commit returns here, before any timing is reported.
  TRY(check_reply(reply));
  const uint64_t total_ms = elapsed_ms(sent.start);
  // The total is measured later from the same start, so it is never below serialize_ms and the
  // unsigned subtraction cannot wrap. With 12 ms of encoding and 50 ms in total, 38 ms remain;
  // they include whatever the caller did between begin_commit and this call.
  commit_timing_(CommitTiming{sent.serialize_ms, total_ms - sent.serialize_ms, total_ms, sent.nodes, sent.edges,
                              sent.files});
  return std::move(reply.delta).value_or(CommitDelta{});
}

ClientResult<CommitDelta> QuorClient::send_commit_batch(std::span<const std::string> changed_files,
                                                        std::span<const WireNode> nodes,
                                                        std::span<const WireEdge> edges,
                                                        bool defer_index) {
  TRY_ASSIGN(const SentCommit sent, begin_commit(changed_files, nodes, edges, defer_index));
  return await_commit(sent);
}

// Each list is held to the limit separately, and a list of exactly kCommitChunkSize entries still
// fits.
bool QuorClient::fits_one_commit(std::span<const WireNode> nodes, std::span<const WireEdge> edges) {
  return nodes.size() <= kCommitChunkSize && edges.size() <= kCommitChunkSize;
}

ClientResult<CommitDelta> QuorClient::commit_batch(std::span<const std::string> changed_files,
                                                   std::span<const WireNode> nodes,
                                                   std::span<const WireEdge> edges,
                                                   bool defer_index) {
  // Empty lists fit as well, so a call with changed files alone still sends one commit.
  if (fits_one_commit(nodes, edges)) {
    return send_commit_batch(changed_files, nodes, edges, defer_index);
  }
  // The longer list decides. Were the chunk size 100, 250 nodes and 120 edges would need max(3, 2)
  // = 3 commits, the last with 50 nodes and no edges.
  const size_t chunks =
      std::max(ceil_div(nodes.size(), kCommitChunkSize), ceil_div(edges.size(), kCommitChunkSize));
  CommitDelta total;
  std::unordered_set<std::string> node_types;
  std::unordered_set<std::string> edge_types;
  for (size_t i = 0; i < chunks; ++i) {
    // Only the first chunk names the changed files; the others send an empty list and just add
    // their records.
    const auto files = i == 0 ? changed_files : std::span<const std::string>{};
    // Each chunk is a commit of its own and is awaited before the next. A failure returns at once,
    // with the earlier chunks already accepted by the server and their totals not reported.
    TRY_ASSIGN(CommitDelta delta,
               send_commit_batch(files, chunk_of(nodes, i, kCommitChunkSize),
                                 chunk_of(edges, i, kCommitChunkSize), defer_index));
    total.nodes_added += delta.nodes_added;
    total.nodes_removed += delta.nodes_removed;
    total.edges_added += delta.edges_added;
    total.edges_removed += delta.edges_removed;
    // Several chunks can report the same type, so the names pass through sets and appear once in
    // the total.
    for (auto& t : delta.changed_node_types) node_types.insert(std::move(t));
    for (auto& t : delta.changed_edge_types) edge_types.insert(std::move(t));
  }
  // The order of these names is unspecified, because they come out of hash sets.
  total.changed_node_types.assign(node_types.begin(), node_types.end());
  total.changed_edge_types.assign(edge_types.begin(), edge_types.end());
  return total;
}

}  // namespace tessary::quor
