// The database client against the real quor-server: every operation the
// client offers, each test on its own server, directory and socket.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quor/client.h"
#include "quor/request_encoding.h"
#include "server_process.h"

namespace tessary::quor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::ServerProcess;

// Quotes a present value so that an empty string, shown as "", can be told from an absent one.
std::string opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "absent"; }

}  // namespace

// Readable failures for node comparisons.
void PrintTo(const WireNode& n, std::ostream* os) {
  *os << fmt::format("{{id {}, semanticId {}, nodeType {}, name {}, file {}, exported {}, metadata {}}}", n.id,
                     opt(n.semantic_id), opt(n.node_type), opt(n.name), opt(n.file), n.exported, opt(n.metadata));
}

namespace {

// Builds a node whose id is the number as decimal text and whose name is derived from it, so id 7
// gives "7" and "n7". The semantic id stays absent and the exported flag keeps its default; tests
// that need them set them afterwards.
WireNode make_node(uint64_t id, std::string type, std::string file,
                   std::optional<std::string> metadata = std::nullopt) {
  WireNode n;
  n.id = std::to_string(id);
  n.node_type = std::move(type);
  n.name = fmt::format("n{}", id);
  n.file = std::move(file);
  n.metadata = std::move(metadata);
  return n;
}

// Builds an edge between two nodes made by make_node, naming both ends by the same decimal text
// that make_node uses for ids.
WireEdge make_edge(uint64_t src, uint64_t dst, std::string type,
                   std::optional<std::string> metadata = std::nullopt) {
  return WireEdge{std::to_string(src), std::to_string(dst), std::move(type), std::move(metadata)};
}

// `count` FUNCTION nodes with ids first, first+1, ... in one file.
std::vector<WireNode> functions(uint64_t first, size_t count, const std::string& file) {
  std::vector<WireNode> nodes;
  nodes.reserve(count);
  for (size_t i = 0; i < count; ++i) nodes.push_back(make_node(first + i, "FUNCTION", file));
  return nodes;
}

// Reduces nodes to their ids for comparisons that must not depend on the order of a reply. Equal
// ids collapse into one, so a repeated node does not show in the set.
std::set<std::string> ids_of(const std::vector<WireNode>& nodes) {
  std::set<std::string> ids;
  for (const auto& n : nodes) ids.insert(n.id);
  return ids;
}

// Gives each test a fresh server with one connected client, and collects the client's commit
// timings. Both are optionals because they come into being in SetUp, the server first; TearDown
// takes them down in reverse, so the client never outlives the server object.
class ClientIntegrationTest : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves the function early; GoogleTest then skips the test body but still
  // runs TearDown, which therefore has to cope with a server or client that was never created.
  void SetUp() override {
    auto started = ServerProcess::start(QUOR_SERVER_BINARY);
    ASSERT_TRUE(started.ok()) << started.error();
    server_.emplace(std::move(started).value());
    auto connected = QuorClient::connect(server_->socket_path(), timing_options());
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    client_.emplace(std::move(connected).value());
  }

  void TearDown() override {
    // The client closes its connection before the server is stopped. Resetting an empty optional
    // does nothing, so this also holds when connecting failed.
    client_.reset();
    if (server_) {
      // Stopped first so that a sanitizer build's exit report is in the log.
      server_->stop();
      const std::string log = server_->log();
      // These are the phrases with which the address, leak and undefined-behaviour sanitizers mark
      // their reports; a hit fails the test even if its own checks passed.
      for (const char* fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        EXPECT_THAT(log, ::testing::Not(HasSubstr(fault))) << "the server reported a fault";
      }
      // Placed after the sanitizer checks so that a failure found by them prints the log as well.
      if (HasFailure()) std::fprintf(stderr, "--- quor-server log ---\n%s\n", log.c_str());
    }
    server_.reset();
  }

  // Options whose callback appends each reported commit to timings_. It captures the fixture
  // itself, so a client made with them must not be used beyond the fixture's life.
  ClientOptions timing_options() {
    ClientOptions options;
    options.commit_timing = [this](const CommitTiming& t) { timings_.push_back(t); };
    return options;
  }

  // Valid only while client_ holds a client: a test that resets it has to connect again before
  // calling this.
  QuorClient& client() { return *client_; }

  std::optional<ServerProcess> server_;
  std::optional<QuorClient> client_;
  // One entry for each commit request sent, in order; a batch that the client splits leaves
  // several.
  std::vector<CommitTiming> timings_;
};

// --- connect and hello ------------------------------------------------------

TEST_F(ClientIntegrationTest, HelloGivesVersionAndFeatures) {
  EXPECT_EQ(client().server_version(), "0.4.0");
  // The order of the features counts as well. The last one depends on a server setting:
  // ClientDeriveSwitchTest starts a server without it.
  EXPECT_THAT(client().features(), ElementsAre("multiDatabase", "ephemeral", "semanticIds", "streaming", "datalogDerive"));
  EXPECT_FALSE(client().broken());
}

TEST_F(ClientIntegrationTest, SeveralConnectionsToOneServer) {
  // The fixture's client stays connected meanwhile, and each of the two must get an answer to its
  // own request while the other is open.
  auto second = QuorClient::connect(server_->socket_path());
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->server_version(), client().server_version());
  ASSERT_TRUE(second->rebuild_indexes().ok());
  ASSERT_TRUE(client().rebuild_indexes().ok());
}

TEST_F(ClientIntegrationTest, ClientsOnSeveralThreadsCommitSideBySide) {
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 1'500;
  // One slot for each thread, so the workers can write without a lock. They leave text here and
  // the main thread does the checking after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the rest is captured by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      // Each thread has its own connection and a callback that does nothing, which keeps the
      // fixture's unguarded timings_ out of the workers' hands.
      auto own = QuorClient::connect(server_->socket_path(), ClientOptions{[](const CommitTiming&) {}});
      if (!own.ok()) {
        failures[t] = own.error().message();
        return;
      }
      const std::string file = fmt::format("t{}.js", t);
      const std::vector<std::string> files = {file};
      // The id ranges do not overlap: thread 0 commits 1 to 1,500, thread 1 commits 1,501 to
      // 3,000, and so on. With a separate file for each thread, no commit replaces another's
      // nodes, and the total must come to 6,000.
      auto delta = own->commit_batch(files, functions(1 + t * kPerThread, kPerThread, file), {}, false);
      if (!delta.ok()) failures[t] = delta.error().message();
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  auto found = client().query_nodes("FUNCTION");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->size(), kThreads * kPerThread);
}

// Commit requests written ahead of their replies: the second is written on
// another thread while the first still waits for its reply, each reply is
// read in turn, and both commits are in the graph with their deltas.
TEST_F(ClientIntegrationTest, CommitsWrittenAheadOfTheirRepliesAreAnsweredInTurn) {
  constexpr size_t kPerBatch = 3'000;
  const std::vector<std::string> first_files = {"a.js"};
  const std::vector<std::string> second_files = {"b.js"};
  const std::vector<WireNode> first = functions(1, kPerBatch, "a.js");
  const std::vector<WireNode> second = functions(1 + kPerBatch, kPerBatch, "b.js");
  // begin_commit returns a single SentCommit, so the batch has to fit one request; the second
  // batch has the same number of nodes.
  ASSERT_TRUE(QuorClient::fits_one_commit(first, {}));
  auto sent_first = client().begin_commit(first_files, first, {}, true);
  ASSERT_TRUE(sent_first.ok()) << sent_first.error().message();
  // Filled by the writer thread and read only after the join, which is what makes the access from
  // two threads orderly. It is an optional because there is no result until the request has been
  // written.
  std::optional<ClientResult<SentCommit>> sent_second;
  std::thread writer([&] { sent_second.emplace(client().begin_commit(second_files, second, {}, true)); });
  // Replies are awaited in the order of their requests. This call may read while the other thread
  // is still writing, which is the overlap the test is about.
  auto first_delta = client().await_commit(*sent_first);
  writer.join();
  ASSERT_TRUE(first_delta.ok()) << first_delta.error().message();
  ASSERT_TRUE(sent_second->ok()) << sent_second->error().message();
  auto second_delta = client().await_commit(sent_second->value());
  ASSERT_TRUE(second_delta.ok()) << second_delta.error().message();
  EXPECT_EQ(first_delta->nodes_added, kPerBatch);
  EXPECT_EQ(second_delta->nodes_added, kPerBatch);
  // Both commits deferred their indexes, so these are rebuilt before the query.
  ASSERT_TRUE(client().rebuild_indexes().ok());
  auto found = client().query_nodes("FUNCTION");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->size(), 2 * kPerBatch);
  EXPECT_FALSE(client().broken());
}

TEST(ClientConnectTest, MissingSocketFailsToConnect) {
  const std::string path = "/tmp/qci-no-such-dir/s.sock";
  auto connected = QuorClient::connect(path);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().kind(), ClientError::Kind::Connect);
  // The message must name the path; the system's reason after the colon is left open.
  EXPECT_THAT(connected.error().message(), HasSubstr("Failed to connect to QUOR at " + path + ": "));
}

TEST(ClientConnectTest, StoppedServerFailsToConnect) {
  auto started = ServerProcess::start(QUOR_SERVER_BINARY);
  ASSERT_TRUE(started.ok()) << started.error();
  // Taken while the server runs, so the attempt below goes to a path where a server really did
  // listen, unlike the directory that does not exist in the test above.
  const std::string path = started->socket_path();
  started->stop();
  auto connected = QuorClient::connect(path);
  ASSERT_FALSE(connected.ok());
  EXPECT_EQ(connected.error().kind(), ClientError::Kind::Connect);
}

TEST_F(ClientIntegrationTest, ServerGoneMidSessionIsAnIoErrorAndBreaksTheConnection) {
  server_->stop();
  // The first request after the server is gone finds the failure and marks the client as broken;
  // the later query then has to fail with the same kind of error instead of hanging or appearing
  // to work.
  auto first = client().rebuild_indexes();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind(), ClientError::Kind::Io);
  EXPECT_THAT(first.error().message(), ::testing::StartsWith("QUOR I/O error: "));
  EXPECT_TRUE(client().broken());
  auto later = client().query_nodes("FUNCTION");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().kind(), ClientError::Kind::Io);
}

// --- databases --------------------------------------------------------------

TEST_F(ClientIntegrationTest, CreateDatabaseTwiceCountsAsSuccess) {
  auto created = client().create_database("proj", false);
  // Both calls must give the name back, so a caller cannot tell a new database from one that was
  // already there and need not handle that case.
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(*created, "proj");
  auto again = client().create_database("proj", false);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, "proj");
  // The database "default" exists from the start.
  auto default_db = client().create_database("default", false);
  ASSERT_TRUE(default_db.ok()) << default_db.error().message();
  EXPECT_EQ(*default_db, "default");
}

TEST_F(ClientIntegrationTest, ExistingDatabaseIsRefusedWithItsCode) {
  ASSERT_TRUE(client().create_database("proj", false).ok());
  // The raw exchange shows the reply that create_database turns into success.
  auto raw = client().request("createDatabase", {{"ephemeral", false}, {"name", "proj"}});
  ASSERT_FALSE(raw.ok());
  EXPECT_EQ(raw.error().kind(), ClientError::Kind::Server);
  // The code is an optional behind a pointer, so the null check has to come before the comparison.
  // A server error can also lack a code, which its message then shows as "code: None".
  const auto* code = raw.error().server_code();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, std::optional<std::string>("DATABASE_EXISTS"));
  EXPECT_THAT(raw.error().message(), HasSubstr("(code: Some(\"DATABASE_EXISTS\"))"));
}

TEST_F(ClientIntegrationTest, UnknownCommandIsAnErrorReplyWithoutRequestId) {
  auto reply = client().request("noSuchCommand", nlohmann::json::object());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), ClientError::Kind::Server);
  EXPECT_THAT(reply.error().message(), HasSubstr("QUOR server error: Invalid request: "));
  // An error reply is still a complete answer: the connection stays in step and the next request
  // succeeds.
  EXPECT_FALSE(client().broken());
  EXPECT_TRUE(client().compact().ok());
}

TEST_F(ClientIntegrationTest, OpenDatabaseReportsModeAndCounts) {
  ASSERT_TRUE(client().create_database("proj", false).ok());
  // Opening selects the database for the requests that follow on this connection, so the commit
  // below goes to "proj" and not to "default".
  auto opened = client().open_database("proj", "rw");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->database_id, "proj");
  EXPECT_EQ(opened->mode, "rw");
  EXPECT_EQ(opened->node_count, 0u);
  EXPECT_EQ(opened->edge_count, 0u);

  const std::vector<std::string> files = {"a.js"};
  const std::vector<WireNode> nodes = {make_node(1, "FUNCTION", "a.js"), make_node(2, "FUNCTION", "a.js")};
  const std::vector<WireEdge> edges = {make_edge(1, 2, "CALLS")};
  ASSERT_TRUE(client().commit_batch(files, nodes, edges, false).ok());

  // The same connection opens the database again in another mode; the counts now include the
  // commit, and the new mode governs the requests after it.
  auto reopened = client().open_database("proj", "ro");
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->mode, "ro");
  EXPECT_EQ(reopened->node_count, 2u);
  EXPECT_EQ(reopened->edge_count, 1u);
  // A read-only connection refuses commits with a coded error.
  auto refused = client().commit_batch(files, nodes, edges, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Server);
  EXPECT_THAT(refused.error().message(), HasSubstr("READ_ONLY_MODE"));
}

TEST_F(ClientIntegrationTest, OpeningAnUnknownDatabaseIsAServerError) {
  auto opened = client().open_database("nowhere", "rw");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ClientError::Kind::Server);
  // The whole text is compared, because it shows how the client joins the server's message and its
  // code.
  EXPECT_EQ(opened.error().message(),
            "QUOR server error: Database 'nowhere' not found (code: Some(\"DATABASE_NOT_FOUND\"))");
  // An error reply leaves the connection usable.
  EXPECT_FALSE(client().broken());
  EXPECT_TRUE(client().open_database("default", "rw").ok());
}

TEST_F(ClientIntegrationTest, EphemeralDatabaseTakesCommits) {
  ASSERT_TRUE(client().create_database("scratch", true).ok());
  ASSERT_TRUE(client().open_database("scratch", "rw").ok());
  const std::vector<WireNode> nodes = functions(1, 3, "x.js");
  // The list of changed files is empty, so the commit adds its nodes without replacing what is
  // stored for a file.
  ASSERT_TRUE(client().commit_batch({}, nodes, {}, false).ok());
  auto found = client().query_nodes("FUNCTION");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->size(), 3u);
}

// --- commits and queries ----------------------------------------------------

TEST_F(ClientIntegrationTest, SmallCommitRoundTripsNodes) {
  const std::string main_id = "src/a.js->FUNCTION->main";
  // Three different kinds of node: one plain, one that gets a semantic id and the exported flag
  // below, and one with metadata. Together they show whether each optional field survives the
  // round trip.
  std::vector<WireNode> nodes = {make_node(10, "MODULE", "src/a.js"), make_node(11, "FUNCTION", "src/a.js"),
                                 make_node(12, "FUNCTION", "src/b.js", R"({"kind":"arrow"})")};
  nodes[1].exported = true;
  nodes[1].semantic_id = main_id;
  // A node with a semantic id is stored under the id derived from it, and
  // edges name it by that text.
  const std::vector<WireEdge> edges = {WireEdge{"10", main_id, "CONTAINS", std::nullopt},
                                       WireEdge{main_id, "12", "CALLS", std::nullopt}};
  const std::vector<std::string> files = {"src/a.js", "src/b.js"};

  auto delta = client().commit_batch(files, nodes, edges, false);
  ASSERT_TRUE(delta.ok()) << delta.error().message();
  EXPECT_EQ(delta->nodes_added, 3u);
  EXPECT_EQ(delta->edges_added, 2u);
  EXPECT_EQ(delta->nodes_removed, 0u);
  EXPECT_THAT(delta->changed_node_types, UnorderedElementsAre("MODULE", "FUNCTION"));
  EXPECT_THAT(delta->changed_edge_types, UnorderedElementsAre("CONTAINS", "CALLS"));
  // The batch is small enough for a single request, so there is one timing, and it counts the
  // files named as changed as well as the records.
  ASSERT_EQ(timings_.size(), 1u);
  EXPECT_EQ(timings_[0].nodes, 3u);
  EXPECT_EQ(timings_[0].edges, 2u);
  EXPECT_EQ(timings_[0].files, 2u);

  auto found = client().query_nodes("FUNCTION");
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->size(), 2u);
  // A node without a semantic id takes its id text as one; the other comes
  // back under the id derived from its semantic id.
  const auto plain = std::find_if(found->begin(), found->end(), [](const auto& n) { return n.id == "12"; });
  ASSERT_NE(plain, found->end());
  WireNode expected_plain = nodes[2];
  expected_plain.semantic_id = "12";
  EXPECT_EQ(*plain, expected_plain);
  // The size check above guarantees two nodes, so the one that is not "12" must be the node with
  // the semantic id.
  WireNode named = found->front().id == "12" ? found->back() : found->front();
  // Its id is no longer the "11" that was sent but another decimal number. The number itself is
  // not pinned; the id is then set back to the one sent so that the remaining fields can be
  // compared in one go.
  EXPECT_NE(named.id, "11");
  EXPECT_TRUE(std::all_of(named.id.begin(), named.id.end(), [](char c) { return c >= '0' && c <= '9'; }));
  named.id = nodes[1].id;
  EXPECT_EQ(named, nodes[1]);

  auto opened = client().open_database("default", "rw");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // Shows that the edges naming a node by its semantic id were stored along with their ends.
  EXPECT_EQ(opened->edge_count, 2u);

  auto in_a = client().query_nodes_by_file("src/a.js");
  ASSERT_TRUE(in_a.ok()) << in_a.error().message();
  EXPECT_EQ(in_a->size(), 2u);
  EXPECT_TRUE(ids_of(*in_a).count("10"));
  auto in_none = client().query_nodes_by_file("src/none.js");
  ASSERT_TRUE(in_none.ok()) << in_none.error().message();
  // A file or type with no nodes gives an empty list, not an error.
  EXPECT_THAT(*in_none, IsEmpty());
  auto no_type = client().query_nodes("CLASS");
  ASSERT_TRUE(no_type.ok()) << no_type.error().message();
  EXPECT_THAT(*no_type, IsEmpty());
}

// A node query of `matches` nodes and the frames its reply comes in.
struct StreamCase {
  const char* name;
  size_t matches;
  // Whether the reply comes in numbered chunks with a done flag, or as one frame without them.
  bool streamed;
  // A lower bound, since the server may send smaller chunks. It is 0 for the reply that is not
  // streamed, because the loop below leaves by break before the frame is counted.
  uint32_t min_frames;
};

// Adds the parameter through WithParamInterface because the fixture already derives from Test;
// TestWithParam would bring in a second Test base.
class QueryStreamTest : public ClientIntegrationTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(QueryStreamTest, FramesAreGatheredWhole) {
  const StreamCase& c = GetParam();
  const std::vector<WireNode> nodes = functions(1, c.matches, "q.js");
  ASSERT_TRUE(client().commit_batch({}, nodes, {}, false).ok());

  // The frames themselves, read one by one, as query_nodes reads them.
  const std::string id = client().next_request_id();
  auto payload = encode_request(id, "queryNodes", {{"query", {{"nodeType", "FUNCTION"}}}});
  ASSERT_TRUE(payload.ok()) << payload.error();
  ASSERT_TRUE(client().write_frame(*payload).ok());
  size_t total = 0;
  uint32_t frames = 0;
  // Reads until a frame says it is the last. The limit of 100 frames ends the test if that frame
  // never comes.
  for (bool done = false; !done; ++frames) {
    ASSERT_LT(frames, 100u);
    auto frame = client().read_frame();
    ASSERT_TRUE(frame.ok()) << frame.error().message();
    ASSERT_FALSE(frame->error) << *frame->error;
    EXPECT_EQ(frame->request_id, id);
    ASSERT_TRUE(frame->nodes);
    EXPECT_LE(frame->nodes->size(), 500u);
    total += frame->nodes->size();
    if (!c.streamed) {
      // The flag is an optional: this checks that it is absent, not that it is false. For a
      // streamed reply it must be present in each frame, and its value then decides whether to
      // read on.
      EXPECT_FALSE(frame->done);
      break;
    }
    // Chunks are numbered from 0 without gaps, so the index equals the number of frames read
    // before this one.
    EXPECT_EQ(frame->chunk_index, frames);
    ASSERT_TRUE(frame->done);
    done = *frame->done;
  }
  EXPECT_EQ(total, c.matches);
  EXPECT_GE(frames, c.min_frames);

  // The client's own query must gather the same nodes from the same kind of reply, and the request
  // after it shows that no frame was left unread on the connection.
  auto gathered = client().query_nodes("FUNCTION");
  ASSERT_TRUE(gathered.ok()) << gathered.error().message();
  EXPECT_EQ(ids_of(*gathered), ids_of(nodes));
  EXPECT_TRUE(client().rebuild_indexes().ok());
}

// 100 and 101 matches lie on either side of the point where the server starts to stream. With at
// most 500 nodes in a chunk, 1,234 matches need at least three.
INSTANTIATE_TEST_SUITE_P(Replies, QueryStreamTest,
                         ::testing::Values(StreamCase{"OneFrameUpTo100", 100, false, 0},
                                           StreamCase{"ChunksFrom101", 101, true, 1},
                                           StreamCase{"ChunksOfAtMost500", 1'234, true, 3}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST_F(ClientIntegrationTest, CommitOfAChangedFileReplacesItsNodes) {
  const std::vector<std::string> files = {"a.js"};
  ASSERT_TRUE(client().commit_batch(files, functions(1, 3, "a.js"), {}, false).ok());
  // The new nodes share no ids with the old ones, so the removal of ids 1 to 3 must come from
  // naming the file as changed, not from overwriting nodes with equal ids.
  auto delta = client().commit_batch(files, functions(100, 2, "a.js"), {}, false);
  ASSERT_TRUE(delta.ok()) << delta.error().message();
  EXPECT_EQ(delta->nodes_added, 2u);
  EXPECT_EQ(delta->nodes_removed, 3u);
  auto found = client().query_nodes_by_file("a.js");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(ids_of(*found), (std::set<std::string>{"100", "101"}));

  // Changed files alone remove what the store holds for them.
  auto removal = client().commit_batch(files, {}, {}, false);
  ASSERT_TRUE(removal.ok()) << removal.error().message();
  EXPECT_EQ(removal->nodes_removed, 2u);
  auto after = client().query_nodes("FUNCTION");
  ASSERT_TRUE(after.ok());
  EXPECT_THAT(*after, IsEmpty());
}

// One batch and the requests the client must split it into.
struct ChunkCase {
  const char* name;
  size_t nodes;
  size_t edges;
  bool defer_index;
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> requests;  // nodes, edges, files of each
};

class ChunkedCommitTest : public ClientIntegrationTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(ChunkedCommitTest, SplitsSumsAndStoresEverything) {
  const ChunkCase& c = GetParam();
  const std::vector<std::string> files = {"big.js"};
  const std::vector<WireNode> nodes = functions(1, c.nodes, "big.js");
  std::vector<WireEdge> edges;
  // The edges link each node to the next and wrap around at the end: with 10,000 nodes, edge 9,999
  // runs from node 10,000 back to node 1. Both ends therefore exist, and no pair repeats as long
  // as there are no more edges than nodes, so the store counts each edge once.
  for (uint64_t i = 0; i < c.edges; ++i) edges.push_back(make_edge(1 + i % c.nodes, 1 + (i + 1) % c.nodes, "CALLS"));

  auto delta = client().commit_batch(files, nodes, edges, c.defer_index);
  ASSERT_TRUE(delta.ok()) << delta.error().message();
  // The delta must read as if one request had been sent: counts are summed over the parts, and a
  // type that occurs in several parts is listed once.
  EXPECT_EQ(delta->nodes_added, c.nodes);
  EXPECT_EQ(delta->edges_added, c.edges);
  EXPECT_THAT(delta->changed_node_types, ElementsAre("FUNCTION"));
  if (c.edges > 0) {
    EXPECT_THAT(delta->changed_edge_types, ElementsAre("CALLS"));
  }
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> sent;
  // Only the sizes are compared, as the measured times differ from run to run.
  for (const auto& t : timings_) sent.emplace_back(t.nodes, t.edges, t.files);
  EXPECT_EQ(sent, c.requests);

  // With deferred indexes the queries below need the rebuild first.
  if (c.defer_index) {
    ASSERT_TRUE(client().rebuild_indexes().ok());
  }
  // Far more than one chunk of 500: the reply is streamed and gathered whole.
  auto found = client().query_nodes("FUNCTION");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(ids_of(*found), ids_of(nodes));
  // The whole stream was read: the connection goes on with the next request.
  auto by_file = client().query_nodes_by_file("big.js");
  ASSERT_TRUE(by_file.ok()) << by_file.error().message();
  EXPECT_EQ(by_file->size(), c.nodes);
  auto opened = client().open_database("default", "rw");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // The counts come from the server itself, which confirms the sums in the delta independently of
  // the client's adding up.
  EXPECT_EQ(opened->node_count, c.nodes);
  EXPECT_EQ(opened->edge_count, c.edges);
}

// A request holds up to 10,000 nodes: 10,001 nodes leave one for a second request, and 25,000 make
// 10,000, 10,000 and 5,000. The changed file goes with the first request alone. A commit replaces
// the nodes of the files it names, so naming the file again would remove what the earlier parts
// had just stored.
INSTANTIATE_TEST_SUITE_P(
    Batches, ChunkedCommitTest,
    ::testing::Values(ChunkCase{"Exactly10000And10000", 10'000, 10'000, false, {{10'000, 10'000, 1}}},
                      ChunkCase{"Nodes10001", 10'001, 0, false, {{10'000, 0, 1}, {1, 0, 0}}},
                      ChunkCase{"Nodes25000Edges3000Deferred", 25'000, 3'000, true,
                                {{10'000, 3'000, 1}, {10'000, 0, 0}, {5'000, 0, 0}}}),
    [](const ::testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

TEST_F(ClientIntegrationTest, BulkLoadWithDeferredIndexesThenCompact) {
  ASSERT_TRUE(client().begin_bulk_load().ok());
  const std::vector<std::string> files = {"a.js", "b.js"};
  std::vector<WireNode> nodes = functions(1, 600, "a.js");
  // The second file's ids start at 1,000, clear of the first file's 1 to 600, so all 1,200 nodes
  // stay distinct.
  for (auto& n : functions(1'000, 600, "b.js")) nodes.push_back(std::move(n));
  ASSERT_TRUE(client().commit_batch(files, nodes, std::vector<WireEdge>{make_edge(1, 1'000, "CALLS")}, true).ok());
  // The rebuild happens while the bulk load is still open, and the query must already find the
  // nodes then.
  ASSERT_TRUE(client().rebuild_indexes().ok());
  auto found = client().query_nodes("FUNCTION");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->size(), 1'200u);
  ASSERT_TRUE(client().end_bulk_load().ok());
  ASSERT_TRUE(client().compact().ok());
  // Ending the bulk load and compacting must not lose or double any node; 600 is the number
  // committed for this file.
  auto after = client().query_nodes_by_file("b.js");
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->size(), 600u);
}

// --- deletes by producer ----------------------------------------------------

TEST_F(ClientIntegrationTest, DeletesByTypeAndSourceTag) {
  const std::string mine = R"({"_source":"plugin-a"})";
  // Nodes 1 and 2 carry the tag, node 3 has the same type without it, and node 4 has another type.
  // The deletes must match type and tag together, so node 3 and its untagged edge are left alone.
  const std::vector<WireNode> nodes = {make_node(1, "ROUTE", "r.js", mine), make_node(2, "ROUTE", "r.js", mine),
                                       make_node(3, "ROUTE", "r.js"), make_node(4, "FUNCTION", "r.js")};
  const std::vector<WireEdge> edges = {make_edge(1, 4, "HANDLED_BY", mine), make_edge(2, 4, "HANDLED_BY", mine),
                                       make_edge(3, 4, "HANDLED_BY"), make_edge(1, 3, "LINKS")};
  ASSERT_TRUE(client().commit_batch({}, nodes, edges, false).ok());

  auto edges_deleted = client().delete_edges_by_type_and_source("HANDLED_BY", "plugin-a");
  ASSERT_TRUE(edges_deleted.ok()) << edges_deleted.error().message();
  EXPECT_EQ(*edges_deleted, 2u);
  // Nothing matches any more, and that is a success with a count of 0, not an error.
  auto none = client().delete_edges_by_type_and_source("HANDLED_BY", "plugin-a");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_EQ(*none, 0u);

  // Runs after the edge delete on purpose: the tagged HANDLED_BY edges are already gone, so the
  // LINKS edge is the one outgoing edge left on the deleted nodes.
  auto nodes_deleted = client().delete_nodes_by_type_and_source("ROUTE", "plugin-a");
  ASSERT_TRUE(nodes_deleted.ok()) << nodes_deleted.error().message();
  EXPECT_EQ(nodes_deleted->nodes, 2u);
  EXPECT_EQ(nodes_deleted->outgoing_edges, 1u);  // 1 -LINKS-> 3
  auto left = client().query_nodes("ROUTE");
  ASSERT_TRUE(left.ok()) << left.error().message();
  EXPECT_EQ(ids_of(*left), (std::set<std::string>{"3"}));
}

TEST_F(ClientIntegrationTest, DeleteRefusesAnotherProducersRecords) {
  // A record of the requested type that carries another producer's tag makes the whole delete
  // fail. An untagged record does not, as the test above shows.
  const std::vector<WireNode> nodes = {make_node(1, "ROUTE", "r.js", R"({"_source":"plugin-b"})")};
  const std::vector<WireEdge> edges = {make_edge(1, 1, "SELF", R"({"_source":"plugin-b"})")};
  ASSERT_TRUE(client().commit_batch({}, nodes, edges, false).ok());

  auto edge_refusal = client().delete_edges_by_type_and_source("SELF", "plugin-a");
  ASSERT_FALSE(edge_refusal.ok());
  EXPECT_EQ(edge_refusal.error().message(),
            "QUOR server error: delete_edges_by_type_and_source: collision \u2014 edge_type=SELF has edge with "
            "_source=\"plugin-b\" (expected \"plugin-a\" or absent); refusing to proceed (code: None)");
  auto node_refusal = client().delete_nodes_by_type_and_source("ROUTE", "plugin-a");
  ASSERT_FALSE(node_refusal.ok());
  EXPECT_EQ(node_refusal.error().message(),
            "QUOR server error: delete_nodes_by_type_and_source: collision \u2014 node_type=ROUTE has node with "
            "_source=\"plugin-b\" (expected \"plugin-a\" or absent); refusing to proceed (code: None)");
  // The refusal has to come before anything is deleted, so the node is still there.
  auto kept = client().query_nodes("ROUTE");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->size(), 1u);
}

// --- Datalog ----------------------------------------------------------------

TEST_F(ClientIntegrationTest, ExecuteDatalogAnswersBindingRows) {
  // The unresolved-call query the analysis sends: calls without a CALLS edge.
  std::vector<WireNode> nodes = {make_node(1, "CALL", "a.js"), make_node(2, "CALL", "b.js"),
                                 make_node(3, "FUNCTION", "b.js")};
  ASSERT_TRUE(client().commit_batch({}, nodes, std::vector<WireEdge>{make_edge(1, 3, "CALLS")}, true).ok());
  ASSERT_TRUE(client().rebuild_indexes().ok());

  // The last term negates: it keeps a call only if it has no CALLS edge to any target. The
  // variables in the rule's head become the names of the bindings.
  auto rows = client().execute_datalog(
      R"(violation(X, Name, File) :- node(X, "CALL"), attr(X, "name", Name), attr(X, "file", File), \+ edge(X, _, "CALLS").)");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& b = (*rows)[0].bindings;
  // Ids are bound as JSON strings, so the number 2 would not compare equal here.
  EXPECT_EQ(b.at("X"), nlohmann::json("2"));
  EXPECT_EQ(b.at("Name"), nlohmann::json("n2"));
  EXPECT_EQ(b.at("File"), nlohmann::json("b.js"));

  // A query that matches nothing succeeds with no rows.
  auto empty = client().execute_datalog(R"(violation(X) :- node(X, "NOTHING").)");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_THAT(*empty, IsEmpty());
}

TEST_F(ClientIntegrationTest, MalformedDatalogIsAServerError) {
  auto failed = client().execute_datalog("violation(X) :- node(X");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ClientError::Kind::Server);
  EXPECT_THAT(failed.error().message(), HasSubstr("Datalog parse error: "));
  EXPECT_FALSE(client().broken());
  // A well-formed query on the same connection must succeed after the parse error.
  EXPECT_TRUE(client().execute_datalog(R"(v(X) :- node(X, "FUNCTION").)").ok());
}

TEST_F(ClientIntegrationTest, MaterializeOfAnUnknownPackSurfacesServerError) {
  auto materialized = client().materialize_datalog("@stdlib/no_such_pack");
  ASSERT_FALSE(materialized.ok());
  EXPECT_EQ(materialized.error().kind(), ClientError::Kind::Server);
  // The server's own text, uncoded, reaches the caller unchanged.
  EXPECT_THAT(materialized.error().message(), ::testing::StartsWith("QUOR server error: "));
  EXPECT_THAT(materialized.error().message(),
              HasSubstr("derive engine pack resolution error [E-MAT-007]: unknown stdlib pack \"@stdlib/no_such_pack\""));
  EXPECT_THAT(materialized.error().message(), ::testing::EndsWith("(code: None)"));
  EXPECT_FALSE(client().broken());
  EXPECT_TRUE(client().rebuild_indexes().ok());
}

TEST_F(ClientIntegrationTest, MaterializeOnReadOnlyConnectionIsRefusedFirst) {
  // Switches the connection to read-only, so the request is turned down for its mode, with a code,
  // unlike the uncoded pack error in the test above.
  ASSERT_TRUE(client().open_database("default", "ro").ok());
  auto materialized = client().materialize_datalog("@stdlib/depends");
  ASSERT_FALSE(materialized.ok());
  const auto* code = materialized.error().server_code();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, std::optional<std::string>("READ_ONLY_MODE")) << materialized.error().message();
}

TEST(ClientDeriveSwitchTest, MaterializeWithDeriveSwitchedOffGivesTheKillSwitchText) {
  // Starts its own server instead of using the fixture, since the setting has to be given when the
  // server starts. The feature list then lacks "datalogDerive", which lets a caller notice the
  // switch before asking.
  auto server = ServerProcess::start(QUOR_SERVER_BINARY, {"QUOR_DERIVE_ENGINE=Off"});
  ASSERT_TRUE(server.ok()) << server.error();
  auto client = QuorClient::connect(server->socket_path());
  ASSERT_TRUE(client.ok()) << client.error().message();
  EXPECT_THAT(client->features(), ElementsAre("multiDatabase", "ephemeral", "semanticIds", "streaming"));
  auto materialized = client->materialize_datalog("@stdlib/depends");
  ASSERT_FALSE(materialized.ok());
  EXPECT_EQ(materialized.error().message(),
            "QUOR server error: QUOR_DERIVE_ENGINE: @materialize write-back is a derive-engine-only path; with the "
            "kill switch disables ALL derivation \u2014 there is no legacy fallback since 0.4.0 (code: None)");
}

// --- durability -------------------------------------------------------------

TEST_F(ClientIntegrationTest, BulkLoadedNodesSurviveAServerRestart) {
  ASSERT_TRUE(client().begin_bulk_load().ok());
  const std::vector<std::string> files = {"a.js"};
  ASSERT_TRUE(client().commit_batch(files, functions(1, 700, "a.js"), std::vector<WireEdge>{make_edge(1, 2, "CALLS")}, true).ok());
  // Ending the bulk load replies only once the store is durable.
  ASSERT_TRUE(client().end_bulk_load().ok());
  // The old connection cannot outlast the restart, so the client is dropped first and a new one is
  // made below.
  client_.reset();

  auto restarted = server_->restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  // The path is asked for again after the restart instead of being kept from before. No timing
  // options are passed, as this test does not look at timings.
  auto connected = QuorClient::connect(server_->socket_path());
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  client_.emplace(std::move(connected).value());
  // No rebuild is asked for after the restart, so the nodes must be found by type from what the
  // server loads by itself. The edge count below checks that the edge was kept too.
  auto found = client().query_nodes("FUNCTION");
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->size(), 700u);
  auto opened = client().open_database("default", "rw");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->edge_count, 1u);
}

}  // namespace
}  // namespace tessary::quor
