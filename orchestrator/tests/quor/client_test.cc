// QuorClient against a scripted fake server on a Unix socket: the hello and
// its version checks, the operations, the streamed node query, the chunked
// commit, and the faults that must leave the connection unusable.
#include "quor/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_server.h"
#include "quor/peer_credentials.h"

namespace tessary::quor {
namespace {

namespace qt = tessary::quor::testing;
using qt::FakePeer;
using qt::FakeServer;
using qt::Mp;
using qt::to_hex;
using qt::Unpacked;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lets a fake server's script wait, without polling, until the test has
// seen what it waits for.
class TestDone {
 public:
  // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
  // sleep for good.
  void set() {
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  // For reuse between cases: call it once the previous script has returned from wait() and before
  // the next one starts, or the new script would run straight through on the old flag.
  void reset() {
    std::lock_guard lock(mutex_);
    done_ = false;
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and also a set() that came before the wait: the flag
    // is still true, so wait() returns at once.
    changed_.wait(lock, [this] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Builds the reply to one request from its requestId.
using Reply = std::function<std::vector<uint8_t>(const std::string& id)>;

// Answers hello, then each following request with the next reply, then
// waits for the client to close the connection.
FakeServer::Script after_hello(std::vector<Reply> replies) {
  // The script owns its replies, because it runs after this function has returned.
  return [replies = std::move(replies)](FakePeer& peer) {
    peer.answer_hello();
    for (const auto& reply : replies) {
      auto frame = peer.read_frame();
      if (!frame) return;
      peer.send_frame(reply(Unpacked(*frame).text("requestId").value_or("")));
    }
    peer.read_frame();
  };
}

Reply ok() { return [](const std::string& id) { return qt::ok_reply(id); }; }

// `entries` is the number of key-value pairs already packed in `after_id`; the header counts one
// more for the requestId. MessagePack states a map's size up front, so a wrong count makes the
// frame undecodable. fixed(Mp(), 0) sends a map with nothing but the id.
Reply fixed(const Mp& after_id, uint32_t entries) {
  return [after_id, entries](const std::string& id) {
    return Mp().map(entries + 1).str("requestId").str(id).then(after_id).bytes();
  };
}

// Without a code the key is left out rather than sent as nil, and the header says 2 entries
// instead of 3. The closure copies the pointers, not the text, so pass string literals or strings
// that outlive the reply.
Reply server_error(const char* message, std::optional<const char*> code) {
  return [=](const std::string& id) {
    Mp m;
    m.map(code ? 3 : 2).str("requestId").str(id).str("error").str(message);
    if (code) m.str("code").str(*code);
    return m.bytes();
  };
}

// The client writes through the pointer, so `events` must outlive it.
ClientOptions recording(std::vector<CommitTiming>* events) {
  return ClientOptions{[events](const CommitTiming& t) { events->push_back(t); }};
}

ClientOptions quiet() {
  return ClientOptions{[](const CommitTiming&) {}};
}

// Reports with ADD_FAILURE and aborts, because the ASSERT macros work only in functions returning
// void and there is no client to hand back after a failure.
QuorClient connect_or_die(const FakeServer& server, ClientOptions options = quiet()) {
  auto client = QuorClient::connect(server.path(), std::move(options));
  if (!client.ok()) {
    ADD_FAILURE() << client.error().message();
    std::abort();
  }
  return std::move(client).value();
}

// --- hello and connecting ------------------------------------------------------

TEST(QuorClientConnect, HelloIsTheFirstFrameWithR0AndTheNextRequestCarriesR1) {
  FakeServer server(after_hello({ok()}));
  {
    // The inner scope closes the client before join(), since the script's last read waits for the
    // connection to go away. In tests without such a scope the client is declared after the server
    // and so is destroyed first anyway.
    QuorClient client = connect_or_die(server);
    EXPECT_EQ(client.server_version(), "0.1.0-test");
    EXPECT_THAT(client.features(), ElementsAre("multiDatabase", "datalogDerive"));
    ASSERT_TRUE(client.begin_bulk_load().ok());
  }
  const auto& frames = server.join();
  ASSERT_EQ(frames.size(), 2u);
  // Comparing the encoded bytes pins the order of the keys as well as their values.
  EXPECT_EQ(to_hex(frames[0]), to_hex(Mp().map(4).str("requestId").str("r0").str("cmd").str("hello")
                                          .str("clientId").str("tessary-orchestrator")
                                          .str("protocolVersion").u(3).bytes()));
  EXPECT_EQ(Unpacked(frames[1]).text("requestId"), "r1");
}

struct HelloCase {
  const char* name;
  // The packed pairs of the hello reply apart from the requestId; `entries` says how many there
  // are.
  Mp reply_after_id;
  uint32_t entries;
  const char* error;  // empty: success
};

class HelloReply : public ::testing::TestWithParam<HelloCase> {};

TEST_P(HelloReply, VersionIsChecked) {
  const HelloCase& c = GetParam();
  FakeServer server([&c](FakePeer& peer) {
    const std::string id = peer.read_request_id();
    peer.send_frame(Mp().map(c.entries + 1).str("requestId").str(id).then(c.reply_after_id).bytes());
    peer.read_frame();
  });
  // The version check is part of connecting, so a refused hello comes back as the error of
  // connect() and no client exists to be used.
  auto client = QuorClient::connect(server.path(), quiet());
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(client.ok()) << client.error().message();
    // The one accepted case sends neither a server version nor features, and both must read as
    // empty instead of failing the hello.
    EXPECT_EQ(client->server_version(), "");
    EXPECT_TRUE(client->features().empty());
  } else {
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), c.error);
  }
}

// A reply without protocolVersion counts as version 0 and so fails as a mismatch. The error reply
// has no version either, yet its own text is reported: the error is looked at before the version.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelloReply,
    ::testing::Values(
        HelloCase{"no_version", std::move(Mp().str("ok").boolean(true)), 1,
                  "Protocol version mismatch: expected 3, got 0"},
        HelloCase{"version_2", std::move(Mp().str("protocolVersion").u(2)), 1,
                  "Protocol version mismatch: expected 3, got 2"},
        HelloCase{"version_3_bare", std::move(Mp().str("protocolVersion").u(3)), 1, ""},
        HelloCase{"error_reply", std::move(Mp().str("error").str("nope")), 1,
                  "QUOR server error: nope (code: None)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuorClientConnect, MissingSocketFailsWithPathAndSystemError) {
  const std::string path = ::testing::TempDir() + "quor-no-such-dir/quor.sock";
  auto client = QuorClient::connect(path);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().kind(), ClientError::Kind::Connect);
  EXPECT_EQ(client.error().message(), "Failed to connect to QUOR at " + path + ": No such file or directory");

  // 205 bytes, while a Unix socket address holds 108 on Linux. The client must say so rather than
  // cut the path short and connect to some other socket.
  const std::string too_long = "/tmp/" + std::string(200, 'x');
  auto long_client = QuorClient::connect(too_long);
  ASSERT_FALSE(long_client.ok());
  EXPECT_EQ(long_client.error().message(), "Failed to connect to QUOR at " + too_long + ": File name too long");
}

// The first uid is the peer's, the second the client's. The rule is not symmetric: a client with
// uid 1000 accepts a server run by root, but a root client refuses a server run by uid 1000.
TEST(PeerCredentials, SameUserOrRootOnly) {
  EXPECT_TRUE(peer_is_trusted(1000, 1000));
  EXPECT_TRUE(peer_is_trusted(0, 1000));
  EXPECT_TRUE(peer_is_trusted(0, 0));
  EXPECT_FALSE(peer_is_trusted(1001, 1000));
  EXPECT_FALSE(peer_is_trusted(1000, 0));
}

// A listener run by another user gets refused before a single byte is sent.
TEST(QuorClientConnect, RefusesAServerRunByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
  // Under /tmp itself: a socket path must fit in 108 bytes and the other
  // user must be able to reach the directory.
  std::string dir = "/tmp/quor-peer-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // mkdtemp makes the directory with mode 0700, and the child has to create its socket in there
  // after it has given up root.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string path = dir + "/quor.sock";
  // Both pipes run from child to parent: `ready` tells whether the child is listening, `report`
  // carries the number of bytes it received.
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  // A process of its own, because setuid changes the user of the whole process and the parent has
  // to stay root.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Stays -1 unless a connection was taken, which keeps "never got that far" apart from
    // "received nothing".
    int64_t received = -1;
    // The group has to change first: after setuid the process no longer has the right to change
    // it.
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0) {
        (void)!::write(ready[1], "1", 1);
        const int conn = ::accept(fd, nullptr, nullptr);
        // Limits each read to 5 seconds, so that a client which keeps the connection open without
        // sending cannot hold up the child for ever.
        timeval tv{5, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        received = 0;
        char buf[256];
        ssize_t n;
        while ((n = ::read(conn, buf, sizeof buf)) > 0) received += n;
      }
    }
    (void)!::write(ready[1], "0", 1);
    (void)!::write(report[1], &received, sizeof received);
    ::_exit(0);
  }
  char flag = 0;
  // Waiting for this byte also makes sure the socket exists before the client connects. The child
  // writes '1' after listen() and a '0' on its way out in either case, so the first byte is '0'
  // only if it never listened.
  ASSERT_EQ(::read(ready[0], &flag, 1), 1);
  ASSERT_EQ(flag, '1') << "child could not listen as uid 65534";
  {
    auto client = QuorClient::connect(path, quiet());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().kind(), ClientError::Kind::Connect);
    EXPECT_THAT(client.error().message(),
                StartsWith("Failed to connect to QUOR at " + path +
                           ": refusing a server run by another user (peer uid 65534"));
  }
  int64_t received = -1;
  // Blocks until the child has seen the connection end or its read time out, so the count is final
  // when it is compared.
  ASSERT_EQ(::read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0) << "bytes reached the untrusted peer";
  ::waitpid(pid, nullptr, 0);
  for (int fd : {ready[0], ready[1], report[0], report[1]}) ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

// --- single-reply operations -----------------------------------------------------

TEST(QuorClientOperations, ParametersRepliesAndDefaults) {
  // Holds bare pairs without a map header; fixed() adds the header and the requestId.
  Mp row;
  row.str("results").arr(1).map(1).str("bindings").map(1).str("X").str("7");
  Mp nodes;
  nodes.str("nodes").arr(1).map(2).str("id").str("5").str("exported").boolean(true);
  // Replies are matched to requests by position alone, so a call added or moved below needs its
  // reply added or moved here too.
  FakeServer server(after_hello({
      fixed(Mp(), 0),                                              // openDatabase
      fixed(std::move(Mp().str("ok").boolean(false)), 1),          // beginBulkLoad
      fixed(Mp(), 0),                                              // executeDatalog
      fixed(row, 1),                                               // executeDatalog
      fixed(std::move(Mp().str("count").u(7)), 1),                 // materializeDatalog
      fixed(nodes, 1),                                             // queryNodesByFile
      fixed(std::move(Mp().str("deleted").u(4)), 1),               // deleteEdgesByTypeAndSource
      fixed(std::move(Mp().str("deletedNodes").u(2)), 1),          // deleteNodesByTypeAndSource
      ok(), ok(), ok(),                                            // endBulkLoad, rebuildIndexes, compact
  }));
  {
    QuorClient client = connect_or_die(server);
    // The reply carries only the id, so the result falls back to the arguments "proj" and "ro" and
    // to counts of 0.
    auto opened = client.open_database("proj", "ro");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->database_id, "proj");
    EXPECT_EQ(opened->mode, "ro");
    EXPECT_EQ(opened->node_count, 0u);
    EXPECT_EQ(opened->edge_count, 0u);
    // The scripted reply says ok: false. Without an "error" key that still counts as success.
    EXPECT_TRUE(client.begin_bulk_load().ok());
    auto empty = client.execute_datalog("q(X) :- node(X, \"A\").");
    ASSERT_TRUE(empty.ok());
    // A reply without "results" means no rows, not a failure.
    EXPECT_TRUE(empty->empty());
    auto rows = client.execute_datalog("q(X) :- node(X, \"B\").");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().bindings.at("X"), "7");
    EXPECT_EQ(*client.materialize_datalog("@stdlib/depends"), 7u);
    auto by_file = client.query_nodes_by_file("src/a.rs");
    ASSERT_TRUE(by_file.ok());
    ASSERT_EQ(by_file->size(), 1u);
    EXPECT_EQ(by_file->front().id, "5");
    EXPECT_EQ(*client.delete_edges_by_type_and_source("LAYOUT_POSITION", "layout-pack"), 4u);
    auto deleted = client.delete_nodes_by_type_and_source("REGION", "layout-pack");
    ASSERT_TRUE(deleted.ok());
    EXPECT_EQ(deleted->nodes, 2u);
    // Only deletedNodes was in the reply; the missing edge count reads as 0.
    EXPECT_EQ(deleted->outgoing_edges, 0u);
    EXPECT_TRUE(client.end_bulk_load().ok());
    EXPECT_TRUE(client.rebuild_indexes().ok());
    EXPECT_TRUE(client.compact().ok());
  }
  const auto& frames = server.join();
  // The hello and the eleven requests above.
  ASSERT_EQ(frames.size(), 12u);
  struct Expect {
    const char* cmd;
    // The command's own keys in the order they are sent, which is alphabetical for these commands;
    // the loop puts requestId and cmd in front.
    std::vector<std::string> keys;
  };
  const Expect expected[] = {
      {"openDatabase", {"mode", "name"}},
      {"beginBulkLoad", {}},
      {"executeDatalog", {"explain", "source"}},
      {"executeDatalog", {"explain", "source"}},
      {"materializeDatalog", {"source"}},
      {"queryNodesByFile", {"file"}},
      {"deleteEdgesByTypeAndSource", {"edgeType", "sourceTag"}},
      {"deleteNodesByTypeAndSource", {"nodeType", "sourceTag"}},
      {"endBulkLoad", {}},
      {"rebuildIndexes", {}},
      {"compact", {}},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    // frames[0] is the hello with id r0, so entry i of the table is frame i + 1 with id r(i + 1):
    // openDatabase is r1 and compact is r11.
    const Unpacked u(frames[i + 1]);
    std::vector<std::string> keys = {"requestId", "cmd"};
    keys.insert(keys.end(), expected[i].keys.begin(), expected[i].keys.end());
    EXPECT_EQ(u.keys(), keys) << expected[i].cmd;
    EXPECT_EQ(u.text("cmd"), expected[i].cmd);
    EXPECT_EQ(u.text("requestId"), "r" + std::to_string(i + 1));
  }
  // The first executeDatalog, r3. Its explain flag must be sent as a real boolean false, not left
  // out.
  const Unpacked datalog(frames[3]);
  const auto* explain = datalog.get("explain");
  ASSERT_NE(explain, nullptr);
  EXPECT_EQ(explain->type, msgpack::type::BOOLEAN);
  EXPECT_FALSE(explain->via.boolean);
  // Frame 7 is deleteEdgesByTypeAndSource, whose second argument must land in sourceTag and not in
  // edgeType.
  EXPECT_EQ(Unpacked(frames[7]).text("sourceTag"), "layout-pack");
}

struct CreateCase {
  const char* name;
  Reply reply;
  const char* error;  // empty: success
  // Compared only when `error` is empty.
  const char* database_id;
};

class CreateDatabase : public ::testing::TestWithParam<CreateCase> {};

TEST_P(CreateDatabase, ExistingDatabaseCountsAsSuccess) {
  const CreateCase& c = GetParam();
  FakeServer server(after_hello({c.reply}));
  {
    QuorClient client = connect_or_die(server);
    auto created = client.create_database("default", false);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(created.ok()) << created.error().message();
      EXPECT_EQ(*created, c.database_id);
    } else {
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error().message(), c.error);
    }
  }
  // Index 0 is the hello, so index 1 is the createDatabase request; its keys must be the same
  // whatever the reply turns out to be.
  const Unpacked request(server.join().at(1));
  EXPECT_EQ(request.keys(), (std::vector<std::string>{"requestId", "cmd", "ephemeral", "name"}));
}

// Only the code DATABASE_EXISTS turns an error into success, with the requested name as the id.
// The same message without a code stays an error, so the text must not be used to decide. On
// success the server's databaseId wins over the requested name ("default-1"), and a reply without
// one falls back to that name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateDatabase,
    ::testing::Values(
        CreateCase{"exists", server_error("Database 'default' already exists", "DATABASE_EXISTS"), "", "default"},
        CreateCase{"locked", server_error("locked", "DATABASE_LOCKED"),
                   "QUOR server error: locked (code: Some(\"DATABASE_LOCKED\"))", ""},
        CreateCase{"exists_without_code", server_error("Database 'default' already exists", std::nullopt),
                   "QUOR server error: Database 'default' already exists (code: None)", ""},
        CreateCase{"created", fixed(std::move(Mp().str("databaseId").str("default-1")), 1), "", "default-1"},
        CreateCase{"created_without_id", ok(), "", "default"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- streamed node query -----------------------------------------------------------

Mp node(const std::string& id) { return std::move(Mp().map(2).str("id").str(id).str("exported").boolean(false)); }

// A chunk of a streamed reply; `ids` empty and `with_nodes` false leaves "nodes" out.
Reply chunk(std::vector<std::string> ids, std::optional<bool> done, bool with_nodes = true) {
  return [=](const std::string& id) {
    Mp m;
    // The header must match the keys written below. With nodes and a done flag it says 3; for
    // chunk({}, false, false) it is 1 + 0 + 1 = 2.
    m.map(1 + (with_nodes ? 1 : 0) + (done ? 1 : 0)).str("requestId").str(id);
    if (with_nodes) {
      m.str("nodes").arr(static_cast<uint32_t>(ids.size()));
      for (const auto& n : ids) m.then(node(n));
    }
    if (done) m.str("done").boolean(*done);
    return m.bytes();
  };
}

// Answers hello, then sends `frames` for the next request; then answers one ok.
FakeServer::Script stream_then_ok(std::vector<Reply> frames) {
  // All frames go out without waiting for the client. The ok at the end is a probe: a test that
  // calls compact() afterwards gets it only if the client has read the stream to its end, since a
  // chunk left over would be taken for the answer.
  return [frames = std::move(frames)](FakePeer& peer) {
    peer.answer_hello();
    auto request = peer.read_frame();
    if (!request) return;
    const std::string id = Unpacked(*request).text("requestId").value_or("");
    for (const auto& f : frames) peer.send_frame(f(id));
    // Empty when the client closes instead of asking again, which ends the script quietly.
    auto next = peer.read_frame();
    if (next) peer.send_frame(qt::ok_reply(Unpacked(*next).text("requestId").value_or("")));
  };
}

std::vector<std::string> ids_of(const std::vector<WireNode>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

TEST(QuorClientQueryNodes, OneFrameWithoutDone) {
  // Without "done" the reply is complete in one frame, and a client that waited for another would
  // hang here.
  FakeServer server(stream_then_ok({chunk({"1", "2"}, std::nullopt)}));
  {
    QuorClient client = connect_or_die(server);
    auto nodes = client.query_nodes("FUNCTION");
    ASSERT_TRUE(nodes.ok()) << nodes.error().message();
    EXPECT_THAT(ids_of(*nodes), ElementsAre("1", "2"));
    EXPECT_TRUE(client.compact().ok());
  }
  EXPECT_EQ(to_hex(server.join().at(1)),
            to_hex(Mp().map(3).str("requestId").str("r1").str("cmd").str("queryNodes").str("query")
                       .map(1).str("nodeType").str("FUNCTION").bytes()));
}

TEST(QuorClientQueryNodes, ChunksAreConcatenatedInArrivalOrder) {
  // The second chunk has no "nodes" key and done: false. It must add nothing and must not end the
  // stream either.
  FakeServer server(stream_then_ok({chunk({"1", "2"}, false), chunk({}, false, false), chunk({"3"}, false),
                                    chunk({"4", "5"}, true)}));
  QuorClient client = connect_or_die(server);
  auto nodes = client.query_nodes("CLASS");
  ASSERT_TRUE(nodes.ok()) << nodes.error().message();
  EXPECT_THAT(ids_of(*nodes), ElementsAre("1", "2", "3", "4", "5"));
  EXPECT_TRUE(client.compact().ok()) << "the stream was not read to its end";
}

TEST(QuorClientQueryNodes, ErrorReplyEndsTheQueryWithoutNodes) {
  // The error frame has no "done" key and ends the stream by itself. Node "1" has arrived by then,
  // but the caller gets the error and no partial list.
  FakeServer server(stream_then_ok({chunk({"1"}, false), server_error("cancelled", "QUERY_CANCELLED")}));
  QuorClient client = connect_or_die(server);
  auto nodes = client.query_nodes("CLASS");
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().message(), "QUOR server error: cancelled (code: Some(\"QUERY_CANCELLED\"))");
  // The error reply was the stream's last frame: the connection stays in step.
  EXPECT_FALSE(client.broken());
  EXPECT_TRUE(client.compact().ok());
}

// --- pipelined id look-ups --------------------------------------------------------

// Reads `window` requests before answering the first (a client that waited
// for each reply would stall the script), then answers each in order with
// `answer(i, request)`, reading one more request after each answer while any
// are left, then answers one ok. `overran` is set when the client sent more
// than `window` requests before the first answer (a correct client never
// does; on a slow machine the look-out only finds less).
using Answer = std::function<std::vector<uint8_t>(size_t, const Unpacked&)>;
FakeServer::Script windowed(size_t count, size_t window, Answer answer,
                            std::shared_ptr<std::atomic<bool>> overran = nullptr) {
  return [count, window, answer = std::move(answer), overran](FakePeer& peer) {
    peer.answer_hello();
    // Grows as requests come in and is never trimmed, so index i stays the i-th request even while
    // reading runs ahead of answering.
    std::vector<std::vector<uint8_t>> asked;
    const auto read_one = [&] {
      auto frame = peer.read_frame();
      if (!frame) return false;
      asked.push_back(std::move(*frame));
      return true;
    };
    // With fewer requests than the window, reading a full window would wait for requests that
    // never come.
    for (size_t i = 0; i < std::min(count, window); ++i) {
      if (!read_one()) return;
    }
    // Looks for an early request only if there are more than a window's worth; otherwise nothing
    // more is due before the first answer. The check has to come before that answer, which
    // entitles the client to send again.
    if (overran && count > window && peer.readable(50)) overran->store(true);
    for (size_t i = 0; i < count; ++i) {
      peer.send_frame(answer(i, Unpacked(asked.at(i))));
      // For 45 requests and a window of 32, requests 0 to 31 are read up front. Answer 0 is
      // followed by reading request 32, and answer 12 by reading request 44; from then on
      // asked.size() is 45 and the loop only answers.
      if (asked.size() < count && !read_one()) return;
    }
    auto next = peer.read_frame();
    if (next) peer.send_frame(qt::ok_reply(Unpacked(*next).text("requestId").value_or("")));
  };
}

// Every findByType request read before any is answered, each answered with
// `replies` in order.
FakeServer::Script read_all_then_answer(std::vector<Reply> replies) {
  // Taken before the next statement moves `replies` away.
  const size_t count = replies.size();
  return windowed(count, count, [replies = std::move(replies)](size_t i, const Unpacked& request) {
    return replies[i](request.text("requestId").value_or(""));
  });
}

Reply id_list(std::vector<std::string> ids) {
  Mp m;
  m.str("ids").arr(static_cast<uint32_t>(ids.size()));
  for (const auto& id : ids) m.str(id);
  return fixed(m, 1);
}

TEST(QuorClientFindByTypes, RequestsWithinTheWindowAreWrittenBeforeTheRepliesAreReadAndAnsweredInOrder) {
  FakeServer server(read_all_then_answer({id_list({"4", "2"}), id_list({}), id_list({"7"})}));
  {
    QuorClient client = connect_or_die(server);
    const std::vector<std::string_view> types = {"CLASS", "FUNCTION", "IMPORT"};
    auto lists = client.find_by_types(types);
    ASSERT_TRUE(lists.ok()) << lists.error().message();
    ASSERT_EQ(lists->size(), 3u);
    EXPECT_THAT((*lists)[0], ElementsAre("4", "2"));
    // An empty list keeps its place, because callers match lists to types by position.
    EXPECT_TRUE((*lists)[1].empty());
    EXPECT_THAT((*lists)[2], ElementsAre("7"));
    EXPECT_TRUE(client.compact().ok());
  }
  const auto& frames = server.join();
  // The hello and the three look-ups; the compact request comes on top of these.
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(to_hex(frames.at(3)), to_hex(Mp().map(3).str("requestId").str("r3").str("cmd").str("findByType")
                                             .str("nodeType").str("IMPORT").bytes()));
}

TEST(QuorClientFindByTypes, AServerErrorFailsTheCallAfterEveryReplyIsRead) {
  FakeServer server(read_all_then_answer({id_list({"1"}), server_error("boom", std::nullopt), id_list({"3"})}));
  QuorClient client = connect_or_die(server);
  const std::vector<std::string_view> types = {"CLASS", "FUNCTION", "IMPORT"};
  auto lists = client.find_by_types(types);
  ASSERT_FALSE(lists.ok());
  EXPECT_EQ(lists.error().message(), "QUOR server error: boom (code: None)");
  // The third reply was read too: the next request gets its own answer.
  EXPECT_FALSE(client.broken());
  EXPECT_TRUE(client.compact().ok());
}

// getOutgoingEdges answered in a window: the reply to the request for id X
// is one CALLS edge X -> "to-X", or the server error "boom" for id "bad".
FakeServer::Script windowed_outgoing(size_t count, size_t window,
                                     std::shared_ptr<std::atomic<bool>> overran = nullptr) {
  // The generic window script supplies the order, and this answer depends only on the request's
  // own id. A client that mixed up its replies would therefore show a wrong src or dst at some
  // position.
  return windowed(
      count, window,
      [](size_t, const Unpacked& request) {
        const std::string id = request.text("id").value_or("");
        const std::string request_id = request.text("requestId").value_or("");
        // server_error() and fixed() only build a Reply, so it is called on the spot with this
        // request's id.
        if (id == "bad") return server_error("boom", std::nullopt)(request_id);
        Mp edges;
        edges.str("edges").arr(1).map(3).str("src").str(id).str("dst").str("to-" + id).str("edgeType").str("CALLS");
        return fixed(edges, 1)(request_id);
      },
      std::move(overran));
}

TEST(QuorClientOutgoingEdgesOf, RequestsArePipelinedInAWindowAndAnsweredInOrder) {
  // More ids than the client keeps unanswered, so that the window slides.
  constexpr size_t kIds = 45;
  std::vector<std::string> names;
  for (size_t i = 0; i < kIds; ++i) names.push_back("n" + std::to_string(i));
  // Views into `names`, which must not grow or go away while they are in use.
  const std::vector<std::string_view> ids(names.begin(), names.end());
  // Set by the server's script and read after join(); shared so that it lives as long as either
  // side needs it.
  auto overran = std::make_shared<std::atomic<bool>>(false);
  // 32 has to equal the client's own limit. With a larger window the script would wait for
  // requests that the client holds back until it gets a reply, and neither side would move; with a
  // smaller one `overran` would be set.
  FakeServer server(windowed_outgoing(kIds, 32, overran));
  {
    QuorClient client = connect_or_die(server);
    auto lists = client.outgoing_edges_of(ids, {"CALLS", "CONTAINS"});
    ASSERT_TRUE(lists.ok()) << lists.error().message();
    ASSERT_EQ(lists->size(), kIds);
    for (size_t i = 0; i < kIds; ++i) {
      ASSERT_EQ((*lists)[i].size(), 1u) << i;
      EXPECT_EQ((*lists)[i][0].src, names[i]);
      EXPECT_EQ((*lists)[i][0].dst, "to-" + names[i]);
      EXPECT_EQ((*lists)[i][0].edge_type, "CALLS");
    }
    EXPECT_TRUE(client.compact().ok());
  }
  const auto& frames = server.join();
  // No more than the window was asked before the first reply was read.
  EXPECT_FALSE(overran->load());
  ASSERT_GE(frames.size(), 2u);
  // The request outgoing_edges sends.
  EXPECT_EQ(to_hex(frames.at(1)), to_hex(Mp().map(4).str("requestId").str("r1").str("cmd").str("getOutgoingEdges")
                                             .str("edgeTypes").arr(2).str("CALLS").str("CONTAINS")
                                             .str("id").str("n0").bytes()));
}

TEST(QuorClientOutgoingEdgesOf, AServerErrorFailsTheCallAfterEveryReplyIsRead) {
  // The failing request early in the first window, so that requests are
  // still sent after its error reply, and in the window's last slide.
  for (const size_t bad : {size_t{1}, size_t{40}}) {
    SCOPED_TRACE(bad);
    std::vector<std::string> names;
    // With the error at index 1, the script still expects requests 33 to 44 afterwards, so a
    // client that stopped sending would fall out of step. At index 40 all 45 requests have been
    // read, and only replies 41 to 44 are left to drain.
    for (size_t i = 0; i < 45; ++i) names.push_back(i == bad ? "bad" : "n" + std::to_string(i));
    const std::vector<std::string_view> ids(names.begin(), names.end());
    FakeServer server(windowed_outgoing(ids.size(), 32));
    QuorClient client = connect_or_die(server);
    auto lists = client.outgoing_edges_of(ids, {"CALLS"});
    ASSERT_FALSE(lists.ok());
    EXPECT_EQ(lists.error().message(), "QUOR server error: boom (code: None)");
    // Every reply asked for was read: the next request gets its own answer.
    EXPECT_FALSE(client.broken());
    EXPECT_TRUE(client.compact().ok());
  }
}

TEST(QuorClientOutgoingEdgesOf, NoIdsAskNothing) {
  // With a count of 0 the script goes from the hello straight to the final ok. Had the empty call
  // sent a look-up, that would have taken the ok and left compact() without an answer.
  FakeServer server(windowed_outgoing(0, 32));
  QuorClient client = connect_or_die(server);
  auto lists = client.outgoing_edges_of({}, {"CALLS"});
  ASSERT_TRUE(lists.ok()) << lists.error().message();
  EXPECT_TRUE(lists->empty());
  EXPECT_TRUE(client.compact().ok());
}

// Faults in the middle of a stream: what follows on the socket is unknown,
// so the connection must refuse to read it as the answer to anything else.
struct AbandonCase {
  const char* name;
  Reply bad_chunk;
  const char* error;
};

class AbandonedStream : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(AbandonedStream, BreaksTheConnection) {
  const AbandonCase& c = GetParam();
  // The good chunk behind the bad one is what a careless client would read next and take for the
  // reply to compact().
  FakeServer server(stream_then_ok({chunk({"1"}, false), c.bad_chunk, chunk({"2"}, true)}));
  QuorClient client = connect_or_die(server);
  auto nodes = client.query_nodes("CLASS");
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().message(), c.error);
  EXPECT_TRUE(client.broken());
  // The later call must fail with an Io error that names the earlier failure, whatever the first
  // error's kind was.
  const auto after = client.compact();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind(), ClientError::Kind::Io);
  EXPECT_THAT(after.error().message(),
              StartsWith("QUOR I/O error: connection unusable after an earlier failure inside a frame"));
}

// An integer 1 is not accepted as a boolean for "done". An error reply with done: false announces
// more frames, so unlike an error without "done" it leaves the stream's end unknown. The last case
// ignores the id it is given and answers as r77.
INSTANTIATE_TEST_SUITE_P(
    Cases, AbandonedStream,
    ::testing::Values(
        AbandonCase{"undecodable_chunk",
                    [](const std::string& id) {
                      return Mp().map(2).str("requestId").str(id).str("done").u(1).bytes();
                    },
                    "MessagePack decode error: invalid type: integer `1`, expected a boolean"},
        AbandonCase{"error_chunk_not_done",
                    [](const std::string& id) {
                      return Mp().map(3).str("requestId").str(id).str("error").str("bad").str("done")
                          .boolean(false).bytes();
                    },
                    "QUOR server error: bad (code: None)"},
        AbandonCase{"chunk_of_another_request",
                    [](const std::string&) { return chunk({"9"}, false)("r77"); },
                    "QUOR I/O error: reply carries requestId \"r77\" but answers request \"r1\""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- streamed Datalog rows ------------------------------------------------------

// A chunk of binding rows, each binding X to one of `values`; `done` absent
// gives a whole (unstreamed) reply.
Reply rows_chunk(std::vector<std::string> values, std::optional<bool> done) {
  return [=](const std::string& id) {
    Mp m;
    // Two keys for a whole reply; a streamed chunk adds both done and chunkIndex, which makes
    // four.
    m.map(2 + (done ? 2 : 0)).str("requestId").str(id);
    m.str("results").arr(static_cast<uint32_t>(values.size()));
    for (const auto& v : values) m.map(1).str("bindings").map(1).str("X").str(v);
    // The index is 0 in every chunk, so the order of rows in these tests rests on arrival alone.
    if (done) m.str("done").boolean(*done).str("chunkIndex").u(0);
    return m.bytes();
  };
}

struct RowsCase {
  const char* name;
  std::vector<Reply> frames;
  std::vector<std::string> rows;  // expected X values; empty with `error`
  const char* error;              // empty: success
  bool broken;                    // the connection is unusable afterwards
};

class StreamedRows : public ::testing::TestWithParam<RowsCase> {};

TEST_P(StreamedRows, AreReadToTheEndOfTheStream) {
  const RowsCase& c = GetParam();
  FakeServer server(stream_then_ok(c.frames));
  QuorClient client = connect_or_die(server);
  auto rows = client.execute_datalog("p(X) :- node(X, \"T\").");
  // Looks at the first character: an empty string means that success is expected.
  if (*c.error) {
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().message(), c.error);
  } else {
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    std::vector<std::string> got;
    for (const auto& r : *rows) got.push_back(r.bindings.at("X").get<std::string>());
    EXPECT_EQ(got, c.rows);
  }
  EXPECT_EQ(client.broken(), c.broken);
  // Tried only on a usable connection. A chunk left unread would reach this call in place of the
  // scripted ok.
  if (!c.broken) EXPECT_TRUE(client.compact().ok()) << "the stream was not read to its end";
}

// The empty middle chunk must not end the stream. A server error does end it, drops the rows
// already received and leaves the connection usable, while a chunk with a foreign id makes it
// unusable.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamedRows,
    ::testing::Values(
        RowsCase{"one_reply", {rows_chunk({"a", "b"}, std::nullopt)}, {"a", "b"}, "", false},
        RowsCase{"chunks_in_order",
                 {rows_chunk({"a", "b"}, false), rows_chunk({}, false), rows_chunk({"c"}, true)},
                 {"a", "b", "c"},
                 "",
                 false},
        RowsCase{"error_ends_the_stream",
                 {rows_chunk({"a"}, false), server_error("Response serialization failed: too big", "X")},
                 {},
                 "QUOR server error: Response serialization failed: too big (code: Some(\"X\"))",
                 false},
        RowsCase{"chunk_of_another_request",
                 {rows_chunk({"a"}, false), [](const std::string&) { return rows_chunk({"z"}, true)("r77"); }},
                 {},
                 "QUOR I/O error: reply carries requestId \"r77\" but answers request \"r1\"",
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- chunked commit ------------------------------------------------------------

std::vector<WireNode> make_nodes(size_t n) {
  // The ids count up from n0, so the first node of a request tells where its chunk starts: n10000
  // for the second, n20000 for the third.
  std::vector<WireNode> out(n);
  for (size_t i = 0; i < n; ++i) out[i].id = "n" + std::to_string(i);
  return out;
}

std::vector<WireEdge> make_edges(size_t n) {
  std::vector<WireEdge> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = WireEdge{"n0", "n" + std::to_string(i), "CONTAINS", {}};
  return out;
}

// nodesRemoved 1, edgesAdded 2 and edgesRemoved 0 are the same in every reply, so a merged result
// shows how many replies went into it: three of them give 3, 6 and 0.
Reply delta(uint64_t nodes_added, std::vector<std::string> node_types, std::vector<std::string> edge_types = {}) {
  return [=](const std::string& id) {
    Mp m;
    // Three outer keys: requestId, ok and delta. The delta's 7 are the file list, four counts and
    // two type lists, and the number must follow any change below.
    m.map(3).str("requestId").str(id).str("ok").boolean(true).str("delta").map(7);
    m.str("changedFiles").arr(0).str("nodesAdded").u(nodes_added).str("nodesRemoved").u(1);
    m.str("edgesAdded").u(2).str("edgesRemoved").u(0);
    m.str("changedNodeTypes").arr(static_cast<uint32_t>(node_types.size()));
    for (const auto& t : node_types) m.str(t);
    m.str("changedEdgeTypes").arr(static_cast<uint32_t>(edge_types.size()));
    for (const auto& t : edge_types) m.str(t);
    return m.bytes();
  };
}

struct SentCommit {
  size_t files, nodes, edges;
  bool defer;
  std::string first_node;
};

std::vector<SentCommit> commits_sent(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<SentCommit> out;
  // Skips the hello. Each later frame has to be a commit, or the check of its keys fails.
  for (size_t i = 1; i < frames.size(); ++i) {
    const Unpacked u(frames[i]);
    EXPECT_EQ(u.keys(), (std::vector<std::string>{"requestId", "cmd", "changedFiles", "nodes", "edges",
                                                  "deferIndex"}));
    const auto* nodes = u.get("nodes");
    std::string first;
    if (nodes && nodes->via.array.size > 0) {
      const auto& m = nodes->via.array.ptr[0].via.map;
      // Takes the value of the node's first map entry as its id, which relies on the client
      // writing the id first. A request without nodes gives an empty string.
      first.assign(m.ptr[0].val.via.str.ptr, m.ptr[0].val.via.str.size);
    }
    out.push_back({u.array_size("changedFiles"), u.array_size("nodes"), u.array_size("edges"),
                   u.get("deferIndex")->via.boolean, first});
  }
  return out;
}

TEST(QuorClientCommit, FullChunkIsOneRequestWithDeltaAsSent) {
  // Exactly the most that one request takes, for nodes and edges alike; the next test adds one
  // node and gets two requests.
  const auto nodes = make_nodes(10'000);
  const auto edges = make_edges(10'000);
  const std::vector<std::string> files = {"src/a.rs"};
  std::vector<CommitTiming> events;
  FakeServer server(after_hello({delta(10'000, {"B", "A", "B"})}));
  {
    QuorClient client = connect_or_die(server, recording(&events));
    auto result = client.commit_batch(files, nodes, edges, false);
    ASSERT_TRUE(result.ok()) << result.error().message();
    // With a single chunk the server's delta is passed on untouched: "B", "A", "B" keeps its order
    // and its duplicate. Only merging several deltas removes duplicates.
    EXPECT_EQ(*result, (CommitDelta{10'000, 1, 2, 0, {"B", "A", "B"}, {}}));
  }
  const auto sent = commits_sent(server.join());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].nodes, 10'000u);
  EXPECT_EQ(sent[0].edges, 10'000u);
  EXPECT_EQ(sent[0].files, 1u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].nodes, 10'000u);
  EXPECT_EQ(events[0].edges, 10'000u);
  EXPECT_EQ(events[0].files, 1u);
  // The total is the sum of the two parts, so it must match them exactly.
  EXPECT_EQ(events[0].total_ms, events[0].serialize_ms + events[0].server_ms);
}

TEST(QuorClientCommit, OneNodeOverTheLimitMakesTwoRequests) {
  const auto nodes = make_nodes(10'001);
  const std::vector<std::string> files = {"src/a.rs", "src/b.rs"};
  FakeServer server(after_hello({delta(10'000, {}), delta(1, {})}));
  {
    QuorClient client = connect_or_die(server);
    auto result = client.commit_batch(files, nodes, {}, true);
    ASSERT_TRUE(result.ok()) << result.error().message();
    // The sum of the two replies, 10,000 + 1.
    EXPECT_EQ(result->nodes_added, 10'001u);
  }
  const auto sent = commits_sent(server.join());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].nodes, 10'000u);
  EXPECT_EQ(sent[0].files, 2u);
  EXPECT_EQ(sent[0].first_node, "n0");
  EXPECT_EQ(sent[1].nodes, 1u);
  // The changed files travel with the first request only; later chunks send an empty list.
  EXPECT_EQ(sent[1].files, 0u);
  EXPECT_EQ(sent[1].edges, 0u);
  // The second chunk starts right after n9999, so no node is skipped or sent twice at the
  // boundary.
  EXPECT_EQ(sent[1].first_node, "n10000");
}

TEST(QuorClientCommit, ThreeChunksMergeTheirDeltas) {
  // 25,000 nodes make chunks of 10,000, 10,000 and 5,000. The 3,000 edges fit into the first
  // request, so the other two carry none.
  const auto nodes = make_nodes(25'000);
  const auto edges = make_edges(3'000);
  const std::vector<std::string> files = {"src/a.rs"};
  std::vector<CommitTiming> events;
  FakeServer server(
      after_hello({delta(10, {"FUNCTION"}, {"CALLS"}), delta(20, {"FUNCTION", "CLASS"}), delta(5, {}, {"CALLS"})}));
  {
    QuorClient client = connect_or_die(server, recording(&events));
    auto result = client.commit_batch(files, nodes, edges, true);
    ASSERT_TRUE(result.ok()) << result.error().message();
    // 10 + 20 + 5 from the replies, although 25,000 nodes were sent: the result reports what the
    // server counted, not what the client wrote.
    EXPECT_EQ(result->nodes_added, 35u);
    EXPECT_EQ(result->nodes_removed, 3u);
    EXPECT_EQ(result->edges_added, 6u);
    EXPECT_EQ(result->edges_removed, 0u);
    // FUNCTION is in two of the replies but must be listed once. The order after a merge is left
    // open.
    EXPECT_THAT(result->changed_node_types, UnorderedElementsAre("FUNCTION", "CLASS"));
    EXPECT_THAT(result->changed_edge_types, ElementsAre("CALLS"));
  }
  const auto sent = commits_sent(server.join());
  ASSERT_EQ(sent.size(), 3u);
  const size_t expected_nodes[] = {10'000, 10'000, 5'000};
  const size_t expected_edges[] = {3'000, 0, 0};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].nodes, expected_nodes[i]);
    EXPECT_EQ(sent[i].edges, expected_edges[i]);
    EXPECT_EQ(sent[i].files, i == 0 ? 1u : 0u);
    // The defer flag has to be repeated in each chunk, unlike the file list.
    EXPECT_TRUE(sent[i].defer);
    EXPECT_EQ(events.at(i).nodes, expected_nodes[i]);
    EXPECT_EQ(events.at(i).edges, expected_edges[i]);
  }
  EXPECT_EQ(sent[2].first_node, "n20000");
}

TEST(QuorClientCommit, OnlyChangedFilesIsOneRequest) {
  const std::vector<std::string> files = {"__tessary_virtual/unresolved-diagnostics"};
  // No nodes and no edges must still make one request, or the changed files would never reach the
  // server.
  FakeServer server(after_hello({fixed(Mp(), 0)}));
  {
    QuorClient client = connect_or_die(server);
    auto result = client.commit_batch(files, {}, {}, false);
    ASSERT_TRUE(result.ok()) << result.error().message();
    // The reply has no delta, which reads as all zeros and empty lists.
    EXPECT_EQ(*result, CommitDelta{});
  }
  const auto sent = commits_sent(server.join());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].files, 1u);
  EXPECT_EQ(sent[0].nodes, 0u);
  EXPECT_FALSE(sent[0].defer);
}

TEST(QuorClientCommit, FailureInSecondChunkStopsTheThird) {
  const auto nodes = make_nodes(25'000);
  std::vector<CommitTiming> events;
  // The nodes would need three requests, but the second is answered with an error. The third must
  // then not be sent at all, which the count of two commits below confirms.
  FakeServer server(after_hello({delta(10'000, {}), server_error("disk full", "IO")}));
  {
    QuorClient client = connect_or_die(server, recording(&events));
    auto result = client.commit_batch({}, nodes, {}, false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), "QUOR server error: disk full (code: Some(\"IO\"))");
  }
  EXPECT_EQ(commits_sent(server.join()).size(), 2u);
  // The one event belongs to the first chunk, which had succeeded before the failure.
  EXPECT_EQ(events.size(), 1u) << "a failed request logs no timing";
}

// --- framing faults --------------------------------------------------------------

// Answers hello, then answers the next request with raw bytes; then hangs up
// (for a truncated answer) or reads on until the client goes away.
FakeServer::Script raw_answer(std::vector<uint8_t> bytes, bool hang_up) {
  return [bytes = std::move(bytes), hang_up](FakePeer& peer) {
    peer.answer_hello();
    if (!peer.read_frame()) return;
    peer.send_raw(bytes);
    // Returning at once closes the connection, and the client sees an end of file. Otherwise it
    // stays open, so that the client's failure can only come from the bytes themselves.
    if (!hang_up) peer.read_frame();
  };
}

struct FrameFaultCase {
  const char* name;
  // What goes on the wire after the request, including the 4-byte length, unlike the payloads that
  // send_frame() takes.
  std::vector<uint8_t> bytes;
  bool hang_up;
  const char* error;
};

class FrameFault : public ::testing::TestWithParam<FrameFaultCase> {};

TEST_P(FrameFault, BreaksTheConnection) {
  const FrameFaultCase& c = GetParam();
  FakeServer server(raw_answer(c.bytes, c.hang_up));
  {
    QuorClient client = connect_or_die(server);
    const auto first = client.begin_bulk_load();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message(), c.error);
    EXPECT_TRUE(client.broken());
    const auto second = client.compact();
    ASSERT_FALSE(second.ok());
    EXPECT_THAT(second.error().message(),
                StartsWith("QUOR I/O error: connection unusable after an earlier failure inside a frame"));
  }
  // The hello and beginBulkLoad. Where the script keeps reading, a compact request written in
  // spite of the fault would be a third frame.
  EXPECT_EQ(server.join().size(), 2u) << "nothing may be sent on a broken connection";
}

// Puts a 4-byte length in front of `body`. The announced length is free to differ from the real
// one, which is how the truncated replies are made: with_header(10, {0x82, 0xa2}) gives 00 00 00
// 0a 82 a2.
std::vector<uint8_t> with_header(uint32_t announced, std::vector<uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(4 + body.size());
  // The most significant byte goes first; the cast keeps the low 8 bits of each shifted value.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(announced >> shift));
  for (uint8_t b : body) out.push_back(b);
  return out;
}

// The first case is one byte over 100 MiB and must be refused from the header alone: only one byte
// follows and the server does not hang up, so a client that went on reading would wait. Then two
// of four header bytes arrive, then two of ten payload bytes. The last frame is complete and valid
// but answers r99.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameFault,
    ::testing::Values(
        FrameFaultCase{"announced_over_limit", with_header(104'857'601, {0x80}), false,
                       "Message too large: 104857601 bytes (max 104857600)"},
        FrameFaultCase{"eof_in_header", {0x00, 0x00}, true, "QUOR I/O error: early eof"},
        FrameFaultCase{"eof_in_payload", with_header(10, {0x82, 0xa2}), true, "QUOR I/O error: early eof"},
        FrameFaultCase{"reply_for_another_request",
                       with_header(static_cast<uint32_t>(qt::ok_reply("r99").size()), qt::ok_reply("r99")), false,
                       "QUOR I/O error: reply carries requestId \"r99\" but answers request \"r1\""}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that accepts and then stops (never answers, stops inside a
// reply, stops reading a commit) fails the exchange after the idle time-out
// without progress, with a text that says what to do.
TEST(QuorClientFraming, AStalledServerFailsAfterTheIdleTimeout) {
  TestDone done;
  const auto wait_for_test = [&done] { done.wait(); };
  struct Case {
    const char* name;
    FakeServer::Script script;
    bool commit;  // a commit too large for the socket's buffers, else beginBulkLoad
  };
  // Each script stops at another point of the exchange and then waits for the test with its socket
  // open. Returning would close the connection, and the client would report an end of file instead
  // of the time-out.
  const std::vector<Case> cases{
      {"no_hello_reply", [&](FakePeer& peer) { peer.read_frame(); wait_for_test(); }, false},
      {"no_reply", [&](FakePeer& peer) { peer.answer_hello(); peer.read_frame(); wait_for_test(); }, false},
      {"half_a_reply",
       [&](FakePeer& peer) {
         peer.answer_hello();
         peer.read_frame();
         // Announces 100 bytes and sends two, so the client has begun a frame when the server
         // falls silent.
         peer.send_raw(with_header(100, {0x82, 0xa2}));
         wait_for_test();
       },
       false},
      {"commit_not_read", [&](FakePeer& peer) { peer.answer_hello(); wait_for_test(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    done.reset();
    FakeServer server(c.script);
    ClientOptions options = quiet();
    // This is the "2 s" in the expected text.
    options.idle_timeout = std::chrono::milliseconds(2000);
    auto client = QuorClient::connect(server.path(), options);
    std::optional<ClientError> error;
    // Without a hello reply the time-out already strikes inside connect(), so there is no client
    // to go on with.
    if (!client.ok()) {
      error = client.error();
    } else if (c.commit) {
      // About 10 MB: more than the socket's send buffer holds.
      std::vector<WireNode> nodes(10'000);
      // 1,000 characters in each of 10,000 names. That count is just within the limit of one
      // request, so a single write has to stall.
      for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].id = std::to_string(i);
        nodes[i].name = std::string(1000, 'x');
      }
      auto committed = client.value().commit_batch({}, nodes, {}, false);
      if (!committed.ok()) error = committed.error();
    } else if (auto begun = client.value().begin_bulk_load(); !begun.ok()) {
      error = begun.error();
    }
    // Comes before the assertion, which leaves the test when it fails: the script would then still
    // be waiting while its server is destroyed.
    done.set();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(),
              "QUOR I/O error: quor-server sent or took nothing for 2 s; it may be stuck (set "
              "TESSARY_QUOR_TIMEOUT_SECS to wait longer, 0 for ever)");
    // The script must be out of wait() before the next round resets the flag, or it would go back
    // to sleep.
    server.join();
  }
}

// A commit request of an analysis batch's size (about 1.4 MB) is written
// whole while the server still reads nothing, so that the request behind a
// commit in progress waits complete in the socket rather than a default
// buffer's worth at a time. Skipped where the system caps send buffers
// below that.
TEST(QuorClientFraming, ABatchSizedCommitIsWrittenWholeWhileTheServerReadsNothing) {
  constexpr size_t kRequestBytes = 1'400'000;
  // Stays 0 when the file is missing or unreadable, and the test is then skipped.
  long cap = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/wmem_max", "r")) {
    if (std::fscanf(f, "%ld", &cap) != 1) cap = 0;
    std::fclose(f);
  }
  if (cap < static_cast<long>(kRequestBytes)) GTEST_SKIP() << "send buffers are capped at " << cap << " bytes";
  TestDone done;
  FakeServer server([&](FakePeer& peer) {
    peer.answer_hello();
    done.wait();
  });
  ClientOptions options = quiet();
  // Long enough for a slow machine, yet a request that does not fit in the buffer ends in an error
  // instead of a hang.
  options.idle_timeout = std::chrono::milliseconds(30'000);
  QuorClient client = connect_or_die(server, options);
  // 5,600 nodes with names of 250 characters: the names alone make up the 1.4 MB, and the count
  // stays below the 10,000 at which a commit is split.
  std::vector<WireNode> nodes(kRequestBytes / 250);
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].id = std::to_string(i);
    nodes[i].name = std::string(250, 'x');
  }
  // Sends the request without waiting for a reply. The script reads nothing until done.set() on
  // the next line, so success here means that the socket took every byte by itself.
  const auto sent = client.begin_commit({}, nodes, {}, true);
  done.set();
  EXPECT_TRUE(sent.ok()) << sent.error().message();
  server.join();
}

TEST(QuorClientOptions, IdleTimeoutComesFromTheEnvironment) {
  // Unset, empty, malformed and negative values all give the default of 600 seconds. 0 is kept as
  // it is, for no limit, and a huge number of seconds is capped at 86,400,000 ms, which is one
  // day.
  const struct {
    const char* value;  // nullptr: unset
    int64_t ms;
  } cases[] = {{nullptr, 600'000}, {"", 600'000}, {"5", 5'000}, {"0", 0}, {"x", 600'000}, {"-1", 600'000},
               {"99999999999", 86'400'000}};
  // The environment belongs to the whole process, so the variable is removed after the loop; the
  // last value would otherwise stay set for tests that run later.
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("TESSARY_QUOR_TIMEOUT_SECS");
    } else {
      ::setenv("TESSARY_QUOR_TIMEOUT_SECS", c.value, 1);
    }
    EXPECT_EQ(idle_timeout_from_environment().count(), c.ms) << (c.value ? c.value : "unset");
  }
  ::unsetenv("TESSARY_QUOR_TIMEOUT_SECS");
}

TEST(QuorClientFraming, UndecodableSingleReplyKeepsTheConnection) {
  // The first reply is a complete frame with an empty payload. Only its decoding fails, and the
  // next frame still starts where the client expects it, so the connection stays usable. In the
  // middle of a stream an undecodable chunk does break it.
  FakeServer server(after_hello({[](const std::string&) { return std::vector<uint8_t>{}; }, ok()}));
  QuorClient client = connect_or_die(server);
  const auto bad = client.begin_bulk_load();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "MessagePack decode error: IO error while reading marker: failed to fill whole buffer");
  EXPECT_FALSE(client.broken());
  EXPECT_TRUE(client.compact().ok());
}

TEST(QuorClientFraming, ReplyWithoutRequestIdIsAccepted) {
  // A missing requestId is taken as the answer to the request in progress, whereas a different one
  // breaks the connection. The server's error text therefore still reaches the caller.
  FakeServer server(after_hello({[](const std::string&) {
    return Mp().map(1).str("error").str("Invalid request: unknown command").bytes();
  }}));
  QuorClient client = connect_or_die(server);
  const auto result = client.compact();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "QUOR server error: Invalid request: unknown command (code: None)");
  EXPECT_FALSE(client.broken());
}

TEST(QuorClientFraming, PayloadAtTheLimitIsSentAndOneByteMoreIsNot) {
  std::vector<uint8_t> header;
  size_t big_size = 0;
  // Reads the header and the payload as raw bytes, so the frame's content need not be a valid
  // request. The results go into the test's variables and may be read only after join().
  FakeServer server([&](FakePeer& peer) {
    peer.answer_hello();
    header = peer.read_raw(4);
    big_size = peer.read_raw(104'857'600).size();
    peer.answer_ok();
  });
  {
    QuorClient client = connect_or_die(server);
    std::vector<uint8_t> payload(104'857'600, 0xc0);
    ASSERT_TRUE(client.write_frame(payload).ok());
    // One byte over the limit, 104,857,601 in all. The size has to be checked before the header is
    // written: if anything had gone out, the server would take it for the start of the compact
    // request.
    payload.push_back(0xc0);
    const auto too_large = client.write_frame(payload);
    ASSERT_FALSE(too_large.ok());
    EXPECT_EQ(too_large.error().message(), "Message too large: 104857601 bytes (max 104857600)");
    EXPECT_FALSE(client.broken());
    EXPECT_TRUE(client.compact().ok()) << "the refused frame must not have been written";
  }
  server.join();
  // 104,857,600 is 0x06400000, written with the most significant byte first.
  EXPECT_EQ(to_hex(header), "06 40 00 00");
  EXPECT_EQ(big_size, 104'857'600u);
}

TEST(QuorClientFraming, ServerErrorReplyIsAFailureButOkFalseIsNot) {
  // The "error" key alone decides about failure; ok: false without one counts as success. The
  // second call also shows that the server error left the connection usable.
  FakeServer server(after_hello({server_error("boom", std::nullopt), fixed(std::move(Mp().str("ok").boolean(false)), 1)}));
  QuorClient client = connect_or_die(server);
  const auto failed = client.rebuild_indexes();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "QUOR server error: boom (code: None)");
  EXPECT_TRUE(client.rebuild_indexes().ok());
}

}  // namespace
}  // namespace tessary::quor
