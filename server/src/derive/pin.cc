#include "derive/pin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "blake3_hash.h"
#include "derive/fact_delta.h"
#include "log/log.h"
#include "sched/request_threads.h"

namespace quor::derive::pin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "QUO2PIN1";
constexpr uint64_t kMaxPayload = 8'589'934'592ULL;  // 8 GiB
constexpr uint64_t kReserveCap = 1'048'576;
constexpr size_t kChecksum = 32;

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads little-endian fields from a byte range, failing once too few bytes
// remain.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  size_t remaining() const { return bytes_.size() - at_; }
  bool u8(uint8_t& v) {
    if (remaining() < 1) return false;
    v = static_cast<uint8_t>(bytes_[at_++]);
    return true;
  }
  bool u32(uint32_t& v) {
    uint64_t w = 0;
    if (!le(4, w)) return false;
    v = static_cast<uint32_t>(w);
    return true;
  }
  bool u64(uint64_t& v) { return le(8, v); }
  bool bytes(size_t n, std::string_view& out) {
    if (remaining() < n) return false;
    out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }

 private:
  bool le(size_t n, uint64_t& v) {
    if (remaining() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[at_ + i])) << (8 * i);
    at_ += n;
    return true;
  }

  std::string_view bytes_;
  size_t at_ = 0;
};

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const uint32_t min[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool decode_value(Reader& r, Value& out) {
  uint8_t tag = 0;
  if (!r.u8(tag)) return false;
  switch (tag) {
    case 0: {
      uint64_t lo = 0, hi = 0;
      if (!r.u64(lo) || !r.u64(hi)) return false;
      out = Value::id(common::make_u128(hi, lo));
      return true;
    }
    case 1: {
      uint32_t n = 0;
      std::string_view text;
      if (!r.u32(n) || !r.bytes(n, text) || !valid_utf8(text)) return false;
      out = Value::str(std::string(text));
      return true;
    }
    case 2: {
      uint64_t v = 0;
      if (!r.u64(v)) return false;
      out = Value::integer(static_cast<int64_t>(v));
      return true;
    }
    case 3: {
      uint64_t v = 0;
      if (!r.u64(v)) return false;
      out = Value::flt(std::bit_cast<double>(v));
      return true;
    }
    default: return false;
  }
}

std::optional<Pin> decode_payload(std::string_view payload) {
  if (payload.size() < 40) return std::nullopt;
  Reader r(payload);
  Pin pin;
  std::string_view fp;
  uint32_t relations = 0;
  if (!r.u64(pin.version) || !r.bytes(32, fp) || !r.u32(relations)) return std::nullopt;
  std::copy(fp.begin(), fp.end(), pin.fingerprint.begin());
  for (uint32_t k = 0; k < relations; ++k) {
    uint32_t name_len = 0;
    std::string_view name;
    uint64_t count = 0;
    if (!r.u32(name_len) || !r.bytes(name_len, name) || !valid_utf8(name) || !r.u64(count)) return std::nullopt;
    // Every tuple takes at least one byte: a count above what is left is a
    // damaged pin, not a reason to reserve room.
    if (count > r.remaining()) return std::nullopt;
    std::vector<Tuple> tuples;
    tuples.reserve(std::min<uint64_t>(count, kReserveCap));
    for (uint64_t t = 0; t < count; ++t) {
      uint8_t n = 0;
      if (!r.u8(n)) return std::nullopt;
      Tuple tuple;
      tuple.reserve(n);
      for (uint8_t i = 0; i < n; ++i) {
        Value v = Value::integer(0);
        if (!decode_value(r, v)) return std::nullopt;
        tuple.push_back(std::move(v));
      }
      tuples.push_back(std::move(tuple));
    }
    pin.relations.insert_or_assign(std::string(name), std::move(tuples));
  }
  if (r.remaining() != 0) return std::nullopt;
  return pin;
}

std::string errno_text(std::string_view step, const fs::path& path, int err) {
  return fmt::format("{} {}: {}", step, path.string(), std::strerror(err));
}

// Writes all of bytes, continuing short writes and retrying interrupted ones.
std::optional<std::string> write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text("write", path, errno);
    }
    if (n == 0) return fmt::format("write {}: failed to write whole buffer", path.string());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Reads exactly n bytes (retrying interrupted reads); false at an early end.
bool read_exact(int fd, char* out, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

fs::path pin_dir(const fs::path& db_dir) { return db_dir / "derive_pins"; }

fs::path pin_path(const fs::path& db_dir, uint64_t key) { return pin_dir(db_dir) / fmt::format("{:016x}.pin", key); }

namespace {

// Writes the pin file into out, which is resized to the file's exact size
// (a buffer reused from an earlier save keeps its pages), all but its
// checksum: seal() adds that.
void encode_into(std::string& out, uint64_t version, const Fingerprint& fingerprint, const DerivedRelations& relations) {
  // The exact size first, so the file is written in place in one buffer.
  uint64_t payload_size = 8 + fingerprint.size() + 4;
  for (const auto& [name, tuples] : relations) {
    payload_size += 4 + name.size() + 8;
    for (const Tuple& t : tuples) {
      payload_size += 1;
      for (const Value& v : t) payload_size += 1 + (v.kind() == Value::Kind::Str ? 4 + v.as_str().size() : v.kind() == Value::Kind::Id ? 16 : 8);
    }
  }
  out.resize(kMagic.size() + 8 + payload_size + kChecksum);
  char* at = out.data();
  auto bytes = [&](const void* data, size_t n) {
    std::memcpy(at, data, n);
    at += n;
  };
  // An unsigned field, little-endian: copied whole where that is the
  // machine's order.
  auto little_endian = [&](auto v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at, &v, sizeof v);
      at += sizeof v;
    } else {
      for (size_t i = 0; i < sizeof v; ++i) *at++ = static_cast<char>((v >> (8 * i)) & 0xff);
    }
  };
  auto u32 = [&](uint32_t v) { little_endian(v); };
  auto u64 = [&](uint64_t v) { little_endian(v); };
  bytes(kMagic.data(), kMagic.size());
  u64(payload_size);
  u64(version);
  bytes(fingerprint.data(), fingerprint.size());
  u32(static_cast<uint32_t>(relations.size()));
  for (const auto& [name, tuples] : relations) {
    u32(static_cast<uint32_t>(name.size()));
    bytes(name.data(), name.size());
    u64(tuples.size());
    for (const Tuple& t : tuples) {
      *at++ = static_cast<char>(t.size());
      for (const Value& v : t) {
        switch (v.kind()) {
          case Value::Kind::Id:
            *at++ = '\0';
            u64(common::u128_low(v.as_id()));
            u64(common::u128_high(v.as_id()));
            break;
          case Value::Kind::Str:
            *at++ = '\1';
            u32(static_cast<uint32_t>(v.as_str().size()));
            bytes(v.as_str().data(), v.as_str().size());
            break;
          case Value::Kind::Int:
            *at++ = '\2';
            u64(static_cast<uint64_t>(v.as_int()));
            break;
          case Value::Kind::Float:
            *at++ = '\3';
            u64(std::bit_cast<uint64_t>(v.as_float()));
            break;
        }
      }
    }
  }
}

// Writes the checksum of the payload that encode_into leaves without one.
void seal(std::string& file) {
  const size_t header = kMagic.size() + 8;
  const blake3::Digest sum = blake3::hash(std::string_view(file).substr(header, file.size() - header - kChecksum));
  std::memcpy(file.data() + file.size() - kChecksum, sum.data(), kChecksum);
}

}  // namespace

std::string encode(uint64_t version, const Fingerprint& fingerprint, const DerivedRelations& relations) {
  std::string file;
  encode_into(file, version, fingerprint, relations);
  seal(file);
  return file;
}

std::optional<Pin> decode(std::string_view file) {
  Reader r(file);
  std::string_view magic, payload, sum;
  uint64_t length = 0;
  if (!r.bytes(kMagic.size(), magic) || magic != kMagic || !r.u64(length) || length > kMaxPayload) return std::nullopt;
  if (!r.bytes(length, payload) || !r.bytes(kChecksum, sum)) return std::nullopt;
  const blake3::Digest want = blake3::hash(payload);
  if (!std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(sum.data()))) return std::nullopt;
  return decode_payload(payload);
}

namespace {

// The file in `file`, checked against what the format can hold, then
// encoded all but its checksum (seal adds that).
std::optional<std::string> encode_file(uint64_t version, const Fingerprint& fingerprint,
                                       const DerivedRelations& relations, std::string& file) {
  // A tuple holds at most 255 values and a text less than 4 GiB; what the
  // format cannot hold is not pinned at all (the next start evaluates).
  for (const auto& [name, tuples] : relations) {
    if (name.size() > UINT32_MAX) return fmt::format("relation name of {} bytes cannot be pinned", name.size());
    for (const Tuple& t : tuples) {
      if (t.size() > 255) return fmt::format("tuple of {} values in {} cannot be pinned", t.size(), name);
      for (const Value& v : t) {
        if (v.kind() == Value::Kind::Str && v.as_str().size() > UINT32_MAX) {
          return fmt::format("text of {} bytes in {} cannot be pinned", v.as_str().size(), name);
        }
      }
    }
  }
  encode_into(file, version, fingerprint, relations);
  return std::nullopt;
}

// Writes a sealed file through its temporary, synced, then renamed over
// the pin.
std::optional<std::string> write_file(const fs::path& db_dir, uint64_t key, std::string_view file) {
  std::error_code ec;
  fs::create_directories(pin_dir(db_dir), ec);
  if (ec) return fmt::format("create {}: {}", pin_dir(db_dir).string(), ec.message());
  const fs::path target = pin_path(db_dir, key);
  fs::path tmp = target;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_text("open", tmp, errno);
  if (auto err = write_all(fd, file, tmp)) {
    ::close(fd);
    return err;
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return errno_text("sync", tmp, err);
  }
  if (::close(fd) != 0) return errno_text("close", tmp, errno);
  fs::rename(tmp, target, ec);
  if (ec) return fmt::format("rename {}: {}", tmp.string(), ec.message());
  return std::nullopt;
}

// The line a failed save writes to the log.
std::string save_failed_line(uint64_t key, std::string_view error) {
  return fmt::format("[engine_v2] derive durable pin save failed for program {:016x}: {} (restart will pay scratch)",
                     key, error);
}

}  // namespace

std::optional<std::string> save(const fs::path& db_dir, uint64_t key, uint64_t version, const Fingerprint& fingerprint,
                                const DerivedRelations& relations) {
  std::string file;
  if (auto err = encode_file(version, fingerprint, relations, file)) return err;
  seal(file);
  return write_file(db_dir, key, file);
}

BackgroundWriter::~BackgroundWriter() {
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BackgroundWriter::save(const fs::path& db_dir, uint64_t key, uint64_t version, const Fingerprint& fingerprint,
                            const DerivedRelations& relations) {
  std::string file;
  {
    std::lock_guard lock(mu_);
    if (!spare_.empty()) {
      file = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  if (auto err = encode_file(version, fingerprint, relations, file)) {
    log::line(save_failed_line(key, *err));
    return;
  }
  enqueue(Job{db_dir, key, std::move(file)});
}

void BackgroundWriter::save_in_place(const fs::path& db_dir, uint64_t key, uint64_t version,
                                     const Fingerprint& fingerprint, const DerivedRelations& relations) {
  Job job{db_dir, key, std::nullopt, &relations, version, fingerprint};
  {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) {
      ++unencoded_;
      queue_.push_back(std::move(job));
      changed_.notify_all();
      return;
    }
  }
  // No thread yet: the relations are encoded here, and the thread starts
  // with the queued file.
  save(db_dir, key, version, fingerprint, relations);
}

void BackgroundWriter::remove(const fs::path& db_dir, uint64_t key) { enqueue(Job{db_dir, key, std::nullopt}); }

void BackgroundWriter::enqueue(Job job) {
  const size_t bytes = job.file ? job.file->size() : 0;
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) {
    try {
      const sched::EveryProcessor every;  // not kept to a request thread's processor
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the request does the job itself, after the
      // ones before it.
      changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
      lock.unlock();
      write(job);
      return;
    }
  }
  // One file larger than the bound still goes, alone.
  changed_.wait(lock, [&] { return queued_bytes_ == 0 || queued_bytes_ + bytes <= kMaxQueuedBytes; });
  queued_bytes_ += bytes;
  queue_.push_back(std::move(job));
  changed_.notify_all();
}

void BackgroundWriter::write(Job& job) {
  if (job.failed) return;
  if (!job.file) {
    pin::remove(job.db_dir, job.key);
    return;
  }
  seal(*job.file);
  if (auto err = write_file(job.db_dir, job.key, *job.file)) log::line(save_failed_line(job.key, *err));
}

void BackgroundWriter::encode(Job& job, std::unique_lock<std::mutex>& lock) {
  // Only the thread takes jobs off the queue, never one being encoded, and
  // appending to a deque keeps its elements where they are: the job stays
  // put while it is encoded without the lock.
  job.encoding = true;
  std::string file;
  if (!spare_.empty()) {
    file = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  std::optional<std::string> err = encode_file(job.version, job.fingerprint, *job.source, file);
  if (err) log::line(save_failed_line(job.key, *err));
  lock.lock();
  // A save that cannot be encoded is left out, as save() leaves it.
  if (err) {
    job.failed = true;
  } else {
    queued_bytes_ += file.size();
    job.file = std::move(file);
  }
  job.source = nullptr;
  job.encoding = false;
  --unencoded_;
  changed_.notify_all();
}

void BackgroundWriter::encode_queued(std::unique_lock<std::mutex>& lock) {
  for (size_t i = 0; i < queue_.size() && unencoded_ != 0; ++i) {
    Job& job = queue_[i];
    if (job.source == nullptr || job.encoding) continue;
    if (i != 0 && queued_bytes_ >= kMaxQueuedBytes) return;
    encode(job, lock);
  }
}

void BackgroundWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, with nothing left
    encode_queued(lock);
    // The front job may be encoded by a waiter.
    changed_.wait(lock, [&] { return !queue_.front().encoding; });
    if (queue_.front().source != nullptr) continue;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    busy_key_ = job.key;
    lock.unlock();
    write(job);
    lock.lock();
    if (job.file) {
      queued_bytes_ -= job.file->size();
      // A few buffers are enough to encode the next saves in.
      if (spare_.size() < 2 && !queue_.empty()) spare_.push_back(std::move(*job.file));
    }
    // Kept past the last save queued, they would hold the largest pins'
    // bytes for good (about 40 MiB after a run over 10,000 files).
    if (queue_.empty()) spare_.clear();
    busy_ = false;
    changed_.notify_all();
  }
}

void BackgroundWriter::wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void BackgroundWriter::wait_for(uint64_t key) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] {
    if (busy_ && busy_key_ == key) return false;
    return std::none_of(queue_.begin(), queue_.end(), [&](const Job& job) { return job.key == key; });
  });
}

void BackgroundWriter::wait_encoded(const DerivedRelations* relations) {
  std::unique_lock lock(mu_);
  for (;;) {
    Job* open = nullptr;
    bool encoding = false;
    for (Job& job : queue_) {
      if (job.source == nullptr || (relations != nullptr && job.source != relations)) continue;
      if (job.encoding) {
        encoding = true;
      } else {
        open = &job;
        break;
      }
    }
    if (open != nullptr) {
      // Encoded here rather than waited for behind the file the thread
      // is writing and syncing.
      encode(*open, lock);
    } else if (encoding) {
      changed_.wait(lock);
    } else {
      return;
    }
  }
}

std::optional<Pin> load(const fs::path& db_dir, uint64_t key) {
  const fs::path path = pin_path(db_dir, key);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  char head[16];
  if (!read_exact(fd, head, sizeof head)) return std::nullopt;
  if (std::string_view(head, 8) != kMagic) return std::nullopt;
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= static_cast<uint64_t>(static_cast<uint8_t>(head[8 + i])) << (8 * i);
  // The length must fit in the file before anything is allocated for it.
  if (length > kMaxPayload || length > size - 16 || size - 16 - length < kChecksum) return std::nullopt;
  std::string file(16 + length + kChecksum, '\0');
  std::memcpy(file.data(), head, sizeof head);
  if (!read_exact(fd, file.data() + 16, length + kChecksum)) return std::nullopt;
  return decode(file);
}

void remove(const fs::path& db_dir, uint64_t key) {
  std::error_code ec;
  fs::remove(pin_path(db_dir, key), ec);
}

namespace {

// The digest of sorted deleted node ids and edge keys, laid out as the
// fingerprint's definition says.
template <class Nodes, class Edges, class Edge>
Fingerprint digest_of_sorted(const Nodes& nodes, const Edges& edges, Edge&& edge_of) {
  std::string bytes;
  put_u64(bytes, nodes.size());
  uint8_t id[16];
  for (const u128 n : nodes) {
    common::u128_to_le(n, id);
    bytes.append(reinterpret_cast<const char*>(id), 16);
  }
  put_u64(bytes, edges.size());
  for (const auto& x : edges) {
    const storage::EdgeKey& e = edge_of(x);
    common::u128_to_le(e.src, id);
    bytes.append(reinterpret_cast<const char*>(id), 16);
    common::u128_to_le(e.dst, id);
    bytes.append(reinterpret_cast<const char*>(id), 16);
    put_u64(bytes, e.edge_type.size());
    bytes += e.edge_type;
  }
  return blake3::hash(bytes);
}

}  // namespace

Fingerprint snapshot_fingerprint(const graph::SnapshotGuard& snapshot) { return deletion_fingerprint(*snapshot.tombstones()); }

Fingerprint deletion_fingerprint(const storage::TombstoneView& tombstones) {
  std::vector<u128> nodes(tombstones.node_ids.begin(), tombstones.node_ids.end());
  std::sort(nodes.begin(), nodes.end());
  std::vector<const storage::EdgeKey*> edges;
  edges.reserve(tombstones.edge_keys.size());
  for (const auto& k : tombstones.edge_keys) edges.push_back(&k);
  std::sort(edges.begin(), edges.end(), [](const auto* a, const auto* b) { return *a < *b; });
  return digest_of_sorted(nodes, edges, [](const storage::EdgeKey* e) -> const storage::EdgeKey& { return *e; });
}

Fingerprint FingerprintCache::of(const std::shared_ptr<const storage::TombstoneView>& now) {
  if (now == view_) return digest_;
  if (!view_) {
    nodes_.assign(now->node_ids.begin(), now->node_ids.end());
    std::sort(nodes_.begin(), nodes_.end());
    edges_.assign(now->edge_keys.begin(), now->edge_keys.end());
    std::sort(edges_.begin(), edges_.end());
  } else {
    // The ids and keys that only one of the two states deletes.
    std::vector<u128> gone_nodes, new_nodes;
    std::vector<storage::EdgeKey> gone_edges, new_edges;
    for (const u128 id : view_->node_ids) {
      if (!now->has_node(id)) gone_nodes.push_back(id);
    }
    for (const u128 id : now->node_ids) {
      if (!view_->has_node(id)) new_nodes.push_back(id);
    }
    for (const storage::EdgeKey& k : view_->edge_keys) {
      if (!now->has_edge(k)) gone_edges.push_back(k);
    }
    for (const storage::EdgeKey& k : now->edge_keys) {
      if (!view_->has_edge(k)) new_edges.push_back(k);
    }
    view_ = now;
    if (gone_nodes.empty() && new_nodes.empty() && gone_edges.empty() && new_edges.empty()) return digest_;
    auto apply = [](auto& sorted, auto& gone, auto& added) {
      std::sort(gone.begin(), gone.end());
      std::sort(added.begin(), added.end());
      std::remove_cvref_t<decltype(sorted)> kept, merged;
      kept.reserve(sorted.size() - gone.size());
      std::set_difference(std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end()),
                          gone.begin(), gone.end(), std::back_inserter(kept));
      merged.reserve(kept.size() + added.size());
      std::merge(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()),
                 std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()),
                 std::back_inserter(merged));
      sorted = std::move(merged);
    };
    apply(nodes_, gone_nodes, new_nodes);
    apply(edges_, gone_edges, new_edges);
  }
  view_ = now;
  digest_ = digest_of_sorted(nodes_, edges_, [](const storage::EdgeKey& e) -> const storage::EdgeKey& { return e; });
  return digest_;
}

bool reads_materialized_edge_types(const std::vector<DeriveRule>& rules, const std::vector<MaterializeSpec>& edge_specs) {
  if (edge_specs.empty()) return false;
  const std::optional<std::set<std::string>> read = read_edge_types(rules);
  if (!read) return true;
  return std::any_of(edge_specs.begin(), edge_specs.end(), [&](const MaterializeSpec& s) { return read->contains(s.type); });
}

}  // namespace quor::derive::pin
