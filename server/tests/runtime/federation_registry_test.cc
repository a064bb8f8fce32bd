/*
 * Checks how a shard's root becomes a file name and JSON text, and what register_shard then leaves
 * on disk. The first tests need no files. The fixture tests each work in a fresh temporary
 * directory, register the same sample entry there, and look at permissions, content and leftovers.
 * Several prepare a hostile or unusual directory first and check that nothing is written through
 * it.
 */
#include "runtime/federation_registry.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quor::runtime {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Uses lstat so that a symlink is reported itself and not its target. The mask keeps the setuid,
// setgid and sticky bits, so a comparison with 0700 also fails on those.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern`
    // holds the real path only after the call.
    std::string pattern = (fs::path(::testing::TempDir()) / "rtregXXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
  }
  void TearDown() override { fs::remove_all(base_); }
  ShardEntry entry() const { return ShardEntry{4242, "/work/proj", "/tmp/quor.sock", 1700000000, std::nullopt}; }
  fs::path base_;
};

// The fixed value pins the hash, since a change would give existing roots new file names. Empty
// and "." pieces do not count, but the borders between pieces do, so "/workproj" differs from
// "/work/proj".
TEST(RootHash, NamesFilesByTheRootsPieces) {
  EXPECT_EQ(root_hash("/work/proj"), 0x9370b4135fe70513ULL);
  EXPECT_EQ(registration_file_name("/work/proj"), "9370b4135fe70513.json");
  EXPECT_EQ(root_hash("/work/proj/"), root_hash("/work/proj"));
  EXPECT_EQ(root_hash("/work/./proj"), root_hash("/work/proj"));
  EXPECT_EQ(root_hash("//work//proj"), root_hash("/work/proj"));
  EXPECT_NE(root_hash("/workproj"), root_hash("/work/proj"));
  EXPECT_EQ(registration_file_name("/").size(), 21u);  // 16 digits, leading zeros kept
}

TEST(RootHash, SuggestedSocketPath) {
  const std::string s = suggested_socket_path(std::string(200, 'a'));
  EXPECT_EQ(s.rfind("/tmp/quor-", 0), 0u);
  EXPECT_EQ(s.substr(s.size() - 5), ".sock");
  EXPECT_NE(s, suggested_socket_path(std::string(201, 'a')));
}

TEST(RegistrationJson, KeysInOrderPrettyPrinted) {
  auto e = ShardEntry{4242, "/work/\"proj\"", "/tmp/quor.sock", 1700000000, std::nullopt};
  EXPECT_EQ(registration_json(e),
            "{\n  \"pid\": 4242,\n  \"root\": \"/work/\\\"proj\\\"\",\n  \"serverVersion\": \"0.4.0\",\n"
            "  \"sock\": \"/tmp/quor.sock\",\n  \"started\": 1700000000,\n  \"wsPort\": null\n}");
  e.ws_port = 7474;
  // The byte 0xff cannot occur in UTF-8. It must come out as the replacement character U+FFFD, the
  // bytes EF BF BD, and must not make the JSON writer throw.
  e.root = "/bad\xff";
  const auto parsed = nlohmann::json::parse(registration_json(e));
  EXPECT_EQ(parsed["wsPort"], 7474);
  EXPECT_EQ(parsed["root"], "/bad\xEF\xBF\xBD");
}

TEST_F(Registry, WritesAPrivateDirectoryAndEntry) {
  // Neither level exists yet, so register_shard has to create the parent as well.
  const fs::path dir = base_ / "nested" / "quor-shards";
  auto r = register_shard(dir, entry());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, dir / "9370b4135fe70513.json");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(*r), 0600u);
  EXPECT_EQ(read_text(*r), registration_json(entry()));
  // A later start with the same root replaces the entry; no temporary is left.
  auto second = entry();
  second.pid = 7;
  ASSERT_TRUE(register_shard(dir, second).ok());
  EXPECT_EQ(nlohmann::json::parse(read_text(*r))["pid"], 7);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(Registry, TightensAnOpenDirectoryOfTheUser) {
  const fs::path dir = base_ / "shards";
  // The mode is set by a separate chmod because the umask would narrow the one given at creation.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(register_shard(dir, entry()).ok());
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(Registry, RefusesASymlinkedDirectory) {
  const fs::path real = base_ / "elsewhere";
  fs::create_directory(real);
  const fs::path dir = base_ / "shards";
  fs::create_directory_symlink(real, dir);
  auto r = register_shard(dir, entry());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("WARNING: Cannot create shard registry dir: ", 0), 0u) << r.error();
  // The link's target must stay empty: refusing after having written would not be enough.
  EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(Registry, RefusesADirectoryOfAnotherUser) {
  // Only root may give a directory to another owner, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  const fs::path dir = base_ / "shards";
  fs::create_directory(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto r = register_shard(dir, entry());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("belongs to another user"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(Registry, ReplacesASymlinkAtTheEntryWithoutFollowingIt) {
  const fs::path dir = base_ / "shards";
  ASSERT_TRUE(register_shard(dir, entry()).ok());
  const fs::path victim = base_ / "victim";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next registration.
  std::ofstream(victim) << "keep";
  const fs::path target = dir / registration_file_name(entry().root);
  fs::remove(target);
  fs::create_symlink(victim, target);
  ASSERT_TRUE(register_shard(dir, entry()).ok());
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_text(target), registration_json(entry()));
}

TEST_F(Registry, UnwritableDirectoryGivesTheWriteWarning) {
  // A plain file stands where the directory should be, so the failure comes from the directory
  // step and carries that step's warning.
  const fs::path not_dir = base_ / "file";
  std::ofstream(not_dir) << "x";
  auto r = register_shard(not_dir, entry());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("WARNING: Cannot create shard registry dir: ", 0), 0u);
}

}  // namespace
}  // namespace quor::runtime
