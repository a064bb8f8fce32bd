#include "derive/pin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <numeric>
#include <random>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "blake3_hash.h"
#include "derive/fact_delta.h"
#include "log/log.h"
#include "sched/request_threads.h"

namespace quor::derive::pin {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "QUO2PIN1";      // the single-file format
constexpr std::string_view kListMagic = "QUO2PIN2";  // a list of chunks in data files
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

// Reads count tuples.
bool decode_tuples(Reader& r, uint64_t count, std::vector<Tuple>& tuples) {
  // Every tuple takes at least one byte: a count above what is left is a
  // damaged pin, not a reason to reserve room.
  if (count > r.remaining()) return false;
  tuples.reserve(std::min<uint64_t>(count, kReserveCap));
  for (uint64_t t = 0; t < count; ++t) {
    uint8_t n = 0;
    if (!r.u8(n)) return false;
    Tuple tuple;
    tuple.reserve(n);
    for (uint8_t i = 0; i < n; ++i) {
      Value v = Value::integer(0);
      if (!decode_value(r, v)) return false;
      tuple.push_back(std::move(v));
    }
    tuples.push_back(std::move(tuple));
  }
  return true;
}

// The version and fingerprint that open both formats' payloads, and the
// relation count after them.
bool decode_head(Reader& r, Pin& pin, uint32_t& relations) {
  std::string_view fp;
  if (!r.u64(pin.version) || !r.bytes(32, fp) || !r.u32(relations)) return false;
  std::copy(fp.begin(), fp.end(), pin.fingerprint.begin());
  return true;
}

// The payload of a file of either format: its magic, its length within
// what the file holds, and its checksum checked.
std::optional<std::string_view> checked_payload(std::string_view file, std::string_view want_magic) {
  Reader r(file);
  std::string_view magic, payload, sum;
  uint64_t length = 0;
  if (!r.bytes(want_magic.size(), magic) || magic != want_magic || !r.u64(length) || length > kMaxPayload) {
    return std::nullopt;
  }
  if (!r.bytes(length, payload) || !r.bytes(kChecksum, sum)) return std::nullopt;
  const blake3::Digest want = blake3::hash(payload);
  if (!std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(sum.data()))) return std::nullopt;
  return payload;
}

std::optional<Pin> decode_payload(std::string_view payload) {
  if (payload.size() < 40) return std::nullopt;
  Reader r(payload);
  Pin pin;
  uint32_t relations = 0;
  if (!decode_head(r, pin, relations)) return std::nullopt;
  for (uint32_t k = 0; k < relations; ++k) {
    uint32_t name_len = 0;
    std::string_view name;
    uint64_t count = 0;
    if (!r.u32(name_len) || !r.bytes(name_len, name) || !valid_utf8(name) || !r.u64(count)) return std::nullopt;
    std::vector<Tuple> tuples;
    if (!decode_tuples(r, count, tuples)) return std::nullopt;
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

fs::path data_path(const fs::path& db_dir, uint64_t key, uint64_t file) {
  return pin_dir(db_dir) / fmt::format("{:016x}-{:016x}.pdat", key, file);
}

namespace {


// Writes fixed-size fields and bytes at a cursor into a buffer sized for
// them beforehand.
struct Cursor {
  char* at;

  void bytes(const void* data, size_t n) {
    std::memcpy(at, data, n);
    at += n;
  }
  // An unsigned field, little-endian: copied whole where that is the
  // machine's order.
  template <class U>
  void little_endian(U v) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at, &v, sizeof v);
      at += sizeof v;
    } else {
      for (size_t i = 0; i < sizeof v; ++i) *at++ = static_cast<char>((v >> (8 * i)) & 0xff);
    }
  }
  void u32(uint32_t v) { little_endian(v); }
  void u64(uint64_t v) { little_endian(v); }
};

// The bytes a tuple takes encoded.
uint64_t tuple_size(const Tuple& t) {
  uint64_t size = 1;
  for (const Value& v : t) size += 1 + (v.kind() == Value::Kind::Str ? 4 + v.as_str().size() : v.kind() == Value::Kind::Id ? 16 : 8);
  return size;
}

uint64_t tuples_size(const std::vector<Tuple>& tuples) {
  uint64_t size = 0;
  for (const Tuple& t : tuples) size += tuple_size(t);
  return size;
}

void put_tuples(Cursor& c, std::span<const Tuple> tuples) {
  for (const Tuple& t : tuples) {
    *c.at++ = static_cast<char>(t.size());
    for (const Value& v : t) {
      switch (v.kind()) {
        case Value::Kind::Id:
          *c.at++ = '\0';
          c.u64(common::u128_low(v.as_id()));
          c.u64(common::u128_high(v.as_id()));
          break;
        case Value::Kind::Str:
          *c.at++ = '\1';
          c.u32(static_cast<uint32_t>(v.as_str().size()));
          c.bytes(v.as_str().data(), v.as_str().size());
          break;
        case Value::Kind::Int:
          *c.at++ = '\2';
          c.u64(static_cast<uint64_t>(v.as_int()));
          break;
        case Value::Kind::Float:
          *c.at++ = '\3';
          c.u64(std::bit_cast<uint64_t>(v.as_float()));
          break;
      }
    }
  }
}

// A tuple holds at most 255 values and a text less than 4 GiB; what the
// format cannot hold is not pinned at all (the next start evaluates).
std::optional<std::string> unencodable(const std::string& name, const Tuple& t) {
  if (t.size() > 255) return fmt::format("tuple of {} values in {} cannot be pinned", t.size(), name);
  for (const Value& v : t) {
    if (v.kind() == Value::Kind::Str && v.as_str().size() > UINT32_MAX) {
      return fmt::format("text of {} bytes in {} cannot be pinned", v.as_str().size(), name);
    }
  }
  return std::nullopt;
}

// Writes a file of the single-file format into out, which is resized to
// the file's exact size, checksum included.
void encode_into(std::string& out, uint64_t version, const Fingerprint& fingerprint, const DerivedRelations& relations) {
  uint64_t payload_size = 8 + fingerprint.size() + 4;
  for (const auto& [name, tuples] : relations) payload_size += 4 + name.size() + 8 + tuples_size(tuples);
  out.resize(kMagic.size() + 8 + payload_size + kChecksum);
  Cursor c{out.data()};
  c.bytes(kMagic.data(), kMagic.size());
  c.u64(payload_size);
  c.u64(version);
  c.bytes(fingerprint.data(), fingerprint.size());
  c.u32(static_cast<uint32_t>(relations.size()));
  for (const auto& [name, tuples] : relations) {
    c.u32(static_cast<uint32_t>(name.size()));
    c.bytes(name.data(), name.size());
    c.u64(tuples.size());
    put_tuples(c, tuples);
  }
  const size_t header = kMagic.size() + 8;
  const blake3::Digest sum = blake3::hash(std::string_view(out).substr(header, payload_size));
  c.bytes(sum.data(), kChecksum);
}

// Encodes what a save does not take from the save it builds on into data:
// for each relation in name order its chunks, each taken from `shape` (the
// chunks of the save it builds on; null when since is 0) or encoded. The
// chunks are cut into `next`. `changed` lists the changed facts by
// relation, as Since does.
std::optional<std::string> encode_chunks(const DerivedRelations& relations, uint64_t since,
                                         const std::map<std::string, std::vector<Tuple>>& changed,
                                         const Shape* shape, std::vector<RelationChunks>& chunks, std::string& data,
                                         Shape& next) {
  chunks.clear();
  chunks.reserve(relations.size());
  next.relations.clear();
  // The tuples of each encoded chunk, in the order of the relations' chunks.
  std::vector<std::span<const Tuple>> spans;
  uint64_t size = 0;
  for (const auto& relation : relations) {
    // Named, not bound: the lambdas below refer to them.
    const std::string& name = relation.first;
    const std::vector<Tuple>& tuples = relation.second;
    if (name.size() > UINT32_MAX) return fmt::format("relation name of {} bytes cannot be pinned", name.size());
    RelationChunks& entry = chunks.emplace_back(RelationChunks{name, tuples.size(), {}});
    Shape::Relation& cut = next.relations[name];
    const Shape::Relation* old = nullptr;
    if (since != 0 && shape != nullptr) {
      if (auto it = shape->relations.find(name); it != shape->relations.end()) old = &it->second;
    }
    auto take = [&](size_t i) {
      entry.chunks.push_back(Chunk{old->tuples[i], true, i});
      cut.firsts.push_back(old->firsts[i]);
      cut.tuples.push_back(old->tuples[i]);
    };
    // Cuts tuples [begin, end) into chunks of about kChunkBytes.
    std::optional<std::string> error;
    auto encode = [&](size_t begin, size_t end) {
      size_t start = begin;
      uint64_t bytes = 0;
      for (size_t t = begin; t < end && !error; ++t) {
        error = unencodable(name, tuples[t]);
        bytes += tuple_size(tuples[t]);
        if (bytes < kChunkBytes && t + 1 != end) continue;
        entry.chunks.push_back(Chunk{t + 1 - start, false, 0, size, bytes});
        spans.emplace_back(tuples.data() + start, t + 1 - start);
        cut.firsts.push_back(tuples[start]);
        cut.tuples.push_back(t + 1 - start);
        size += bytes;
        start = t + 1;
        bytes = 0;
      }
    };
    const auto change = changed.find(name);
    if (old != nullptr && change == changed.end()) {
      // The very list the save before had.
      if (std::accumulate(old->tuples.begin(), old->tuples.end(), uint64_t{0}) != tuples.size()) {
        return fmt::format("relation {} is not the list of the save this one builds on", name);
      }
      cut.sorted = old->sorted;
      for (size_t i = 0; i < old->firsts.size(); ++i) take(i);
      continue;
    }
    cut.sorted = std::adjacent_find(tuples.begin(), tuples.end(), [](const Tuple& a, const Tuple& b) {
                   return !tuple_less(a, b);
                 }) == tuples.end();
    if (old == nullptr || !old->sorted || !cut.sorted || old->firsts.empty() || change->second.empty()) {
      encode(0, tuples.size());
    } else {
      // Chunk i held the tuples from its first up to the next chunk's first
      // (the first chunk, all before too): one no changed fact falls in
      // holds the same tuples now, wherever the list moved them.
      const size_t n = old->firsts.size();
      std::vector<bool> dirty(n, false);
      for (const Tuple& f : change->second) {
        const auto at = std::upper_bound(old->firsts.begin(), old->firsts.end(), f, tuple_less);
        dirty[at == old->firsts.begin() ? 0 : static_cast<size_t>(at - old->firsts.begin()) - 1] = true;
      }
      size_t pos = 0;
      std::optional<size_t> dirty_from;
      for (size_t i = 0; i < n; ++i) {
        const size_t end =
            i + 1 < n ? static_cast<size_t>(std::lower_bound(tuples.begin() + static_cast<ptrdiff_t>(pos), tuples.end(),
                                                             old->firsts[i + 1], tuple_less) -
                                            tuples.begin())
                      : tuples.size();
        const bool same = !dirty[i] && end - pos == old->tuples[i] && (end == pos || tuples[pos] == old->firsts[i]);
        if (same) {
          if (dirty_from) encode(*std::exchange(dirty_from, std::nullopt), pos);
          take(i);
        } else if (!dirty_from) {
          dirty_from = pos;
        }
        pos = end;
      }
      if (dirty_from) encode(*dirty_from, tuples.size());
    }
    if (error) return error;
  }
  data.resize(size);
  Cursor c{data.data()};
  for (const std::span<const Tuple>& span : spans) put_tuples(c, span);
  return std::nullopt;
}

std::optional<std::string> sync_and_close(int fd, const fs::path& path) {
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return errno_text("sync", path, err);
  }
  if (::close(fd) != 0) return errno_text("close", path, errno);
  return std::nullopt;
}

// Writes a sealed list through its temporary, synced, then renamed over
// the pin.
std::optional<std::string> write_list(const fs::path& db_dir, uint64_t key, std::string_view file) {
  const fs::path target = pin_path(db_dir, key);
  fs::path tmp = target;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_text("open", tmp, errno);
  if (auto err = write_all(fd, file, tmp)) {
    ::close(fd);
    return err;
  }
  if (auto err = sync_and_close(fd, tmp)) return err;
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return fmt::format("rename {}: {}", tmp.string(), ec.message());
  return std::nullopt;
}

// Syncs the pin folder, so that what was renamed into it stays before
// anything it replaced is removed.
std::optional<std::string> sync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_text("open", dir, errno);
  return sync_and_close(fd, dir);
}

uint64_t fresh_file_id() {
  static std::atomic<uint64_t> next{[] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }()};
  for (;;) {
    const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
    if (id != 0) return id;
  }
}

// Writes a new data file holding data, under a name no file has.
std::optional<std::string> write_data(const fs::path& db_dir, uint64_t key, std::string_view data, uint64_t& file) {
  for (int attempt = 0;; ++attempt) {
    file = fresh_file_id();
    const fs::path path = data_path(db_dir, key, file);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return errno_text("open", path, errno);
    }
    auto err = write_all(fd, data, path);
    if (err) {
      ::close(fd);
    } else {
      err = sync_and_close(fd, path);
    }
    if (err) ::unlink(path.c_str());
    return err;
  }
}

// The list of a layout, sealed.
std::string encode_list(uint64_t version, const Fingerprint& fingerprint, const Layout& layout) {
  uint64_t payload_size = 8 + fingerprint.size() + 4;
  for (const auto& [name, chunks] : layout.extents) payload_size += 4 + name.size() + 8 + 4 + chunks.size() * (8 * 4 + kChecksum);
  std::string out(kListMagic.size() + 8 + payload_size + kChecksum, '\0');
  Cursor c{out.data()};
  c.bytes(kListMagic.data(), kListMagic.size());
  c.u64(payload_size);
  c.u64(version);
  c.bytes(fingerprint.data(), fingerprint.size());
  c.u32(static_cast<uint32_t>(layout.extents.size()));
  for (const auto& [name, chunks] : layout.extents) {
    c.u32(static_cast<uint32_t>(name.size()));
    c.bytes(name.data(), name.size());
    uint64_t tuples = 0;
    for (const Extent& e : chunks) tuples += e.tuples;
    c.u64(tuples);
    c.u32(static_cast<uint32_t>(chunks.size()));
    for (const Extent& e : chunks) {
      c.u64(e.tuples);
      c.u64(e.file);
      c.u64(e.offset);
      c.u64(e.length);
      c.bytes(e.sum.data(), kChecksum);
    }
  }
  const size_t header = kListMagic.size() + 8;
  const blake3::Digest sum = blake3::hash(std::string_view(out).substr(header, payload_size));
  c.bytes(sum.data(), kChecksum);
  return out;
}

// Writes a save: the data file of its encoded chunks (when they hold any
// bytes), then its list. The taken chunks come from base, which must hold
// each with the same tuple count. On success `out` is the save's layout;
// on failure the key's earlier pin is as it was.
std::optional<std::string> write_save(const fs::path& db_dir, uint64_t key, uint64_t save, uint64_t version,
                                      const Fingerprint& fingerprint, const std::vector<RelationChunks>& chunks,
                                      std::string_view data, const Layout* base, Layout& out) {
  out = Layout{db_dir, save, {}, {}};
  std::error_code ec;
  fs::create_directories(pin_dir(db_dir), ec);
  if (ec) return fmt::format("create {}: {}", pin_dir(db_dir).string(), ec.message());
  uint64_t file = 0;
  if (!data.empty()) {
    if (auto err = write_data(db_dir, key, data, file)) return err;
    out.files.emplace(file, data.size());
  }
  auto fail = [&](std::string error) {
    if (file != 0) ::unlink(data_path(db_dir, key, file).c_str());
    return error;
  };
  // The new data file's name must be in the folder before a list that
  // points into it replaces the old one: else a crash may leave a list
  // whose data file is gone.
  if (file != 0) {
    if (auto err = sync_dir(pin_dir(db_dir))) return fail(*err);
  }
  for (const RelationChunks& relation : chunks) {
    std::vector<Extent>& extents = out.extents[relation.name];
    const std::vector<Extent>* before = nullptr;
    if (base != nullptr) {
      if (auto it = base->extents.find(relation.name); it != base->extents.end()) before = &it->second;
    }
    for (const Chunk& chunk : relation.chunks) {
      if (!chunk.taken) {
        extents.push_back(Extent{chunk.tuples, file, chunk.offset, chunk.length,
                                 blake3::hash(data.substr(chunk.offset, chunk.length))});
        continue;
      }
      if (before == nullptr || chunk.from >= before->size() || (*before)[chunk.from].tuples != chunk.tuples) {
        return fail(fmt::format("relation {} is not in the save this one builds on", relation.name));
      }
      const Extent& e = (*before)[chunk.from];
      extents.push_back(e);
      out.files.emplace(e.file, base->files.at(e.file));
    }
  }
  if (auto err = write_list(db_dir, key, encode_list(version, fingerprint, out))) return fail(*err);
  return std::nullopt;
}

// The data files of key in the pin folder.
std::vector<uint64_t> data_files(const fs::path& db_dir, uint64_t key) {
  std::vector<uint64_t> files;
  const std::string prefix = fmt::format("{:016x}-", key);
  std::error_code ec;
  for (fs::directory_iterator it(pin_dir(db_dir), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 16 + 5 || !name.starts_with(prefix) || !name.ends_with(".pdat")) continue;
    uint64_t id = 0;
    const char* digits = name.data() + prefix.size();
    const auto [stop, error] = std::from_chars(digits, digits + 16, id, 16);
    if (error == std::errc() && stop == digits + 16) files.push_back(id);
  }
  return files;
}

// Removes the data files of key that the written layout `now` does not
// point into: those of `before` when given, else every such file in the
// folder (a crash may have left some behind).
void remove_unreferenced(const fs::path& db_dir, uint64_t key, const Layout& now, const Layout* before) {
  std::vector<uint64_t> gone;
  if (before != nullptr) {
    for (const auto& [file, size] : before->files) gone.push_back(file);
  } else {
    gone = data_files(db_dir, key);
  }
  std::erase_if(gone, [&](uint64_t file) { return now.files.contains(file); });
  if (gone.empty()) return;
  // The new list must stay once files the old one points into are gone.
  if (auto err = sync_dir(pin_dir(db_dir))) {
    log::line(fmt::format("[engine_v2] derive durable pin: {}; older data files of {:016x} kept", *err, key));
    return;
  }
  for (uint64_t file : gone) ::unlink(data_path(db_dir, key, file).c_str());
}

// The line a failed save writes to the log.
std::string save_failed_line(uint64_t key, std::string_view error) {
  return fmt::format("[engine_v2] derive durable pin save failed for program {:016x}: {} (restart will pay scratch)",
                     key, error);
}

}  // namespace

std::string encode(uint64_t version, const Fingerprint& fingerprint, const DerivedRelations& relations) {
  std::string file;
  encode_into(file, version, fingerprint, relations);
  return file;
}

std::optional<Pin> decode(std::string_view file) {
  const std::optional<std::string_view> payload = checked_payload(file, kMagic);
  if (!payload) return std::nullopt;
  return decode_payload(*payload);
}

std::optional<std::string> save(const fs::path& db_dir, uint64_t key, uint64_t version, const Fingerprint& fingerprint,
                                const DerivedRelations& relations) {
  std::vector<RelationChunks> chunks;
  std::string data;
  Shape shape;
  if (auto err = encode_chunks(relations, 0, {}, nullptr, chunks, data, shape)) return err;
  Layout now;
  if (auto err = write_save(db_dir, key, 1, version, fingerprint, chunks, data, nullptr, now)) return err;
  remove_unreferenced(db_dir, key, now, nullptr);
  return std::nullopt;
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

BackgroundWriter::Known& BackgroundWriter::known(uint64_t key) {
  auto [it, added] = known_.try_emplace(key);
  it->second.used = ++uses_;
  // Only a key with no job begun and not yet written is forgotten: a queued
  // save may build on what the writer knows of its key. When every other key
  // has one, more than kKnownKeys are known until their jobs are done.
  while (known_.size() > kKnownKeys) {
    auto oldest = known_.end();
    for (auto k = known_.begin(); k != known_.end(); ++k) {
      if (k == it || k->second.jobs != 0) continue;
      if (oldest == known_.end() || k->second.used < oldest->second.used) oldest = k;
    }
    if (oldest == known_.end()) break;
    known_.erase(oldest);
  }
  return it->second;
}

void BackgroundWriter::job_done(uint64_t key) {
  if (auto it = known_.find(key); it != known_.end() && it->second.jobs != 0) --it->second.jobs;
}

BackgroundWriter::Job BackgroundWriter::begin_save(const fs::path& db_dir, uint64_t key, uint64_t version,
                                                   const Fingerprint& fingerprint, Since since) {
  Known& k = known(key);
  bool builds = since.save != 0 && k.queued == since.save;
  if (builds && k.written) {
    uint64_t live = 0, held = 0;
    for (const auto& [name, chunks] : k.written->extents) {
      for (const Extent& e : chunks) live += e.length;
    }
    for (const auto& [file, size] : k.written->files) held += size;
    builds = held <= 2 * live + kDeadSlack && k.written->files.size() < kMostFiles;
  }
  if (!builds) {
    since.save = 0;
    since.changed.clear();
  }
  ++k.jobs;
  k.queued = ++next_save_;
  Job job;
  job.db_dir = db_dir;
  job.key = key;
  job.id = k.queued;
  job.since = since.save;
  job.changed = std::move(since.changed);
  job.version = version;
  job.fingerprint = fingerprint;
  return job;
}

uint64_t BackgroundWriter::save(const fs::path& db_dir, uint64_t key, uint64_t version, const Fingerprint& fingerprint,
                                const DerivedRelations& relations, Since since) {
  Job job;
  {
    std::lock_guard lock(mu_);
    job = begin_save(db_dir, key, version, fingerprint, std::move(since));
    if (!spare_.empty()) {
      job.data = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  std::unique_lock lock(mu_, std::defer_lock);
  if (!encode_job(job, relations, lock)) {
    job_done(key);
    return job.id;
  }
  lock.unlock();
  const uint64_t id = job.id;
  enqueue(std::move(job));
  return id;
}

bool BackgroundWriter::encode_job(Job& job, const DerivedRelations& relations, std::unique_lock<std::mutex>& lock) {
  // The chunks of the save this one builds on, as that save's encoding
  // left them; without them it takes nothing.
  lock.lock();
  std::shared_ptr<const Shape> shape;
  if (auto it = known_.find(job.key); job.since != 0 && it != known_.end() && it->second.shape &&
                                      it->second.shape->save == job.since) {
    shape = it->second.shape;
  } else {
    job.since = 0;
  }
  lock.unlock();
  auto next = std::make_shared<Shape>();
  next->save = job.id;
  std::optional<std::string> err =
      encode_chunks(relations, job.since, job.changed, shape.get(), job.chunks, job.data, *next);
  job.changed.clear();
  if (err) log::line(save_failed_line(job.key, *err));
  lock.lock();
  Known& k = known(job.key);
  if (err) {
    if (k.queued == job.id) k.queued = 0;
    k.shape.reset();
    return false;
  }
  k.shape = std::move(next);
  return true;
}

uint64_t BackgroundWriter::save_in_place(const fs::path& db_dir, uint64_t key, uint64_t version,
                                         const Fingerprint& fingerprint, const DerivedRelations& relations,
                                         Since since) {
  {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) {
      Job job = begin_save(db_dir, key, version, fingerprint, std::move(since));
      job.source = &relations;
      ++unencoded_;
      queue_.push_back(std::move(job));
      changed_.notify_all();
      return queue_.back().id;
    }
  }
  // No thread yet: the relations are encoded here, and the thread starts
  // with the queued save.
  return save(db_dir, key, version, fingerprint, relations, std::move(since));
}

void BackgroundWriter::remove(const fs::path& db_dir, uint64_t key) {
  {
    std::lock_guard lock(mu_);
    Known& k = known(key);
    k.queued = 0;
    ++k.jobs;
  }
  Job job;  // an id of 0: a removal
  job.db_dir = db_dir;
  job.key = key;
  enqueue(std::move(job));
}

void BackgroundWriter::enqueue(Job job) {
  const size_t bytes = job.data.size();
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
  // One save larger than the bound still goes, alone.
  changed_.wait(lock, [&] { return queued_bytes_ == 0 || queued_bytes_ + bytes <= kMaxQueuedBytes; });
  queued_bytes_ += bytes;
  queue_.push_back(std::move(job));
  changed_.notify_all();
}

void BackgroundWriter::write(Job& job) {
  if (job.failed) {
    std::lock_guard lock(mu_);
    job_done(job.key);
    return;
  }
  if (job.id == 0) {
    pin::remove(job.db_dir, job.key);
    std::lock_guard lock(mu_);
    if (auto it = known_.find(job.key); it != known_.end()) it->second.written.reset();
    job_done(job.key);
    return;
  }
  // The layout of the key's last written save, a copy: it is small, and
  // the requests change what the writer knows while the files are written.
  std::optional<Layout> before;
  {
    std::lock_guard lock(mu_);
    if (auto it = known_.find(job.key); it != known_.end() && it->second.written &&
                                        it->second.written->db_dir == job.db_dir) {
      before = it->second.written;
    }
  }
  const Layout* base = job.since != 0 && before && before->save == job.since ? &*before : nullptr;
  Layout now;
  auto err = write_save(job.db_dir, job.key, job.id, job.version, job.fingerprint, job.chunks, job.data, base, now);
  if (!err) remove_unreferenced(job.db_dir, job.key, now, base);
  std::lock_guard lock(mu_);
  Known& k = known(job.key);
  if (err) {
    log::line(save_failed_line(job.key, *err));
    // The saves queued to build on this one fail as well; the next one
    // queued is written whole.
    k.written.reset();
    k.queued = 0;
  } else {
    k.written = std::move(now);
  }
  job_done(job.key);
}

void BackgroundWriter::encode(Job& job, std::unique_lock<std::mutex>& lock) {
  // Only the thread takes jobs off the queue, never one being encoded, and
  // appending to a deque keeps its elements where they are: the job stays
  // put while it is encoded without the lock.
  job.encoding = true;
  if (!spare_.empty()) {
    job.data = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  // A save that cannot be encoded is left out, as save() leaves it.
  if (encode_job(job, *job.source, lock)) {
    queued_bytes_ += job.data.size();
  } else {
    job.failed = true;
    job.data = {};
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
    queued_bytes_ -= job.data.size();
    // A few buffers are enough to encode the next saves in.
    if (spare_.size() < 2 && !queue_.empty() && job.data.capacity() != 0) spare_.push_back(std::move(job.data));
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

namespace {

// An open file, closed when it goes.
struct OpenFile {
  int fd = -1;
  uint64_t size = 0;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  bool open(const fs::path& path) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
  }
};

// Reads exactly n bytes at offset (retrying interrupted reads); false at an
// early end.
bool read_at(int fd, char* out, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

// The pin a list describes, its relations read from the data files and
// each range checked against its digest.
std::optional<Pin> load_list(const fs::path& db_dir, uint64_t key, std::string_view file) {
  const std::optional<std::string_view> payload = checked_payload(file, kListMagic);
  if (!payload) return std::nullopt;
  Reader r(*payload);
  Pin pin;
  uint32_t relations = 0;
  if (!decode_head(r, pin, relations)) return std::nullopt;
  std::map<uint64_t, OpenFile> files;
  std::string bytes;
  for (uint32_t k = 0; k < relations; ++k) {
    uint32_t name_len = 0, chunks = 0;
    std::string_view name;
    uint64_t count = 0;
    if (!r.u32(name_len) || !r.bytes(name_len, name) || !valid_utf8(name) || !r.u64(count) || !r.u32(chunks)) {
      return std::nullopt;
    }
    if (chunks > r.remaining() / (8 * 4 + kChecksum)) return std::nullopt;
    std::vector<Tuple> tuples;
    tuples.reserve(std::min<uint64_t>(count, kReserveCap));
    uint64_t read = 0;
    for (uint32_t i = 0; i < chunks; ++i) {
      Extent e;
      std::string_view digest;
      if (!r.u64(e.tuples) || !r.u64(e.file) || !r.u64(e.offset) || !r.u64(e.length) ||
          !r.bytes(kChecksum, digest)) {
        return std::nullopt;
      }
      auto [at, added] = files.try_emplace(e.file);
      if (added && !at->second.open(data_path(db_dir, key, e.file))) return std::nullopt;
      const OpenFile& data = at->second;
      if (data.fd < 0 || e.offset > data.size || e.length > data.size - e.offset) return std::nullopt;
      bytes.resize(e.length);
      if (!read_at(data.fd, bytes.data(), bytes.size(), e.offset)) return std::nullopt;
      const blake3::Digest got = blake3::hash(bytes);
      if (!std::equal(got.begin(), got.end(), reinterpret_cast<const uint8_t*>(digest.data()))) return std::nullopt;
      Reader values(bytes);
      if (e.tuples > count - read || !decode_tuples(values, e.tuples, tuples) || values.remaining() != 0) {
        return std::nullopt;
      }
      read += e.tuples;
    }
    if (read != count) return std::nullopt;
    pin.relations.insert_or_assign(std::string(name), std::move(tuples));
  }
  if (r.remaining() != 0) return std::nullopt;
  return pin;
}

}  // namespace

std::optional<Pin> load(const fs::path& db_dir, uint64_t key) {
  const fs::path path = pin_path(db_dir, key);
  OpenFile list;
  if (!list.open(path)) return std::nullopt;
  char head[16];
  if (!read_exact(list.fd, head, sizeof head)) return std::nullopt;
  const std::string_view magic(head, 8);
  if (magic != kMagic && magic != kListMagic) return std::nullopt;
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length |= static_cast<uint64_t>(static_cast<uint8_t>(head[8 + i])) << (8 * i);
  // The length must fit in the file before anything is allocated for it.
  const uint64_t size = list.size;
  if (length > kMaxPayload || size < 16 || length > size - 16 || size - 16 - length < kChecksum) return std::nullopt;
  std::string file(16 + length + kChecksum, '\0');
  std::memcpy(file.data(), head, sizeof head);
  if (!read_exact(list.fd, file.data() + 16, length + kChecksum)) return std::nullopt;
  if (magic == kMagic) return decode(file);
  return load_list(db_dir, key, file);
}

void remove(const fs::path& db_dir, uint64_t key) {
  std::error_code ec;
  fs::remove(pin_path(db_dir, key), ec);
  for (uint64_t file : data_files(db_dir, key)) fs::remove(data_path(db_dir, key, file), ec);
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
