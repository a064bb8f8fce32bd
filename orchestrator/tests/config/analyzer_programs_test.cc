/*
 * Checks how an analyzer's program name becomes a path, and how a built analyzer is compared with
 * the sources it came from. resolve_binary searches beside the orchestrator and then in
 * directories under the home directory; verify_binary hashes a package's sources through an
 * external program and compares the result with the package's .build-hash file. Several outcomes
 * share one return value and differ just in what is logged, so Captured records the log events.
 * The fixtures build on each other: VerifyBinaryTest extends SourceHashTest and computes the
 * current hash before each test. Tests that change HOME or the working directory put it back
 * before checking results.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "config/analyzer_binaries.h"
#include "config/analyzer_config.h"
#include "source_hash/source_hash.h"
#include "temp_dir.h"

namespace tessary {
namespace {

using config::LogEvent;
using config::LogLevel;
using config::LookupEnv;
using config::resolve_binary;
using testing_support::read_all;
using testing_support::TempDir;

// Collects log events for inspection.
struct Captured {
  std::vector<LogEvent> events;
  // The returned sink holds a pointer to this object, so the Captured must outlive it and stay
  // where it is.
  config::LogSink sink() {
    return [this](const LogEvent& e) { events.push_back(e); };
  }
  // Gives the first event of the level, or null when there is none. The pointer leads into the
  // vector and may dangle once another event is recorded.
  const LogEvent* find(LogLevel level) const {
    for (const LogEvent& e : events) {
      if (e.level == level) return &e;
    }
    return nullptr;
  }
};

// Writes a script and sets its execute bits, without which the system would refuse to start it.
std::string make_executable(const TempDir& dir, const std::string& relative, const std::string& script) {
  const std::string path = dir.write(relative, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(AnalyzerBinaries, SectionReading) {
  auto c = config::AnalyzerConfig::decode("include: [a]\nanalyzers: {js: my-js, beam_resolve: /opt/br}\n");
  ASSERT_TRUE(c.ok());
  // Starts from a default-constructed object, so the comparison also shows that the keys not named
  // in the section keep their defaults.
  config::AnalyzerBinaries expected;
  expected.js = "my-js";
  expected.beam_resolve = "/opt/br";
  EXPECT_EQ(c->analyzers, expected);
  // Adding or removing an analyzer changes this count, and index 26 is the last of the 27 entries,
  // so both lines need updating with the field table.
  EXPECT_EQ(config::AnalyzerBinaries::fields().size(), 27u);
  EXPECT_EQ(config::AnalyzerBinaries::fields()[26].key, "beam_resolve");
}

TEST(ResolveBinary, LookupOrder) {
  TempDir dir;
  const std::string exe_dir = dir.mkdir("exe");
  const std::string home = dir.mkdir("home");
  // Empty files are enough, since the lookup goes by whether a file is there. A directory of the
  // same name does not count, which only-a-dir checks.
  dir.write("exe/next-to-me", "");
  dir.mkdir("exe/only-a-dir");
  dir.write("home/.local/bin/only-a-dir", "");
  dir.write("home/.cabal/bin/both", "");
  dir.write("home/.local/bin/both", "");
  dir.write("home/.tessary/bin/first", "");
  dir.write("home/.cabal/bin/first", "");
  dir.write("exe/bin/tool", "");
  const LookupEnv env{exe_dir, home};
  Captured log;

  // An absolute path comes back unchanged, although no such file was set up.
  EXPECT_EQ(resolve_binary("/opt/tools/go-analyzer", env, log.sink()), "/opt/tools/go-analyzer");
  EXPECT_EQ(resolve_binary("next-to-me", env, log.sink()), exe_dir + "/next-to-me");
  ASSERT_NE(log.find(LogLevel::kDebug), nullptr);
  EXPECT_EQ(log.events.back().message, "Resolved binary next to orchestrator");
  EXPECT_EQ(log.events.back().field("binary"), "next-to-me");
  EXPECT_EQ(resolve_binary("only-a-dir", env, log.sink()), home + "/.local/bin/only-a-dir");
  EXPECT_EQ(log.events.back().message, "Resolved binary in well-known dir");
  // "both" lies in .cabal/bin and .local/bin, and "first" in .tessary/bin and .cabal/bin. Together
  // they fix the order .tessary, .cabal, .local.
  EXPECT_EQ(resolve_binary("both", env, log.sink()), home + "/.cabal/bin/both");
  EXPECT_EQ(resolve_binary("first", env, log.sink()), home + "/.tessary/bin/first");
  // A relative name with a slash is also tried beside the orchestrator. If nothing is found, as
  // for bin/missing, the name is returned as given.
  EXPECT_EQ(resolve_binary("bin/tool", env, log.sink()), exe_dir + "/bin/tool");
  EXPECT_EQ(resolve_binary("bin/missing", env, log.sink()), "bin/missing");
  EXPECT_EQ(resolve_binary("tessary-go-analyzer", env, log.sink()), "tessary-go-analyzer");
  // Without HOME the per-user directories are never tried.
  EXPECT_EQ(resolve_binary("both", LookupEnv{exe_dir, std::nullopt}, log.sink()), "both");
  EXPECT_EQ(resolve_binary("next-to-me", LookupEnv{std::nullopt, std::nullopt}, log.sink()), "next-to-me");
}

TEST(ResolveBinary, EmptyHomeIsRelativeToWorkingDirectory) {
  TempDir dir;
  dir.write(".tessary/bin/tool", "");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // An empty HOME is not the same as an unset one: it still counts as a directory, and joining to
  // it yields a relative path. The working directory is therefore moved to the temporary one for
  // the call.
  const std::string resolved = resolve_binary("tool", LookupEnv{std::nullopt, std::string()}, config::null_log_sink());
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(resolved, ".tessary/bin/tool");
}

TEST(ResolveBinary, AccessorsUseTheProcessEnvironment) {
  TempDir dir;
  const std::string installed = dir.write("home/.local/bin/tessary-analyzer-for-test", "");
  const char* old_home = std::getenv("HOME");
  // Copied before setenv, because changing the variable can invalidate the pointer that getenv
  // returned. Afterwards old_home serves just to tell whether HOME was set.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir.at("home").c_str(), 1);
  config::AnalyzerBinaries binaries;
  binaries.js = "tessary-analyzer-for-test";
  // The accessors read the environment when called, so both calls have to come before HOME is
  // restored.
  const std::string js = binaries.js_binary();
  const std::string go = binaries.go_binary();
  if (old_home) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(js, installed);
  EXPECT_EQ(go, "tessary-go-analyzer");
}

class SourceHashTest : public ::testing::Test {
 protected:
  // Hashes through the default commands, so these tests need at least one of those programs on the
  // machine.
  std::string hash(const std::string& data) {
    auto h = source_hash::try_sha256_hex(data, source_hash::default_hash_commands());
    EXPECT_TRUE(h.has_value());
    return h.value_or("");
  }

  TempDir dir;
};

TEST_F(SourceHashTest, Sha256OfKnownData) {
  EXPECT_EQ(source_hash::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(source_hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Large input does not dead-lock the pipes.
  EXPECT_EQ(source_hash::sha256_hex(std::string(1 << 20, 'x')).size(), 64u);
}

TEST_F(SourceHashTest, FallsBackToTheNextProgramAndPassesArgumentsLiterally) {
  const std::string args_file = dir.at("args");
  const std::string fake = make_executable(dir, "bin/fake-hash",
                                           "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file + "'\ncat >/dev/null\n"
                                           "printf '  cafe01 -\\n'\n");
  // The first command does not exist, so the second one is tried. Its arguments hold shell syntax
  // that must arrive as plain text, which shows that no shell interprets them.
  const std::vector<source_hash::HashCommand> commands{{dir.at("bin/missing")}, {fake, "a; touch pwned", "$(x)"}};
  EXPECT_EQ(source_hash::try_sha256_hex("data", commands), "cafe01");
  EXPECT_EQ(read_all(args_file), "a; touch pwned\n$(x)\n");
  EXPECT_FALSE(std::filesystem::exists(dir.at("pwned")));
  EXPECT_FALSE(source_hash::try_sha256_hex("data", {{dir.at("bin/missing")}}).has_value());
  const std::string silent = make_executable(dir, "bin/silent", "#!/bin/sh\ncat >/dev/null\n");
  // A program that runs but prints nothing yields no hash rather than an empty one.
  EXPECT_FALSE(source_hash::try_sha256_hex("data", {{silent}}).has_value());
}

TEST_F(SourceHashTest, ListingIsInPathOrderWithRelativePaths) {
  const std::string pkg = dir.mkdir("pkg");
  dir.write("pkg/src/lib.rs", "fn lib() {}");
  dir.write("pkg/src/a/b.rs", "fn b() {}");
  dir.write("pkg/src/a/c.rs", "fn c() {}");
  dir.write("pkg/src/a-b.rs", "fn ab() {}");
  dir.write("pkg/src/Main.hs", "main = pure ()");
  // The extension is matched by case, and a file named just ".rs" has no extension, so neither
  // this file nor the next is listed.
  dir.write("pkg/src/x.RS", "no");
  dir.write("pkg/src/.rs", "no");
  dir.write("pkg/src/notes.txt", "no");
  dir.write("pkg/other.rs", "outside src");
  ASSERT_EQ(::symlink("missing-target", dir.at("pkg/src/old.rs").c_str()), 0);
  // This link leads back to its own parent directory; following it would make the walk go round in
  // circles.
  ASSERT_EQ(::symlink(dir.at("pkg/src").c_str(), dir.at("pkg/src/a/loop").c_str()), 0);

  // PathLess orders by path component, so a/b.rs comes before a-b.rs. Plain string order would
  // reverse them, since '-' sorts before '/', and a different order would give a different package
  // hash.
  std::set<std::string, config::PathLess> files;
  source_hash::collect_source_files(dir.at("pkg/src"), files);
  const std::vector<std::string> listed(files.begin(), files.end());
  EXPECT_EQ(listed, (std::vector<std::string>{dir.at("pkg/src/Main.hs"), dir.at("pkg/src/a/b.rs"),
                                              dir.at("pkg/src/a/c.rs"), dir.at("pkg/src/a-b.rs"),
                                              dir.at("pkg/src/lib.rs"), dir.at("pkg/src/old.rs")}));

  // Each line is the file's hash, two spaces and its path relative to the package. old.rs is
  // listed above but has no line here, because its link target does not exist.
  const std::string listing = hash("main = pure ()") + "  src/Main.hs\n" + hash("fn b() {}") + "  src/a/b.rs\n" +
                              hash("fn c() {}") + "  src/a/c.rs\n" + hash("fn ab() {}") + "  src/a-b.rs\n" +
                              hash("fn lib() {}") + "  src/lib.rs\n";
  auto current = source_hash::hash_package_sources(pkg);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current.value(), hash(listing));
}

TEST_F(SourceHashTest, NoSourcesMeansNoHash) {
  dir.mkdir("empty/src");
  dir.write("text/src/readme.md", "x");
  // The outer result is a success and the optional inside is empty: having nothing to hash is not
  // an error.
  EXPECT_EQ(source_hash::hash_package_sources(dir.at("none")).value(), std::nullopt);
  EXPECT_EQ(source_hash::hash_package_sources(dir.at("empty")).value(), std::nullopt);
  EXPECT_EQ(source_hash::hash_package_sources(dir.at("text")).value(), std::nullopt);
}

TEST_F(SourceHashTest, ReadBuildHashTrimsWhiteSpace) {
  dir.write("a/.build-hash", "  abc123\r\n");
  dir.write("b/.build-hash", " \n");
  dir.write("c/.build-hash", "\xff\xfe");
  EXPECT_EQ(source_hash::read_build_hash(dir.at("a")), "abc123");
  // A blank file gives an empty hash, which differs from having no hash at all, as with the
  // undecodable file and the missing one.
  EXPECT_EQ(source_hash::read_build_hash(dir.at("b")), "");
  EXPECT_EQ(source_hash::read_build_hash(dir.at("c")), std::nullopt);
  EXPECT_EQ(source_hash::read_build_hash(dir.at("d")), std::nullopt);
}

class VerifyBinaryTest : public SourceHashTest {
 protected:
  void SetUp() override {
    dir.write("packages/java-analyzer/src/Main.rs", "fn main() {}");
    // The first value() unwraps the result and the second the optional, which holds a hash because
    // the line above wrote a source file.
    current_ = source_hash::hash_package_sources(dir.at("packages/java-analyzer")).value().value();
  }
  // Uses the temporary directory as the repository root. The return value is the message for a
  // stale binary, or nothing both when the hash matches and when it cannot be checked.
  std::optional<std::string> verify(const std::string& binary,
                                    const std::vector<source_hash::HashCommand>& commands =
                                        source_hash::default_hash_commands()) {
    return source_hash::verify_binary(binary, dir.path(), log.sink(), commands);
  }
  std::string current_;
  Captured log;
};

TEST_F(VerifyBinaryTest, FreshProgramPasses) {
  // The trailing newline does not spoil the match, because reading the build hash trims white
  // space.
  dir.write("packages/java-analyzer/.build-hash", current_ + "\n");
  EXPECT_EQ(verify("tessary-java-analyzer"), std::nullopt);
  const LogEvent* debug = log.find(LogLevel::kDebug);
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(debug->message, "Binary source hash verified");
  EXPECT_EQ(debug->field("hash"), current_);
  EXPECT_EQ(debug->target, "tessary_orchestrator::source_hash");
}

TEST_F(VerifyBinaryTest, StaleProgramGivesTheRebuildMessage) {
  dir.write("packages/java-analyzer/.build-hash", "0123");
  // The package is found by the file name alone, while the message shows the binary's full path.
  EXPECT_EQ(verify("/usr/local/bin/tessary-java-analyzer"),
            "Stale binary detected: /usr/local/bin/tessary-java-analyzer\n"
            "Source in packages/java-analyzer has changed since last build.\n"
            "Build hash:   0123\n"
            "Current hash: " + current_ + "\n\n"
            "Rebuild with:\n  cd packages/java-analyzer && <build-command>\n"
            "Or use: scripts/build-native.sh packages/java-analyzer <build-command>");
  // The comparison is case-sensitive, so the same hash in capitals counts as stale. The cast to
  // unsigned char is needed because toupper is undefined for negative values.
  for (char& c : current_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  dir.write("packages/java-analyzer/.build-hash", current_);
  EXPECT_TRUE(verify("tessary-java-analyzer").has_value());
}

TEST_F(VerifyBinaryTest, UncheckablePrograms) {
  // Not in the table, or the package directory missing: nothing, silently.
  EXPECT_EQ(verify("my-java-analyzer"), std::nullopt);
  EXPECT_EQ(verify("java-resolve"), std::nullopt);
  // Must come before the next call, which does log a warning.
  EXPECT_TRUE(log.events.empty());
  // No .build-hash: a warning naming the package.
  EXPECT_EQ(verify("tessary-java-analyzer"), std::nullopt);
  const LogEvent* warn = log.find(LogLevel::kWarn);
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->message,
            "No .build-hash found — cannot verify binary freshness. Run: scripts/build-native.sh "
            "packages/java-analyzer <build-command>");
  EXPECT_EQ(warn->field("package"), "packages/java-analyzer");
  EXPECT_EQ(warn->field("binary"), "tessary-java-analyzer");
}

TEST_F(VerifyBinaryTest, NoHashingProgramIsUnverifiableNotStale) {
  // The stored hash is the right one, but with no program able to compute the current hash it
  // cannot be confirmed, so a warning is logged and no stale message is returned.
  dir.write("packages/java-analyzer/.build-hash", current_);
  const std::vector<source_hash::HashCommand> none{{dir.at("no-shasum")}, {dir.at("no-sha256sum")}};
  EXPECT_EQ(verify("tessary-java-analyzer", none), std::nullopt);
  const LogEvent* warn = log.find(LogLevel::kWarn);
  ASSERT_NE(warn, nullptr);
  EXPECT_NE(warn->message.find("Cannot verify binary freshness"), std::string::npos);
  EXPECT_EQ(warn->field("binary"), "tessary-java-analyzer");
}

TEST(PackageDirs, TwelveRowsInOrder) {
  const auto& table = source_hash::package_dirs();
  // Adding a package means raising this count, and the first and last rows are pinned below.
  ASSERT_EQ(table.size(), 12u);
  EXPECT_EQ(table.front(), (std::pair<std::string, std::string>{"tessary-analyzer", "packages/js-analyzer"}));
  EXPECT_EQ(table.back(), (std::pair<std::string, std::string>{"jvm-cross-resolve", "packages/jvm-cross-resolve"}));
}

}  // namespace
}  // namespace tessary
