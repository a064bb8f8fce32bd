/*
 * Computes the digests the resolver compares between runs, and turns its state into bytes and
 * back. encode_state and decode_state must go through the same fields in the same order; the
 * decoder gives up on the first thing that does not fit, and the resolver then resolves every file
 * anew. Decoded entries are views into the loaded bytes, so the state takes a share in owning
 * them. save_state and load_state put a file around this pair.
 */
#include "resolve_state.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_set>

#include "common/byte_record.h"
#include "common/mix64.h"
#include "common/read_file.h"

namespace tessary::rust_resolve {

uint64_t mix(uint64_t value) { return common::mix64(value); }

// Takes 8 bytes at a time, then the rest: 11 bytes make one word and a tail of 3. The length goes
// into the start value, so chained digests tell "ab", "c" from "a", "bc", and an empty text still
// changes the seed.
uint64_t digest(uint64_t seed, std::string_view bytes) {
  constexpr uint64_t kOdd = 0x9e3779b97f4a7c15ULL;
  uint64_t h = seed ^ ((bytes.size() + 1) * kOdd);
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    // Built by shifts, the word is the same whatever the machine's byte order.
    for (size_t b = 0; b < 8; ++b) word |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
    h = (h ^ mix(word)) * kOdd;
    // Multiplication carries differences only towards the high bits; the rotation brings them back
    // down for the next word.
    h = (h << 29) | (h >> 35);
  }
  uint64_t tail = 0;
  for (size_t b = 0; i + b < bytes.size(); ++b) {
    tail |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i + b])) << (8 * b);
  }
  // The tail has at most 7 bytes, which leaves the top byte free for the low 8 bits of the length.
  return mix(h ^ mix(tail ^ (bytes.size() << 56)));
}

namespace {

constexpr char kMagic[4] = {'T', 'R', 'R', 'S'};
// Has to change with the encoded layout: decode_state refuses other numbers, where it would
// otherwise misread old fields as new ones.
constexpr uint32_t kVersion = 3;

using Writer = common::ByteWriter;
using Reader = common::ByteReader;

}  // namespace

std::string encode_state(const ResolveState& state) {
  Writer w;
  w.raw(std::string_view(kMagic, sizeof kMagic));
  w.u32(kVersion);
  w.u64(state.layout);
  w.u32(static_cast<uint32_t>(state.buckets.size()));
  for (const uint64_t b : state.buckets) w.u64(b);
  // Files in name order, keys in digest order: one state, one encoding.
  std::vector<const std::pair<const std::string_view, FileState>*> files;
  files.reserve(state.files.size());
  for (const auto& entry : state.files) files.push_back(&entry);
  std::sort(files.begin(), files.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  w.u32(static_cast<uint32_t>(files.size()));
  for (const auto* entry : files) {
    const FileState& f = entry->second;
    w.text(entry->first);
    w.u64(f.facts);
    w.u32(static_cast<uint32_t>(f.keys.size()));
    for (const uint64_t k : f.keys) w.u64(k);
    w.u32(static_cast<uint32_t>(f.contributes.size()));
    for (const uint64_t k : f.contributes) w.u64(k);
    w.u32(static_cast<uint32_t>(f.edges.size()));
    for (const KeptEdge& e : f.edges) {
      w.text(e.src);
      w.text(e.dst);
      w.text(e.type);
      w.text(e.via);
    }
  }
  // Only the keys some file reads: a state keeps the descriptions of keys
  // no file reads any more until it is written.
  std::unordered_set<uint64_t> read;
  read.reserve(state.keys.size());
  for (const auto* entry : files) read.insert(entry->second.keys.begin(), entry->second.keys.end());
  std::vector<const std::pair<const uint64_t, KeyState>*> keys;
  keys.reserve(read.size());
  for (const auto& entry : state.keys) {
    // If the files read only key 9, a description of key 5 is dropped here. A key that a file
    // reads but state.keys lacks is left out too, and decode_state would then refuse the whole
    // state.
    if (read.contains(entry.first)) keys.push_back(&entry);
  }
  std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  w.u32(static_cast<uint32_t>(keys.size()));
  for (const auto* entry : keys) {
    w.u64(entry->first);
    w.text(entry->second.text);
    w.u64(entry->second.found);
  }
  return w.take();
}

std::optional<ResolveState> decode_state(std::shared_ptr<const std::string> bytes) {
  if (!bytes) return std::nullopt;
  Reader r(*bytes);
  char magic[4];
  uint32_t version = 0;
  ResolveState state;
  uint32_t files = 0;
  // The layout is only read here; the resolver compares it with its own and drops the state when
  // they differ.
  if (!r.get(magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0 || !r.get(version) || version != kVersion ||
      !r.get(state.layout)) {
    return std::nullopt;
  }
  uint32_t buckets = 0;
  if (!r.count(buckets, 8)) return std::nullopt;
  state.buckets.resize(buckets);
  for (uint64_t& b : state.buckets) r.get(b);
  if (!r.count(files, 20)) return std::nullopt;
  state.files.reserve(files);
  for (uint32_t i = 0; i < files; ++i) {
    std::string_view name;
    FileState f;
    uint32_t keys = 0, edges = 0;
    if (!r.text(name) || !r.get(f.facts) || !r.count(keys, 8)) return std::nullopt;
    f.keys.resize(keys);
    for (uint64_t& k : f.keys) r.get(k);
    uint32_t contributes = 0;
    // Holds the lists to the order FileState promises. Equal neighbours pass: 3, 3, 7 is accepted,
    // 7, 3 is not.
    if (!std::is_sorted(f.keys.begin(), f.keys.end()) || !r.count(contributes, 8)) return std::nullopt;
    f.contributes.resize(contributes);
    for (uint64_t& k : f.contributes) r.get(k);
    if (!std::is_sorted(f.contributes.begin(), f.contributes.end()) || !r.count(edges, 16)) return std::nullopt;
    f.edges.resize(edges);
    for (KeptEdge& e : f.edges) {
      if (!r.text(e.src) || !r.text(e.dst) || !r.text(e.type) || !r.text(e.via)) return std::nullopt;
    }
    // A file name that appears twice makes the whole state unusable, and so does a repeated key
    // below.
    if (!state.files.emplace(name, std::move(f)).second) return std::nullopt;
  }
  uint32_t keys = 0;
  if (!r.count(keys, 20)) return std::nullopt;
  state.keys.reserve(keys);
  for (uint32_t i = 0; i < keys; ++i) {
    uint64_t hash = 0;
    KeyState k;
    if (!r.get(hash) || !r.text(k.text) || !r.get(k.found)) return std::nullopt;
    if (!state.keys.emplace(hash, k).second) return std::nullopt;
  }
  // Every key a file read is described.
  for (const auto& [name, f] : state.files) {
    for (const uint64_t k : f.keys) {
      // The resolver looks trait-method keys up again by their kept texts; for a key without one,
      // a changed answer would go unnoticed and the file would keep old edges.
      if (!state.keys.contains(k)) return std::nullopt;
    }
  }
  if (!r.done()) return std::nullopt;
  // Moves the pointer, not the string, so the views made above stay valid.
  state.read.push_back(std::move(bytes));
  return state;
}

std::optional<ResolveState> load_state(const std::string& path) {
  std::optional<std::string> bytes = common::read_whole_file(path);
  if (!bytes) return std::nullopt;
  // The string reaches its final place before decoding, because moving a short string afterwards
  // could move the characters the views point to.
  return decode_state(std::make_shared<const std::string>(std::move(*bytes)));
}

bool save_state(const std::string& path, const ResolveState& state) {
  // The temporary name is fixed, so two saves to one path must not overlap. The resolver waits for
  // its saving thread before it is destroyed.
  const std::string temporary = path + ".tmp";
  const std::string bytes = encode_state(state);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A full disk may show only when the buffer is written out. Without this, the check below
    // could pass and a cut-off file would replace the good one.
    out.flush();
    if (!out) {
      ::unlink(temporary.c_str());
      return false;
    }
  }
  // The stream is closed by now. Both names are in one folder, so the rename replaces the old
  // state in one step and a reader finds either the old file or the new one.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace tessary::rust_resolve
