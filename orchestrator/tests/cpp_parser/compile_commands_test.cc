// The compilation database: reading it, splitting "command" strings and
// selecting a file's arguments.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../config/temp_dir.h"
#include "cpp_parser/compile_commands.h"

namespace tessary::cpp_parser {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::TempDir;

// Only spaces and tabs part words; line feeds and carriage returns stay inside them. A backslash
// drops out and keeps the next character, except within single quotes, where it is literal. Inside
// double quotes it drops out before any character, so "a\b" gives ab.
TEST(SplitCommand, ShellWords) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // A word is kept only if it has text: a lone pair of quotes vanishes, while -DX="" survives as
  // -DX=. Unfinished input is no error either: a final backslash is dropped, and an open quote
  // runs to the end.
  const std::vector<Case> cases = {
      {R"(clang++ -I"my dir" -DNAME='a b' -c foo.cpp)", {"clang++", "-Imy dir", "-DNAME=a b", "-c", "foo.cpp"}},
      {R"(a\ b c)", {"a b", "c"}},
      {R"(x "q\"uote" y)", {"x", "q\"uote", "y"}},
      {R"('back\slash')", {"back\\slash"}},
      {R"("a\b")", {"ab"}},
      {"one\ntwo\rthree", {"one\ntwo\rthree"}},
      {"  spaced\t\tout  ", {"spaced", "out"}},
      {R"(lone "" '' words)", {"lone", "words"}},
      {R"(-DX="")", {"-DX="}},
      {R"(trailing\)", {"trailing"}},
      {R"(open "quote runs on)", {"open", "quote runs on"}},
      {"\\é caf\\é", {"é", "café"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_command(c.text), c.want) << c.text;
}

TEST(CompileArgs, OnlyIncludeDefineAndStandardOptionsPass) {
  CompileCommands commands;
  // Options are taken with their values, joined or separate, so "-I" brings "dir" along and "-x"
  // takes "c" away with it. Anything outside the accepted kinds is left out, including plugin
  // loading, -UZ and the output name. The entry's directory is empty, so relative paths stay as
  // written.
  commands.insert("/p/a.cpp", CompileCommand{"", {"clang", "-Iinc", "-I", "dir", "-DX", "-std=gnu++20", "-isystem",
                                                  "/sys", "-include", "pre.h", "-isystem/opt/inc", "-O2", "-c",
                                                  "a.cpp", "-D", "Y=1", "-fplugin=evil.so", "-Xclang", "-load",
                                                  "-Xclang", "evil.so", "-x", "c", "-Wall", "-UZ", "-o", "a.o"}});
  EXPECT_THAT(compile_args_for(commands, "/p/a.cpp"),
              ElementsAre("-Iinc", "-I", "dir", "-DX", "-std=gnu++20", "-isystem", "/sys", "-include", "pre.h",
                          "-isystem/opt/inc", "-D", "Y=1"));
  // An option at the end with no value after it passes on alone, and nothing past the end of the
  // list is read.
  commands.insert("/p/b.cpp", CompileCommand{"", {"-isystem"}});
  EXPECT_THAT(compile_args_for(commands, "/p/b.cpp"), ElementsAre("-isystem"));
  EXPECT_THAT(compile_args_for(commands, "/p/none.cpp"), IsEmpty());
}

// Relative include options name places under the entry's directory, where
// the compiler ran; the orchestrator runs elsewhere.
TEST(CompileArgs, RelativeIncludePathsResolveAgainstTheEntryDirectory) {
  TempDir dir;
  dir.write("build/pre.h", "");
  const std::string build = dir.at("build");
  CompileCommands commands;
  commands.insert(dir.at("src/a.cpp"),
                  CompileCommand{build,
                                 {"-I../include", "-I", "gen", "-isystem", "third", "-isystemvendor", "-include",
                                  "pre.h", "-includemissing.h", "-I/abs", "-I=sysroot", "-Dx=../y"}});
  // Joining is plain text, so "../include" keeps its dots after the build folder. pre.h exists
  // there and gets its full path, while missing.h does not and stays as written. Absolute paths,
  // the "=" form and the define are not changed, even though the define's value looks like a
  // relative path.
  EXPECT_THAT(compile_args_for(commands, dir.at("src/a.cpp")),
              ElementsAre("-I" + build + "/../include", "-I", build + "/gen", "-isystem", build + "/third",
                          "-isystem" + build + "/vendor", "-include", build + "/pre.h", "-includemissing.h", "-I/abs",
                          "-I=sysroot", "-Dx=../y"));
}

TEST(CompileArgs, PathsMatchComponentByComponentAndThroughLinks) {
  TempDir dir;
  dir.write("real/f.cpp", "");
  std::filesystem::create_directory_symlink(dir.at("real"), dir.at("link"));
  CompileCommands commands;
  commands.insert(dir.at("real/f.cpp"), CompileCommand{"", {"-DREAL"}});
  commands.insert("rel//./g.cpp", CompileCommand{"", {"-DREL"}});
  commands.insert("/p/../q.cpp", CompileCommand{"", {"-DDOTS"}});
  // The entry was added under "real" and is asked for through "link", so matching the text of the
  // two paths is not enough; the link has to be followed on disk.
  EXPECT_THAT(compile_args_for(commands, dir.at("link/f.cpp")), ElementsAre("-DREAL"));
  EXPECT_THAT(compile_args_for(commands, dir.path() + "//real/./f.cpp"), ElementsAre("-DREAL"));
  EXPECT_THAT(compile_args_for(commands, "rel/g.cpp"), ElementsAre("-DREL"));
  // Dots match only when written the same way. Folding "/p/.." into "/" by text could name another
  // file if p were a link.
  EXPECT_THAT(compile_args_for(commands, "/p/../q.cpp"), ElementsAre("-DDOTS"));
  EXPECT_THAT(compile_args_for(commands, "/q.cpp"), IsEmpty());  // ".." is not resolved
  EXPECT_EQ(commands.find("/rel/g.cpp"), nullptr);                // a leading "/" matters
  // The key drops "." parts, doubled slashes and a trailing slash, but keeps a leading one, so
  // absolute and relative paths never share a key.
  EXPECT_EQ(path_key("/p/./f"), "/p/f");
  EXPECT_EQ(path_key("a//b/"), "a/b");
}

TEST(LoadCompileCommands, Entries) {
  TempDir dir;
  // An array in "arguments" wins over "command", and its non-string items are skipped; any other
  // type there falls back to the command. Entries without a directory, without a text file name,
  // or that are not objects are passed over without failing the load. White space after the
  // closing bracket is allowed.
  const std::string db = dir.write("compile_commands.json", R"([
    {"directory": "/p", "file": "f.cpp", "command": "cc -DCMD f.cpp"},
    {"directory": "/p", "file": "/abs/g.cpp", "arguments": ["cc", 7, "-DARGS"], "command": "cc -DIGNORED"},
    {"directory": "/p/", "file": "h.cpp", "arguments": "not an array", "command": "cc -DFALLBACK"},
    {"directory": "", "file": "i.cpp"},
    {"file": "no-directory.cpp", "command": "cc -DX"},
    {"directory": "/p", "file": 3},
    "not an object",
    {"directory": "/p", "file": "f.cpp", "command": "cc -DLATER"}
  ]  )" "\n\t\r");
  auto commands = load_compile_commands(db);
  ASSERT_TRUE(commands.ok()) << commands.error().chain();
  // Eight items leave four keys: three are skipped, and the two for f.cpp share one, where the
  // later replaces the earlier.
  EXPECT_EQ(commands->size(), 4u);
  ASSERT_NE(commands->find("/p/f.cpp"), nullptr);
  EXPECT_THAT(commands->find("/p/./f.cpp")->arguments, ElementsAre("cc", "-DLATER"));
  EXPECT_THAT(commands->find("/abs/g.cpp")->arguments, ElementsAre("cc", "-DARGS"));
  EXPECT_THAT(commands->find("/p/h.cpp")->arguments, ElementsAre("cc", "-DFALLBACK"));
  // The directory is kept as written, with its slash, although the key is built without doubling
  // it.
  EXPECT_EQ(commands->find("/p/h.cpp")->directory, "/p/");
  // An empty directory leaves the file name relative, and an entry with neither arguments nor
  // command is still stored, with an empty list.
  ASSERT_NE(commands->find("i.cpp"), nullptr);
  EXPECT_THAT(commands->find("i.cpp")->arguments, IsEmpty());

  auto empty = load_compile_commands(dir.write("empty.json", "[]"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
}

TEST(LoadCompileCommands, Errors) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;  // empty: the file does not exist
    std::string message;
  };
  // Text that is not valid UTF-8 counts as a failure to read, the same as a missing file. Parse
  // errors cover broken JSON, extra text after the array and a top level that is not an array.
  const std::vector<Case> cases = {
      {"missing.json", "", "Failed to read compile_commands.json at "},
      {"latin1.json", "[\"\xe9\"]", "Failed to read compile_commands.json at "},
      {"object.json", "{}", "Failed to parse compile_commands.json at "},
      {"trailing.json", "[] x", "Failed to parse compile_commands.json at "},
      {"broken.json", "[{", "Failed to parse compile_commands.json at "},
  };
  for (const Case& c : cases) {
    const std::string path = c.content.empty() ? dir.at(c.name) : dir.write(c.name, c.content);
    auto loaded = load_compile_commands(path);
    ASSERT_FALSE(loaded.ok()) << c.name;
    // The displayed message ends with the path; the underlying reason is kept apart in `causes`,
    // which must not be empty.
    EXPECT_EQ(loaded.error().display(), c.message + path) << c.name;
    EXPECT_FALSE(loaded.error().causes.empty()) << c.name;
  }
}

// Without a compilation database: the root, the headers' folders and the
// folders that "include/..." and "src/..." paths start from, once each,
// within the cap. All are searched for quoted names in path order; only
// the root and the "include"/"src" folders come before the system's for
// <...> names, the headers' own folders after it.
TEST(DefaultCompileArgs, ProjectFoldersThatHoldHeaders) {
  // README.h.txt ends in .txt and so is no header, and the .c files add no folders. more.hpp and
  // glob.h lead to folders that log.h already gives, which tests that each is listed once.
  const std::vector<std::string> files = {"/p/main.c",         "/p/include/lib/api.h", "/p/src/util/log.h",
                                          "/p/src/util/log.c", "/p/top.h",             "/p/src/util/more.hpp",
                                          "/p/README.h.txt",   "/p/src/glob.h"};
  struct Case {
    std::string root;
    std::vector<std::string> files;
    size_t max_dirs;
    std::vector<std::string> args;
  };
  // In the first case api.h gives include/lib and include, and log.h gives src/util and src. With
  // the root that makes five -iquote folders, each named again once: three under -I and two under
  // -idirafter. A cap of 2 keeps the two include folders and drops both src ones.
  const std::vector<Case> cases = {
      {"/p", files, 64,
       {"-iquote/p", "-iquote/p/include", "-iquote/p/include/lib", "-iquote/p/src", "-iquote/p/src/util", "-I/p",
        "-I/p/include", "-I/p/src", "-idirafter/p/include/lib", "-idirafter/p/src/util"}},
      // The cap counts folders beyond the root.
      {"/p", files, 2, {"-iquote/p", "-iquote/p/include", "-iquote/p/include/lib", "-I/p", "-I/p/include",
                        "-idirafter/p/include/lib"}},
      // A header at the root adds no folder.
      {".", {"./a.c", "./a.h"}, 64, {"-iquote.", "-I."}},
      {".", {"./a.c"}, 64, {"-iquote.", "-I."}},
  };
  for (const Case& c : cases) {
    // The whole list is compared in order, because the order of these options decides which of two
    // headers with the same name is found.
    EXPECT_EQ(default_compile_args(c.root, c.files, c.max_dirs), c.args) << c.root << " " << c.max_dirs;
  }
}

}  // namespace
}  // namespace tessary::cpp_parser
