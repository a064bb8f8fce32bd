// The `layout` command as a program: its report on standard error, the
// checked-in dump of a synthetic run, its errors, and the commit against a
// real quor-server.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "layout/commit.h"
#include "layout/loader.h"
#include "msgpack_oracle.h"
#include "quor/client.h"
#include "quor/request_encoding.h"
#include "quor/socket_stream.h"
#include "server_process.h"

// Runs the orchestrator binary as a child process and checks its exit status, its standard error
// and the files or graph it leaves behind. run_program captures one run, and the first group of
// tests needs nothing more, since it uses synthetic trees or expects an error. The
// LayoutCommitTest tests start a quor-server each, fill it with facts, run the layout command
// against its socket and read the result back. Nodes are read through QuorClient, edges through
// RawConnection, which decodes the replies independently of the client. The environ declared here
// is handed to the child, which so inherits the environment of the test.
extern char** environ;

namespace tessary::layout {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using quor::testing::ServerProcess;

// A file that cannot be opened gives an empty string, so a missing dump shows up as a failed
// comparison. Binary mode keeps the bytes as they are for the exact comparisons.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fresh directory, removed at the end of the test.
class TempDir {
 public:
  // mkdtemp writes the unique letters over the six X's in place, which is why it gets the string's
  // own buffer.
  TempDir() : path_(::testing::TempDir() + "layout-XXXXXX") { EXPECT_NE(::mkdtemp(path_.data()), nullptr); }
  ~TempDir() {
    // With an error code remove_all reports a failed removal there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The status stays -1 when the program could not be started or was ended by a signal, so it
// matches neither 0 nor 1, the codes the tests expect.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs tessary-orchestrator with args (the command first).
ProgramRun run_program(std::vector<std::string> args) {
  // The directory must outlive the two slurp calls below, as it holds the captured output; it goes
  // away when the function returns.
  const TempDir dir;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as standard input the child reads end of file at once and cannot wait for a
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output goes to files, not pipes, so the child cannot block on a full pipe while the parent
  // sits in waitpid and reads nothing.
  posix_spawn_file_actions_addopen(&actions, 1, dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  args.insert(args.begin(), "tessary-orchestrator");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change from here until the spawn;
  // the program name has to be inserted before this loop.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ProgramRun run;
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, TESSARY_ORCHESTRATOR_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so 0 is success. Without a child there is no pid
  // to wait for.
  EXPECT_EQ(spawned, 0);
  if (spawned == 0) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  run.out = slurp(dir.file("out"));
  run.err = slurp(dir.file("err"));
  return run;
}

// The command goes in front here and run_program then puts the program name before it, giving
// tessary-orchestrator layout and the rest.
ProgramRun run_layout(std::vector<std::string> args) {
  args.insert(args.begin(), "layout");
  return run_program(std::move(args));
}

// The first match of pattern in text (which must outlive it); empty when
// there is none.
std::smatch first_match(const std::string& text, const std::string& pattern) {
  std::smatch match;
  std::regex_search(text, match, std::regex(pattern));
  return match;
}

// Lines of the report with the times blanked.
std::string without_times(std::string text) {
  return std::regex_replace(text, std::regex("[0-9]+ ms"), "_ ms");
}

TEST(LayoutProgramTest, SyntheticRunMatchesTheCheckedInDump) {
  const TempDir dir;
  const ProgramRun run = run_layout({"--synthetic", "8", "--seed", "42", "--dump-json", dir.file("out.json")});
  ASSERT_EQ(run.status, 0) << run.err;
  // The step times are the only figures that depend on the machine (a
  // loaded or instrumented run can take a millisecond or more); they are
  // checked for form and set to the 0 of the checked-in file.
  const std::string dump = slurp(dir.file("out.json"));
  // The form is checked on the raw dump, because the replacement below would hide a field that is
  // missing or out of order.
  EXPECT_TRUE(std::regex_search(
      dump, std::regex("\n    \"pack_ms\": [0-9]+,\n    \"iswap_ms\": [0-9]+,\n    \"xswap_ms\": [0-9]+,\n")));
  // In the replacement $01 is the first group and the last 0 is the new value; written as $10 it
  // could be read as group ten. A line with "pack_ms": 3 thus ends up with "pack_ms": 0.
  const std::string untimed = std::regex_replace(dump, std::regex("(\"(pack|iswap|xswap)_ms\": )[0-9]+"), "$010");
  EXPECT_EQ(untimed, slurp(std::string(LAYOUT_TEST_DATA) + "/synthetic_8_seed_42.json"));
  EXPECT_THAT(run.out, IsEmpty());
  // The whole report is compared, blank lines included. The xswap change is (21 - 24) / 24 =
  // -12.5%. The dump path differs in each run and is therefore appended from the directory.
  EXPECT_EQ(without_times(run.err),
            std::string("Generating synthetic tree: 8 leaves, seed 42, edge density 1.5\n"
            "Tree: 16 folders (max depth 3), 9 edges, 8 nodes\n"
            "\n"
            "pack validation: torn=0  sibling_gaps=1\n"
            "\n"
            "Stats:\n"
            "  pack:   _ ms, Σlinks = 24.0\n"
            "  iswap:  _ ms, 0 swaps, Σlinks = 24.0 (+0.0%)\n"
            "  xswap:  _ ms, 1 swaps, Σlinks = 21.0 (-12.5%)\n"
            "  total:  _ ms\n") +
                "JSON dumped to " + dir.file("out.json") + "\n");
}

TEST(LayoutProgramTest, ReportVariants) {
  const TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Each case lists texts that must appear and texts that must not. A single leaf has no torn
  // folder, so even --verbose prints no torn line. In the last case the dump is reported before
  // the warning, and the run still succeeds.
  const std::vector<Case> cases = {
      {{"--synthetic", "30", "--pack-only"}, {"  pack:   ", "  total:  "}, {"iswap:", "xswap:"}},
      // No links: the change from a zero length is +0.0%.
      {{"--synthetic", "1", "--verbose"},
       {"Σlinks = -0.0 (+0.0%)", "pack validation: torn=0  sibling_gaps=0\n\nStats:"},
       {"  torn: "}},
      {{"--synthetic", "5", "--edge-density", "2.25", "--seed", "7"},
       {"Generating synthetic tree: 5 leaves, seed 7, edge density 2.25\n"},
       {}},
      {{"--synthetic", "20", "--commit", "--dump-json", dir.file("c.json")},
       {"JSON dumped to " + dir.file("c.json") + "\nwarning: --commit requires --socket; ignoring (synthetic mode)\n"},
       {"Committing"}},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_layout(c.args);
    // The second argument, the leaf count, labels a failure, since the first is --synthetic in all
    // cases.
    EXPECT_EQ(run.status, 0) << c.args[1] << run.err;
    for (const auto& text : c.present) EXPECT_THAT(run.err, HasSubstr(text)) << c.args[1];
    for (const auto& text : c.absent) EXPECT_THAT(run.err, Not(HasSubstr(text))) << c.args[1];
  }
  // Ignoring --commit does not stop the dump from being written.
  EXPECT_TRUE(std::filesystem::exists(dir.file("c.json")));
}

TEST(LayoutProgramTest, Failures) {
  const TempDir dir;
  const std::string missing_dir = dir.file("no/such/dir/out.json");
  // Nothing creates this socket, so the connection fails with the system's text for a missing
  // file.
  const std::string socket = dir.file("none.sock");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cause list has two shapes: a single cause is printed without a number, as for the dump
  // file, while two causes are numbered from 0, as for the socket.
  const std::vector<Case> cases = {
      {{"--config", "c"}, "Error: layout: must provide either --synthetic N or --socket <path> --config <path>\n"},
      {{"--synthetic", "3", "--dump-json", missing_dir},
       "Error: Failed to create " + missing_dir + "\n\nCaused by:\n    No such file or directory\n"},
      {{"--socket", socket, "--config", "c", "--commit"},
       "Error: Failed to connect to QUOR at " + socket + "\n\nCaused by:\n    0: Failed to connect to QUOR at " +
           socket + ": No such file or directory\n    1: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = run_layout(c.args);
    EXPECT_EQ(run.status, 1) << c.args[0];
    // The report lines before the error stay; the error closes the output.
    EXPECT_THAT(run.err, ::testing::EndsWith(c.err)) << c.args[0];
  }
}

// --- against a real server ---------------------------------------------------

quor::WireNode node(uint64_t id, const char* type, const char* file) {
  quor::WireNode n;
  // Ids are numbers written as decimal text, so 101 becomes "101" with the name n101, and the
  // position edges later name the symbol by the same text.
  n.id = std::to_string(id);
  n.node_type = type;
  n.name = fmt::format("n{}", id);
  n.file = file;
  return n;
}

// One reply of the server read with an independent decoder.
class RawConnection {
 public:
  // The hello goes out in the constructor, ahead of the first request of a test, and takes the
  // request id t0.
  explicit RawConnection(const std::string& socket) : stream_(std::move(quor::UnixStream::connect(socket).value())) {
    request("hello", {{"protocolVersion", 3}});
  }

  quor::testing::Unpacked request(const std::string& cmd, const nlohmann::json& params) {
    auto payload = quor::encode_request(fmt::format("t{}", next_++), cmd, params);
    EXPECT_TRUE(payload.ok());
    // A frame is a four-byte length, highest byte first, and then the payload. A payload of 300
    // bytes is announced as 00 00 01 2c.
    std::vector<uint8_t> frame(4);
    const auto size = static_cast<uint32_t>(payload->size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    frame.insert(frame.end(), payload->begin(), payload->end());
    EXPECT_TRUE(stream_.write(frame).ok());
    // The request has to be sent in full before the read below, which blocks until the reply
    // arrives.
    EXPECT_TRUE(stream_.flush().ok());
    uint8_t length[4];
    EXPECT_TRUE(stream_.read_exact(length).ok());
    // The top byte is widened to unsigned before the shift, because a value of 128 or more moved
    // up by 24 would not fit a signed int. The other bytes stay in range.
    std::vector<uint8_t> reply((static_cast<uint32_t>(length[0]) << 24) | (length[1] << 16) | (length[2] << 8) |
                               length[3]);
    EXPECT_TRUE(stream_.read_exact(reply).ok());
    return quor::testing::Unpacked(reply);
  }

  // The edges of a type as maps of their text fields.
  std::vector<std::map<std::string, std::string>> edges(const std::string& type) {
    // The reply owns the decoded objects and must stay alive through the loop, since list points
    // into it; the strings are copied out.
    const quor::testing::Unpacked reply = request("getEdgesByType", {{"edgeType", type}});
    std::vector<std::map<std::string, std::string>> out;
    const msgpack::object* list = reply.get("edges");
    EXPECT_NE(list, nullptr);
    if (list == nullptr) return out;
    for (uint32_t i = 0; i < list->via.array.size; ++i) {
      std::map<std::string, std::string> fields;
      const msgpack::object& edge = list->via.array.ptr[i];
      for (uint32_t k = 0; k < edge.via.map.size; ++k) {
        const auto& kv = edge.via.map.ptr[k];
        // Fields that are not text are left out of the map. An edge without metadata therefore has
        // no such key, and callers test with count before they use at.
        if (kv.val.type == msgpack::type::STR) fields[kv.key.as<std::string>()] = kv.val.as<std::string>();
      }
      out.push_back(std::move(fields));
    }
    return out;
  }

 private:
  quor::UnixStream stream_;
  int next_ = 0;
};

// The form in which the server gives back an id that was made from a text: the key of the text as
// a decimal number.
std::string decimal_key(const std::string& text) { return common::u128_to_decimal(loader::node_key(text)); }

// Each test gets a server of its own, so what one test commits is never seen by another. The
// server is a member and ends with the fixture, after TearDown has read its log.
class LayoutCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ServerProcess::start(QUOR_SERVER_BINARY);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server_
    // without asking.
    ASSERT_TRUE(started.ok()) << started.error();
    server_.emplace(std::move(*started));
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there is no server and no log to look at.
    if (!server_) return;
    const std::string log = server_->log();
    // These two texts open sanitizer reports. An instrumented server can carry on after a runtime
    // error, which the replies alone would not reveal.
    EXPECT_THAT(log, Not(HasSubstr("runtime error"))) << log;
    EXPECT_THAT(log, Not(HasSubstr("AddressSanitizer"))) << log;
  }

  // A module with two functions in src/a.rs, one of which calls from
  // inside (a CALL node it contains); a function in src/lib/b.rs.
  void commit_fixture() {
    auto client = quor::QuorClient::connect(server_->socket_path());
    ASSERT_TRUE(client.ok());
    const std::vector<std::string> files = {"src/a.rs", "src/lib/b.rs"};
    const std::vector<quor::WireNode> nodes = {node(101, "MODULE", "src/a.rs"), node(102, "FUNCTION", "src/a.rs"),
                                               node(103, "FUNCTION", "src/a.rs"), node(104, "FUNCTION", "src/lib/b.rs"),
                                               node(105, "CALL", "src/a.rs")};
    // Node 105 is no placeable symbol, so its call to 104 is lifted to 102, which contains it.
    // Together with the direct call from 103 that makes two links, while the module 101 has none.
    const std::vector<quor::WireEdge> edges = {{"101", "102", "CONTAINS", std::nullopt},
                                               {"102", "105", "CONTAINS", std::nullopt},
                                               {"105", "104", "CALLS", std::nullopt},
                                               {"103", "104", "CALLS", std::nullopt}};
    ASSERT_TRUE(client->commit_batch(files, nodes, edges, false).ok());
  }

  // No test creates unused.yaml, yet these runs are expected to get through to the commit. The
  // extra arguments come last.
  ProgramRun commit(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--socket", server_->socket_path(), "--config", "unused.yaml", "--commit"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_layout(args);
  }

  // REGION nodes by their metadata "path".
  std::map<std::string, quor::WireNode> regions() {
    // A new connection is opened on each call, made after the program has exited, so the answer is
    // the state its commit left.
    auto client = quor::QuorClient::connect(server_->socket_path());
    EXPECT_TRUE(client.ok());
    std::map<std::string, quor::WireNode> out;
    auto nodes = client->query_nodes("REGION");
    EXPECT_TRUE(nodes.ok());
    if (!nodes.ok()) return out;
    for (quor::WireNode& n : *nodes) {
      // The path is the key, so the size of the map counts distinct paths, and the tests compare
      // it with the number of folders.
      out[nlohmann::json::parse(*n.metadata).at("path").get<std::string>()] = n;
    }
    return out;
  }

  std::optional<ServerProcess> server_;
};

TEST_F(LayoutCommitTest, EmptyGraphFailsBeforeDeletingAnything) {
  const ProgramRun run = commit();
  EXPECT_EQ(run.status, 1);
  // Even an empty graph has its root folder, hence one folder at depth 0.
  EXPECT_THAT(run.err, HasSubstr("Tree: 1 folders (max depth 0), 0 edges, 0 nodes\n"));
  EXPECT_THAT(run.err, ::testing::EndsWith(
                           "Error: commit_layout: no placeable symbols loaded from QUOR — run `tessary analyze` first\n"));
}

TEST_F(LayoutCommitTest, CommitWritesRegionsAndPositionsAndASecondCommitReplacesThem) {
  commit_fixture();
  const ProgramRun first = commit();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("Loading layout input from QUOR at " + server_->socket_path() + "\n"));
  // The folders are the root, src, src/a.rs, src/lib and src/lib/b.rs, as each file is a folder
  // too. The CALL node is not placed, which leaves four nodes of the five.
  EXPECT_THAT(first.err, HasSubstr("Tree: 5 folders (max depth 3), 2 edges, 4 nodes\n"));
  EXPECT_THAT(first.err, HasSubstr("layout loader: collected 2 edges (1 direct + 1 lifted via CONTAINS-parent)"));
  EXPECT_THAT(first.err, HasSubstr("Committing per-symbol layout to QUOR (hard-cap 500)...\n"));
  // The 8 CONTAINS edges are 4 from a folder to its child folder and 4 from a file to its symbols.
  EXPECT_THAT(first.err, HasSubstr("\nCommitted 4 LAYOUT_POSITION edges, 5 REGION nodes, 8 CONTAINS edges\n"));
  EXPECT_THAT(first.err, Not(HasSubstr("Overflow")));

  // REGION nodes, one per folder.
  auto found = regions();
  ASSERT_EQ(found.size(), 5u);
  const std::vector<std::tuple<std::string, uint32_t, std::string, std::string>> expected = {
      {".", 0, "/", "folder"},       {"src", 1, "src", "folder"},          {"src/a.rs", 2, "a.rs", "file"},
      {"src/lib", 2, "lib", "folder"}, {"src/lib/b.rs", 3, "b.rs", "file"}};
  for (const auto& [path, depth, name, kind] : expected) {
    const quor::WireNode& region = found.at(path);
    // The id is the key of a text built from depth and encoded path, REGION::1::src for src. A
    // change to the text format changes the id of every region.
    EXPECT_EQ(region.id, decimal_key(fmt::format("REGION::{}::{}", depth, commit::percent_encode_path(path))));
    EXPECT_EQ(region.node_type, "REGION");
    EXPECT_EQ(region.name, name);
    EXPECT_EQ(region.file, "<virtual>/layout-pack/" + path);
    // The server keeps node metadata as a JSON value (its own key order);
    // the text sent is checked in commit_test.
    EXPECT_EQ(nlohmann::json::parse(*region.metadata),
              nlohmann::json({{"_source", "layout-pack"}, {"depth", depth}, {"path", path}, {"kind", kind}, {"name", name}}));
  }

  // One position per symbol, on a cell of its own.
  RawConnection raw(server_->socket_path());
  const auto positions = raw.edges("LAYOUT_POSITION");
  ASSERT_EQ(positions.size(), 4u);
  std::set<std::string> symbols;
  std::set<std::pair<int, int>> cells;
  std::string committed_at;
  for (const auto& edge : positions) {
    symbols.insert(edge.at("src"));
    const auto metadata = nlohmann::json::parse(edge.at("metadata"));
    ASSERT_EQ(metadata.size(), 4u);
    EXPECT_EQ(metadata.at("_source"), "layout-pack");
    const int q = metadata.at("q");
    const int r = metadata.at("r");
    cells.insert({q, r});
    // The target cell is not only in the metadata but also in the id, so q and r must agree in
    // both places.
    EXPECT_EQ(edge.at("dst"), decimal_key(fmt::format("HEX::{},{}", q, r)));
    committed_at = metadata.at("committed_at");
    EXPECT_THAT(committed_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z"));
    // Edge metadata comes back as the text that was sent, so the order of its keys and the lack of
    // spaces are checked too.
    EXPECT_EQ(edge.at("metadata"), fmt::format("{{\"_source\":\"layout-pack\",\"q\":{},\"r\":{},\"committed_at\":\"{}\"}}",
                                               q, r, committed_at));
  }
  EXPECT_EQ(symbols, (std::set<std::string>{"101", "102", "103", "104"}));
  // Four distinct cells for four edges: no two symbols share one.
  EXPECT_EQ(cells.size(), 4u);
  auto layout_contains = [&] {
    size_t count = 0;
    for (const auto& edge : raw.edges("CONTAINS")) {
      // The analysis has CONTAINS edges of its own, two in the fixture. Only the metadata tells
      // the layout's edges from them.
      if (edge.count("metadata") && edge.at("metadata") == "{\"_source\":\"layout-pack\"}") ++count;
    }
    return count;
  };
  EXPECT_EQ(layout_contains(), 8u);

  // A second commit with a cap of 2 replaces everything: the module (no
  // links) is the symbol of src/a.rs left out.
  const ProgramRun second = commit({"--max-symbols-per-file", "2"});
  ASSERT_EQ(second.status, 0) << second.err;
  // The file src/a.rs holds 3 symbols against a cap of 2, so one is skipped. That leaves 3
  // positions and 4 + 3 = 7 CONTAINS edges.
  EXPECT_THAT(second.err, HasSubstr("\nCommitted 3 LAYOUT_POSITION edges, 5 REGION nodes, 7 CONTAINS edges\n"
                                    "\nOverflow: 1 files exceeded hard-cap (max 3 symbols in src/a.rs)\n"));
  found = regions();
  ASSERT_EQ(found.size(), 5u);
  const auto capped = nlohmann::json::parse(*found.at("src/a.rs").metadata);
  EXPECT_EQ(capped.at("overflow_skipped"), 1);
  EXPECT_EQ(capped.at("hard_cap"), 2);
  // Two more keys than the usual five: overflow_skipped and hard_cap.
  EXPECT_EQ(capped.size(), 7u);
  std::set<std::string> kept;
  for (const auto& edge : raw.edges("LAYOUT_POSITION")) kept.insert(edge.at("src"));
  // Edges left over from the first commit would bring 101 back into this set.
  EXPECT_EQ(kept, (std::set<std::string>{"102", "103", "104"}));
  EXPECT_EQ(layout_contains(), 7u);
  // The analysis facts are untouched.
  EXPECT_EQ(raw.edges("CALLS").size(), 2u);
}

// A layout that cannot be committed is refused before the one in the graph
// is deleted.
TEST_F(LayoutCommitTest, UncommittableLayoutLeavesTheCommittedOneInPlace) {
  commit_fixture();
  ASSERT_EQ(commit().status, 0);
  auto client = quor::QuorClient::connect(server_->socket_path());
  ASSERT_TRUE(client.ok());
  auto loaded = loader::load_layout_input(*client, config::null_log_sink());
  ASSERT_TRUE(loaded.ok());
  // One coordinate too many, 5 for 4 symbols, so that the counts disagree.
  const std::vector<HexCoord> misaligned(loaded->leaf_count + 1);
  auto refused = commit::commit_layout(*client, *loaded, misaligned, 500, config::null_log_sink());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "commit_layout: coord count 5 != semantic ID count 4 (runner produced misaligned output)");
  LayoutInput synthetic = *loaded;
  // The coordinate count is right this time, so what stops the commit is the missing semantic ids,
  // as in an input that did not come from the graph.
  synthetic.semantic_ids.reset();
  EXPECT_FALSE(commit::commit_layout(*client, synthetic, std::vector<HexCoord>(4), 500, config::null_log_sink()).ok());
  // The 5 regions and 4 positions are those of the first commit, still there after both refusals.
  EXPECT_EQ(regions().size(), 5u);
  EXPECT_EQ(RawConnection(server_->socket_path()).edges("LAYOUT_POSITION").size(), 4u);
}

// The sample project analysed by the orchestrator itself: its layout is
// committed, read back and replaced by a capped one.
TEST_F(LayoutCommitTest, AnalysedProjectIsCommittedAndReplaced) {
  const TempDir dir;
  const std::string project = dir.file("sample");
  // Work is done on a copy, so the run leaves the checked-in project as it was.
  std::filesystem::copy(SAMPLE_PROJECT_DIR, project, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(project + "/.tessary");  // state of a local run
  std::filesystem::create_directories(project + "/.tessary");
  const std::string config = project + "/tessary.config.yaml";
  const ProgramRun analysed =
      run_program({"analyze", "--config", config, "--jobs", "2", "--socket", server_->socket_path()});
  ASSERT_EQ(analysed.status, 0) << analysed.out << analysed.err;

  RawConnection raw(server_->socket_path());
  // Counted before any layout exists, this is the base for the CONTAINS checks after each commit.
  const size_t analysis_contains = raw.edges("CONTAINS").size();
  const ProgramRun first = commit();
  ASSERT_EQ(first.status, 0) << first.err;
  const std::smatch tree = first_match(first.err, "Tree: [0-9]+ folders \\(max depth [0-9]+\\), [0-9]+ edges, ([0-9]+) nodes\n");
  ASSERT_FALSE(tree.empty()) << first.err;
  // The match refers to the text in first.err, so that run has to stay alive while its groups are
  // read.
  const size_t leaves = std::stoul(tree[1]);
  EXPECT_GT(leaves, 6u);  // the six files and the symbols in them
  const std::smatch counts = first_match(
      first.err, "\nCommitted ([0-9]+) LAYOUT_POSITION edges, ([0-9]+) REGION nodes, ([0-9]+) CONTAINS edges\n");
  ASSERT_FALSE(counts.empty()) << first.err;
  const size_t positions = std::stoul(counts[1]);
  const size_t region_count = std::stoul(counts[2]);
  EXPECT_EQ(positions, leaves);  // no file holds more than the default cap
  // Every region but the root is some region's child; every placed symbol
  // sits in the region of its file.
  EXPECT_EQ(std::stoul(counts[3]), region_count - 1 + positions);

  // The position edges: one per symbol, on distinct cells, with exactly
  // their metadata, the same commit time on all.
  auto check_positions = [&](size_t expected) {
    const auto edges = raw.edges("LAYOUT_POSITION");
    EXPECT_EQ(edges.size(), expected);
    std::set<std::string> symbols;
    std::set<std::pair<int, int>> cells;
    std::set<std::string> times;
    for (const auto& edge : edges) {
      symbols.insert(edge.at("src"));
      const auto metadata = nlohmann::json::parse(edge.at("metadata"));
      const int q = metadata.at("q");
      const int r = metadata.at("r");
      const std::string at = metadata.at("committed_at");
      cells.insert({q, r});
      times.insert(at);
      EXPECT_EQ(edge.at("dst"), decimal_key(fmt::format("HEX::{},{}", q, r)));
      EXPECT_EQ(edge.at("metadata"),
                fmt::format("{{\"_source\":\"layout-pack\",\"q\":{},\"r\":{},\"committed_at\":\"{}\"}}", q, r, at));
    }
    // As many distinct symbols as edges means that no symbol has two positions; the same holds for
    // the cells.
    EXPECT_EQ(symbols.size(), expected);
    EXPECT_EQ(cells.size(), expected);
    // One time for the whole commit. Edges surviving from an earlier one could show up here as a
    // second time.
    EXPECT_EQ(times.size(), 1u);
    return symbols;
  };
  const std::set<std::string> placed = check_positions(positions);
  // The symbols placed are those the layout regions contain.
  std::set<std::string> contained;
  std::set<std::string> file_regions;  // the regions holding symbols, by id text
  for (const auto& edge : raw.edges("CONTAINS")) {
    // Edges from a region to a child region carry the same metadata, but their target is no placed
    // symbol, so they drop out here.
    if (edge.count("metadata") && edge.at("metadata") == "{\"_source\":\"layout-pack\"}" &&
        placed.count(edge.at("dst"))) {
      contained.insert(edge.at("dst"));
      file_regions.insert(edge.at("src"));
    }
  }
  EXPECT_EQ(contained, placed);

  // The REGION nodes: one per folder, with exactly their metadata.
  const auto found = regions();
  ASSERT_EQ(found.size(), region_count);
  // Folders such as src/geometry need a region although the symbols sit in the files below them.
  for (const char* path : {".", "src", "src/main.rs", "src/geometry", "src/geometry/mod.rs", "src/geometry/shapes.rs",
                           "lib", "lib/billing.rb", "lib/billing", "lib/billing/invoice.rb",
                           "lib/billing/formatting.rb"}) {
    EXPECT_TRUE(found.count(path)) << path;
  }
  // Among them the analysed files, each a region of kind file.
  for (const auto& [path, region] : found) {
    // The depth is the number of slashes plus one: src is 1 and src/geometry/mod.rs is 3. The root
    // is written as "." and has to be set apart.
    const uint32_t depth = path == "." ? 0 : static_cast<uint32_t>(std::count(path.begin(), path.end(), '/') + 1);
    // For a path without a slash rfind gives npos, and adding one wraps to 0, so the whole path is
    // the name.
    const std::string name = path == "." ? "/" : path.substr(path.rfind('/') + 1);
    // The CONTAINS edges name the region by this text, while the node itself carries the decimal
    // key, so both forms are needed here.
    const std::string id = fmt::format("REGION::{}::{}", depth, commit::percent_encode_path(path));
    const bool holds_symbols = file_regions.count(id) > 0;
    if (path.ends_with(".rs") || path.ends_with(".rb")) {
      EXPECT_TRUE(holds_symbols) << path;
    }
    EXPECT_EQ(region.id, decimal_key(id));
    EXPECT_EQ(region.node_type, "REGION");
    EXPECT_EQ(region.name, name);
    EXPECT_EQ(region.file, "<virtual>/layout-pack/" + path);
    // The kind follows from the edges, not from the file ending: a region that directly holds a
    // placed symbol is a file. No overflow keys may appear, as nothing was capped.
    EXPECT_EQ(nlohmann::json::parse(*region.metadata),
              nlohmann::json({{"_source", "layout-pack"}, {"depth", depth}, {"path", path},
                              {"kind", holds_symbols ? "file" : "folder"}, {"name", name}}))
        << path;
  }
  // The commit adds exactly the edges it reported and leaves those of the analysis alone.
  EXPECT_EQ(raw.edges("CONTAINS").size(), analysis_contains + std::stoul(counts[3]));

  // A second commit, one symbol per file: it replaces the first.
  const size_t files = file_regions.size();
  // With a cap of one each file region keeps a single symbol, so the positions equal the number of
  // file regions, while the folders and their regions stay the same.
  const ProgramRun second = commit({"--max-symbols-per-file", "1"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::smatch capped = first_match(
      second.err, "\nCommitted ([0-9]+) LAYOUT_POSITION edges, ([0-9]+) REGION nodes, ([0-9]+) CONTAINS edges\n");
  ASSERT_FALSE(capped.empty()) << second.err;
  EXPECT_EQ(std::stoul(capped[1]), files);
  EXPECT_EQ(std::stoul(capped[2]), region_count);
  EXPECT_EQ(std::stoul(capped[3]), region_count - 1 + files);
  // At least one file holds more than one symbol, so the cap must be reported.
  EXPECT_THAT(second.err, HasSubstr("\nOverflow: "));
  const std::set<std::string> kept = check_positions(files);
  // std::includes needs both ranges sorted, which the sets provide. The symbols kept are a subset
  // of those placed before.
  EXPECT_TRUE(std::includes(placed.begin(), placed.end(), kept.begin(), kept.end()));
  EXPECT_EQ(regions().size(), region_count);
  // The base plus the second commit's edges alone: had the first commit's edges stayed, the count
  // would be higher.
  EXPECT_EQ(raw.edges("CONTAINS").size(), analysis_contains + std::stoul(capped[3]));
}

}  // namespace
}  // namespace tessary::layout
