// Precompiled headers shared by the files of a run: which file gets which
// header, that a file's tree is the same with it as without it, and what is
// left out (unguarded headers, headers that lead to a missing file, files
// that define macros before their includes, runs too small to gain).
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../config/temp_dir.h"
#include "cpp_parser/compile_commands.h"
#include "cpp_parser/shared_headers.h"
#include "cpp_parser/translation_unit.h"

namespace tessary::cpp_parser {
namespace {

using ::testing::Contains;
using ::testing::Not;
using testing_support::TempDir;

// The walks and builds that the files' threads share: a run that throws
// (no memory) is not done, so the next asker does the work again instead
// of waiting for ever or taking a half-made value; after a run that ends,
// nobody does it again.
TEST(SharedHeaders, SharedWorkThatThrowsIsDoneAgainByTheNextAsker) {
  RetryOnce once;
  int runs = 0;
  EXPECT_THROW(once.run([&] {
    ++runs;
    throw std::bad_alloc();
  }),
               std::bad_alloc);
  EXPECT_FALSE(once.done);
  std::vector<std::thread> askers;
  std::atomic<int> done_runs{0};
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&] { once.run([&] { done_runs.fetch_add(1); }); });
  }
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(done_runs.load(), 1);
  EXPECT_TRUE(once.done);
}

TEST(SharedHeaders, HeadersComeFirst) {
  struct Case {
    const char* source;
    bool first;
  };
  const Case cases[] = {
      {"#include <vector>\nint x;\n", true},
      {"#include <vector>\n#define N 3\nint x[N];\n", true},
      {"#define _GNU_SOURCE\n#include <stdio.h>\n", false},
      {"#pragma once\n#include \"a.h\"\n#undef X\n", true},
      {"#ifndef A_H\n#define A_H\n#include <vector>\n#endif\n", true},
      {"#ifndef A_H\n#define B_H\n#include <vector>\n#endif\n", false},
      {"#include <a.h>\n#undef assert\n#include <b.h>\n", false},
      {"", true},
  };
  for (const Case& c : cases) EXPECT_EQ(headers_come_first(c.source), c.first) << c.source;
}

TEST(SharedHeaders, FreeOfConditions) {
  struct Case {
    const char* source;
    bool free;
  };
  const Case cases[] = {
      {"#include <time.h>\nint x;\n", true},
      {"#ifndef A_H\n#define A_H\nint x;\n#endif\n", true},
      {"#pragma once\n#ifdef CLOCK_MONOTONIC\nint x;\n#endif\n", false},
      {"#ifndef A_H\n#define A_H\n#if defined(X)\n#endif\n#endif\n", false},
      {"#ifndef NDEBUG\nint x;\n#endif\n", false},
      {"#include <a.h>\n#elif 1\n", false},
      // Tests of what only the compiler defines go the same way after any header.
      {"#pragma once\ninline void f() {\n#if defined(__x86_64__) || defined(__i386__)\n  g();\n#else\n  h();\n#endif\n}\n",
       true},
      {"#ifndef A_H\n#define A_H\n#ifdef __clang__\n#elif __GNUC__ >= 12\n#endif\n#endif\n", true},
      // A system header defines __GLIBC__; a name beside a compiler's one is a test of it.
      {"#pragma once\n#if defined(__GLIBC__)\n#endif\n", false},
      {"#pragma once\n#if defined(__x86_64__) && HAVE_SSE\n#endif\n", false},
      {"#pragma once\n#ifdef __linux__\n#elif defined(CLOCK_MONOTONIC)\n#endif\n", false},
      {"#pragma once\n#if 1\n#endif\n", false},
      {"#pragma once\n#else\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(free_of_conditions(c.source), c.free) << c.source;
}

class SharedHeadersProject : public ::testing::Test {
 protected:
  void SetUp() override {
    write("inc/shape.h", "#pragma once\n#include <string>\n#include <vector>\nstruct Shape {\n"
                         "  std::string name;\n  std::vector<int> sides;\n  int count() const { return sides.size(); }\n};\n");
    write("inc/guarded.h", "#ifndef GUARDED_H\n#define GUARDED_H\n#include \"shape.h\"\n"
                           "inline int twice(const Shape& s) { return 2 * s.count(); }\n#endif\n");
    write("inc/twice.h", "#pragma once\n#include \"guarded.h\"\n#include <missing_system_header.h>\n"
                         "inline int four(const Shape& s) { return 2 * twice(s); }\n");
    write("inc/thrice.h", "#pragma once\n#include \"shape.h\"\ninline int thrice(const Shape& s) { return 3 * s.count(); }\n");
    write("inc/top.h", "#pragma once\n#include \"thrice.h\"\n#include \"guarded.h\"\n"
                       "inline int six(const Shape& s) { return thrice(s) + twice(s); }\n");
    write("inc/plain.h", "// included more than once on purpose\nstruct Plain { int v; };\n");
    write("inc/broken.h", "#pragma once\n#include \"generated.inc\"\nint broken();\n");
    write("src/a.cc", "#include \"guarded.h\"\n#include <map>\nint a(const Shape& s) {\n"
                      "  std::map<int, int> m;\n  return twice(s) + s.count() + m.size();\n}\n");
    write("src/b.cc", "#include \"shape.h\"\n#include \"broken.h\"\nint b(Shape s) { return s.count(); }\n");
    write("src/c.cc", "#define LATE 1\n#include \"shape.h\"\nint c() { return LATE; }\n");
    write("inc/clock.h", "#pragma once\n#include <time.h>\n#ifdef CLOCK_MONOTONIC\nint now();\n#endif\n");
    write("src/d.cc", "#include \"clock.h\"\nint d() { return 0; }\n");
    // Templates instantiated in the file, at file scope and in a namespace:
    // their instantiations are not declarations of the file.
    write("src/e.cc", "#include \"shape.h\"\ntemplate <typename T> T twice_t(T v) { return v + v; }\n"
                      "namespace n {\ntemplate <typename T> struct Box {\n  T get() const { return v; }\n  T v;\n};\n"
                      "int use() {\n  Box<int> b{1};\n  return b.get() + twice_t(2);\n}\n}  // namespace n\n"
                      "template <> long twice_t<long>(long v) { return v; }\n");
    // twice.h includes a <...> header that is nowhere: the project header
    // is built without it.
    write("src/f.cc", "#include \"twice.h\"\nint f(const Shape& s) { return four(s); }\n");
    // Calls of a std template and of a project inline function, whose
    // bodies the shared header skips, beside errors (a misspelt member, a
    // name declared nowhere) that the parse does not correct.
    write("src/g.cc", "#include \"guarded.h\"\n#include <map>\nint g(Shape s) {\n"
                      "  std::map<int, Shape> m;\n  m.emplace(1, s);\n  s.sides.push_back(twice(s));\n"
                      "  return s.cont() + undeclared(s) + m.at(1).count();\n}\n");
    for (int i = 0; i < 6; ++i) write("src/more" + std::to_string(i) + ".cc", "#include \"shape.h\"\nint m() { return 1; }\n");
  }

  void write(const std::string& name, const std::string& text) { files_.push_back(dir_.write(name, text)); }

  std::vector<std::string> args(const std::string& path) const {
    return with_language_defaults({"-I" + dir_.at("inc")}, path);
  }

  std::string tree(const std::string& path, const std::vector<std::string>& parse_args) const {
    auto source = read(path);
    auto text = parse_to_json(source, path, parse_args);
    EXPECT_TRUE(text.ok()) << path;
    return text.ok() ? text.value() : std::string();
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  std::vector<std::string> files_;
};

TEST_F(SharedHeadersProject, SameTreesWithTheSharedHeader) {
  std::string pch;
  {
    SharedHeaders headers(files_);
    // The first file of an argument set is parsed as it is.
    const std::string first = dir_.at("src/a.cc");
    EXPECT_EQ(headers.arguments_for(first, read(first), args(first)), args(first));
    // So is the first header file, which takes the header files' system
    // header (not the one a source file falls back to).
    const std::string twice = dir_.at("inc/twice.h");
    EXPECT_EQ(headers.arguments_for(twice, read(twice), args(twice)), args(twice));
    for (const std::string& name : {"src/a.cc", "inc/shape.h", "inc/guarded.h", "inc/thrice.h", "inc/twice.h", "inc/top.h",
                                    "src/b.cc", "src/e.cc", "src/f.cc", "src/g.cc", "src/more0.cc"}) {
      const std::string path = dir_.at(name);
      const std::vector<std::string> plain = args(path);
      const std::vector<std::string> shared = headers.arguments_for(path, read(path), plain);
      ASSERT_EQ(shared.size(), plain.size() + 2) << name;
      EXPECT_EQ(shared[plain.size()], "-include-pch");
      pch = shared.back();
      EXPECT_TRUE(std::filesystem::exists(pch));
      EXPECT_EQ(tree(path, shared), tree(path, plain)) << name;
    }
    // The calls are in the tree, each naming what it calls.
    const std::string g = dir_.at("src/g.cc");
    const std::string g_tree = tree(g, headers.arguments_for(g, read(g), args(g)));
    for (const std::string& callee : {"twice", "push_back", "emplace", "at", "count"}) {
      EXPECT_TRUE(std::regex_search(g_tree, std::regex("\"kind\":\"CallExpr\"[^{}]*\"name\":\"" + callee + "\""))) << callee;
    }
    // A source file and a header get different headers: the header's own
    // declarations are never in the one it is parsed with.
    const std::string a = dir_.at("src/a.cc");
    const std::string h = dir_.at("inc/shape.h");
    EXPECT_NE(headers.arguments_for(a, read(a), args(a)).back(), headers.arguments_for(h, read(h), args(h)).back());
    // Unless the source file's <...> headers are all in the header files'
    // one, which is ready first: the source file then takes that one.
    const std::string more = dir_.at("src/more0.cc");
    EXPECT_EQ(headers.arguments_for(more, read(more), args(more)).back(),
              headers.arguments_for(h, read(h), args(h)).back());
    // A header that includes project headers two deep takes the system
    // header too: none of the project headers comes before its own parse.
    const std::string top = dir_.at("inc/top.h");
    EXPECT_EQ(headers.arguments_for(top, read(top), args(top)).back(), headers.arguments_for(h, read(h), args(h)).back());
    // A macro defined before the includes could change them, and so could
    // a header's #ifdef of a macro that a shared header defines.
    for (const std::string& name : {"src/c.cc", "src/d.cc", "inc/clock.h"}) {
      const std::string path = dir_.at(name);
      EXPECT_EQ(headers.arguments_for(path, read(path), args(path)), args(path)) << name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(pch)) << "the folder goes with the object";
}

// With the run's files known beforehand, the headers are built from the
// start: no file is parsed without one for being the first to ask, each
// file gets what it would get when asked, and the files that take none come
// first in the order.
TEST_F(SharedHeadersProject, StartedHeadersServeEveryFileFromTheFirst) {
  std::vector<std::pair<std::string, std::vector<std::string>>> with_args;
  for (const std::string& path : files_) with_args.emplace_back(path, args(path));
  std::vector<std::vector<std::string>> asked;
  {
    SharedHeaders lazy(files_);
    for (int round = 0; round < 2; ++round) {  // the second round: every header built
      asked.clear();
      for (const auto& [path, plain] : with_args) asked.push_back(lazy.arguments_for(path, read(path), plain));
    }
  }
  SharedHeaders headers(files_);
  const std::vector<size_t> order = headers.start(with_args, 3);
  ASSERT_EQ(order.size(), files_.size());
  EXPECT_EQ(std::set<size_t>(order.begin(), order.end()).size(), files_.size());
  bool seen_shared = false;
  for (const size_t i : order) {
    const auto& [path, plain] = with_args[i];
    const std::vector<std::string> shared = headers.arguments_for(path, read(path), plain);
    // The same header kind as a run that asks lazily (the files differ by
    // folder only).
    ASSERT_EQ(shared.size(), asked[i].size()) << path;
    const bool takes_one = shared.size() == plain.size() + 2;
    EXPECT_FALSE(seen_shared && !takes_one) << path << " waits behind files that take a header";
    seen_shared = seen_shared || takes_one;
    if (takes_one && path.ends_with("more1.cc")) EXPECT_EQ(tree(path, shared), tree(path, plain));
  }
  // A file changed since start is decided again on its new text.
  const std::string late = dir_.at("src/more2.cc");
  EXPECT_EQ(headers.arguments_for(late, "#define EARLY 1\n#include \"shape.h\"\n", args(late)), args(late));
}

// Guarded header files that would take a level get their trees from one
// parse of their group: each the tree of its own parse. The groups are
// parsed on start's threads, within the limit start is given; a file may
// ask with another (the analysis's limit holds the path's length): a tree
// that fits in it is the file's, one that does not is left to its own
// parse. Headers that reach an include nowhere to be found, files changed
// since start and files asked for twice are parsed on their own.
TEST_F(SharedHeadersProject, GroupedHeadersGetTheTreesOfTheirOwnParse) {
  std::vector<std::pair<std::string, std::vector<std::string>>> with_args;
  for (const std::string& path : files_) with_args.emplace_back(path, args(path));
  SharedHeaders headers(files_);
  const uint64_t limit = 1 << 20;
  const std::vector<size_t> order = headers.start(with_args, 8, limit);
  const std::string shape = dir_.at("inc/shape.h");
  EXPECT_FALSE(headers.grouped_tree(shape, "struct Changed {};\n", args(shape), kDefaultMaxTreeBytes));
  std::vector<std::string> grouped;
  std::vector<size_t> at;  // the places in `order` of the grouped files
  size_t first_shared = order.size();
  const std::string thrice = dir_.at("inc/thrice.h");
  for (size_t k = 0; k < order.size(); ++k) {
    const auto& [path, plain] = with_args[order[k]];
    if (path == thrice) {
      EXPECT_FALSE(headers.grouped_tree(path, read(path), plain, 16)) << "a tree larger than the limit";
    }
    // The first grouped file asks with a larger limit than the groups'.
    if (auto tree_text = headers.grouped_tree(path, read(path), plain, at.empty() ? kDefaultMaxTreeBytes : limit)) {
      ASSERT_TRUE(tree_text->ok()) << path;
      EXPECT_EQ(tree_text->value(), tree(path, plain)) << path;
      grouped.push_back(path.substr(dir_.at("").size()));
      at.push_back(k);
    } else if (headers.arguments_for(path, read(path), plain).size() != plain.size() && first_shared == order.size()) {
      first_shared = k;
    }
  }
  EXPECT_THAT(grouped, ::testing::UnorderedElementsAre("inc/shape.h", "inc/guarded.h", "inc/thrice.h", "inc/top.h"));
  // The groups are parsed on start's threads, so that none of their files
  // holds up the files behind it: they come last, after the files that
  // parse with a shared header.
  ASSERT_EQ(at.size(), 4u);
  EXPECT_LT(first_shared, at[0]);
  EXPECT_EQ(at[0], order.size() - 4);
  const std::string top = dir_.at("inc/top.h");
  EXPECT_FALSE(headers.grouped_tree(top, read(top), args(top), kDefaultMaxTreeBytes)) << "taken already";
}

// The files are decided on as many threads as the run has, and they ask
// for the same include walks at once: the order and the header each file
// shares with which others are those of a run decided on one thread.
TEST_F(SharedHeadersProject, DecisionsDoNotDependOnTheThreads) {
  std::vector<std::pair<std::string, std::vector<std::string>>> with_args;
  for (const std::string& path : files_) with_args.emplace_back(path, args(path));
  // Per file in order: the index of the first file that takes the same
  // header, or -1 for none.
  auto decide = [&](size_t threads) {
    SharedHeaders headers(files_);
    std::vector<std::pair<size_t, int>> out;
    std::map<std::string, int> first_of;
    for (const size_t i : headers.start(with_args, threads)) {
      const auto& [path, plain] = with_args[i];
      const std::vector<std::string> shared = headers.arguments_for(path, read(path), plain);
      int shares = -1;
      if (shared.size() == plain.size() + 2) shares = first_of.emplace(shared.back(), static_cast<int>(i)).first->second;
      out.emplace_back(i, shares);
    }
    return out;
  };
  const auto alone = decide(1);
  EXPECT_TRUE(std::any_of(alone.begin(), alone.end(), [](const auto& d) { return d.second >= 0; }));
  EXPECT_EQ(decide(16), alone);
}

TEST_F(SharedHeadersProject, AFileThatCannotBeReadIsParsedWithoutIt) {
  const std::string a = dir_.at("src/a.cc");
  std::vector<std::string> broken = args(a);
  broken.emplace_back("-include-pch");
  broken.push_back(dir_.write("bad.pch", "not a precompiled header"));
  EXPECT_EQ(tree(a, broken), tree(a, args(a)));
}

// A header file is parsed after none of the project's headers: one that
// it does not include could add an overload that its call finds by its
// argument's namespace, and make the call ambiguous.
// Shares the headers of `files`, each parsed with `include` on its include
// path, and checks that `file` parses with its shared header to the tree of
// its own parse; `check_header`, when given, is called with the shared
// header's path while it exists.
void expect_shared_parse_is_own(const std::vector<std::string>& files, const std::string& file,
                                const std::string& include,
                                const std::function<void(const std::string&)>& check_header = {}) {
  auto args = [&](const std::string& path) { return with_language_defaults({"-I" + include}, path); };
  std::vector<std::pair<std::string, std::vector<std::string>>> with_args;
  for (const std::string& path : files) with_args.emplace_back(path, args(path));
  SharedHeaders headers(files);
  headers.start(with_args, 2);
  std::ifstream in(file);
  const std::string source((std::istreambuf_iterator<char>(in)), {});
  const std::vector<std::string> shared = headers.arguments_for(file, source, args(file));
  ASSERT_THAT(shared, Contains("-include-pch"));
  if (check_header) check_header(shared.back());
  auto own = parse_to_json(source, file, args(file));
  auto with_header = parse_to_json(source, file, shared);
  ASSERT_TRUE(own.ok() && with_header.ok());
  EXPECT_EQ(with_header.value(), own.value());
}

TEST(SharedHeaders, AHeaderSeesOnlyTheProjectHeadersItIncludes) {
  const TempDir dir;
  std::vector<std::string> files;
  auto write = [&](const std::string& name, const std::string& text) {
    files.push_back(dir.write(name, text));
    return files.back();
  };
  write("inc/w.h", "#pragma once\n#include <vector>\nnamespace q { struct W { std::vector<int> v; }; }\n"
                  "inline int put(q::W&, int) { return 1; }\n");
  write("inc/more.h", "#pragma once\n#include \"w.h\"\nnamespace q { inline int put(W&, int) { return 2; } }\n");
  write("inc/mid.h", "#pragma once\n#include \"more.h\"\nint mid();\n");
  // Unguarded, so parsed on its own rather than in a group (and so is
  // use2.h); it reaches headers three deep, deeper than more.h.
  const std::string use = write("inc/use.h", "#include \"w.h\"\n#include \"deep.h\"\n"
                                             "inline int use(q::W& w) { return put(w, 1); }\n");
  write("inc/use2.h", "#include \"deep.h\"\nint use2();\n");
  write("inc/deep.h", "#pragma once\n#include \"mid2.h\"\n");
  write("inc/mid2.h", "#pragma once\n#include \"w.h\"\nint mid2();\n");
  for (int i = 0; i < 6; ++i) write("src/s" + std::to_string(i) + ".cc", "#include \"mid.h\"\nint s() { return mid(); }\n");
  expect_shared_parse_is_own(files, use, dir.at("inc"));
}

// Only the source files include <map>: a header file that uses std::map
// without including it does not find it, as in its own parse.
TEST(SharedHeaders, AHeaderSeesOnlyTheSystemHeadersThatHeaderFilesInclude) {
  const TempDir dir;
  std::vector<std::string> files;
  auto write = [&](const std::string& name, const std::string& text) {
    files.push_back(dir.write(name, text));
    return files.back();
  };
  // Unguarded, so each is parsed on its own rather than in a group.
  const std::string uses_map =
      write("inc/h.h", "#include <vector>\ninline int count() {\n  std::map<int, int> m;\n  std::vector<int> v;\n"
                       "  return m.size() + v.size();\n}\n");
  write("inc/h2.h", "#include <vector>\nint other(std::vector<int>& v);\n");
  for (int i = 0; i < 6; ++i) {
    write("src/s" + std::to_string(i) + ".cc", "#include <map>\n#include \"h.h\"\nint s() { return count(); }\n");
  }
  expect_shared_parse_is_own(files, uses_map, dir.at("inc"));
}

// Source files that include no project header get no project header: the
// run plans every file's system header behind it, so even the first file
// asking takes that one, with its own tree.
TEST(SharedHeaders, SourcesFallBackToThePlannedSystemHeader) {
  const TempDir dir;
  std::vector<std::pair<std::string, std::vector<std::string>>> with_args;
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) {
    const std::string path = dir.write("s" + std::to_string(i) + ".cc",
                                       "#include <vector>\nint f" + std::to_string(i) +
                                           "() { return std::vector<int>(3).size(); }\n");
    files.push_back(path);
    with_args.emplace_back(path, with_language_defaults({}, path));
  }
  SharedHeaders headers(files);
  const std::vector<size_t> order = headers.start(with_args, 2);
  ASSERT_EQ(order.size(), files.size());
  const auto& [path, plain] = with_args[order.front()];
  std::ifstream in(path);
  const std::string source(std::istreambuf_iterator<char>(in), {});
  const std::vector<std::string> shared = headers.arguments_for(path, source, plain);
  ASSERT_EQ(shared.size(), plain.size() + 2);
  EXPECT_EQ(shared[plain.size()], "-include-pch");
  auto own = parse_to_json(source, path, plain);
  auto with_header = parse_to_json(source, path, shared);
  ASSERT_TRUE(own.ok() && with_header.ok());
  EXPECT_EQ(with_header.value(), own.value());
}

// The files of one run, under a folder of their own.
struct RunFiles {
  TempDir dir;
  std::vector<std::string> files;
  std::string write(const std::string& name, const std::string& text) {
    files.push_back(dir.write(name, text));
    return files.back();
  }
};

// The files of the header files' system header are handed out so that no
// long parse sits among short ones: its source files first (they parse
// function bodies), then its header files by the text their parse reads,
// their own and the project headers they reach (parsed as text after that
// header). Every file here takes that header (none is grouped: each header
// reaches an include that is not found, or is alone of its kind), and each
// tree stays its own.
TEST(SharedHeaders, FilesOfTheHeaderFilesSystemHeaderAreOrderedByTheTextTheyParse) {
  RunFiles run;
  auto write = [&](const std::string& name, const std::string& text) { return run.write(name, text); };
  auto declarations = [](const std::string& prefix, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "int " + prefix + std::to_string(i) + "(const std::string& s);\n";
    return text;
  };
  write("inc/longer.h", "#pragma once\n#include <string>\n#include \"nowhere.h\"\n" + declarations("longer", 200));
  write("inc/big.hpp", "#pragma once\n#include <string>\n" + declarations("big", 800));
  write("inc/reaches_big.h", "#pragma once\n#include <string>\n#include \"big.hpp\"\n#include \"nowhere.h\"\n"
                             "int reaches();\n");
  for (int i = 0; i < 6; ++i) {
    write("src/s" + std::to_string(i) + ".cc",
          "#include <string>\nint s" + std::to_string(i) + "(std::string v) { return v.size(); }\n");
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> with_args;
  for (const std::string& path : run.files) {
    with_args.emplace_back(path, with_language_defaults({"-I" + run.dir.at("inc")}, path));
  }
  auto order_of = [&](size_t threads) {
    SharedHeaders headers(run.files);
    std::vector<std::string> names;
    std::string pch;
    for (const size_t i : headers.start(with_args, threads)) {
      const auto& [path, plain] = with_args[i];
      std::ifstream in(path);
      const std::string source(std::istreambuf_iterator<char>(in), {});
      const std::vector<std::string> shared = headers.arguments_for(path, source, plain);
      EXPECT_EQ(shared.size(), plain.size() + 2) << path;
      // The trees once: the second run checks the order only.
      if (shared.size() == plain.size() + 2 && threads == 1) {
        if (pch.empty()) pch = shared.back();
        EXPECT_EQ(shared.back(), pch) << path;
        auto own = parse_to_json(source, path, plain);
        auto with_header = parse_to_json(source, path, shared);
        EXPECT_TRUE(own.ok() && with_header.ok() && own.value() == with_header.value()) << path;
      }
      names.push_back(path.substr(run.dir.at("").size()));
    }
    return names;
  };
  const std::vector<std::string> names = order_of(1);
  ASSERT_EQ(names.size(), 9u);
  for (size_t k = 0; k < 6; ++k) EXPECT_TRUE(names[k].starts_with("src/")) << names[k];
  EXPECT_EQ(std::vector<std::string>(names.begin() + 6, names.end()),
            (std::vector<std::string>{"inc/reaches_big.h", "inc/big.hpp", "inc/longer.h"}));
  EXPECT_EQ(order_of(8), names);
}

// Header files that reach no <...> header leave their system header
// unbuilt: their group is parsed without one, and each file still gets the
// tree of its own parse, also when it asks while start's threads may be
// parsing its group.
TEST(SharedHeaders, GroupWithoutItsSystemHeaderGivesTheFilesOwnTrees) {
  RunFiles run;
  std::vector<std::string> headers_written;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    headers_written.push_back(run.write("inc/plain" + n + ".h", "#pragma once\n#include \"base.h\"\nstruct Plain" + n +
                                                                   " : Base { int v" + n + "; };\n"));
  }
  run.write("inc/base.h", "#pragma once\nstruct Base { int b; };\n");
  run.write("src/a.cc", "#include \"plain0.h\"\nint a() { return Plain0{}.v0; }\n");
  run.write("src/b.cc", "#include \"plain1.h\"\nint b() { return Plain1{}.v1; }\n");
  std::vector<std::pair<std::string, std::vector<std::string>>> with_args;
  for (const std::string& path : run.files) {
    with_args.emplace_back(path, with_language_defaults({"-I" + run.dir.at("inc")}, path));
  }
  SharedHeaders headers(run.files);
  (void)headers.start(with_args, 8);
  size_t grouped = 0;
  for (const auto& [path, plain] : with_args) {
    std::ifstream in(path);
    const std::string source(std::istreambuf_iterator<char>(in), {});
    auto tree_text = headers.grouped_tree(path, source, plain, kDefaultMaxTreeBytes);
    if (!tree_text) continue;
    ++grouped;
    auto own = parse_to_json(source, path, plain);
    ASSERT_TRUE(tree_text->ok() && own.ok()) << path;
    EXPECT_EQ(tree_text->value(), own.value()) << path;
  }
  EXPECT_GE(grouped, headers_written.size());
}

// Checks which of `names` the built header at `path` was read from: a
// built header names the files it was read from.
void expect_held(const std::string& path, const std::vector<std::pair<std::string, bool>>& names) {
  std::ifstream in(path, std::ios::binary);
  const std::string pch((std::istreambuf_iterator<char>(in)), {});
  for (const auto& [name, held] : names) EXPECT_EQ(pch.find(name) != std::string::npos, held) << name;
}

// The project header holds the <...> headers that two of its files reach or
// more, also when they reach them only through a project header that it does
// not hold (deque.h, unguarded); one a single source reaches (<complex>) or
// only a header file no source includes (<list>) is left to that file's
// parse, whose tree stays its own.
TEST(SharedHeaders, TheProjectHeaderHoldsTheSystemHeadersTwoFilesReach) {
  RunFiles run;
  auto write = [&](const std::string& name, const std::string& text) { return run.write(name, text); };
  write("inc/shape.h", "#pragma once\n#include <vector>\nstruct Shape { std::vector<int> sides; };\n");
  write("inc/deque.h", "#include <deque>\nint queued(std::deque<int>& q);\n");
  write("inc/lonely.h", "#pragma once\n#include <list>\nint listed(std::list<int>& l);\n");
  write("src/q0.cc", "#include \"shape.h\"\n#include \"deque.h\"\nint q0() { return 0; }\n");
  write("src/q1.cc", "#include \"shape.h\"\n#include \"deque.h\"\nint q1() { return 1; }\n");
  const std::string complex = write("src/c.cc", "#include <complex>\n#include \"shape.h\"\n"
                                                "double c(std::complex<double> z) { return std::abs(z); }\n");
  for (int i = 0; i < 5; ++i) write("src/s" + std::to_string(i) + ".cc", "#include \"shape.h\"\nint s();\n");
  expect_shared_parse_is_own(run.files, complex, run.dir.at("inc"), [](const std::string& path) {
    expect_held(path, {{"/vector", true}, {"/deque", true}, {"/complex", false}, {"/list", false}});
  });
}

// Sources that never reach the run's heaviest <...> header (<chrono>, the
// largest file here) take a lighter project header without it, and those
// that reach it the project header with it; each file's tree stays its own.
// One whose include is not found keeps the project header: after the fatal
// error its tree depends on what was declared before.
TEST(SharedHeaders, SourcesThatNeverReachTheHeavyHeaderTakeALighterOne) {
  RunFiles run;
  auto write = [&](const std::string& name, const std::string& text) { return run.write(name, text); };
  write("inc/shape.h", "#pragma once\n#include <vector>\nstruct Shape { std::vector<int> sides; };\n");
  write("inc/clock.h", "#pragma once\n#include <chrono>\nusing Ticks = std::chrono::milliseconds;\n");
  write("inc/line.h", "#pragma once\n#include <list>\nint lines(std::list<int>& l);\n");
  std::vector<std::string> timed;
  for (int i = 0; i < 3; ++i) {
    timed.push_back(write("src/t" + std::to_string(i) + ".cc",
                          "#include \"shape.h\"\n#include \"clock.h\"\nlong t() { return Ticks(3).count(); }\n"));
  }
  std::vector<std::string> plain;
  for (int i = 0; i < 5; ++i) {
    plain.push_back(write("src/s" + std::to_string(i) + ".cc",
                          "#include \"shape.h\"\n#include \"line.h\"\nint s() { return Shape().sides.size(); }\n"));
  }
  const std::string gap = write("src/gap.cc", "#include \"shape.h\"\n#include \"nowhere.h\"\nint gap();\n");
  struct Case {
    std::string file;
    bool chrono_held;
  };
  for (const Case& c : {Case{plain.front(), false}, Case{timed.front(), true}}) {
    SCOPED_TRACE(c.file);
    expect_shared_parse_is_own(run.files, c.file, run.dir.at("inc"), [&](const std::string& path) {
      expect_held(path, {{"/vector", true}, {"/chrono", c.chrono_held}, {"line.h", true}});
    });
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> with_args;
  for (const std::string& path : run.files) {
    with_args.emplace_back(path, with_language_defaults({"-I" + run.dir.at("inc")}, path));
  }
  SharedHeaders headers(run.files);
  headers.start(with_args, 2);
  const std::vector<std::string> plain_args = with_args.back().second;
  const std::vector<std::string> shared = headers.arguments_for(gap, "#include \"shape.h\"\n#include \"nowhere.h\"\nint gap();\n", plain_args);
  ASSERT_THAT(shared, Contains("-include-pch"));
  expect_held(shared.back(), {{"/chrono", true}});
}

// The files each #include of a tree finds, in order.
std::vector<std::string> included_paths(const std::string& tree) {
  static const std::regex kPath(R"re("path":"([^"]*)")re");
  std::vector<std::string> out;
  for (auto m = std::sregex_iterator(tree.begin(), tree.end(), kPath); m != std::sregex_iterator(); ++m) {
    out.push_back((*m)[1].str());
  }
  return out;
}

// A project without a compilation database, with a header named like a
// system one (sub/glob.h): with the default arguments a <glob.h> finds the
// system's, a "glob.h" beside it the project's, and a <...> name that only
// a header folder holds (quiet.h) the project's. Sharing headers keeps
// every file's tree its own: main.cc's pick(3L) is the int one of its own
// parse (the project's glob.h, with a long one, it never includes), and
// the shared header holds no project header that a <...> name two files
// include (quiet.h) may find.
TEST(SharedHeaders, DefaultArgumentsFindSystemHeadersAheadOfHeaderFolders) {
  RunFiles run;
  auto write = [&](const std::string& name, const std::string& text) { return run.write(name, text); };
  const std::string project_glob = write("sub/glob.h", "#pragma once\ninline long pick(long v) { return v; }\n");
  const std::string api = write("include/lib/api.h", "#pragma once\ninline int pick(int v) { return v; }\n");
  const std::string quiet = write("only/quiet.h", "#pragma once\nint quiet();\n");
  const std::string sibling = write("sub/a.cc", "#include <glob.h>\n#include \"glob.h\"\n"
                                                "long a(glob_t* g) { auto r = pick(3L); return r + g->gl_pathc; }\n");
  const std::string main = write("main.cc", "#include <lib/api.h>\n#include <quiet.h>\n#include <glob.h>\n"
                                            "int main() { glob_t g{}; auto r = pick(3L); return r + quiet() + g.gl_pathc; }\n");
  const std::string quiet_too = write("q.cc", "#include <quiet.h>\nint q() { return quiet(); }\n");
  std::vector<std::string> sources = {sibling, main, quiet_too};
  for (int i = 0; i < 6; ++i) {
    sources.push_back(
        write("s" + std::to_string(i) + ".cc", "#include <vector>\n#include <lib/api.h>\nint s" + std::to_string(i) +
                                                            "(std::vector<int>& v) { return pick(1) + v.size(); }\n"));
  }
  const std::vector<std::string> defaults = default_compile_args(run.dir.path(), run.files);
  auto args = [&](const std::string& path) { return with_language_defaults(defaults, path); };
  auto source_of = [](const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  auto own_tree = [&](const std::string& path) {
    auto text = parse_to_json(source_of(path), path, args(path));
    EXPECT_TRUE(text.ok()) << path;
    return text.ok() ? text.value() : std::string();
  };
  struct Case {
    std::string file;
    std::vector<std::string> project;  // each include's file when the project's, "" when the system's
  };
  for (const Case& c : {Case{sibling, {"", project_glob}}, Case{main, {api, quiet, ""}}}) {
    SCOPED_TRACE(c.file);
    const std::vector<std::string> found = included_paths(own_tree(c.file));
    ASSERT_EQ(found.size(), c.project.size());
    for (size_t i = 0; i < found.size(); ++i) {
      if (c.project[i].empty()) {
        EXPECT_THAT(found[i], ::testing::EndsWith("/glob.h"));
        EXPECT_NE(found[i], project_glob);
      } else {
        EXPECT_EQ(found[i], c.project[i]);
      }
    }
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> with_args;
  for (const std::string& path : run.files) with_args.emplace_back(path, args(path));
  SharedHeaders headers(run.files);
  headers.start(with_args, 2);
  for (const std::string& path : sources) {
    SCOPED_TRACE(path);
    const std::string source = source_of(path);
    const std::vector<std::string> shared = headers.arguments_for(path, source, args(path));
    // Those reaching a <...> name a header folder holds are parsed as
    // they are; the others share a header.
    if (path != sibling && path != main && path != quiet_too) {
      ASSERT_THAT(shared, Contains("-include-pch"));
      expect_held(shared.back(), {{"lib/api.h", true}, {"only/quiet.h", false}});
    }
    auto with_header = parse_to_json(source, path, shared);
    ASSERT_TRUE(with_header.ok());
    EXPECT_EQ(with_header.value(), own_tree(path));
  }
}

TEST(SharedHeaders, SmallRunsShareNothing) {
  const TempDir dir;
  const std::string a = dir.write("a.cc", "#include <vector>\nint f() { return 0; }\n");
  SharedHeaders headers({a, dir.write("b.cc", "int g();\n")});
  const std::vector<std::string> plain = with_language_defaults({}, a);
  EXPECT_EQ(headers.arguments_for(a, "#include <vector>\n", plain), plain);
  EXPECT_THAT(headers.arguments_for(a, "", plain), Not(Contains("-include-pch")));
}

}  // namespace
}  // namespace tessary::cpp_parser
