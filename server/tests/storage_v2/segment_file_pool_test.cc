// The segment file pool: a taken-over file holds exactly the new segment and
// keeps its inode; files ripen only once no needed version lists them, and
// never while this process still maps them or when another file has taken
// their name; pool files left by an earlier run are adopted.
#include "storage_v2/segment/segment_file_pool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "segment_test_records.h"
#include "storage_v2/segment/segment.h"
#include "storage_v2/segment/writer.h"

namespace quor::storage {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::path(::testing::TempDir()) / "segment_pool_XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::vector<uint8_t> read_pool_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, size_t size, char fill) {
  std::ofstream out(p, std::ios::binary);
  const std::string bytes(size, fill);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

std::vector<std::string> pool_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (SegmentFilePool::is_pool_file_name(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t feed(SegmentFilePool& pool, std::vector<uint64_t>* forgotten = nullptr) {
  return pool.feed([&](std::span<const uint64_t> ids) {
    if (forgotten) forgotten->insert(forgotten->end(), ids.begin(), ids.end());
  });
}

// A pool holding one ripe file of `size` bytes at dir/seg_1_nodes.seg.
void pool_one_file(SegmentFilePool& pool, const fs::path& dir, size_t size) {
  const fs::path old = dir / "seg_1_nodes.seg";
  write_bytes(old, size, 'x');
  pool.retire(5, {{1, old}});
  pool.advance(5);
  ASSERT_EQ(feed(pool), 1u);
  ASSERT_FALSE(fs::exists(old));
}

// Written over from its start and cut to the new length, whatever the old
// file's size: the streaming writer seeks back to patch its header, so the
// end is where the bytes reach, not where the writer stands.
TEST(SegmentFilePool, TakenOverFileHoldsExactlyTheNewSegment) {
  const std::vector<NodeRecord> records = sample_nodes();
  std::vector<uint8_t> image;
  ASSERT_TRUE(write_node_segment(image, NodeSegmentBuild{records, {}}).ok());
  for (const size_t old_size : {size_t{0}, image.size() / 2, image.size(), image.size() + 1, 3 * image.size() + 4096}) {
    SCOPED_TRACE(old_size);
    TempDir dir;
    SegmentFilePool pool;
    pool_one_file(pool, dir.path(), old_size);
    const std::vector<std::string> pooled = pool_files(dir.path());
    ASSERT_EQ(pooled.size(), 1u);
    const ino_t inode = inode_of(dir.path() / pooled.front());

    const fs::path target = dir.path() / "seg_9_nodes.seg";
    {
      auto file = SegmentFileWriter::create(target, &pool, image.size());
      ASSERT_TRUE(file.ok()) << file.error().message();
      ASSERT_TRUE(write_node_segment_to_file(*file, NodeSegmentBuild{records, {}}).ok());
      ASSERT_TRUE(file->sync().ok());
      ASSERT_TRUE(file->close().ok());
    }
    EXPECT_EQ(inode_of(target), inode);
    EXPECT_EQ(read_pool_file(target), image);
    EXPECT_TRUE(pool_files(dir.path()).empty());
    EXPECT_EQ(pool.pooled_count(), 0u);
    auto opened = NodeSegment::open(target);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->record_count(), records.size());
  }
}

// The largest pooled file not longer than the new segment is taken, else the
// shortest: a longer file's excess blocks would be freed again.
TEST(SegmentFilePool, TakesTheFileThatFitsTheSize) {
  TempDir dir;
  SegmentFilePool pool;
  std::vector<std::pair<uint64_t, fs::path>> files;
  for (const size_t size : {100, 4096, 20000}) {
    const fs::path p = dir.path() / fmt::format("seg_{}_nodes.seg", size);
    write_bytes(p, size, 'x');
    files.emplace_back(size, p);
  }
  pool.retire(2, files);
  pool.advance(2);
  ASSERT_EQ(feed(pool), 3u);
  struct Case {
    uint64_t size;
    uint64_t taken;  // the length of the file taken
  };
  for (const Case c : {Case{8000, 4096}, Case{50, 100}, Case{100000, 20000}}) {
    SCOPED_TRACE(c.size);
    const fs::path target = dir.path() / fmt::format("seg_new_{}.seg", c.size);
    auto handle = pool.open_for_writing(target, c.size);
    ASSERT_TRUE(handle.ok()) << handle.error().message();
    EXPECT_TRUE(handle->reused);
    ::close(handle->fd);
    EXPECT_EQ(fs::file_size(target), c.taken);
  }
  EXPECT_EQ(pool.pooled_count(), 0u);
}

// With the pool empty (or another directory's files only) a file is created.
TEST(SegmentFilePool, EmptyPoolCreatesTheFile) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  fs::create_directories(dir.path() / "b");
  SegmentFilePool pool;
  pool_one_file(pool, dir.path() / "a", 100);
  auto handle = pool.open_for_writing(dir.path() / "b" / "seg_2_edges.seg", 100);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_FALSE(handle->reused);
  ::close(handle->fd);
  EXPECT_EQ(pool.pooled_count(), 1u);
  EXPECT_TRUE(fs::exists(dir.path() / "b" / "seg_2_edges.seg"));
}

// Retired at version 5: still needed while a version below 5 may be read.
// A file this process maps waits, whatever the cache says, until the mapping
// goes; its segment's cache entry is dropped first. A file under the retired
// name that is not the one retired, or one already gone, is left alone.
TEST(SegmentFilePool, FilesRipenOnlyWhenNoVersionOrMappingNeedsThem) {
  TempDir dir;
  SegmentFilePool pool;
  const fs::path mapped = dir.path() / "seg_1_nodes.seg";
  const fs::path replaced = dir.path() / "seg_2_nodes.seg";
  const fs::path gone = dir.path() / "seg_3_nodes.seg";
  std::vector<uint8_t> image;
  ASSERT_TRUE(write_node_segment(image, NodeSegmentBuild{sample_nodes(), {}}).ok());
  {
    std::ofstream out(mapped, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  write_bytes(replaced, 10, 'r');
  write_bytes(gone, 10, 'g');
  pool.retire(5, {{1, mapped}, {2, replaced}, {3, gone}});

  pool.advance(4);
  EXPECT_EQ(feed(pool), 0u);
  EXPECT_EQ(pool.retired_count(), 3u);

  // Made before the retired file goes, so that it cannot get its inode.
  write_bytes(dir.path() / "other", 10, 'n');
  fs::rename(dir.path() / "other", replaced);
  fs::remove(gone);
  std::optional<NodeSegment> reader;
  {
    auto opened = NodeSegment::open(mapped);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    reader.emplace(std::move(opened).value());
  }
  pool.advance(5);
  std::vector<uint64_t> forgotten;
  EXPECT_EQ(feed(pool, &forgotten), 0u);
  EXPECT_EQ(forgotten, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(fs::exists(mapped));
  EXPECT_TRUE(fs::exists(replaced));
  EXPECT_EQ(pool.retired_count(), 1u);  // the mapped file waits
  EXPECT_EQ(reader->record_count(), sample_nodes().size());

  reader.reset();
  EXPECT_EQ(feed(pool), 1u);
  EXPECT_FALSE(fs::exists(mapped));
  EXPECT_EQ(read_pool_file(replaced), std::vector<uint8_t>(10, 'n'));
  EXPECT_EQ(pool_files(dir.path()).size(), 1u);
}

// Pooled files stay on disk, so a directory's pool holds a bounded number of
// bytes: a file longer than the whole budget is left to the garbage
// collection, and one that does not fit beside the pooled ones waits.
TEST(SegmentFilePool, PoolOfADirectoryHoldsBoundedBytes) {
  TempDir dir;
  SegmentFilePool pool;
  const auto sparse = [&](const std::string& name, uint64_t size) {
    const fs::path p = dir.path() / name;
    write_bytes(p, 0, 0);
    fs::resize_file(p, size);
    return p;
  };
  constexpr uint64_t kBudget = SegmentFilePool::kMaxBytesPerDirectory;
  const fs::path huge = sparse("seg_1_nodes.seg", kBudget + 1);
  const fs::path most = sparse("seg_2_nodes.seg", kBudget - 10);
  const fs::path more = sparse("seg_3_nodes.seg", 20);
  pool.retire(2, {{1, huge}, {2, most}, {3, more}});
  pool.advance(2);
  EXPECT_EQ(feed(pool), 1u);
  EXPECT_TRUE(fs::exists(huge));
  EXPECT_FALSE(fs::exists(most));
  EXPECT_TRUE(fs::exists(more));
  EXPECT_EQ(pool.retired_count(), 1u);  // the one that waits for room

  auto handle = pool.open_for_writing(dir.path() / "seg_4_nodes.seg", kBudget);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  ::close(handle->fd);
  EXPECT_EQ(feed(pool), 1u);
  EXPECT_FALSE(fs::exists(more));
  EXPECT_EQ(pool.retired_count(), 0u);
}

// Pool files found at open are taken over first, and new pool names go past
// theirs; once closed, the pool moves nothing more.
TEST(SegmentFilePool, AdoptsPoolFilesAndStopsWhenClosed) {
  TempDir dir;
  write_bytes(dir.path() / "pool_000007.free", 64, 'p');
  write_bytes(dir.path() / "seg_4_nodes.seg", 64, 's');
  const ino_t inode = inode_of(dir.path() / "pool_000007.free");
  SegmentFilePool pool;
  ASSERT_TRUE(pool.adopt({dir.path(), dir.path() / "missing"}).ok());
  EXPECT_EQ(pool.pooled_count(), 1u);
  auto handle = pool.open_for_writing(dir.path() / "seg_5_nodes.seg", 64);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_TRUE(handle->reused);
  ::close(handle->fd);
  EXPECT_EQ(inode_of(dir.path() / "seg_5_nodes.seg"), inode);

  pool.retire(3, {{4, dir.path() / "seg_4_nodes.seg"}});
  pool.advance(3);
  ASSERT_EQ(feed(pool), 1u);
  EXPECT_EQ(pool_files(dir.path()), (std::vector<std::string>{"pool_000008.free"}));

  write_bytes(dir.path() / "seg_6_nodes.seg", 64, 's');
  pool.retire(4, {{6, dir.path() / "seg_6_nodes.seg"}});
  pool.advance(4);
  pool.close();
  EXPECT_FALSE(pool.claim_feed());
  EXPECT_EQ(feed(pool), 0u);
  EXPECT_TRUE(fs::exists(dir.path() / "seg_6_nodes.seg"));
}

}  // namespace
}  // namespace quor::storage
