/*
 * Runs real client connections against a UnixListener, with a test dispatcher whose behaviour is
 * chosen by the text of the query. Requests travel as MessagePack behind a four-byte length, and
 * the tests follow them through reading, dispatch and reply, including read-ahead, chunked
 * replies, cancellation and stalls. Sessions run concurrently with the test, so their effects are
 * awaited through replies, wait_for or polling before they are checked. The last tests cover who
 * may connect and how the socket file is created, replaced or refused.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "runtime/unix_listener.h"
#include "test_dispatcher.h"
#include "unix_client.h"

namespace quor::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestDispatcher;
using testing::UnixClient;

// Trace lines are switched on for this whole test program (read once).
const bool kVerboseOn = [] { return ::setenv("QUOR_VERBOSE", "1", 1) == 0; }();

// Owns one listener and all that its sessions refer to. listener_ is declared last and reset first
// in TearDown, so the context, counter, shutdown coordinator and dispatcher outlive the sessions
// that use them.
class SocketSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rtsockXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "quor.sock").string();
  }
  void TearDown() override {
    listener_.reset();
    fs::remove_all(dir_);
  }
  // Binds and starts in two steps, since the context must exist before the first client is
  // accepted. The parameters are the settings that individual tests vary: who may connect, where
  // queries are counted, how long a frame may stall and how large a reply may grow.
  void start(PeerPolicy policy = PeerPolicy::current_user(), ServerMetrics* metrics = nullptr,
             std::chrono::milliseconds stall_timeout = std::chrono::milliseconds(0),
             size_t reply_byte_limit = protocol::kMaxReplyBytes) {
    auto bound = UnixListener::bind(path_, "db");
    ASSERT_TRUE(bound.ok()) << bound.error().front();
    listener_ = std::move(bound).value();
    context_ = std::make_unique<SessionContext>(SessionContext{dispatcher_, shutdown_, metrics, stall_timeout, reply_byte_limit});
    listener_->start(*context_, counter_, policy);
  }

  fs::path dir_;
  std::string path_;
  TestDispatcher dispatcher_;
  std::vector<std::string> events_;
  std::mutex events_mutex_;
  // The hooks record what a shutdown would do. They run outside the test's thread, hence the mutex
  // around events_.
  ShutdownCoordinator shutdown_{ShutdownHooks{
      [this] {
        std::lock_guard<std::mutex> l(events_mutex_);
        events_.push_back("flush");
      },
      [this](int status) {
        std::lock_guard<std::mutex> l(events_mutex_);
        events_.push_back("exit " + std::to_string(status));
      }}};
  ClientCounter counter_;
  std::unique_ptr<SessionContext> context_;
  std::unique_ptr<UnixListener> listener_;
};

TEST_F(SocketSession, RepliesInOrderWithTheirRequestIds) {
  start();
  UnixClient c(path_);
  ASSERT_TRUE(c.connected());
  // All three requests are sent before any reply is read, so the session has to keep the order
  // itself. The third has no id, and its reply must have none either.
  c.send({{"requestId", "r1"}, {"cmd", "hello"}, {"protocolVersion", 3}});
  c.send({{"requestId", "r2"}, {"cmd", "ping"}});
  c.send({{"cmd", "ping"}});
  auto r1 = c.receive(), r2 = c.receive(), r3 = c.receive();
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ((*r1)["requestId"], "r1");
  EXPECT_EQ((*r1)["protocolVersion"], 3);
  EXPECT_EQ((*r2)["requestId"], "r2");
  EXPECT_EQ((*r2)["pong"], true);
  EXPECT_FALSE(r3->contains("requestId"));
  EXPECT_EQ((*r3)["version"], "0.4.0");
  EXPECT_EQ(dispatcher_.attached.load(), 1);
  c.close();
  // The session notices the closed connection in its own time, so the release is awaited, not
  // checked at once.
  EXPECT_TRUE(dispatcher_.wait_for([&] { return dispatcher_.released == 1; }));
}

// A commitBatch request of `nodes` nodes replacing `file`: from 1,024 records
// on, the session reads the request after it while it is answered.
json commit_request(const std::string& id, const std::string& file, size_t nodes) {
  // Explicit arrays keep "nodes" and "edges" lists even when they are empty; a default json value
  // would be null.
  json list = json::array();
  for (size_t i = 0; i < nodes; ++i) list.push_back({{"id", file + "#" + std::to_string(i)}});
  return {{"requestId", id}, {"cmd", "commitBatch"}, {"changedFiles", {file}}, {"nodes", list}, {"edges", json::array()}};
}

// Requests sent back to back behind large commits (each read while the one
// before is answered) are answered one at a time, in order, whatever follows
// a commit: another commit, a ping, an undecodable frame.
TEST_F(SocketSession, RequestsBehindLargeCommitsAreAnsweredInOrder) {
  start();
  UnixClient c(path_);
  ASSERT_TRUE(c.connected());
  // c1 and c2 are well above the read-ahead threshold and c3, with 1,024 nodes, is exactly on it.
  // They are followed in turn by another large commit, a ping and a frame that cannot be decoded.
  // c4 is small, so it takes the ordinary path.
  c.send(commit_request("c1", "a.rs", 1100));
  c.send(commit_request("c2", "b.rs", 2000));
  c.send({{"requestId", "p1"}, {"cmd", "ping"}});
  c.send(commit_request("c3", "c.rs", 1024));
  c.send_raw("");
  c.send(commit_request("c4", "d.rs", 10));
  c.send({{"requestId", "p2"}, {"cmd", "ping"}});
  // Each pair is a request id and the file expected in the reply. An empty file marks a ping, an
  // empty id the frame that cannot be decoded, whose reply is recognised by its error text.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"c1", "a.rs"}, {"c2", "b.rs"}, {"p1", ""}, {"c3", "c.rs"}, {"", ""}, {"c4", "d.rs"}, {"p2", ""}};
  for (const auto& [id, file] : expected) {
    const auto reply = c.receive();
    ASSERT_TRUE(reply) << "no reply for " << id;
    if (id.empty()) {
      EXPECT_EQ((*reply)["error"].get<std::string>().rfind("Invalid request: ", 0), 0u) << *reply;
      continue;
    }
    EXPECT_EQ((*reply)["requestId"], id) << *reply;
    if (!file.empty()) EXPECT_EQ((*reply)["delta"]["changedFiles"], json::array({file})) << *reply;
  }
  // Seven frames were sent, but six reach the dispatcher: the undecodable one is answered by the
  // session itself.
  ASSERT_TRUE(dispatcher_.wait_for([&] { return dispatcher_.handled.size() == 6; }));
  EXPECT_EQ(dispatcher_.handled, (std::vector<std::string>{"commit a.rs", "commit b.rs", "ping", "commit c.rs",
                                                           "commit d.rs", "ping"}));
}

// A client that stops sending after a large commit (the read after it then
// meets the end of the stream) still gets the commit's reply, and the session
// ends; so does one that goes away without reading the reply.
TEST_F(SocketSession, SessionEndsCleanlyAfterALargeCommit) {
  start();
  {
    UnixClient c(path_);
    c.send(commit_request("c1", "a.rs", 1100));
    // Closes just the sending direction: the server meets the end of the stream, while the client
    // can still receive the reply.
    ASSERT_EQ(::shutdown(c.fd(), SHUT_WR), 0);
    const auto reply = c.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["requestId"], "c1");
    EXPECT_TRUE(c.closed_by_server());
  }
  EXPECT_TRUE(dispatcher_.wait_for([&] { return dispatcher_.released == 1; }));
  {
    UnixClient c(path_);
    c.send(commit_request("c2", "b.rs", 1100));
    // Here both directions close before the reply is read, so the session may be writing to a peer
    // that is gone. It must still end and release its dispatcher state.
    c.close();
  }
  EXPECT_TRUE(dispatcher_.wait_for([&] { return dispatcher_.released == 2; }));
}

TEST_F(SocketSession, UndecodableRequestIsAnsweredAndTheSessionGoesOn) {
  start();
  UnixClient c(path_);
  c.send_raw("");
  // This one is well-formed MessagePack with an unknown command. Its reply lacks an id although
  // "x" was sent, because the request as a whole was not decoded.
  c.send({{"requestId", "x"}, {"cmd", "noSuchCommand"}});
  c.send({{"requestId", "p"}, {"cmd", "ping"}});
  auto bad1 = c.receive(), bad2 = c.receive(), ok = c.receive();
  ASSERT_TRUE(bad1 && bad2 && ok);
  EXPECT_EQ((*bad1)["error"].get<std::string>().rfind("Invalid request: ", 0), 0u);
  EXPECT_FALSE(bad1->contains("requestId"));
  EXPECT_FALSE(bad2->contains("requestId"));
  EXPECT_EQ((*ok)["requestId"], "p");
}

TEST_F(SocketSession, OverLimitAnnouncementEndsTheConnectionWithoutReply) {
  start();
  UnixClient c(path_);
  ::testing::internal::CaptureStderr();
  // One byte over the limit is 104857601, or 06 40 00 01 with the high byte first. No payload
  // follows, so the server must refuse on the announced length alone.
  const uint32_t too_long = protocol::kMaxFrameLength + 1;
  const unsigned char header[4] = {static_cast<unsigned char>(too_long >> 24),
                                   static_cast<unsigned char>(too_long >> 16),
                                   static_cast<unsigned char>(too_long >> 8),
                                   static_cast<unsigned char>(too_long)};
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // could end the test program.
  ASSERT_EQ(::send(c.fd(), header, 4, MSG_NOSIGNAL), 4);
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_TRUE(dispatcher_.wait_for([&] { return dispatcher_.released == 1; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quor-server] Client 1 read error: Message too large: 104857601 bytes\n"), std::string::npos)
      << err;
}

TEST_F(SocketSession, ReplyBeyondTheFrameLimitIsAnsweredWithAnError) {
  start();
  UnixClient c(path_);
  ::testing::internal::CaptureStderr();
  // The request itself is decoded and only its reply is too large, so the error can carry the id
  // "big", and the connection stays usable for the ping.
  c.send({{"requestId", "big"}, {"cmd", "datalogQuery"}, {"query", "over-limit"}});
  c.send({{"requestId", "p"}, {"cmd", "ping"}});
  auto big = c.receive(), ok = c.receive();
  // The capture ends before the assertion below, which would otherwise return with the error
  // stream still redirected.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(big && ok);
  EXPECT_EQ((*big)["requestId"], "big");
  EXPECT_EQ((*big)["error"].get<std::string>().rfind("Response serialization failed: Serialization error: reply of ", 0),
            0u)
      << (*big)["error"];
  EXPECT_NE((*big)["error"].get<std::string>().find("exceeds the frame limit of 104857600 bytes"), std::string::npos);
  EXPECT_EQ((*ok)["pong"], true);
  EXPECT_NE(err.find("[quor-server] Serialize error: "), std::string::npos) << err;
}

// Binding rows beyond the frame limit reach a client of protocol version 3
// as chunks of the request's id, every row once and in order; an older
// client gets the error reply it always got.
TEST_F(SocketSession, RowsBeyondTheFrameLimitAreChunkedAtProtocolThree) {
  // With the limit lowered to 64 KiB, 101 rows of 1 KiB cannot fit into one frame, so at least two
  // chunks are needed without building a reply of 100 MiB.
  start(PeerPolicy::current_user(), nullptr, std::chrono::milliseconds(0), 64u << 10);
  for (const int version : {2, 3}) {
    UnixClient c(path_);
    c.send({{"cmd", "hello"}, {"protocolVersion", version}});
    ASSERT_TRUE(c.receive());
    c.send({{"requestId", "rows"}, {"cmd", "datalogQuery"}, {"query", "rows-over-limit"}});  // 101 rows of 1 KiB
    size_t rows = 0;
    // The loop has no count of its own: it ends at the error for version 2 or at the chunk marked
    // done for version 3. index checks that chunks are numbered from 0 without a gap.
    for (uint32_t index = 0;; ++index) {
      auto frame = c.receive();
      ASSERT_TRUE(frame) << version;
      EXPECT_EQ((*frame)["requestId"], "rows");
      if (version == 2) {
        EXPECT_NE((*frame)["error"].get<std::string>().find("exceeds the frame limit"), std::string::npos);
        break;
      }
      ASSERT_EQ((*frame)["chunkIndex"], index);
      for (const auto& row : (*frame)["results"]) {
        // Each value begins with its row number and a dot, compared with the running count across
        // chunks. The dot matters: row 1 must start with "1.", which "10." does not.
        EXPECT_EQ(row["bindings"]["X"].get<std::string>().rfind(std::to_string(rows) + ".", 0), 0u) << rows;
        ++rows;
      }
      if ((*frame)["done"] == true) break;
    }
    EXPECT_EQ(rows, version == 2 ? 0u : 101u);
    // A ping after the rows shows that no stray frame is left in the stream for either version.
    c.send({{"requestId", "p"}, {"cmd", "ping"}});
    auto pong = c.receive();
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["pong"], true);
  }
}

// A client that stalls inside a frame loses its session after the stall
// time-out; one that waits between frames keeps it.
TEST_F(SocketSession, StallInsideAFrameEndsTheSession) {
  start(PeerPolicy::current_user(), nullptr, std::chrono::milliseconds(300));
  ::testing::internal::CaptureStderr();
  const std::vector<uint8_t> packed = nlohmann::json::to_msgpack(nlohmann::json{{"cmd", "ping"}});
  const std::string ping(packed.begin(), packed.end());
  // The length is given because a plain C string would end at the first zero byte. These are the
  // three high bytes of the length; the packed ping is 10 bytes long, so the fourth byte holds it
  // all.
  const std::string header("\0\0\0", 3);
  // The three parts stop inside the header (2 bytes), right after it (4 bytes) and inside the body
  // (7 bytes).
  const std::string stalls[] = {header.substr(0, 2), header + static_cast<char>(ping.size()),
                                header + static_cast<char>(ping.size()) + ping.substr(0, 3)};
  for (const std::string& part : stalls) {
    UnixClient c(path_);
    ASSERT_EQ(::send(c.fd(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.closed_by_server()) << part.size();
    // The bound lies below the 300 ms time-out because the clock is read after the send, when the
    // server may already be waiting.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(250)) << part.size();
  }
  UnixClient idle(path_);
  // Twice the stall time-out passes without a byte, but between frames, so this session must
  // survive.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  idle.send({{"requestId", "p"}, {"cmd", "ping"}});
  auto pong = idle.receive();
  ASSERT_TRUE(pong);
  EXPECT_EQ((*pong)["pong"], true);
  // Exactly the three stalled sessions are released; the idle one is still open.
  EXPECT_TRUE(dispatcher_.wait_for([&] { return dispatcher_.released == 3; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("read error: read time-out: no data for 0.3 s inside a frame"), std::string::npos) << err;
}

TEST_F(SocketSession, QueryNodesStreamsOnlyAboveOneHundredAtProtocolThree) {
  start();
  UnixClient c(path_);
  c.send({{"cmd", "hello"}, {"protocolVersion", 3}});
  ASSERT_TRUE(c.receive());
  // Streaming starts once more than 100 ids have been gathered. With 250 ids in slices of 30, four
  // slices make 120, so the first chunk holds 119 nodes without id 7; then come four slices of 30
  // and a last one of 10. With 100 ids the threshold is not passed, and one ordinary reply holds
  // 99 nodes.
  struct Case {
    int count, slice;
    std::vector<size_t> chunk_sizes;  // empty: one NodeList reply
  };
  // Id 7 has no node, so a chunk holding it is one short.
  const std::vector<Case> cases = {
      {100, 500, {}},
      {101, 500, {100}},
      {1234, 500, {499, 500, 234}},
      {250, 30, {119, 30, 30, 30, 30, 10}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.count);
    // The query fields are instructions to the test dispatcher: nodeType gives the number of ids
    // and file the slice size.
    c.send({{"requestId", "q"}, {"cmd", "queryNodes"},
            {"query", {{"nodeType", std::to_string(k.count)}, {"file", std::to_string(k.slice)}}}});
    if (k.chunk_sizes.empty()) {
      auto r = c.receive();
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)["nodes"].size(), static_cast<size_t>(k.count - 1));
      EXPECT_FALSE(r->contains("done"));
      continue;
    }
    for (size_t i = 0; i < k.chunk_sizes.size(); ++i) {
      auto r = c.receive();
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)["requestId"], "q");
      EXPECT_EQ((*r)["chunkIndex"], i);
      EXPECT_EQ((*r)["done"], i + 1 == k.chunk_sizes.size());
      EXPECT_EQ((*r)["nodes"].size(), k.chunk_sizes[i]);
    }
  }
  // Chunks of a request without an id carry none.
  c.send({{"cmd", "queryNodes"}, {"query", {{"nodeType", "101"}}}});
  auto r = c.receive();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->contains("requestId"));
  EXPECT_EQ((*r)["done"], true);
}

TEST_F(SocketSession, QueryNodesBeforeProtocolThreeIsOneOrdinaryReply) {
  start();
  // Two kinds of older client: one that sends no hello at all, shown as null, and one whose hello
  // names no version.
  for (const json& hello : {json(nullptr), json{{"cmd", "hello"}}}) {
    UnixClient c(path_);
    if (!hello.is_null()) {
      c.send(hello);  // protocol 2
      ASSERT_TRUE(c.receive());
    }
    c.send({{"cmd", "queryNodes"}, {"query", {{"nodeType", "1000"}}}});
    auto r = c.receive();
    ASSERT_TRUE(r);
    // The dispatcher gives this id on its ordinary path, so it proves that streaming was not used
    // even for 1000 nodes.
    EXPECT_EQ((*r)["nodes"][0]["id"], "unstreamed");
  }
}

TEST_F(SocketSession, WatcherCancelsWhenThePeerGoesAway) {
  start();
  UnixClient c(path_);
  c.send({{"cmd", "datalogQuery"}, {"query", "wait-cancel"}});
  // Gives the query time to start, so the connection closes while it is running and the watcher,
  // not the next read, has to notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.close();
  ASSERT_TRUE(dispatcher_.wait_for([&] { return !dispatcher_.outcomes.empty(); }));
  EXPECT_EQ(dispatcher_.outcomes[0], "cancelled");
}

TEST_F(SocketSession, PipelinedRequestDoesNotCancel) {
  start();
  UnixClient c(path_);
  c.send({{"cmd", "datalogQuery"}, {"query", "sleep-300"}});
  // The ping arrives while the query sleeps. Waiting input makes the socket readable just as a
  // closed peer does, so the watcher must tell the two apart.
  c.send({{"cmd", "ping"}});
  ASSERT_TRUE(c.receive());
  ASSERT_TRUE(c.receive());
  // The query's reply is in, so its outcome has been recorded by now.
  ASSERT_EQ(dispatcher_.outcomes.size(), 1u);
  EXPECT_EQ(dispatcher_.outcomes[0], "not-cancelled");
}

TEST_F(SocketSession, MetricsTraceAndSlowLines) {
  ServerMetrics metrics;
  start(PeerPolicy::current_user(), &metrics);
  UnixClient c(path_);
  ::testing::internal::CaptureStderr();
  c.send({{"cmd", "ping"}});
  c.send({{"cmd", "datalogQuery"}, {"query", "slow-120"}});
  ASSERT_TRUE(c.receive());
  ASSERT_TRUE(c.receive());
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto trace = err.find("[quor] Ping ");
  ASSERT_NE(trace, std::string::npos) << err;
  // The measured time varies, so the comparison begins at its unit: "ms (client 1)" and the
  // newline are 14 characters.
  EXPECT_EQ(err.substr(err.find("ms", trace), 14), "ms (client 1)\n") << err;
  // The query slept 120 ms: its slow line gives at least that (on a busy
  // machine, under the sanitizers, many times more).
  const std::string slow_line = "[quor-server] [slow] DatalogQuery: ";
  const auto slow = err.find(slow_line);
  ASSERT_NE(slow, std::string::npos) << err;
  // stol stops at the first character that is not a digit, so it reads just the duration after the
  // prefix.
  EXPECT_GE(std::stol(err.substr(slow + slow_line.size())), 120) << err;
  const auto s = metrics.snapshot();
  EXPECT_EQ(s.query_count, 2u);
  EXPECT_EQ(s.slow_query_count, 1u);
  // The one slow query also ends in a time-out, so it appears in the total, the slow count and the
  // time-out count alike.
  EXPECT_EQ(s.timed_out_count, 1u);
  ASSERT_EQ(s.top_slow_queries.size(), 1u);
  EXPECT_EQ(s.top_slow_queries[0].operation, "DatalogQuery");
}

TEST_F(SocketSession, ClientNumbersFollowAcceptance) {
  start();
  UnixClient a(path_);
  a.send({{"cmd", "beginBatch"}});
  // The second client connects after the first, so the numbers in the batch ids must be 1 and 2
  // whichever request is handled first.
  UnixClient b(path_);
  b.send({{"cmd", "beginBatch"}});
  const auto ra = a.receive(), rb = b.receive();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ((*ra)["batchId"].get<std::string>().rfind("batch-1-", 0), 0u);
  EXPECT_EQ((*rb)["batchId"].get<std::string>().rfind("batch-2-", 0), 0u);
  a.send({{"cmd", "beginBatch"}});
  const auto again = a.receive();
  ASSERT_TRUE(again);
  // The open batch belongs to the session: a second request on the same connection is refused and
  // names the batch already open.
  EXPECT_EQ((*again)["error"], "Batch already in progress: " + (*ra)["batchId"].get<std::string>());
}

TEST_F(SocketSession, ShutdownRepliesThenFlushesAndExits) {
  start();
  UnixClient c(path_);
  c.send({{"requestId", "s"}, {"cmd", "shutdown"}});
  const auto r = c.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  // The reply is sent before the flush and the exit, so both events are polled for, for about two
  // seconds. The lock is dropped before each sleep; held, it would block the hooks that record
  // them.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> l(events_mutex_);
      if (events_.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> l(events_mutex_);
  EXPECT_EQ(events_, (std::vector<std::string>{"flush", "exit 0"}));
  EXPECT_TRUE(fs::exists(path_));  // the command removes no file
}

TEST_F(SocketSession, PeerOfAnotherUserIsRefused) {
  ::testing::internal::CaptureStderr();
  // The allowed user is one above the current one and root is not let in, so the test's own
  // connection is refused even when it runs as root.
  start(PeerPolicy{::geteuid() + 1, false});
  UnixClient c(path_);
  // Connecting succeeds all the same: the kernel completes it before the server looks at the
  // peer's user id.
  ASSERT_TRUE(c.connected());
  EXPECT_TRUE(c.closed_by_server());
  listener_->stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Refused socket client (uid " + std::to_string(::geteuid())), std::string::npos) << err;
  // A refused peer is turned away before the dispatcher learns of it.
  EXPECT_EQ(dispatcher_.attached.load(), 0);
}

TEST(PeerPolicy, OwnerAndRootOnly) {
  // The first field is the owner's user id, the second tells whether root is let in as well.
  const PeerPolicy p{1000, true};
  EXPECT_TRUE(p.allows(1000));
  EXPECT_TRUE(p.allows(0));
  EXPECT_FALSE(p.allows(1001));
  EXPECT_FALSE((PeerPolicy{1000, false}).allows(0));
}

TEST_F(SocketSession, SocketFileIsOwnerOnly) {
  start();
  struct stat st {};
  // lstat looks at the path itself and would not follow a symbolic link to some other socket.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask removes the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SocketSession, StaleSocketIsReplacedLiveOneAndOtherFilesAreKept) {
  {
    // A socket file nobody listens on: what a crashed server leaves.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The copy leaves out the closing zero byte; the zeroed structure supplies it.
    std::memcpy(a.sun_path, path_.data(), path_.size());
    // bind creates the file, and closing the descriptor does not remove it, so a socket file
    // without a listener stays behind.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }
  start();
  UnixClient c(path_);
  c.send({{"cmd", "ping"}});
  EXPECT_TRUE(c.receive());

  // The path now has a live listener, so a second bind must fail instead of taking the file over.
  auto second = UnixListener::bind(path_, "db");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().front(), "ERROR: Failed to bind socket at " + path_ + ": Address already in use");

  const std::string plain = (dir_ / "plain").string();
  std::ofstream(plain) << "data";
  // A regular file is not a stale socket: bind fails and the file must still be there.
  ASSERT_FALSE(UnixListener::bind(plain, "db").ok());
  EXPECT_TRUE(fs::is_regular_file(plain));
}

TEST_F(SocketSession, SocketPathLengthLimit) {
  // Joining with an empty name adds the trailing separator, so the fill of 's' becomes a file name
  // inside the directory.
  const std::string prefix = (dir_ / "").string();
  // The path field of the address has 108 bytes and the closing zero takes one, so 107 characters
  // are the most that fit. One more is refused before any bind.
  const std::string ok_path = prefix + std::string(107 - prefix.size(), 's');
  ASSERT_EQ(ok_path.size(), 107u);
  EXPECT_TRUE(UnixListener::bind(ok_path, "db").ok());
  const std::string long_path = ok_path + "s";
  auto r = UnixListener::bind(long_path, "graph.quor");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().size(), 4u);
  EXPECT_EQ(r.error()[0], "ERROR: Socket path too long (108 bytes, limit 108):");
  EXPECT_EQ(r.error()[1], "  " + long_path);
  EXPECT_EQ(r.error()[2], "Your project path is too deep. Use --socket with a shorter path:");
  EXPECT_EQ(r.error()[3].rfind("  quor-server graph.quor --socket /tmp/quor-", 0), 0u);

  // The explicit length of 8 keeps the embedded zero, which would cut the path to "/tmp/a" if it
  // were passed on as a C string; it has to be refused.
  auto zero = UnixListener::bind(std::string("/tmp/a\0b", 8), "db");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().back(), "Hint: path may exceed OS socket path limit. Use --socket /tmp/quor.sock");
}

}  // namespace
}  // namespace quor::runtime
