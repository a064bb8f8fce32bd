// The libclang search over fake library directories and fake llvm-config
// programs, and opening what it finds.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../config/temp_dir.h"
#include "cpp_parser/libclang_loader.h"
#include "cpp_parser/library_search.h"

namespace tessary::cpp_parser {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::TempDir;

// The literal is split after \x7f because E is a hex digit and would be read as part of the
// escape. Byte 5 is the ELF class, 2 for 64-bit here and 1 in kElf32. The zero padding fills each
// string to the size of its class's file header: 7 + 57 = 64 bytes, and 7 + 45 = 52 below.
const std::string kElf64 = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(57, '\0');
const std::string kElf32 = std::string("\x7f" "ELF\x01\x01\x01", 7) + std::string(45, '\0');

// Builds the whole error text, so the tests compare it exactly, including the pattern list. An
// empty argument gives "(invalid: [])", which means that no candidate was even refused.
std::string no_valid_message(const std::string& invalid) {
  return "couldn't find any valid shared libraries matching: [libclang.so, libclang-*.so, libclang.so.*, "
         "libclang-*.so.*], set the `LIBCLANG_PATH` environment variable to a path where one of these files can "
         "be found (invalid: [" +
         invalid + "])";
}

// A search that sees nothing of this machine's own libraries.
LibrarySearch isolated(const TempDir& dir) {
  LibrarySearch search;
  // No test writes a file of this name, so there is no program to run until a test sets its own
  // path.
  search.llvm_config_path = dir.at("no-llvm-config");
  search.system_patterns = {};
  return search;
}

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  // The shebang and the execute bits set below let the file be started directly as a program.
  const std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(LibrarySearch, VersionsAreTheNumbersAfterTheName) {
  using V = std::vector<unsigned long long>;
  // A name without numbers has an empty version, which compares lower than every other one.
  EXPECT_EQ(libclang_version("libclang.so"), V{});
  EXPECT_EQ(libclang_version("libclang.so.1"), (V{1}));
  EXPECT_EQ(libclang_version("libclang-14.so.14.0.6"), (V{14, 14, 0, 6}));
  EXPECT_EQ(libclang_version("libclang-9.so"), (V{9}));
  // Vectors compare element by element, and a longer one wins on an equal start: {14, 0, 6} is
  // above {14}.
  EXPECT_GT(libclang_version("libclang-14.0.6.so"), libclang_version("libclang-14.so"));
  // Numbers are compared, not text: {10} is above {9, 1}, although "10" sorts before "9" as a
  // string.
  EXPECT_GT(libclang_version("libclang-10.so"), libclang_version("libclang-9.so.1"));
}

TEST(LibrarySearch, LibclangPathNamesTheOneFileOrTheOnlyDirectory) {
  TempDir dir;
  dir.write("lib/libclang-13.so", kElf64);
  dir.write("lib/libclang-14.so.1", kElf64);
  dir.write("lib/libclang.so", kElf64);
  // This file and the next have higher versions than the usable ones but unusable contents, so
  // picking by name alone would choose wrongly.
  dir.write("lib/libclang-15.so", kElf32);
  dir.write("lib/libclang.so.16", "not a library");
  dir.write("lib/libfoo.so", kElf64);
  // Contains a libclang name but does not start with it, so its 99 must not count.
  dir.write("lib/notlibclang.so.99", kElf64);
  dir.write("other/libclang-99.so", kElf64);

  LibrarySearch search = isolated(dir);
  search.ld_library_path = dir.at("other");  // not looked at when LIBCLANG_PATH is set
  search.libclang_path = dir.at("lib/libclang-13.so");
  EXPECT_EQ(find_libclang(search).value_or(""), dir.at("lib/libclang-13.so"));
  search.libclang_path = dir.at("lib");
  // {14, 1} beats {13} and the unnumbered libclang.so; 15 and 16 drop out because of their
  // contents.
  EXPECT_EQ(find_libclang(search).value_or(""), dir.at("lib/libclang-14.so.1"));
  search.libclang_path = dir.at("lib/");
  // The trailing slash must not show up doubled in the returned path.
  EXPECT_EQ(find_libclang(search).value_or(""), dir.at("lib/libclang-14.so.1"));

  // A file name that is no libclang name is searched as a directory.
  search.libclang_path = dir.at("lib/libfoo.so");
  auto refused = find_libclang(search);
  ASSERT_FALSE(refused.ok());
  // The list is empty because nothing was found under that path to be refused.
  EXPECT_EQ(refused.error(), no_valid_message(""));

  search.libclang_path = dir.at("lib/libclang-15.so");
  refused = find_libclang(search);
  ASSERT_FALSE(refused.ok());
  // A file with a libclang name is judged alone: the usable 13 and 14 beside it are not taken
  // instead.
  EXPECT_EQ(refused.error(), no_valid_message(dir.at("lib/libclang-15.so") + " (invalid ELF class (32-bit))"));
}

TEST(LibrarySearch, RefusedCandidatesAreListedWithTheirReasons) {
  TempDir dir;
  dir.write("lib/libclang-15.so", kElf32);
  dir.write("lib/libclang.so.16", "not a library");
  dir.write("lib/libclang.so", "");
  LibrarySearch search = isolated(dir);
  search.libclang_path = dir.at("lib");
  auto found = find_libclang(search);
  ASSERT_FALSE(found.ok());
  // The refused files are expected in name order, not in the order written above: '-' sorts before
  // '.', and libclang.so before the longer libclang.so.16.
  EXPECT_EQ(found.error(), no_valid_message(dir.at("lib/libclang-15.so") + " (invalid ELF class (32-bit)), " +
                                            dir.at("lib/libclang.so") + " (invalid ELF header), " +
                                            dir.at("lib/libclang.so.16") + " (invalid ELF header)"));
}

TEST(LibrarySearch, CandidatesComeFromLlvmConfigThenLibraryPathThenSystemDirectories) {
  TempDir dir;
  // Refused files show the order in which the directories were searched.
  for (const char* sub : {"prefix/bin", "prefix/lib", "prefix/lib64", "ld1", "ld2", "sys/a", "sys/b"}) {
    dir.write(std::string(sub) + "/libclang.so.0", "");
  }
  // No source of the search names this directory, so its file must be absent from the error.
  dir.write("unlisted/libclang.so.0", "");
  LibrarySearch search = isolated(dir);
  // Only the first line of the output is the prefix; the second must be ignored.
  search.llvm_config_path = script(dir, "llvm-config", "echo " + dir.at("prefix") + "; echo second line");
  // The empty entry between the two colons adds nothing to the expected list.
  search.ld_library_path = dir.at("ld1") + "::" + dir.at("ld2");
  // The first pattern expands to sys/a and sys/b; the second matches nothing, which is not an
  // error.
  search.system_patterns = {dir.at("sys/*"), dir.at("missing*")};
  auto found = find_libclang(search);
  ASSERT_FALSE(found.ok());
  std::string invalid;
  for (const char* sub : {"prefix/bin", "prefix/lib", "prefix/lib64", "ld1", "ld2", "sys/a", "sys/b"}) {
    if (!invalid.empty()) invalid += ", ";
    invalid += dir.at(std::string(sub) + "/libclang.so.0") + " (invalid ELF header)";
  }
  EXPECT_EQ(found.error(), no_valid_message(invalid));

  // The highest version wins wherever it was found.
  dir.write("prefix/lib/libclang-12.so", kElf64);
  dir.write("ld2/libclang-16.so.1", kElf64);
  dir.write("sys/b/libclang-13.so", kElf64);
  // {16, 1} beats {13} and {12}, though its directory is neither first nor last in the search. The
  // refused files still lying in every directory do not stop it.
  EXPECT_EQ(find_libclang(search).value_or(""), dir.at("ld2/libclang-16.so.1"));
}

TEST(LibrarySearch, AnLlvmConfigThatFailsContributesNothing) {
  TempDir dir;
  dir.write("prefix/lib/libclang.so", kElf64);
  LibrarySearch search = isolated(dir);
  search.llvm_config_path = script(dir, "llvm-config", "echo " + dir.at("prefix"));
  // Shows first that this prefix leads to a usable library, so the empty results below can only
  // come from the programs.
  EXPECT_EQ(find_libclang(search).value_or(""), dir.at("prefix/lib/libclang.so"));

  // The first program prints the right prefix but exits with 1, so its output must be dropped; the
  // second does not exist, and the third is a directory.
  for (const std::string& program : {script(dir, "failing", "echo " + dir.at("prefix") + "; exit 1"),
                                     dir.at("does-not-exist"), dir.at("prefix")}) {
    search.llvm_config_path = program;
    auto found = find_libclang(search);
    ASSERT_FALSE(found.ok()) << program;
    EXPECT_EQ(found.error(), no_valid_message("")) << program;
  }
  // With exec, sleep replaces the shell and is itself the process started, not a child of it.
  search.llvm_config_path = script(dir, "slow", "exec sleep 30");
  // Far shorter than the 30 second sleep, so the program is still running when the limit expires.
  search.llvm_config_timeout = std::chrono::milliseconds(200);
  EXPECT_FALSE(find_libclang(search).ok());
}

TEST(LibraryOpen, RefusesWhatCannotBeLoadedAndResolvesTheRealLibrary) {
  TempDir dir;
  // A bare header is enough for the search, which reads it as a 64-bit library, but there is
  // nothing behind it to load.
  const std::string fake = dir.write("libclang.so", kElf64);
  auto opened = open_libclang(fake);
  ASSERT_FALSE(opened.ok());
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_THAT(opened.error(), StartsWith("the `libclang` shared library at " + fake + " could not be opened: "));

  LibrarySearch system;  // this machine's own search, without LIBCLANG_PATH
  system.ld_library_path = std::nullopt;
  auto real = find_libclang(system);
  // Needs a real libclang installed on the machine that runs the test.
  ASSERT_TRUE(real.ok()) << real.error();
  auto api = open_libclang(real.value());
  ASSERT_TRUE(api.ok()) << api.error();
  // Two of the functions looked up in the library stand for the rest: a null pointer would mean
  // that the name was not resolved.
  EXPECT_NE(api->clang_parseTranslationUnit, nullptr);
  EXPECT_NE(api->clang_File_isEqual, nullptr);
}

}  // namespace
}  // namespace tessary::cpp_parser
