/*
 * Checks file discovery and the directory walker beneath it on small trees built in temporary
 * directories. The first group of tests turns include and exclude patterns into a config, runs
 * discover_files, strips the root from the returned paths and compares them with hand-written
 * lists. The second group makes the project a real git repository and takes its expected values
 * from git commands, so the walker is held to git's own reading of the ignore rules. Both groups
 * share one project directory, one private home and one log per test. Files, links and ignore
 * rules must be in place before a walk or a git command runs, as each call looks at the tree as it
 * stands.
 */
#include "discovery/discover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "../config/temp_dir.h"
#include "config/path_text.h"
#include "discovery/walker.h"

namespace tessary::discovery {
namespace {

using testing_support::TempDir;

// Walk options pinned to a private home, so the user's own git settings
// never change the result.
WalkOptions pinned(const std::string& home) {
  WalkOptions options;
  options.home = home;
  // With no XDG directory, global git ignores are looked up under the home at .config/git/ignore,
  // the file that the fixture tree test writes.
  options.xdg_config_home = std::nullopt;
  return options;
}

struct Captured {
  std::vector<config::LogEvent> events;
  // The returned sink holds a pointer to this object, so the Captured must stay alive and in place
  // for as long as the sink can be called.
  config::LogSink sink() {
    return [this](const config::LogEvent& e) { events.push_back(e); };
  }
};

// gtest builds a new fixture for each test, so directories and log start fresh. Within one test
// they accumulate: a second discovery sees the files written earlier, and its events are appended
// to those already logged.
class DiscoveryTest : public ::testing::Test {
 protected:
  std::string root() const { return project.path(); }

  // Hands back the raw result, so tests of failing input can examine the error. relative() is the
  // shortcut for calls that are expected to succeed.
  common::Result<std::vector<std::string>, DiscoveryError> discover(std::vector<std::string> include,
                                                                    std::vector<std::string> exclude = {}) {
    config::AnalyzerConfig c;
    c.root = root();
    c.include = std::move(include);
    c.exclude = std::move(exclude);
    return discover_files(c, pinned(home.path()), log.sink());
  }

  // Keeps the order discovery returned, so callers check order as well as content. A failure is
  // recorded as a test failure and gives an empty list, which means an expected empty result
  // cannot hide an error.
  std::vector<std::string> relative(const std::vector<std::string>& include, const std::vector<std::string>& exclude = {}) {
    auto files = discover(include, exclude);
    EXPECT_TRUE(files.ok()) << (files.ok() ? "" : files.error().to_string());
    std::vector<std::string> out;
    if (!files.ok()) return out;
    for (const std::string& f : files.value()) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. With root "/tmp/p", "/tmp/p/src/a.ts" passes, and cutting 6 + 1 characters leaves
      // "src/a.ts".
      EXPECT_EQ(f.rfind(root() + "/", 0), 0u) << f;
      out.push_back(f.substr(root().size() + 1));
    }
    return out;
  }

  // An empty .git directory is enough for the walker to apply git rules, but the git program would
  // not accept it. Tests that run git need the real repository made in GitOracleTest::SetUp.
  void make_repo() { project.mkdir(".git"); }

  TempDir project;
  TempDir home;
  Captured log;
};

TEST_F(DiscoveryTest, PathsAreRootJoinedAndInComponentOrder) {
  for (const char* f : {"lib/x.rb", "lib/x/y.rb", "a.b", "a/b", "src/main.rs"}) project.write(f, "x");
  // Paths compare component by component, not byte by byte. As plain strings "a.b" sorts before
  // "a/b", since '.' is 0x2E and '/' is 0x2F; by component, "a" is a prefix of "a.b" and so comes
  // first. The same holds for "lib/x/y.rb" and "lib/x.rb".
  EXPECT_EQ(relative({"**"}), (std::vector<std::string>{"a/b", "a.b", "lib/x/y.rb", "lib/x.rb", "src/main.rs"}));
}

TEST_F(DiscoveryTest, HiddenEntries) {
  project.write("src/.config.ts", "x");
  project.write("src/app.ts", "x");
  project.write(".storybook/main.ts", "x");
  EXPECT_EQ(relative({"**/*.ts"}), (std::vector<std::string>{"src/.config.ts", "src/app.ts"}));
}

TEST_F(DiscoveryTest, IncludePatternsOverrideIgnoreFiles) {
  make_repo();
  project.write(".gitignore", "generated.ts\nvendor/\n");
  project.write("generated.ts", "x");
  project.write("vendor/lib.ts", "x");
  project.write("src/a.ts", "x");
  // generated.ts is ignored but matches the include pattern, which wins. vendor matches no include
  // pattern, so its ignore rule stands and the walk does not get as far as vendor/lib.ts.
  EXPECT_EQ(relative({"**/*.ts"}), (std::vector<std::string>{"generated.ts", "src/a.ts"}));
  // A pattern that matches the directory itself opens it again.
  EXPECT_EQ(relative({"**/*.ts", "vendor"}), (std::vector<std::string>{"generated.ts", "src/a.ts", "vendor/lib.ts"}));
}

TEST_F(DiscoveryTest, GitRulesNeedARepositoryButIgnoreFilesDoNot) {
  project.write(".gitignore", "a.ts\n");
  project.write(".ignore", "b/\n");
  project.write("a.ts", "x");
  project.write("b/c.ts", "x");
  project.write("d/a.ts", "x");
  // No .git exists yet, and b/ is already pruned by .ignore. The pattern "*.ts" has no slash and
  // so matches at any depth, which brings in d/a.ts.
  EXPECT_EQ(relative({"*.ts"}), (std::vector<std::string>{"a.ts", "d/a.ts"}));
  make_repo();
  project.write("e/f.ts", "x");
  project.write("e/.gitignore", "f.ts\n");
  // Inside a repository the ignore rules prune directories; files the include
  // patterns match are still taken.
  project.write("build/out.ts", "x");
  // "*.ts" matches build/out.ts but not the directory build, so the directory is pruned before the
  // file is considered. e/f.ts is also ignored, but by a rule on the file itself, which the
  // include pattern overrides.
  project.write(".gitignore", "build\n");
  EXPECT_EQ(relative({"*.ts"}), (std::vector<std::string>{"a.ts", "d/a.ts", "e/f.ts"}));
}

TEST_F(DiscoveryTest, IncludeAndExclude) {
  project.write("src/a.ts", "x");
  project.write("src/a.test.ts", "x");
  project.write("other/b.ts", "x");
  EXPECT_EQ(relative({"src/**"}, {"*.test.ts"}), std::vector<std::string>{"src/a.ts"});
  // Excluding "other" matches the directory and so drops everything below it. "a.test.ts" precedes
  // "a.ts" because 'e' sorts before 's' at the first differing character.
  EXPECT_EQ(relative({"**/*.{ts,js}"}, {"other"}), (std::vector<std::string>{"src/a.test.ts", "src/a.ts"}));
}

// "src" matches the directory but not src/a.ts, so nothing is selected. An empty selection counts
// as success with one warning, not as an error.
TEST_F(DiscoveryTest, DirectoryPatternSelectsNothingBelowIt) {
  project.write("src/a.ts", "x");
  EXPECT_TRUE(relative({"src"}).empty());
  // A fatal assertion, because the checks below index events[0] and would read past the end of an
  // empty vector.
  ASSERT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.events[0].message, "No files matched discovery patterns");
  EXPECT_EQ(log.events[0].level, config::LogLevel::kWarn);
  EXPECT_EQ(log.events[0].field("root"), root());
  EXPECT_EQ(log.events[0].field("include"), "[\"src\"]");
  EXPECT_EQ(log.events[0].field("exclude"), "[]");
  EXPECT_EQ(relative({"src/**"}), std::vector<std::string>{"src/a.ts"});
}

TEST_F(DiscoveryTest, SymbolicLinksAreNotFollowed) {
  // The targets live outside the project, so real.ts or inner.ts could turn up in the result only
  // through a link. Even "**", which matches the link names, does not select them.
  TempDir outside;
  outside.write("real.ts", "x");
  outside.write("dir/inner.ts", "x");
  project.write("a.ts", "x");
  ASSERT_EQ(::symlink(outside.at("real.ts").c_str(), project.at("link.ts").c_str()), 0);
  ASSERT_EQ(::symlink(outside.at("dir").c_str(), project.at("linkdir").c_str()), 0);
  EXPECT_EQ(relative({"**"}), std::vector<std::string>{"a.ts"});
}

TEST_F(DiscoveryTest, LargeFilesAreListed) {
  // 3 << 20 is 3,145,728 bytes, so a file of 3 MiB must not be left out for its size.
  project.write("big.rs", std::string(3 << 20, 'x'));
  EXPECT_EQ(relative({"*.rs"}), std::vector<std::string>{"big.rs"});
}

TEST_F(DiscoveryTest, Errors) {
  auto include = discover({"ok/**", "src/[ab"}, {"x["});
  ASSERT_FALSE(include.ok());
  EXPECT_EQ(include.error().message, "Invalid include pattern: src/[ab");
  EXPECT_TRUE(include.error().cause.has_value());

  auto exclude = discover({"ok/**"}, {"x["});
  ASSERT_FALSE(exclude.ok());
  EXPECT_EQ(exclude.error().message, "Invalid exclude pattern: x[");

  config::AnalyzerConfig missing;
  // A missing root fails in the walk and not in pattern parsing: the message carries the path and
  // there is no separate cause.
  missing.root = project.at("does-not-exist");
  missing.include = {"**"};
  auto walked = discover_files(missing, pinned(home.path()), log.sink());
  ASSERT_FALSE(walked.ok());
  EXPECT_NE(walked.error().message.find("does-not-exist"), std::string::npos);
  EXPECT_FALSE(walked.error().cause.has_value());

  // A directory that cannot be listed ends discovery (unless running as
  // root, which can list anything).
  if (::geteuid() != 0) {
    project.write("locked/a.ts", "x");
    ::chmod(project.at("locked").c_str(), 0);
    // The result is stored so that the mode can be restored before anything is checked. A
    // directory left at mode 0 could not be listed or emptied by an ordinary user.
    auto locked = discover({"**"});
    ::chmod(project.at("locked").c_str(), 0755);
    EXPECT_FALSE(locked.ok());
  }
}

TEST_F(DiscoveryTest, ParentDirectoriesContributeTheirRules) {
  // The repository root and both ignore files sit one level above the directory being walked, so
  // these rules apply only if the walker also reads the parents of its root.
  TempDir outer;
  outer.mkdir(".git");
  outer.write(".gitignore", "build/\n");
  outer.write(".ignore", "*.gen.ts\n");
  outer.write("sub/build/x.ts", "x");
  outer.write("sub/a.ts", "x");
  outer.write("sub/a.gen.ts", "x");
  config::AnalyzerConfig c;
  c.root = outer.at("sub");
  // A negated pattern beside a positive one does not disturb the selection; "!never" matches
  // nothing in this tree.
  c.include = {"**/*.ts", "!never"};
  // "a.gen.ts" is taken: the include pattern decides before ignore files.
  auto files = discover_files(c, pinned(home.path()), log.sink());
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files.value(), (std::vector<std::string>{outer.at("sub/a.gen.ts"), outer.at("sub/a.ts")}));

  WalkOptions options = pinned(home.path());
  std::vector<std::string> seen;
  // walk returns an optional error, so an empty value means success. No include patterns take part
  // here, and the parent's "*.gen.ts" therefore removes a.gen.ts. The walk root is not reported as
  // an entry either.
  ASSERT_FALSE(walk(outer.at("sub"), options, nullptr, [&](const WalkEntry& e) { seen.push_back(e.path); }));
  EXPECT_EQ(seen, std::vector<std::string>{outer.at("sub/a.ts")});

  outer.write(".gitignore", "bad[\n");
  // An unclosed bracket in an ignore file makes the whole walk return an error, even when that
  // file lies above the walk root.
  EXPECT_TRUE(walk(outer.at("sub"), options, nullptr, [](const WalkEntry&) {}).has_value());
}

// --- git as the oracle -----------------------------------------------------

// Runs a command in `dir` and gives its standard output. Test-only: the
// arguments are fixed literals of this file.
std::string run_in(const std::string& dir, const std::string& command) {
  // The directory is wrapped in single quotes and so must not contain one. The && keeps the
  // command from running in the wrong place if cd fails.
  const std::string full = "cd '" + dir + "' && " + command;
  FILE* pipe = ::popen(full.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while (pipe && (n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pipe) {
    // pclose gives 0 only if the shell command exits with 0. A command whose nonzero exit is
    // acceptable has to end in "|| true".
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  return out;
}

// Expects a path relative to the root. ".hidden/b.c" is caught by its first character and
// "src/.env" by the "/." inside it, while a dot within a name, as in "a.c", does not count.
bool has_hidden_component(const std::string& path) {
  if (!path.empty() && path[0] == '.') return true;
  return path.find("/.") != std::string::npos;
}

// Adds a real repository and points git at the same private home that pinned() gives the walker,
// so both sides read the same global rules. The environment is set before the first git command
// because child processes inherit it.
class GitOracleTest : public DiscoveryTest {
 protected:
  void SetUp() override {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    run_in(root(), "git init -q .");
  }

  // Files git reports as untracked and not ignored, hidden paths dropped
  // (the walker skips hidden entries, git lists them).
  std::set<std::string> git_files() {
    std::set<std::string> out;
    // --exclude-standard applies .gitignore files, .git/info/exclude and the global ignore file.
    // The trailing -c adds tracked files, of which there are none as long as a test stages
    // nothing. Turning quotepath off keeps non-ASCII names unescaped, so they can be compared with
    // the walker's.
    std::string text = run_in(root(), "git -c core.quotepath=off ls-files --others --exclude-standard -c");
    size_t start = 0;
    while (start < text.size()) {
      const size_t nl = text.find('\n', start);
      // On a last line without a newline, nl is npos and the huge length is clamped by substr. For
      // "a\nb", the second pass starts at 2, yields "b" and sets start to 3, which ends the loop.
      const std::string line = text.substr(start, nl - start);
      start = nl == std::string::npos ? text.size() : nl + 1;
      if (!line.empty() && !has_hidden_component(line)) out.insert(line);
    }
    return out;
  }

  // Every entry of the walk that is not a directory (files and links).
  std::set<std::string> walker_leaves() {
    std::set<std::string> out;
    const auto error = walk(root(), pinned(home.path()), nullptr, [&](const WalkEntry& e) {
      if (e.type != EntryType::kDirectory) out.insert(e.path.substr(root().size() + 1));
    });
    EXPECT_FALSE(error.has_value()) << (error ? error->message : "");
    return out;
  }

  // Leaves links out, whereas git_files() lists them, so the two sets are comparable only for
  // trees without links. Trees with links need walker_leaves().
  std::set<std::string> walker_files() {
    std::set<std::string> out;
    const auto error = walk(root(), pinned(home.path()), nullptr, [&](const WalkEntry& e) {
      if (e.type == EntryType::kFile) out.insert(e.path.substr(root().size() + 1));
    });
    EXPECT_FALSE(error.has_value()) << (error ? error->message : "");
    return out;
  }
};

// Unlike git_files(), this keeps git's order and does not filter hidden paths.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (size_t start = 0; start < text.size();) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

TEST_F(GitOracleTest, WalkerAgreesWithGitOnAFixtureTree) {
  project.write(".gitignore",
                "# build output\n"
                "*.log\n"
                "!important.log\n"
                "/root-only.txt\n"
                "build/\n"
                "doc/*.tmp\n"
                "**/cache\n"
                "deep/**/gen\n"
                "assets/**\n"
                "!assets/keep/\n"
                "[ab]?.dat\n"
                "trailing.txt   \n"
                "\\#literal\n"
                "logs\n");
  // A leading slash anchors to the directory of the ignore file: src/anchored.c is ignored and
  // src/sub/anchored.c is not.
  project.write("src/.gitignore", "*.o\n!keep.o\nlocal/\n/anchored.c\n");
  // A deeper file outranks those above it, so src/lib/x.log is kept although the root ignores
  // "*.log".
  project.write("src/lib/.gitignore", "!*.log\n");
  project.write(".git/info/exclude", "excluded-by-info.txt\n");
  home.write(".config/git/ignore", "*.swp\n");

  const std::vector<std::string> files{
      "a.log", "important.log", "root-only.txt", "sub/root-only.txt", "build/out.bin", "sub/build/x",
      "build.txt", "doc/a.tmp", "doc/sub/b.tmp", "doc/a.txt", "x/cache/y", "cache", "deep/a/b/gen/f",
      "deep/gen/f", "other/gen/f", "assets/a.png", "assets/keep/b.png", "a1.dat", "c1.dat", "ab.dat",
      "trailing.txt", "#literal", "logs/today", "src/logs", "src/a.o", "src/keep.o", "src/local/x.c",
      "src/anchored.c", "src/sub/anchored.c", "src/lib/x.log", "src/lib/y.c", "excluded-by-info.txt",
      "notes.swp", "plain.rs", "src/main.rs", ".hidden/file", "src/.env"};
  for (const std::string& f : files) project.write(f, "x");

  const std::set<std::string> expected = git_files();
  EXPECT_EQ(walker_files(), expected);
  // Sanity: the fixture really exercises ignoring and re-including.
  EXPECT_TRUE(expected.contains("important.log"));
  EXPECT_FALSE(expected.contains("a.log"));
  EXPECT_TRUE(expected.contains("src/keep.o"));
  EXPECT_FALSE(expected.contains("notes.swp"));
  EXPECT_TRUE(expected.contains("src/sub/anchored.c"));
}

TEST_F(GitOracleTest, NegationCannotReopenAnIgnoredDirectory) {
  project.write(".gitignore", "out/\n!out/keep.txt\nout2/*\n!out2/keep.txt\n");
  for (const char* f : {"out/keep.txt", "out/drop.txt", "out2/keep.txt", "out2/drop.txt", "x.txt"}) {
    project.write(f, "x");
  }
  const std::set<std::string> expected = git_files();
  EXPECT_EQ(walker_files(), expected);
  EXPECT_TRUE(expected.contains("out2/keep.txt"));
  EXPECT_FALSE(expected.contains("out/keep.txt"));
}

TEST_F(GitOracleTest, CheckIgnoreAgreesForDirectories) {
  // "gen/" applies at any depth, "/top" only at the root, so x/top stays. "*.d/" needs a
  // directory: m.d is ignored, the plain file n.d is not.
  project.write(".gitignore", "gen/\n/top\n*.d/\n");
  for (const char* f : {"gen/a", "x/gen/b", "top/c", "x/top/d", "m.d/e", "n.d"}) project.write(f, "x");
  // check-ignore prints those of the given paths that are ignored. It exits with 1 if there are
  // none, which run_in would report as a failure without the "|| true".
  const std::string ignored = run_in(root(), "git check-ignore gen x/gen top x/top m.d n.d || true");
  std::set<std::string> git_ignored;
  for (size_t start = 0; start < ignored.size();) {
    const size_t nl = ignored.find('\n', start);
    git_ignored.insert(ignored.substr(start, nl - start));
    start = nl == std::string::npos ? ignored.size() : nl + 1;
  }
  EXPECT_EQ(git_ignored, (std::set<std::string>{"gen", "x/gen", "top", "m.d"}));
  EXPECT_EQ(walker_files(), git_files());
}

TEST_F(GitOracleTest, RandomPatternSetsAgreeWithGit) {
  const std::vector<std::string> files{"a.c",       "b.h",        "src/a.c",     "src/b.h",   "src/x/a.c",
                                       "src/x/y/z.c", "lib/a.c",    "lib/src/b.h", "doc/a.md",  "doc/x/b.md",
                                       "src/doc/c.md", "build/o.c", "x/build/p.c", "ab.c",      "abc.h",
                                       "src/gen/q.c", "gen/r.c",    "x/y/gen/s.c", "m/n/o/p.c", "m/p.c"};
  const std::vector<std::string> vocabulary{
      "*.c", "!*.c", "*.h", "!src/*.h", "/a.c", "src/", "src/*", "!src/x/", "src/**", "!src/**/a.c", "**/x",
      "doc/*.md", "**/gen/", "build", "!build", "a?.c", "[ab]*.h", "!ab.c", "x/", "m/**/p.c", "/m/*",
      "lib/**/b.h", "!lib/", "*/a.c", "src/x/y", "**/*.md", "!doc/x/"};
  const std::vector<std::string> places{".gitignore", "src/.gitignore", "m/.gitignore", "doc/.gitignore"};
  // The fixed seed gives the same rule sets on each run, so a failing round can be repeated.
  // Changing the vocabulary, the places or the order of the draws changes the sets.
  uint32_t state = 12345;
  const auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The result uses bits 16 to 30, because
    // the low bits of such a generator repeat quickly. The first draw is 21468, and 21468 % 4 = 0
    // gives the first file no lines.
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  for (const std::string& f : files) project.write(f, "x");
  for (int round = 0; round < 24; ++round) {
    std::string described;
    for (const std::string& place : places) {
      std::string text;
      const int lines = static_cast<int>(next() % 4);
      for (int i = 0; i < lines; ++i) text += vocabulary[next() % vocabulary.size()] + "\n";
      // Written even when there are no lines, since the file from the previous round is still in
      // the tree.
      project.write(place, text);
      described += place + ":\n" + text;
    }
    EXPECT_EQ(walker_files(), git_files()) << described;
  }
}

// ".ignore" files follow the gitignore rules: the walker with the rules in
// ".ignore" files agrees with git given the same rules as ".gitignore".
TEST_F(GitOracleTest, DotIgnoreFilesFollowTheGitignoreRules) {
  // The sets overlap on purpose across levels: "!*.log" in src/deep brings d.log back against the
  // root's "*.log", and "*.c" there also reaches down to src/deep/more/f.c.
  const std::vector<std::pair<std::string, std::string>> rules{
      {"", "*.log\n!keep.log\n/top.txt\nout/\n**/cache\n"},
      {"src/", "*.o\n!main.o\n/local.c\ngen/\n"},
      {"src/deep/", "!*.log\n*.c\n!keep.c\n"},
  };
  for (const char* f : {"a.log", "keep.log", "top.txt", "sub/top.txt", "out/x", "sub/out/y", "x/cache/z",
                        "src/a.o", "src/main.o", "src/local.c", "src/sub/local.c", "src/gen/g.c", "src/b.c",
                        "src/deep/d.log", "src/deep/e.c", "src/deep/keep.c", "src/deep/more/f.c", "plain.rs"}) {
    project.write(f, "x");
  }
  for (const auto& [dir, text] : rules) project.write(dir + ".ignore", text);
  // The walk has to happen before the rules are moved, or it would read them from .gitignore and
  // prove nothing about .ignore.
  const std::set<std::string> walked = walker_files();
  for (const auto& [dir, text] : rules) {
    std::filesystem::remove(project.at(dir + ".ignore"));
    project.write(dir + ".gitignore", text);
  }
  const std::set<std::string> expected = git_files();
  EXPECT_EQ(walked, expected);
  EXPECT_TRUE(expected.contains("src/deep/d.log"));
  EXPECT_FALSE(expected.contains("src/deep/more/f.c"));
}

// Hidden entries are never reported and links are reported as links, never
// followed: the walker's non-directory entries are exactly what git lists
// (git lists a link as one entry and does not enter a linked directory),
// hidden paths aside.
TEST_F(GitOracleTest, HiddenEntriesAndSymbolicLinks) {
  TempDir outside;
  outside.write("real.c", "x");
  outside.write("dir/inner.c", "x");
  project.write(".gitignore", "ignored-link\n");
  for (const char* f : {"a.c", ".hidden.c", ".hidden/b.c", "src/.env", "src/c.c", "src/.cache/d.c"}) {
    project.write(f, "x");
  }
  project.mkdir("src");
  // "self" points back into the project, so following it would report src/c.c again as self/c.c.
  // "dangling" has no target, which symlink permits, and it still has to be listed as a link.
  for (const auto& [target, link] : std::vector<std::pair<std::string, std::string>>{
           {outside.at("real.c"), "link.c"},
           {outside.at("dir"), "src/linkdir"},
           {project.at("src"), "self"},
           {outside.at("real.c"), "ignored-link"},
           {project.at("missing"), "dangling"},
           {outside.at("real.c"), ".hidden-link"}}) {
    ASSERT_EQ(::symlink(target.c_str(), project.at(link).c_str()), 0) << link;
  }
  const std::set<std::string> leaves = walker_leaves();
  EXPECT_EQ(leaves, git_files());
  for (const std::string& leaf : leaves) EXPECT_FALSE(has_hidden_component(leaf)) << leaf;
  EXPECT_TRUE(leaves.contains("src/linkdir"));
  EXPECT_FALSE(leaves.contains("src/linkdir/inner.c"));
  EXPECT_FALSE(leaves.contains("self/c.c"));

  // Discovery keeps the regular files only, also when a pattern names a link
  // (a hidden file that a pattern matches is taken).
  EXPECT_EQ(relative({"**/*.c", "dangling", "src/linkdir/**"}),
            (std::vector<std::string>{".hidden.c", "a.c", "src/c.c"}));
}

// The include and exclude overrides decide each file as the last matching
// line of one gitignore list would, ahead of the ignore files; ignored and
// hidden directories that no pattern matches are not entered. git gives both
// halves: the files its command-line patterns select, and the directories
// its ignore files drop.
TEST_F(GitOracleTest, OverridesAgreeWithGitPatternMatching) {
  project.write(".gitignore", "*.log\nvendor/\nsrc/*.h\n");
  project.write("src/.gitignore", "x/\n");
  for (const char* f : {"src/a.c", "src/a_test.c", "src/b.h", "src/x/c.c", "src/y/d.c", "src/y/z/e_test.c",
                        "src/y/z/f.c", "top.h", "vendor/v.c", "app.log", "src/debug.log", ".hidden/h.c",
                        "src/.dot.c", "docs/readme.md", "lib/k.h", "lib/deep/m.c"}) {
    project.write(f, "x");
  }
  const std::vector<std::string> include{"**/*.c", "*.h", "**/*.log"};
  const std::vector<std::string> exclude{"*_test.c", "lib/deep/**"};

  std::string selecting = "git ls-files -o -i";
  for (const std::string& p : include) selecting += " --exclude='" + p + "'";
  for (const std::string& p : exclude) selecting += " --exclude='!" + p + "'";
  const std::vector<std::string> selected = lines_of(run_in(root(), selecting));
  // --directory reports a wholly ignored directory as one name with a trailing slash, such as
  // "vendor/", which is the form looked up below.
  const std::vector<std::string> ignored = lines_of(run_in(root(), "git ls-files -o -i --directory --exclude-standard"));
  const auto in_dropped_directory = [&](const std::string& path) {
    // Tests each parent directory but not the file name itself. For "src/x/c.c" it tries "src/",
    // then finds "src/x/" in the ignored list. "src/.dot.c" passes, because only its last
    // component starts with a dot.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string dir = path.substr(0, slash + 1);
      if (std::find(ignored.begin(), ignored.end(), dir) != ignored.end()) return true;
      // Finds where the component before this slash begins, with npos meaning the start of the
      // path. Git's paths here are relative, so slash is at least 1 and the subtraction cannot
      // wrap.
      const size_t name = path.rfind('/', slash - 1);
      if (path[name == std::string::npos ? 0 : name + 1] == '.') return true;
    }
    return false;
  };
  std::vector<std::string> expected;
  for (const std::string& path : selected) {
    // This filter is sufficient only while no include pattern matches a dropped directory, as such
    // a match would open it again. None of the three patterns matches vendor, src/x or .hidden.
    if (!in_dropped_directory(path)) expected.push_back(path);
  }
  // Both lists are sorted as plain strings, because discovery returns component order. This test
  // compares the selection, not the order.
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> discovered = relative(include, exclude);
  std::sort(discovered.begin(), discovered.end());
  EXPECT_EQ(discovered, expected);
  // The fixture exercises each side: ignored files taken, excluded and
  // pruned ones left out, a hidden file taken by a pattern.
  for (const char* taken : {"app.log", "src/debug.log", "src/b.h", "lib/k.h", "src/.dot.c", "src/y/z/f.c"}) {
    EXPECT_NE(std::find(expected.begin(), expected.end(), taken), expected.end()) << taken;
  }
  for (const char* left : {"src/a_test.c", "vendor/v.c", "src/x/c.c", ".hidden/h.c", "lib/deep/m.c"}) {
    EXPECT_EQ(std::find(expected.begin(), expected.end(), left), expected.end()) << left;
  }
}

}  // namespace
}  // namespace tessary::discovery
