/*
 * Checks how YAML text becomes an AnalyzerConfig, first as text and then as a file. decode turns
 * text into values or an error string, while load reads a file, decodes it, resolves the root
 * directory and reports trouble as a ConfigError with a message and an optional cause. The decode
 * tests go through two helpers that record a failure when the outcome is the opposite of the
 * expected one. The load tests share a fixture with a temporary directory, in which they lay out
 * config files, links and roots before calling load.
 */
#include "config/analyzer_config.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace tessary::config {
namespace {

using testing_support::TempDir;

// Decodes text that must decode; fails the test otherwise.
AnalyzerConfig decoded(const std::string& text) {
  // The failure is recorded with ADD_FAILURE because ASSERT macros work just in functions
  // returning void. The default config returned after it lets the calling test carry on to its own
  // checks.
  auto result = AnalyzerConfig::decode(text);
  if (!result.ok()) {
    ADD_FAILURE() << text << " -> " << result.error();
    return {};
  }
  return std::move(result).value();
}

// The mirror of decoded: success is the failure here. The empty string then returned contains none
// of the expected messages, so the caller's check fails as well and shows the case.
std::string decode_error(const std::string& text) {
  auto result = AnalyzerConfig::decode(text);
  if (result.ok()) {
    ADD_FAILURE() << "decoded: " << text;
    return {};
  }
  return result.error();
}

// Lets a test pin the telling part of a message and leave out the path and position that decoding
// adds around it.
bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

TEST(AnalyzerConfigDecode, OnlyIncludeGivesEveryDefault) {
  // include is the one key that must be present. The root is still "." at this stage, since decode
  // does not touch the file system; load turns it into a real directory.
  const AnalyzerConfig c = decoded("include:\n  - \"src/**\"\n");
  EXPECT_EQ(c.root, ".");
  EXPECT_EQ(c.include, std::vector<std::string>{"src/**"});
  EXPECT_TRUE(c.exclude.empty());
  EXPECT_TRUE(c.plugins.empty());
  EXPECT_EQ(c.quor_socket, "/tmp/quor.sock");
  EXPECT_EQ(c.analyzers, AnalyzerBinaries::defaults());
  EXPECT_TRUE(c.services.empty());
  EXPECT_FALSE(c.authority);
  EXPECT_TRUE(c.aliases.empty());
  EXPECT_EQ(c.max_file_size_kb, 1024u);
  EXPECT_EQ(c.max_ast_size_kb, 51200u);
}

TEST(AnalyzerConfigDecode, EveryKey) {
  // Mixes the accepted spellings in one document. Keys may be snake_case or camelCase, as in
  // quor_socket and maxAstSizeKb, and numbers may be decimal, hexadecimal or binary: 0x10 gives 16
  // and 0b101 gives 5. The unknown key at the end must not disturb the rest.
  const AnalyzerConfig c = decoded(R"yaml(
root: ../project
include: ["**/*.rs", 123]
exclude:
  - target/**
plugins:
  - name: p1
    command: run-p1
    query: "node(X)"
    depends_on: [p0]
    mode: batch
    timeout_secs: 0x10
  - name: p2
    command: ""
services:
  - name: api
    path: packages/api
    entryPoint: src/main.ts
  - {name: web, path: web}
quor_socket: /run/q.sock
authority: example.org/proj
aliases:
  "@app": src/app
  "@lib": src/lib
  "@app": src/app2
max_file_size_kb: 0
maxAstSizeKb: 0b101
analyzers:
  js: my-js
unknown_key:
  nested: [1, {a: b}]
)yaml");
  EXPECT_EQ(c.root, "../project");
  // A plain scalar in a string list keeps its text, so the number 123 becomes "123".
  EXPECT_EQ(c.include, (std::vector<std::string>{"**/*.rs", "123"}));
  EXPECT_EQ(c.exclude, std::vector<std::string>{"target/**"});
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins[0], (PluginConfig{"p1", "run-p1", "node(X)", {"p0"}, PluginMode::kBatch, 16}));
  // An empty command is kept as given, not taken for a missing field. The mode falls back to
  // streaming, and the query and timeout stay without a value.
  EXPECT_EQ(c.plugins[1], (PluginConfig{"p2", "", std::nullopt, {}, PluginMode::kStreaming, std::nullopt}));
  ASSERT_EQ(c.services.size(), 2u);
  EXPECT_EQ(c.services[0], (ServiceConfig{"api", "packages/api", "src/main.ts"}));
  EXPECT_EQ(c.services[1], (ServiceConfig{"web", "web", "src/index.ts"}));
  EXPECT_EQ(c.quor_socket, "/run/q.sock");
  EXPECT_EQ(c.authority, "example.org/proj");
  // In this free-form map a repeated key is allowed and the last one wins: "@app" ends as
  // src/app2. Repeating a field of a record is an error instead, as the Errors test shows.
  EXPECT_EQ(c.aliases, (std::map<std::string, std::string>{{"@app", "src/app2"}, {"@lib", "src/lib"}}));
  EXPECT_EQ(c.max_file_size_kb, 0u);
  EXPECT_EQ(c.max_ast_size_kb, 5u);
  EXPECT_EQ(c.analyzers.js, "my-js");
  // Naming one analyzer replaces that entry alone; the others keep their defaults.
  EXPECT_EQ(c.analyzers.go, "tessary-go-analyzer");
}

TEST(AnalyzerConfigDecode, NullAndEmptyRules) {
  // A null socket leaves no value; the command then falls back.
  for (const char* value : {"", "~", "null", "Null", "NULL"}) {
    const AnalyzerConfig c = decoded(std::string("include: [a]\nquor_socket: ") + value + "\n");
    // A missing quor_socket gives the default path, but a null one gives no value at all, so code
    // reading the field must allow for its absence.
    EXPECT_FALSE(c.quor_socket) << value;
    // With no socket from the caller or the config, choose_socket supplies the default path; a
    // socket given by the caller is used as it is.
    EXPECT_EQ(choose_socket(std::nullopt, c), "/tmp/quor.sock");
    EXPECT_EQ(choose_socket(std::string("/x.sock"), c), "/x.sock");
  }
  // Quoted, a null word is text.
  EXPECT_EQ(decoded("include: [a]\nquor_socket: 'null'\n").quor_socket, "null");
  EXPECT_EQ(decoded("include: [a]\nauthority: ~\n").authority, std::nullopt);
  // Empty values give empty lists, maps and records.
  const AnalyzerConfig empty = decoded("include: [a]\nexclude:\nplugins:\nservices:\naliases:\nanalyzers:\n");
  EXPECT_TRUE(empty.exclude.empty() && empty.plugins.empty() && empty.services.empty() && empty.aliases.empty());
  EXPECT_EQ(empty.analyzers, AnalyzerBinaries::defaults());
  EXPECT_EQ(decoded("include: [a]\nanalyzers: {}\n").analyzers, AnalyzerBinaries::defaults());
  // Strings keep scalar text as written.
  const AnalyzerConfig texts = decoded("include: [a]\nroot:\nauthority: 8080\nanalyzers:\n  go: 42\n  js: null\n  java:\n");
  EXPECT_EQ(texts.root, "");
  EXPECT_EQ(texts.authority, "8080");
  EXPECT_EQ(texts.analyzers.go, "42");
  // For a plain string field the word null is just text, and an empty value is the empty string.
  // Optional fields such as authority read null as no value.
  EXPECT_EQ(texts.analyzers.js, "null");
  EXPECT_EQ(texts.analyzers.java, "");
  // Plugin optional values.
  const AnalyzerConfig plugin = decoded("include: [a]\nplugins:\n  - name: n\n    command: c\n    query: ~\n    timeout_secs:\n");
  EXPECT_FALSE(plugin.plugins[0].query);
  EXPECT_FALSE(plugin.plugins[0].timeout_secs);
}

TEST(AnalyzerConfigDecode, AnchorsAndAliasesAreFollowed) {
  // The anchor &ex sits on a list and &n on a single scalar, so both kinds of node are reused
  // through an alias.
  const AnalyzerConfig c = decoded("exclude: &ex [x, y]\ninclude: *ex\nanalyzers:\n  js: &n tool\n  go: *n\n");
  EXPECT_EQ(c.include, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c.analyzers.go, "tool");
}

TEST(AnalyzerConfigDecode, Errors) {
  struct Case {
    std::string text;
    // A piece of the expected message; the rest of the error text is free to change.
    std::string message;
  };
  // An empty value and an explicit null differ: "analyzers:" gives the defaults, but "analyzers:
  // ~" is refused, and a bare "-" under plugins is an empty record that lacks its name, while "-
  // ~" has the wrong type. The largest size is 18014398509481983 KiB because times 1024 it is
  // 18446744073709550592 bytes, still below 2^64; one KiB more reaches 2^64 exactly. Both
  // spellings of a key count as the same field, so using the two together is a duplicate.
  const std::vector<Case> cases{
      {"", "missing field `include`"},
      {"# only a comment\n", "missing field `include`"},
      {"root: x\n", "missing field `include`"},
      {"include: src/**\n", "invalid type: string \"src/**\", expected a sequence"},
      {"include: ~\n", "expected a sequence"},
      {"include: null\n", "expected a sequence"},
      {"- a\n- b\n", "invalid type: sequence, expected struct AnalyzerConfig"},
      {"just text\n", "expected struct AnalyzerConfig"},
      {"include: [a]\n---\ninclude: [b]\n", "deserializing from YAML containing more than one document is not supported"},
      {"include: [a]\nmax_file_size_kb: 1\nmaxFileSizeKb: 2\n", "duplicate field `max_file_size_kb`"},
      {"include: [a]\ninclude: [b]\n", "duplicate field `include`"},
      {"include: [a]\nmax_file_size_kb: -1\n", "expected u64"},
      {"include: [a]\nmax_file_size_kb: '10'\n", "invalid type: string \"10\", expected u64"},
      {"include: [a]\nmax_ast_size_kb: 1.5\n", "expected u64"},
      {"include: [a]\nmax_ast_size_kb: 18446744073709551616\n", "expected u64"},
      // Sizes whose bytes would not fit in 64 bits wrap no more.
      {"include: [a]\nmax_file_size_kb: 18014398509481985\n", "more than the largest size, 18014398509481983 KiB"},
      {"include: [a]\nmax_ast_size_kb: 0xffffffffffffffff\n", "more than the largest size"},
      {"include: [a]\nplugins:\n  - name: p\n", "missing field `command`"},
      {"include: [a]\nplugins:\n  - mode: batch\n", "missing field `name`"},
      {"include: [a]\nplugins:\n  -\n", "missing field `name`"},
      {"include: [a]\nplugins:\n  - name: p\n    command: c\n    mode: Batch\n",
       "unknown variant `Batch`, expected `streaming` or `batch`"},
      {"include: [a]\nplugins:\n  - name: p\n    command: c\n    mode:\n", "unknown variant ``"},
      {"include: [a]\nplugins:\n  - ~\n", "expected struct PluginConfig"},
      {"include: [a]\nplugins:\n  - ''\n", "expected struct PluginConfig"},
      {"include: [a]\nservices:\n  - {path: p}\n", "missing field `name`"},
      {"include: [a]\nservices:\n  - {name: n}\n", "missing field `path`"},
      {"include: [a]\nservices:\n  - {name: n, path: p, entry_point: a, entryPoint: b}\n",
       "duplicate field `entry_point`"},
      {"include: [a]\nservices: [x]\n", "expected struct ServiceConfig"},
      {"include: [a]\nanalyzers: null\n", "invalid type: unit value, expected struct AnalyzerBinaries"},
      {"include: [a]\nanalyzers: ~\n", "expected struct AnalyzerBinaries"},
      {"include: [a]\nanalyzers: ''\n", "expected struct AnalyzerBinaries"},
      {"include: [a]\nanalyzers: [x]\n", "expected struct AnalyzerBinaries"},
      {"include: [a]\nanalyzers:\n  js: a\n  js: b\n", "duplicate field `js`"},
      {"include: [a]\nanalyzers:\n  js: [a]\n", "invalid type: sequence, expected a string"},
      {"include: [a]\naliases: [x]\n", "expected a map"},
      {"include: [a]\naliases: ~\n", "expected a map"},
      {"include: [a]\nroot: [x]\n", "expected path string"},
      {"include: [a]\nauthority: {a: b}\n", "invalid type: map, expected a string"},
      {"include: [[a]]\n", "expected a string"},
      {"include: [a]\n? [k]\n: v\n", "expected field identifier"},
      {"include: [a\n", "line"},
      {"include: [a]\nextra: " + std::string(1000, '[') + std::string(1000, ']') + "\n", "recursion limit exceeded"},
      {"include: *nope\n", "unknown anchor"},
  };
  for (const Case& c : cases) {
    const std::string error = decode_error(c.text);
    EXPECT_TRUE(contains(error, c.message)) << c.text << " -> " << error;
  }
}

TEST(AnalyzerConfigDecode, ErrorsNamePathAndPosition) {
  const std::string error = decode_error("include: [a]\nplugins:\n  - name: p\n    command: c\n    mode: Batch\n");
  EXPECT_TRUE(contains(error, "plugins[0].mode: ")) << error;
  // Lines and columns count from 1. "    mode: Batch" is the fifth line, and the value starts
  // after four spaces, "mode:" and one more space, at column 11.
  EXPECT_TRUE(contains(error, "at line 5 column 11")) << error;
}

TEST(AnalyzerConfigDecode, UnknownKeysAreIgnored) {
  // Key names are case-sensitive, so "JS" is an unknown key and leaves js at its default. Ignored
  // keys are still parsed: the nesting limit in the Errors test is hit under one.
  const AnalyzerConfig c = decoded("include: [a]\nruby: x\nanalyzers:\n  JS: x\n  ruby: {a: [1]}\nextra: [1, [2]]\n");
  EXPECT_EQ(c.analyzers, AnalyzerBinaries::defaults());
}

class AnalyzerConfigLoad : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no test sees files left by another.
  TempDir dir;
};

TEST_F(AnalyzerConfigLoad, RelativeRootIsTakenAgainstTheConfigDirectory) {
  dir.mkdir("cfg/src");
  const std::string path = dir.write("cfg/tessary.config.yaml", "root: src\ninclude: [a]\n");
  auto loaded = AnalyzerConfig::load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  // The root is joined to the directory of the config file and not to the working directory, so
  // "src" in cfg/tessary.config.yaml means cfg/src.
  EXPECT_EQ(loaded->root, dir.at("cfg/src"));
  EXPECT_EQ(loaded->include, std::vector<std::string>{"a"});
}

TEST_F(AnalyzerConfigLoad, DefaultRootIsTheConfigDirectoryAndLinksAreResolved) {
  dir.mkdir("real");
  ASSERT_EQ(::symlink(dir.at("real").c_str(), dir.at("link").c_str()), 0);
  const std::string path = dir.write("real/tessary.config.yaml", "include: [a]\n");
  auto loaded = AnalyzerConfig::load(dir.at("link/tessary.config.yaml"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  // The config was opened through "link", but the root comes out as "real" because links in the
  // path are resolved.
  EXPECT_EQ(loaded->root, dir.at("real"));

  // An absolute root is not joined to the config's directory, yet it is still normalised:
  // link/../real comes out as real.
  dir.write("abs.yaml", "root: " + dir.at("link/../real") + "\ninclude: [a]\n");
  auto absolute = AnalyzerConfig::load(dir.at("abs.yaml"));
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(absolute->root, dir.at("real"));
}

TEST_F(AnalyzerConfigLoad, BareFileNameRootIsTheWorkingDirectory) {
  dir.write("tessary.config.yaml", "root: .\ninclude: [a]\n");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto loaded = AnalyzerConfig::load("tessary.config.yaml");
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked. A failed check would otherwise leave later tests running inside the temporary
  // directory.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->root, dir.path());
}

TEST_F(AnalyzerConfigLoad, Errors) {
  // Returns the error for a load that must fail. After an unexpected success it returns an empty
  // ConfigError, whose message then fails the comparison that follows.
  const auto error_of = [&](const std::string& path) {
    auto loaded = AnalyzerConfig::load(path);
    EXPECT_FALSE(loaded.ok()) << path;
    return loaded.ok() ? ConfigError{} : loaded.error();
  };
  const ConfigError missing = error_of(dir.at("nope.yaml"));
  EXPECT_EQ(missing.message, "Failed to read config: " + dir.at("nope.yaml"));
  EXPECT_TRUE(missing.cause.has_value());

  // The byte 0xff cannot occur in UTF-8, and this is reported as a failure to read the file, not
  // as a parse error.
  const ConfigError binary = error_of(dir.write("bin.yaml", "include: [\xff]\n"));
  EXPECT_EQ(binary.message, "Failed to read config: " + dir.at("bin.yaml"));

  const ConfigError parse = error_of(dir.write("p.yaml", "root: x\n"));
  EXPECT_EQ(parse.message, "Failed to parse config: " + dir.at("p.yaml"));
  EXPECT_TRUE(contains(*parse.cause, "missing field `include`"));

  // Decoding errors come before any check of the root.
  const ConfigError order = error_of(dir.write("o.yaml", "root: does-not-exist\nplugins: 5\ninclude: [a]\n"));
  EXPECT_EQ(order.message, "Failed to parse config: " + dir.at("o.yaml"));

  const ConfigError no_root = error_of(dir.write("r.yaml", "root: does-not-exist\ninclude: [a]\n"));
  EXPECT_EQ(no_root.message,
            "Config 'root' directory does not exist or is not accessible: " + dir.at("does-not-exist"));
  EXPECT_TRUE(no_root.cause.has_value());

  // "~" is not expanded to the home directory; the path is taken as a folder named "~" beside the
  // config file.
  const ConfigError tilde = error_of(dir.write("t.yaml", "root: ~/x\ninclude: [a]\n"));
  EXPECT_EQ(tilde.message, "Config 'root' directory does not exist or is not accessible: " + dir.at("~/x"));

  dir.write("file.txt", "x");
  const ConfigError file_root = error_of(dir.write("f.yaml", "root: file.txt\ninclude: [a]\n"));
  EXPECT_EQ(file_root.message, "Config 'root' must be a directory, got: " + dir.at("file.txt"));
  // The path exists but is not a directory, so there is no system error to give as a cause.
  EXPECT_FALSE(file_root.cause.has_value());

  // Devices, folders and oversized files are refused without reading them.
  const std::string big = dir.write("big.yaml", "include: [a]\n" + std::string(size_t{17} << 20, '#'));
  // /dev/zero has no end, so a loader that read it before checking the file type would not finish.
  for (const std::string& path : {std::string("/dev/zero"), dir.path(), big}) {
    const ConfigError refused = error_of(path);
    EXPECT_EQ(refused.message, "Failed to read config: " + path);
    ASSERT_TRUE(refused.cause.has_value());
    EXPECT_TRUE(contains(*refused.cause, path == big ? "more than the 16777216 bytes" : "not a regular file"))
        << *refused.cause;
  }

  // Both forms decode to an empty list without error; it is load that insists on at least one
  // pattern.
  for (const char* text : {"include: []\n", "include:\n"}) {
    const ConfigError empty = error_of(dir.write("e.yaml", text));
    EXPECT_EQ(empty.message, "Config must have at least one 'include' pattern");
    EXPECT_FALSE(empty.cause.has_value());
  }
}

TEST_F(AnalyzerConfigLoad, TildeRootNamesALiteralDirectory) {
  dir.mkdir("~");
  // A bare ~ is YAML's null elsewhere, but for the root it stays text, so a directory of that name
  // is found.
  auto loaded = AnalyzerConfig::load(dir.write("t.yaml", "root: ~\ninclude: [a]\n"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->root, dir.at("~"));
}

}  // namespace
}  // namespace tessary::config
