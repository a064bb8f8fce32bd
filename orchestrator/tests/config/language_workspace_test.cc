/*
 * Checks how paths are mapped to languages and put in order, and how Go modules and workspace
 * packages are discovered on disk. The path tests work on strings alone, and the ordering is also
 * compared with a slower reference written here. The discovery tests write go.mod or package.json
 * files into a temporary directory and hand over a log sink that collects events. They check the
 * result together with those events, because the reason for a skipped or missing item appears only
 * in the log.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "config/language.h"
#include "config/path_text.h"
#include "config/workspace.h"
#include "temp_dir.h"

namespace tessary::config {
namespace {

using testing_support::TempDir;

TEST(LanguageOfPath, Table) {
  struct Case {
    const char* path;
    std::optional<Language> language;
  };
  // Whole names such as Gemfile must match exactly, including case, so rakefile and Gemfile.lock
  // have no language. Otherwise the last extension decides: index.d.ts counts as ts and x.tar.gz
  // as gz. Case matters there too: .C and .H are C++, but .PY is unknown. A name that is only a
  // dot and an extension, such as .rs, has no extension, and a path that is not UTF-8 has no
  // language even when it ends in .rs.
  const std::vector<Case> cases{
      {"app/Rakefile", Language::Ruby},   {"Gemfile", Language::Ruby},       {"rakefile", std::nullopt},
      {"Gemfile.lock", std::nullopt},     {"Makefile", std::nullopt},        {"types/index.d.ts", Language::JsTs},
      {"x.tar.gz", std::nullopt},         {"lib/a.h", Language::Cpp},        {"a.m", Language::ObjC},
      {"a.mm", Language::ObjC},           {"a.C", Language::Cpp},            {"a.H", Language::Cpp},
      {"a.PY", std::nullopt},             {"a.Rs", std::nullopt},            {"a.JAVA", std::nullopt},
      {"a.M", std::nullopt},              {"src/vector.c++", Language::Cpp}, {"src/vector.h++", Language::Cpp},
      {".rs", std::nullopt},              {"rs", std::nullopt},              {"a.", std::nullopt},
      {"README", std::nullopt},           {"x.lean", Language::Lean},        {"/", std::nullopt},
      {"a/..", std::nullopt},             {"m.mjs", Language::JsTs},         {"c.cts", Language::JsTs},
      {"x.hs", Language::Haskell},        {"x.rs", Language::Rust},          {"X.java", Language::Java},
      {"b.kts", Language::Kotlin},        {"s.pyi", Language::Python},       {"main.go", Language::Go},
      {"t.txx", Language::Cpp},           {"v.swift", Language::Swift},      {"e.exs", Language::Beam},
      {"h.hrl", Language::Beam},          {"g.gemspec", Language::Ruby},     {"t.rake", Language::Ruby},
      {"/abs/dir/f.ipp", Language::Cpp},  {"bad\xff.rs", std::nullopt},      {".c++", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(language_of_path(c.path), c.language) << c.path;
}

TEST(PartitionFilesByLanguage, KeepsInputOrderAndDropsOthers) {
  // d.txt has no known language. e.lean has one in the table above, yet must not turn up in any
  // list checked here.
  const FilesByLanguage parts = partition_files_by_language({"b.rs", "a.py", "c.rs", "d.txt", "e.lean"});
  EXPECT_EQ(parts.rust, (std::vector<std::string>{"b.rs", "c.rs"}));
  EXPECT_EQ(parts.python, std::vector<std::string>{"a.py"});
  for (const auto* list : {&parts.js, &parts.haskell, &parts.java, &parts.kotlin, &parts.go, &parts.cpp,
                           &parts.swift, &parts.objc, &parts.beam, &parts.ruby}) {
    EXPECT_TRUE(list->empty());
  }
}

TEST(PathOrder, ComponentByComponent) {
  std::vector<std::string> paths{"src/a.rs", "src/a/b.rs", "lib/x.rb", "lib/x/y.rb", "a.b", "a/b", "a", "src/a-b.rs",
                                 "src/a/c.rs"};
  // Directories are compared one component at a time, not byte by byte. "a/b" comes before "a.b"
  // because the component "a" is a prefix of "a.b", although the byte "." is smaller than "/".
  sort_paths(paths);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/b", "a.b", "lib/x/y.rb", "lib/x.rb", "src/a/b.rs", "src/a/c.rs",
                                             "src/a-b.rs", "src/a.rs"}));
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape. The invalid byte becomes U+FFFD, written EF BF BD.
  EXPECT_EQ(to_utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  // A three-byte sequence cut short after two bytes gives one replacement character, not two.
  EXPECT_EQ(to_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9"));
  // These bytes would encode the surrogate U+D800, which UTF-8 does not allow.
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
}

// The component order of two paths, computed the plain way: split both
// at every "/" (empty components dropped) and compare the lists.
bool reference_path_less(const std::string& a, const std::string& b) {
  const auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    std::string part;
    // The extra slash flushes the last component, so no separate step is needed after the loop.
    // "/a//b" gives "a" and "b".
    for (const char ch : p + "/") {
      if (ch != '/') {
        part += ch;
      } else if (!part.empty()) {
        parts.push_back(part);
        part.clear();
      }
    }
    return parts;
  };
  // Vectors compare element by element and a shorter prefix comes first, so "a" sorts before
  // "a/b". Paths that differ only in extra slashes, such as "a//b" and "a/b", are equivalent.
  return split(a) < split(b);
}

TEST(PathOrder, AgreesWithSplittingIntoComponents) {
  // Short paths over a small alphabet, so that shared prefixes, repeated
  // and trailing slashes and separators next to "." and "-" all occur.
  const std::string alphabet = "ab/.-";
  // A fixed seed gives the same paths on each run, so a failure can be reproduced.
  uint32_t state = 7;
  const auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The result comes from
    // the upper bits because the low bits of such a sequence repeat after short periods.
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  std::vector<std::string> paths;
  for (int i = 0; i < 400; ++i) {
    std::string p;
    // The length is drawn once, from 0 to 8, so the empty path can occur too.
    for (int n = static_cast<int>(next() % 9); n > 0; --n) p += alphabet[next() % alphabet.size()];
    paths.push_back(p);
  }
  // Covers all 400 * 400 = 160000 ordered pairs, including both directions and each path with
  // itself, where neither may be less.
  for (const std::string& a : paths) {
    for (const std::string& b : paths) {
      ASSERT_EQ(path_less(a, b), reference_path_less(a, b)) << "[" << a << "] [" << b << "]";
    }
  }

  // sort_paths gives the same order, for lists with and without empty
  // components (repeated, leading or trailing slashes), and keeps the
  // multiplicity of every path.
  const auto sorted_by_reference = [](std::vector<std::string> list) {
    std::stable_sort(list.begin(), list.end(), reference_path_less);
    return list;
  };
  // Equivalent paths may come out in either order, so the lists cannot be compared directly. Each
  // position must hold equivalent paths, and the permutation check then makes sure that no string
  // was lost, added or changed.
  const auto same_order = [](const std::vector<std::string>& x, const std::vector<std::string>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
      if (reference_path_less(x[i], y[i]) || reference_path_less(y[i], x[i])) return false;
    }
    return std::is_permutation(x.begin(), x.end(), y.begin());
  };
  std::vector<std::string> clean;
  for (const std::string& p : paths) {
    const std::string joined = "/root/" + p;
    // A generated path that starts with a slash gives "//" after the prefix, and an empty one
    // leaves a trailing slash. Both are dropped, so this list has no empty components beyond the
    // leading slash.
    if (joined.find("//") == std::string::npos && joined.back() != '/') clean.push_back(joined);
  }
  // Guards against a filter that leaves too few paths for the check to mean anything.
  ASSERT_GT(clean.size(), 100u);
  // Added twice so that the list surely holds a duplicate, with a control byte that sorts below
  // "/".
  clean.push_back("/root/a\x01b");
  clean.push_back("/root/a\x01b");
  for (const std::vector<std::string>* list : {&paths, &clean}) {
    std::vector<std::string> sorted = *list;
    sort_paths(sorted);
    EXPECT_TRUE(same_order(sorted, sorted_by_reference(*list)));
  }
}

// The sink keeps a pointer to this object, so the object must outlive every use of the sink and
// must not be moved meanwhile.
struct Captured {
  std::vector<LogEvent> events;
  LogSink sink() {
    return [this](const LogEvent& e) { events.push_back(e); };
  }
};

TEST(DiscoverGoModule, Directives) {
  struct Case {
    std::string text;
    std::optional<std::string> module;
  };
  // Leading blanks and the carriage return are stripped. "modulefoo" is no directive, since a
  // blank must follow the keyword, and a bare "module" is passed over; the first line with a path
  // wins. Quotes and a trailing comment stay in the result unchanged.
  const std::vector<Case> cases{
      {"module demo/app\n\ngo 1.22\n", "demo/app"},
      {"  \tmodule demo/app\r\n", "demo/app"},
      {"module\tdemo/app\n", "demo/app"},
      {"modulefoo\nmodule\nmodule real/one\nmodule second\n", "real/one"},
      {"module \"demo/app\" // main\n", "\"demo/app\" // main"},
      {"go 1.21\n", std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.write("go.mod", c.text);
    Captured log;
    EXPECT_EQ(discover_go_module(dir.path(), log.sink()), c.module) << c.text;
    // Exactly one event is expected whether or not a directive is found. The check must stop the
    // test, as the next lines read the first event.
    ASSERT_EQ(log.events.size(), 1u);
    EXPECT_EQ(log.events[0].message, c.module ? "Discovered Go module path" : "go.mod found but no module directive");
    EXPECT_EQ(log.events[0].field("path"), dir.at("go.mod"));
  }
  TempDir empty;
  Captured log;
  EXPECT_EQ(discover_go_module(empty.path(), log.sink()), std::nullopt);
  EXPECT_EQ(log.events.at(0).message, "No go.mod found in project root");
  EXPECT_EQ(log.events.at(0).level, LogLevel::kDebug);
}

TEST(DiscoverWorkspacePackages, ServicesInOrderWithSkips) {
  TempDir dir;
  dir.write("packages/api/package.json", R"({"name": "demo-api", "version": "1.0.0"})");
  dir.write("packages/num/package.json", R"({"name": 5})");
  dir.write("packages/arr/package.json", R"(["name"])");
  dir.write("packages/bad/package.json", "{not json");
  dir.write("packages/web/package.json", R"({"name": "demo-api"})");
  // The list mixes two usable services with four that fail in different ways, so the result shows
  // that one failure does not end the search.
  const std::vector<ServiceConfig> services{{"api", "packages/api", "src/index.ts"},
                                            {"missing", "packages/missing", "src/index.ts"},
                                            {"num", "packages/num", "src/index.ts"},
                                            {"arr", "packages/arr", "src/index.ts"},
                                            {"bad", "packages/bad", "src/index.ts"},
                                            {"web", "packages/web/", "main.ts"}};
  Captured log;
  const std::vector<WorkspacePackage> packages = discover_workspace_packages(dir.path(), services, log.sink());
  // Both packages named demo-api are kept. The entry point is the service path, a slash and the
  // entry file, so the trailing slash of "packages/web/" yields a double one.
  EXPECT_EQ(packages, (std::vector<WorkspacePackage>{{"demo-api", "packages/api/src/index.ts", "packages/api"},
                                                     {"demo-api", "packages/web//main.ts", "packages/web/"}}));
  std::vector<std::string> warnings;
  for (const LogEvent& e : log.events) {
    // Keeps the text before the first colon, leaving out details such as a parser message. Without
    // a colon, find returns npos and the whole message is kept.
    if (e.level == LogLevel::kWarn) warnings.push_back(e.message.substr(0, e.message.find(':')));
  }
  // Warnings follow the order of the services. A name that is not a string and a top-level array
  // both count as having no name, while invalid JSON has its own message.
  EXPECT_EQ(warnings, (std::vector<std::string>{"Cannot read package.json for service 'missing'",
                                                "package.json has no 'name' field, skipping service 'num'",
                                                "package.json has no 'name' field, skipping service 'arr'",
                                                "Failed to parse package.json for service 'bad'"}));
  EXPECT_EQ(log.events[0].message, "Discovered workspace package");
  EXPECT_EQ(log.events[0].field("npm_name"), "demo-api");
  EXPECT_EQ(log.events[0].field("entry_point"), "packages/api/src/index.ts");

  Captured quiet;
  // With no services there is nothing to look up, and nothing may be logged either.
  EXPECT_TRUE(discover_workspace_packages(dir.path(), {}, quiet.sink()).empty());
  EXPECT_TRUE(quiet.events.empty());
}

}  // namespace
}  // namespace tessary::config
