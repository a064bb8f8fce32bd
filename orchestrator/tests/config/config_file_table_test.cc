// Loads real configuration files written into a fresh directory and checks
// every message of the loader and the values an absent key takes.
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/analyzer_config.h"
#include "temp_dir.h"

namespace tessary::config {
namespace {

using testing_support::TempDir;

// Replaces every "{dir}" in `text` by the test directory.
std::string at_dir(std::string text, const std::string& dir) {
  // The 5 is the length of "{dir}". The search resumes after the inserted text, so a directory
  // name is not scanned again: with "/tmp/t", "{dir}/a" becomes "/tmp/t/a" and the search goes on
  // at index 6. Resuming at the old position would loop forever if the directory name itself held
  // the marker.
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size())) {
    text.replace(at, 5, dir);
  }
  return text;
}

// One row describes what to create on disk, which path to load and what error must come back.
// Parent directories of written files need no entry in dirs: one row writes cfg/c.yaml and lists
// none.
struct FailingFile {
  std::string name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
  std::vector<std::string> dirs;
  std::vector<std::pair<std::string, std::string>> links;  // link, target ({dir} allowed)
  std::string config;                                      // path to load ({dir} allowed)
  std::string message;                                     // expected message ({dir} allowed)
  std::optional<std::string> cause;                        // substring of the cause; none: no cause
};

// The rows also fix the order of the loader's checks. A file with a missing root and a malformed
// aliases value reports the parse error, so decoding comes before the root check. A file with a
// missing root and an empty include list reports the root, so include is checked last.
TEST(ConfigFileTable, EveryLoadMessage) {
  const std::string any;  // a cause must exist, whatever its text
  // The root rows fix how that path is resolved. A relative root starts at the directory of the
  // config file, so cfg/c.yaml with root "missing" reports {dir}/cfg/missing. A "~" is an ordinary
  // name, neither null nor the home directory. A link that resolves is reported by its target,
  // real.txt, while a dangling one is reported by its own path. The config path itself appears as
  // passed, with ".." left in.
  const std::vector<FailingFile> cases = {
      {"missing file", {}, {}, {}, "{dir}/nope.yaml", "Failed to read config: {dir}/nope.yaml", any},
      {"a directory", {}, {"cfgdir"}, {}, "{dir}/cfgdir", "Failed to read config: {dir}/cfgdir", any},
      {"not UTF-8", {{"c.yaml", "include: [\"\xc3\x28\"]\n"}}, {}, {}, "{dir}/c.yaml",
       "Failed to read config: {dir}/c.yaml", any},
      {"path kept as passed", {}, {"cfg"}, {}, "{dir}/cfg/../cfg/none.yaml",
       "Failed to read config: {dir}/cfg/../cfg/none.yaml", any},
      {"empty file", {{"c.yaml", ""}}, {}, {}, "{dir}/c.yaml", "Failed to parse config: {dir}/c.yaml",
       "missing field `include`"},
      {"comments only", {{"c.yaml", "# nothing\n# here\n"}}, {}, {}, "{dir}/c.yaml",
       "Failed to parse config: {dir}/c.yaml", "missing field `include`"},
      {"no include key", {{"c.yaml", "root: .\nexclude: [a]\n"}}, {}, {}, "{dir}/c.yaml",
       "Failed to parse config: {dir}/c.yaml", "missing field `include`"},
      {"single include scalar", {{"c.yaml", "include: src/**\n"}}, {}, {}, "{dir}/c.yaml",
       "Failed to parse config: {dir}/c.yaml", "expected a sequence"},
      {"top-level sequence", {{"c.yaml", "- include\n"}}, {}, {}, "{dir}/c.yaml",
       "Failed to parse config: {dir}/c.yaml", "invalid type: sequence, expected struct AnalyzerConfig"},
      {"two documents", {{"c.yaml", "include: [a]\n---\ninclude: [b]\n"}}, {}, {}, "{dir}/c.yaml",
       "Failed to parse config: {dir}/c.yaml",
       "deserializing from YAML containing more than one document is not supported"},
      {"both size keys", {{"c.yaml", "include: [a]\nmaxFileSizeKb: 10\nmax_file_size_kb: 10\n"}}, {}, {},
       "{dir}/c.yaml", "Failed to parse config: {dir}/c.yaml", "duplicate field `max_file_size_kb`"},
      {"both ast keys", {{"c.yaml", "include: [a]\nmax_ast_size_kb: 1\nmaxAstSizeKb: 2\n"}}, {}, {},
       "{dir}/c.yaml", "Failed to parse config: {dir}/c.yaml", "duplicate field `max_ast_size_kb`"},
      {"negative limit", {{"c.yaml", "include: [a]\nmax_file_size_kb: -1\n"}}, {}, {}, "{dir}/c.yaml",
       "Failed to parse config: {dir}/c.yaml", "expected u64"},
      {"quoted limit", {{"c.yaml", "include: [a]\nmax_ast_size_kb: \"5\"\n"}}, {}, {}, "{dir}/c.yaml",
       "Failed to parse config: {dir}/c.yaml", "expected u64"},
      {"plugin without command", {{"c.yaml", "include: [a]\nplugins:\n  - name: p\n"}}, {}, {},
       "{dir}/c.yaml", "Failed to parse config: {dir}/c.yaml", "missing field `command`"},
      {"plugin mode Batch", {{"c.yaml", "include: [a]\nplugins:\n  - {name: p, command: c, mode: Batch}\n"}},
       {}, {}, "{dir}/c.yaml", "Failed to parse config: {dir}/c.yaml",
       "unknown variant `Batch`, expected `streaming` or `batch`"},
      {"service without name and path", {{"c.yaml", "include: [a]\nservices:\n  - entryPoint: x\n"}}, {},
       {}, "{dir}/c.yaml", "Failed to parse config: {dir}/c.yaml", "missing field `name`"},
      {"decoding before root", {{"c.yaml", "root: missing\ninclude: [a]\naliases: [x]\n"}}, {}, {},
       "{dir}/c.yaml", "Failed to parse config: {dir}/c.yaml", "expected a map"},
      {"root missing, relative to the config", {{"cfg/c.yaml", "root: missing\ninclude: [a]\n"}}, {}, {},
       "{dir}/cfg/c.yaml", "Config 'root' directory does not exist or is not accessible: {dir}/cfg/missing",
       any},
      {"root ~ is literal", {{"c.yaml", "root: ~\ninclude: [a]\n"}}, {}, {}, "{dir}/c.yaml",
       "Config 'root' directory does not exist or is not accessible: {dir}/~", any},
      {"absolute root missing", {{"c.yaml", "root: /nonexistent-orchbin-root/x\ninclude: [a]\n"}}, {}, {},
       "{dir}/c.yaml", "Config 'root' directory does not exist or is not accessible: /nonexistent-orchbin-root/x",
       any},
      {"dangling root link", {{"c.yaml", "root: dangling\ninclude: [a]\n"}}, {}, {{"dangling", "{dir}/gone"}},
       "{dir}/c.yaml", "Config 'root' directory does not exist or is not accessible: {dir}/dangling", any},
      {"root is a file", {{"c.yaml", "root: file.txt\ninclude: [a]\n"}, {"file.txt", "x"}}, {}, {},
       "{dir}/c.yaml", "Config 'root' must be a directory, got: {dir}/file.txt", std::nullopt},
      {"root links to a file",
       {{"c.yaml", "root: link\ninclude: [a]\n"}, {"real.txt", "x"}},
       {},
       {{"link", "{dir}/real.txt"}},
       "{dir}/c.yaml",
       "Config 'root' must be a directory, got: {dir}/real.txt",
       std::nullopt},
      {"root checked before include", {{"c.yaml", "root: missing\ninclude: []\n"}}, {}, {}, "{dir}/c.yaml",
       "Config 'root' directory does not exist or is not accessible: {dir}/missing", any},
      {"empty include", {{"c.yaml", "include: []\n"}}, {}, {}, "{dir}/c.yaml",
       "Config must have at least one 'include' pattern", std::nullopt},
      {"include without value", {{"c.yaml", "include:\nexclude: [x]\n"}}, {}, {}, "{dir}/c.yaml",
       "Config must have at least one 'include' pattern", std::nullopt},
  };
  for (const FailingFile& c : cases) {
    // Created inside the loop, so each row starts with an empty directory and no file of an
    // earlier row can change its result.
    TempDir dir;
    for (const std::string& d : c.dirs) dir.mkdir(d);
    for (const auto& [path, content] : c.files) dir.write(path, content);
    for (const auto& [link, target] : c.links) {
      // symlink does not require its target to exist, which the dangling row depends on. A failure
      // here ends the test, because without the link the row would check a different error.
      ASSERT_EQ(::symlink(at_dir(target, dir.path()).c_str(), dir.at(link).c_str()), 0) << c.name;
    }
    // The marker is expanded just before use, since the directory's path is not known when the
    // table is built.
    auto loaded = AnalyzerConfig::load(at_dir(c.config, dir.path()));
    ASSERT_FALSE(loaded.ok()) << c.name;
    const ConfigError& error = loaded.error();
    // The message is compared whole, while the cause below is searched for a substring, which
    // leaves room for positions or system wording around the expected text.
    EXPECT_EQ(error.message, at_dir(c.message, dir.path())) << c.name;
    // Rows without a cause are those where the loader's own rule rejects the value: a root that is
    // not a directory, or no include pattern. Read errors, parse errors and a root that cannot be
    // reached must carry the underlying reason.
    if (!c.cause) {
      EXPECT_FALSE(error.cause.has_value()) << c.name << ": " << error.to_string();
    } else {
      // Must stop the test on failure, because the next line dereferences the cause.
      ASSERT_TRUE(error.cause.has_value()) << c.name;
      EXPECT_NE(error.cause->find(*c.cause), std::string::npos) << c.name << ": " << *error.cause;
    }
  }
}

TEST(ConfigFileTable, AFileOfOnlyIncludeTakesEveryDefault) {
  TempDir dir;
  // The file sits one level below the temporary directory, so that the root check can tell the
  // config's directory from its parent.
  auto loaded = AnalyzerConfig::load(dir.write("proj/tessary.config.yaml", "include:\n  - \"**/*.rs\"\n"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const AnalyzerConfig& c = *loaded;
  // An absent root means the directory that holds the config file, not the working directory.
  EXPECT_EQ(c.root, dir.at("proj"));
  EXPECT_EQ(c.include, std::vector<std::string>{"**/*.rs"});
  EXPECT_TRUE(c.exclude.empty());
  EXPECT_TRUE(c.plugins.empty());
  EXPECT_EQ(c.quor_socket, "/tmp/quor.sock");
  EXPECT_EQ(c.analyzers, AnalyzerBinaries::defaults());
  EXPECT_TRUE(c.services.empty());
  EXPECT_FALSE(c.authority.has_value());
  EXPECT_TRUE(c.aliases.empty());
  // Counted in kilobytes, the defaults are 1 MB for a file and 51200 / 1024 = 50 MB for an AST.
  EXPECT_EQ(c.max_file_size_kb, 1024u);
  EXPECT_EQ(c.max_ast_size_kb, 51200u);
  EXPECT_EQ(choose_socket(std::nullopt, c), "/tmp/quor.sock");
}

TEST(ConfigFileTable, NestedDefaultsAndOtherKeyNames) {
  TempDir dir;
  // Must exist before the load, which rejects a root that is missing.
  dir.mkdir("src");
  // Gathers the tolerated oddities in one file: a number among the include patterns, an explicit
  // null, the camel-case spellings of the size keys, list entries with fields left out, a repeated
  // alias and an unknown key with nested content.
  auto loaded = AnalyzerConfig::load(dir.write("tessary.config.yaml", R"yaml(
root: src
include: [123, "**/*.ts"]
quor_socket: ~
maxFileSizeKb: 0
maxAstSizeKb: 7
plugins:
  - name: p
    command: run-p
services:
  - name: a
    path: services/a
    entryPoint: main.ts
  - name: b
    path: services/b
aliases:
  "@x": lib/x
  "@x": lib/y
unknown:
  nested: [1, {deep: true}]
)yaml"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  const AnalyzerConfig& c = *loaded;
  EXPECT_EQ(c.root, dir.at("src"));
  // The bare number 123 is taken as the text "123" and keeps its place in the list.
  EXPECT_EQ(c.include, (std::vector<std::string>{"123", "**/*.ts"}));
  // An explicit null differs from an absent key: it empties the field, where an absent key gives
  // the default path. choose_socket then supplies that same path, so both end at /tmp/quor.sock.
  EXPECT_FALSE(c.quor_socket.has_value());
  EXPECT_EQ(choose_socket(std::nullopt, c), "/tmp/quor.sock");
  // A socket passed by the caller is used as it stands.
  EXPECT_EQ(choose_socket(std::string("/run/s.sock"), c), "/run/s.sock");
  // Zero is kept as a real value and not taken as a request for the default of 1024.
  EXPECT_EQ(c.max_file_size_kb, 0u);
  EXPECT_EQ(c.max_ast_size_kb, 7u);
  ASSERT_EQ(c.plugins.size(), 1u);
  // Only name and command are given; the mode falls back to streaming and the other fields stay
  // empty.
  EXPECT_EQ(c.plugins[0], (PluginConfig{"p", "run-p", std::nullopt, {}, PluginMode::kStreaming, std::nullopt}));
  // Service b leaves out entryPoint and gets src/index.ts.
  EXPECT_EQ(c.services, (std::vector<ServiceConfig>{{"a", "services/a", "main.ts"}, {"b", "services/b", "src/index.ts"}}));
  // In a map the last of two equal keys wins, whereas repeating a size key under its two spellings
  // is a load error.
  EXPECT_EQ(c.aliases, (std::map<std::string, std::string>{{"@x", "lib/y"}}));
}

}  // namespace
}  // namespace tessary::config
