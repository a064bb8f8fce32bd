/*
 * Exercises the tracker against real files in a temporary project, from the exact text it stores
 * to the order of steps in a run. Modification times go from disk into a TrackerState through
 * collect_mtimes, or through a ChangeSet and record_mtimes; save writes them out, and load brings
 * them back for filter_changed and plan_run to compare. Where a test needs a particular time it
 * sets it on the file instead of waiting for the clock. The closing tests cover the state-file
 * functions that write, read and map whole files, and the stamping of metadata JSON.
 */
#include "gc/tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string_view>

#include <gtest/gtest.h>

#include "gc/metadata_stamp.h"
#include "gc/state_file.h"
#include "temp_dir.h"

namespace tessary::gc {
namespace {

using testing_support::read_all;
using testing_support::TempDir;

// Sets access and modification time alike. Seconds may be negative for a time before 1970, while
// nanos must stay within 0 to 999999999 or utimensat fails. A failed ASSERT here leaves only this
// helper, so the calling test goes on with the old time.
void set_mtime(const std::string& path, int64_t seconds, long nanos) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanos}, {static_cast<time_t>(seconds), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// GoogleTest builds a new fixture for each test, so `dir` starts empty and no tracker file carries
// over from one test to the next.
class TrackerTest : public ::testing::Test {
 protected:
  // The state directory has to exist first, because save fails when it is absent instead of
  // creating it.
  void SetUp() override { dir.mkdir(".tessary"); }
  std::string tracker() const { return tracker_path(dir.path()); }

  // For calls that are expected to succeed. An error is recorded as a test failure and an empty
  // ChangeSet returned, so the test runs on; tests that expect an error call
  // TrackerState::filter_changed directly.
  ChangeSet filter(const std::vector<std::string>& files, const TrackerState& state, bool force = false) {
    auto result = TrackerState::filter_changed(files, state, force);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().to_string());
    return result.ok() ? result.value() : ChangeSet{};
  }

  TempDir dir;
};

TEST_F(TrackerTest, PathIsInsideTheStateDirectory) {
  EXPECT_EQ(tracker_path("/p"), "/p/.tessary/gen-tracker.json");
}

// Load reports no error: text it cannot accept yields generation 0 and no entries. Rejection
// covers the whole document, so a valid generation 1 beside one bad entry still reads as 0 and not
// as 1.
TEST_F(TrackerTest, LoadAcceptsItsFormsAndFallsBackToEmpty) {
  struct Case {
    std::string text;
    uint64_t generation;
    size_t entries;
  };
  // An object needs both keys, and a two-element array is read as generation, then times. A
  // repeated "generation" rejects the document, yet a repeated path only collapses to one entry.
  // The value 18446744073709551616 is 2^64, one more than a uint64_t can hold, so it is refused
  // and not wrapped to 0.
  const std::vector<Case> cases{
      {R"({"generation": 4})", 0, 0},
      {"", 0, 0},
      {"not json", 0, 0},
      {R"({"file_mtimes": {"/p/a": 5}, "extra": [1], "generation": 3})", 3, 1},
      {R"([7, {"/p/a": 1, "/p/b": 2}])", 7, 2},
      {R"({"generation": 1, "generation": 2, "file_mtimes": {}})", 0, 0},
      {R"({"generation": -1, "file_mtimes": {}})", 0, 0},
      {R"({"generation": 1.5, "file_mtimes": {}})", 0, 0},
      {R"({"generation": 1, "file_mtimes": {"/p/a": "5"}})", 0, 0},
      {R"({"generation": 1, "file_mtimes": {"/p/a": 18446744073709551616}})", 0, 0},
      {R"({"generation": 1, "file_mtimes": []})", 0, 0},
      // The layout save writes, and near misses of it, which must read as
      // any reader of the JSON reads them.
      {"{\n  \"generation\": 6,\n  \"file_mtimes\": {}\n}", 6, 0},
      {"{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/a\": 1,\n    \"/p/\u00e9\": 2\n  }\n}", 6, 2},
      {"{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/a\": 1,\n    \"/p/a\": 2\n  }\n}", 6, 1},
      {"{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/\\u0041\": 1\n  }\n}", 6, 1},
      {"{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/a\": 1\n  }\n}\n", 6, 1},
      {"{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/a\": 01\n  }\n}", 0, 0},
      {"{\n  \"generation\": 06,\n  \"file_mtimes\": {}\n}", 0, 0},
      {"{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/a\": 18446744073709551616\n  }\n}", 0, 0},
      {"{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/a\": 1\n  }\n}x", 0, 0},
      {"{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/\ta\": 1\n  }\n}", 0, 0},
      {"{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/a\": 1,\n  }\n}", 0, 0},
  };
  // Each case overwrites the same tracker file, and the text is streamed on failure to show which
  // one broke.
  for (const Case& c : cases) {
    dir.write(".tessary/gen-tracker.json", c.text);
    const TrackerState state = TrackerState::load(tracker());
    EXPECT_EQ(state.generation, c.generation) << c.text;
    EXPECT_EQ(state.file_mtimes.size(), c.entries) << c.text;
  }
  EXPECT_EQ(TrackerState::load(dir.at("missing.json")).generation, 0u);
  // The stored number is nanoseconds since the epoch. Dividing 1717000000123456789 by 10^9 gives
  // 1717000000 seconds, with 123456789 nanoseconds left over.
  const TrackerState split = TrackerState::load(dir.write("t.json", R"({"generation": 1, "file_mtimes": {"/p/a": 1717000000123456789}})"));
  EXPECT_EQ(split.file_mtimes.at("/p/a"), (Mtime{1717000000, 123456789}));
  // Each value of the written layout read as its own key's, and the escaped
  // and repeated keys as JSON reads them.
  const TrackerState written = TrackerState::load(dir.write(
      "w.json", "{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/a\": 1717000000123456789,\n    \"/p/b\": "
                "0\n  }\n}"));
  // The two entries hold different times, so a reader that paired a value with the wrong key would
  // fail here, though the entry counts above would still match.
  EXPECT_EQ(written.file_mtimes.at("/p/a"), (Mtime{1717000000, 123456789}));
  EXPECT_EQ(written.file_mtimes.at("/p/b"), (Mtime{0, 0}));
  const TrackerState escaped = TrackerState::load(
      dir.write("e.json", "{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/\\u0041\": 7\n  }\n}"));
  EXPECT_EQ(escaped.file_mtimes.at("/p/A"), (Mtime{0, 7}));
  // The table only shows that one entry remains; this shows that the later value, 2, is the one
  // kept.
  const TrackerState repeated = TrackerState::load(
      dir.write("r.json", "{\n  \"generation\": 6,\n  \"file_mtimes\": {\n    \"/p/a\": 1,\n    \"/p/a\": 2\n  }\n}"));
  EXPECT_EQ(repeated.file_mtimes.at("/p/a"), (Mtime{0, 2}));
}

TEST_F(TrackerTest, SaveLayoutIsExact) {
  // With no entries the inner braces close on the same line, and the text ends at the last brace
  // without a line feed.
  ASSERT_TRUE(TrackerState::save(TrackerState{}, tracker()).ok());
  EXPECT_EQ(read_all(tracker()), "{\n  \"generation\": 0,\n  \"file_mtimes\": {}\n}");

  TrackerState one;
  one.generation = 3;
  // The state keeps seconds and nanoseconds apart; saving joins them again, so the number given
  // here must come out digit for digit.
  one.file_mtimes["/p/src/main.rs"] = Mtime::from_nanos(1717000000123456789ull);
  ASSERT_TRUE(TrackerState::save(one, tracker()).ok());
  EXPECT_EQ(read_all(tracker()),
            "{\n  \"generation\": 3,\n  \"file_mtimes\": {\n    \"/p/src/main.rs\": 1717000000123456789\n  }\n}");

  TrackerState odd;
  odd.file_mtimes["/p/q\"u\\o\tt\x01"] = Mtime{-5, 0};
  EXPECT_EQ(TrackerState::serialize(odd),
            "{\n  \"generation\": 0,\n  \"file_mtimes\": {\n    \"/p/q\\\"u\\\\o\\tt\\u0001\": 0\n  }\n}");
  const TrackerState back = TrackerState::load(dir.write("odd.json", TrackerState::serialize(odd)));
  // Only the path is looked up, because the time does not survive the round trip: -5 seconds went
  // out as 0.
  EXPECT_EQ(back.file_mtimes.count("/p/q\"u\\o\tt\x01"), 1u);
}

// A file counts as unchanged only if its time on disk equals the recorded one to the nanosecond.
TEST_F(TrackerTest, FilterChangedComparesExactTimes) {
  const std::string a = dir.write("src/a.rs", "a");
  const std::string b = dir.write("src/b.rs", "b");
  const std::string c = dir.write("src/c.rs", "c");
  set_mtime(a, 1700000000, 500);
  set_mtime(b, 1700000000, 500);
  set_mtime(c, 1700000000, 500);
  TrackerState state;
  ASSERT_TRUE(collect_mtimes(state, {a, b, c}).ok());
  EXPECT_EQ(filter({a, b, c}, state).unchanged, (std::vector<std::string>{a, b, c}));
  // One file moves forward by the smallest step and the other back by a second. Both must count as
  // changed, which a test for "newer than recorded" would get wrong for b.
  set_mtime(a, 1700000000, 501);  // one nanosecond later
  set_mtime(b, 1699999999, 500);  // backwards
  // The files are passed in reverse to show that results follow the order of the input: b comes
  // before a in `changed`.
  const ChangeSet changes = filter({c, b, a}, state);
  EXPECT_EQ(changes.changed, (std::vector<std::string>{b, a}));
  EXPECT_EQ(changes.unchanged, std::vector<std::string>{c});
  // A fresh state: everything is changed.
  EXPECT_EQ(filter({a, b}, TrackerState{}).changed, (std::vector<std::string>{a, b}));
}

TEST_F(TrackerTest, ForceAndMissingFiles) {
  const std::string a = dir.write("a.rs", "a");
  const std::string gone = dir.at("gone.rs");
  // Force lists every file as changed, even one whose time cannot be read. The same list without
  // force fails as a whole and names the missing file.
  const ChangeSet forced = filter({a, gone}, TrackerState{}, /*force=*/true);
  EXPECT_EQ(forced.changed, (std::vector<std::string>{a, gone}));
  EXPECT_TRUE(forced.unchanged.empty());
  auto failed = TrackerState::filter_changed({a, gone}, TrackerState{}, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Failed to read mtime for " + gone);
  EXPECT_TRUE(failed.error().cause.has_value());

  TrackerState state;
  // collect_mtimes fills the state as it goes, so after an error the caller holds a partly updated
  // state: a is in it although the call failed.
  auto collected = collect_mtimes(state, {a, gone});
  ASSERT_FALSE(collected.ok());
  EXPECT_EQ(collected.error().message, "Failed to read mtime for " + gone);
  EXPECT_EQ(state.file_mtimes.count(a), 1u);  // entries before the failure stay
}

// A list long enough to be read in parts keeps its order, and its first
// unreadable file in that order is the one named.
TEST_F(TrackerTest, AManyFileListIsSplitInItsOrder) {
  std::vector<std::string> files;
  for (int i = 0; i < 5000; ++i) files.push_back(dir.write("src/f" + std::to_string(i) + ".rs", "x"));
  TrackerState state;
  ASSERT_TRUE(collect_mtimes(state, files).ok());
  // The first, a middle and the last file are altered, so a part that was lost, repeated or joined
  // in the wrong order would show up in the results.
  for (const size_t i : {size_t{0}, size_t{1500}, size_t{4999}}) set_mtime(files[i], 1600000000, 7);
  const ChangeSet changes = filter(files, state);
  EXPECT_EQ(changes.changed, (std::vector<std::string>{files[0], files[1500], files[4999]}));
  // changed_mtimes runs parallel to `changed`, with one slot per file holding the time read during
  // filtering.
  EXPECT_EQ(changes.changed_mtimes, (std::vector<std::optional<Mtime>>(3, Mtime{1600000000, 7})));
  ASSERT_EQ(changes.unchanged.size(), 4997u);
  // files[0] and files[1500] are missing from the unchanged list. Index 1498 therefore holds
  // files[1499], and index 1499 skips on to files[1501].
  EXPECT_EQ(changes.unchanged[1499], files[1501]);
  EXPECT_TRUE(TrackerState::deleted_files(state, files).empty());

  // Two files go missing far apart in the list. The error must name index 2100, the earlier in
  // list order, whichever of the two is come upon first.
  std::filesystem::remove(files[4000]);
  std::filesystem::remove(files[2100]);
  auto failed = TrackerState::filter_changed(files, state, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Failed to read mtime for " + files[2100]);
  // Under force an unreadable file keeps its place with an empty time, so indexes into `changed`
  // and changed_mtimes still match.
  const ChangeSet forced = filter(files, state, /*force=*/true);
  ASSERT_EQ(forced.changed_mtimes.size(), files.size());
  EXPECT_FALSE(forced.changed_mtimes[2100].has_value());
  EXPECT_FALSE(forced.changed_mtimes[4000].has_value());
  EXPECT_EQ(forced.changed_mtimes[4999], (Mtime{1600000000, 7}));
  // Deletion is judged by the list passed in, not by the disk. The list stops before index 4998,
  // so the last two files are reported although they exist, while 2100 and 4000 are gone from disk
  // but listed, and so are not. Sorting is needed because the result's order is not relied on.
  std::vector<std::string> deleted =
      TrackerState::deleted_files(state, std::vector<std::string>(files.begin(), files.begin() + 4998));
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{files[4998], files[4999]}));
}

// The stored 0 can never equal the real time of -100 seconds, so such a file is taken up again on
// each run instead of being missed.
TEST_F(TrackerTest, TimeBeforeEpochIsRecordedAsZeroAndStaysChanged) {
  const std::string old = dir.write("old.rs", "x");
  set_mtime(old, -100, 0);
  TrackerState state;
  ASSERT_TRUE(collect_mtimes(state, {old}).ok());
  ASSERT_TRUE(TrackerState::save(state, tracker()).ok());
  // The sole entry has no comma after it, so its 0 is followed directly by a line feed. The
  // generation line also holds a 0 but ends in a comma, so it cannot satisfy this search.
  EXPECT_NE(read_all(tracker()).find(": 0\n"), std::string::npos);
  EXPECT_EQ(filter({old}, TrackerState::load(tracker())).changed, std::vector<std::string>{old});
}

TEST_F(TrackerTest, NonUtf8NamesMatchTheirStoredEntries) {
  // The byte 0xE9 followed by "." is not valid UTF-8, so JSON text cannot carry this name as it is
  // on disk.
  const std::string odd = dir.write("src/caf\xe9.rs", "x");
  const std::string plain = dir.write("src/plain.rs", "y");
  TrackerState state;
  ASSERT_TRUE(collect_mtimes(state, {odd, plain}).ok());
  ASSERT_TRUE(TrackerState::save(state, tracker()).ok());
  const std::string text = read_all(tracker());
  EXPECT_NE(text.find("caf\xEF\xBF\xBD.rs"), std::string::npos);  // stored with U+FFFD

  const TrackerState loaded = TrackerState::load(tracker());
  // The disk path holds the raw byte and the loaded key holds U+FFFD. Lookups must allow for that
  // replacement, or the file would seem changed and its entry deleted at the same time.
  const ChangeSet changes = filter({odd, plain}, loaded);
  EXPECT_TRUE(changes.changed.empty());
  EXPECT_EQ(changes.unchanged.size(), 2u);
  EXPECT_TRUE(TrackerState::deleted_files(loaded, {odd, plain}).empty());
}

TEST_F(TrackerTest, DeletedFilesAloneStillNeedARun) {
  EXPECT_TRUE(TrackerState::deleted_files(TrackerState{}, {}).empty());
  const std::string keep = dir.write("keep.rs", "k");
  const std::string drop = dir.write("drop.rs", "d");
  TrackerState state;
  ASSERT_TRUE(collect_mtimes(state, {keep, drop}).ok());
  std::filesystem::remove(drop);

  // Only `keep` is listed, so `drop` counts as deleted. No file has changed, yet nothing_to_do
  // must be false, or the deleted file's data would never be cleaned up.
  auto plan = TrackerState::plan_run(state, {keep}, false);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(plan->changes.changed.empty());
  EXPECT_EQ(plan->deleted, std::vector<std::string>{drop});
  EXPECT_FALSE(plan->nothing_to_do());
  // Planning does not remove the entry. Until forget is called a deletion is reported again, so a
  // run that stops halfway does not lose it.
  EXPECT_EQ(TrackerState::deleted_files(state, {keep}), std::vector<std::string>{drop});  // state unchanged

  // Once the graph data is gone the entry is forgotten and the next run is idle.
  state.forget(plan->deleted);
  auto next = TrackerState::plan_run(state, {keep}, false);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->nothing_to_do());
}

TEST_F(TrackerTest, RecordsTheTimesReadBeforeAnalysis) {
  const std::string a = dir.write("a.rs", "v1");
  set_mtime(a, 1700000000, 0);
  TrackerState state;
  const ChangeSet changes = filter({a}, state);
  ASSERT_EQ(changes.changed, std::vector<std::string>{a});
  // The edit lands after filtering has read the time and before it is recorded, which is the gap
  // this test is about.
  set_mtime(a, 1700000100, 0);  // edited while the run analysed it
  ASSERT_TRUE(record_mtimes(state, changes).ok());
  // The recorded time is the one carried in the ChangeSet, 1700000000, though the disk now says
  // 1700000100. Reading the disk again here would mark the edit as already analysed, and the next
  // filter would miss it.
  EXPECT_EQ(state.file_mtimes.at(a), (Mtime{1700000000, 0}));
  EXPECT_EQ(filter({a}, state).changed, std::vector<std::string>{a});

  // Forced runs record the pre-analysis time too; a file unreadable then is
  // read at record time and fails as collect_mtimes does.
  const std::string later = dir.at("later.rs");
  const ChangeSet forced = filter({a, later}, TrackerState{}, true);
  ASSERT_EQ(forced.changed_mtimes.size(), 2u);
  EXPECT_TRUE(forced.changed_mtimes[0].has_value());
  EXPECT_FALSE(forced.changed_mtimes[1].has_value());
  TrackerState forced_state;
  // The second slot has no time, so record_mtimes turns to the disk; the file was never created,
  // and the call fails with its name.
  auto recorded = record_mtimes(forced_state, forced);
  ASSERT_FALSE(recorded.ok());
  EXPECT_EQ(recorded.error().message, "Failed to read mtime for " + later);
}

TEST_F(TrackerTest, SaveNeverFollowsAPlantedLink) {
  const std::string victim = dir.write("victim.txt", "precious");
  ASSERT_EQ(::symlink(victim.c_str(), tracker().c_str()), 0);
  TrackerState state;
  state.generation = 9;
  // Save must replace the link itself. Writing through it would overwrite the victim's text, which
  // is checked next.
  ASSERT_TRUE(TrackerState::save(state, tracker()).ok());
  EXPECT_EQ(read_all(victim), "precious");
  struct stat st {};
  // lstat looks at the path itself. stat would follow a link and report the regular file behind
  // it, so the check would pass even if the link were still there.
  ASSERT_EQ(::lstat(tracker().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(TrackerState::load(tracker()).generation, 9u);

  // A link planted at the tracker path is not read either.
  std::filesystem::remove(tracker());
  // The target is a well-formed tracker with generation 5, so a result of 0 shows that the link
  // was refused, not that its text was rejected.
  ASSERT_EQ(::symlink(dir.write("elsewhere.json", R"({"generation": 5, "file_mtimes": {}})").c_str(),
                      tracker().c_str()),
            0);
  EXPECT_EQ(TrackerState::load(tracker()).generation, 0u);

  // No temporary files are left behind.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.at(".tessary"))) {
    (void)e;
    ++entries;
  }
  // The one entry is the link at the tracker path, which the loop counts like any other name.
  EXPECT_EQ(entries, 1u);
}

TEST_F(TrackerTest, SaveRefusesALinkedStateDirectoryAndCreatesNone) {
  TempDir other;
  const std::string project = dir.mkdir("project");
  // Here the state directory is the link, not the tracker file. Save has to fail, and nothing may
  // appear in the folder it points to.
  ASSERT_EQ(::symlink(other.path().c_str(), (project + "/.tessary").c_str()), 0);
  EXPECT_FALSE(TrackerState::save(TrackerState{}, tracker_path(project)).ok());
  EXPECT_FALSE(std::filesystem::exists(other.at("gen-tracker.json")));

  const std::string bare = dir.mkdir("bare");
  // With no state directory at all, save fails and leaves the project folder as it found it.
  auto failed = TrackerState::save(TrackerState{}, tracker_path(bare));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(std::filesystem::exists(bare + "/.tessary"));
}

// The saved text of a state with several entries: fixed first and last
// lines, one entry per line in any order, commas on all but the last.
void expect_layout(const std::string& text, uint64_t generation, std::vector<std::string> expected_entries) {
  std::vector<std::string> lines;
  // The text after the last line feed is pushed as well, even when empty. A trailing line feed
  // would thus add a line and upset the count below.
  for (size_t start = 0;;) {
    const size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The five fixed lines are the opening brace, the generation, the start of the map and two
  // closing braces. This needs at least one entry, because an empty map is written on a single
  // line.
  ASSERT_EQ(lines.size(), expected_entries.size() + 5) << text;
  EXPECT_EQ(lines[0], "{");
  EXPECT_EQ(lines[1], "  \"generation\": " + std::to_string(generation) + ",");
  EXPECT_EQ(lines[2], "  \"file_mtimes\": {");
  EXPECT_EQ(lines[lines.size() - 2], "  }");
  EXPECT_EQ(lines.back(), "}");  // and no line feed after it
  std::vector<std::string> entries;
  // Three entries make eight lines, so entries sit at indexes 3 to 5, and index 5 is the last
  // because 5 + 3 equals 8. Only that one goes without a comma.
  for (size_t i = 3; i + 2 < lines.size(); ++i) {
    std::string line = lines[i];
    const bool last = i + 3 == lines.size();
    if (!last) {
      ASSERT_FALSE(line.empty());
      EXPECT_EQ(line.back(), ',') << line;
      line.pop_back();
    }
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  std::sort(expected_entries.begin(), expected_entries.end());
  EXPECT_EQ(entries, expected_entries);
}

// Four runs through the saved file, as the analysis pipeline drives them:
// the first analyses everything, an idle run leaves the file alone, edits,
// additions and deletions are told apart, and recorded deletions are not
// reported again.
TEST_F(TrackerTest, RunsAcrossSavesClassifyChangedUnchangedAndDeleted) {
  const std::string a = dir.write("src/a.rs", "a");
  const std::string b = dir.write("src/b.rs", "b");
  const std::string c = dir.write("src/c.rs", "c");
  set_mtime(a, 1700000000, 1);
  set_mtime(b, 1700000001, 2);
  set_mtime(c, 1700000002, 3);
  // Builds the expected line without its comma, which expect_layout strips. The path goes in
  // unescaped, so this suits only names that JSON leaves as they are.
  const auto entry = [](const std::string& path, const std::string& nanos) {
    return "    \"" + path + "\": " + nanos;
  };

  // Run 1: no tracker file yet.
  TrackerState first = TrackerState::load(tracker());
  EXPECT_EQ(first.generation, 0u);
  // The caller raises the generation; load and save pass the number through as it is.
  first.generation += 1;
  auto plan1 = TrackerState::plan_run(first, {a, b, c}, false);
  ASSERT_TRUE(plan1.ok());
  EXPECT_EQ(plan1->changes.changed, (std::vector<std::string>{a, b, c}));
  EXPECT_TRUE(plan1->deleted.empty());
  ASSERT_TRUE(record_mtimes(first, plan1->changes).ok());
  ASSERT_TRUE(TrackerState::save(first, tracker()).ok());
  const std::string saved1 = read_all(tracker());
  expect_layout(saved1, 1,
                {entry(a, "1700000000000000001"), entry(b, "1700000001000000002"), entry(c, "1700000002000000003")});

  // Run 2: nothing changed; the run ends without saving.
  TrackerState second = TrackerState::load(tracker());
  EXPECT_EQ(second.generation, 1u);
  auto plan2 = TrackerState::plan_run(second, {a, b, c}, false);
  ASSERT_TRUE(plan2.ok());
  EXPECT_EQ(plan2->changes.unchanged, (std::vector<std::string>{a, b, c}));
  EXPECT_TRUE(plan2->nothing_to_do());
  // Planning must not touch the file, so its bytes are still those of run 1.
  EXPECT_EQ(read_all(tracker()), saved1);

  // Run 3: b edited by one nanosecond, c deleted, d added.
  set_mtime(b, 1700000001, 3);
  std::filesystem::remove(c);
  const std::string d = dir.write("src/d.rs", "d");
  set_mtime(d, 1700000003, 0);
  TrackerState third = TrackerState::load(tracker());
  third.generation += 1;
  auto plan3 = TrackerState::plan_run(third, {a, b, d}, false);
  ASSERT_TRUE(plan3.ok());
  EXPECT_EQ(plan3->changes.changed, (std::vector<std::string>{b, d}));
  EXPECT_EQ(plan3->changes.unchanged, std::vector<std::string>{a});
  EXPECT_EQ(plan3->deleted, std::vector<std::string>{c});
  // Changed times are recorded and deletions forgotten before the save. Without the call to
  // forget, c would be a fourth entry, and the layout check would find nine lines instead of
  // eight.
  ASSERT_TRUE(record_mtimes(third, plan3->changes).ok());
  third.forget(plan3->deleted);
  ASSERT_TRUE(TrackerState::save(third, tracker()).ok());
  expect_layout(read_all(tracker()), 2,
                {entry(a, "1700000000000000001"), entry(b, "1700000001000000003"), entry(d, "1700000003000000000")});

  // Run 4: everything up to date, no deletion reported again.
  const TrackerState fourth = TrackerState::load(tracker());
  EXPECT_EQ(fourth.generation, 2u);
  auto plan4 = TrackerState::plan_run(fourth, {a, b, d}, false);
  ASSERT_TRUE(plan4.ok());
  EXPECT_EQ(plan4->changes.unchanged, (std::vector<std::string>{a, b, d}));
  EXPECT_TRUE(plan4->nothing_to_do());

  // A forced run takes every file again, whatever the tracker says.
  auto forced = TrackerState::plan_run(fourth, {a, b, d}, true);
  ASSERT_TRUE(forced.ok());
  EXPECT_EQ(forced->changes.changed, (std::vector<std::string>{a, b, d}));
  EXPECT_TRUE(forced->changes.unchanged.empty());
}

// A state file written in parts reads back as their bytes, mapped or not;
// what read_state_file refuses (a link, a folder, a missing file) is not
// mapped either, and an empty file maps to no bytes.
TEST_F(TrackerTest, StateFilesWrittenInPartsMapBackWhole) {
  const std::string state = dir.path() + "/.tessary/facts.bin";
  // The parts include an empty one and one that begins with a zero byte. That one needs its length
  // of 7 spelled out, since a view made from the bare literal would end at the zero.
  const std::vector<std::string_view> parts = {"head", "", std::string_view("\0middle", 7), "tail"};
  ASSERT_TRUE(write_state_file(state, std::span<const std::string_view>(parts)).ok());
  const std::string whole = std::string("head") + std::string("\0middle", 7) + "tail";
  EXPECT_EQ(read_state_file(state), whole);
  const std::optional<MappedStateFile> mapped = map_state_file(state);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->bytes, whole);
  // Replaced by a rename, the mapped bytes stay those that were mapped.
  ASSERT_TRUE(write_state_file(state, std::string_view("other")).ok());
  // `mapped` still refers to the file that the rename replaced. Had the write changed that file in
  // place, these bytes would have changed under their reader; a new mapping sees "other".
  EXPECT_EQ(mapped->bytes, whole);
  EXPECT_EQ(map_state_file(state)->bytes, "other");

  const std::string empty = dir.write(".tessary/empty.bin", "");
  // An empty file gives a value with no bytes, distinct from the missing value for a refused path.
  // It is a case of its own because mmap does not accept a length of zero.
  ASSERT_TRUE(map_state_file(empty).has_value());
  EXPECT_TRUE(map_state_file(empty)->bytes.empty());
  const std::string link = dir.path() + "/.tessary/link.bin";
  ASSERT_EQ(::symlink(state.c_str(), link.c_str()), 0);
  for (const std::string& refused : {link, dir.path() + "/.tessary", dir.path() + "/.tessary/none.bin"}) {
    EXPECT_FALSE(map_state_file(refused).has_value()) << refused;
  }
}

// An object gains both stamp fields, replacing any it had, and is written compactly with sorted
// keys. Absent or unparsable text becomes a new object with just the stamp. Other valid JSON, such
// as an array or null, has no place for fields and is only rewritten compactly.
TEST(StampMetadata, Cases) {
  struct Case {
    std::optional<std::string> in;
    uint64_t generation;
    std::string out;
  };
  const std::vector<Case> cases{
      {std::nullopt, 7, R"({"_generation":7,"_source":"analyzer"})"},
      {R"({"name":"x","_source":"old"})", 2, R"({"_generation":2,"_source":"analyzer","name":"x"})"},
      {"[1, 2]", 2, "[1,2]"},
      {"not json", 3, R"({"_generation":3,"_source":"analyzer"})"},
      {R"({"z": {"b": 1, "a": 2.5}, "u": "é\n"})", 1, R"({"_generation":1,"_source":"analyzer","u":"é\n","z":{"a":2.5,"b":1}})"},
      {"\"text\"", 1, "\"text\""},
      {"null", 1, "null"},
  };
  for (const Case& c : cases) {
    // stamp_metadata changes its argument in place, so it works on a copy and leaves the case's
    // input for the failure message.
    std::optional<std::string> metadata = c.in;
    stamp_metadata(metadata, c.generation, "analyzer");
    EXPECT_EQ(metadata, c.out) << c.in.value_or("(absent)");
  }
}

}  // namespace
}  // namespace tessary::gc
