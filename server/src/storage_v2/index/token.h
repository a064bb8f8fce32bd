// Token index: lower-case word tokens of node names, each with the name
// entries whose names contain it, so that getUserName, get_user_name and
// GetUserName meet under the tokens get, user and name.
//
// tokenize_name splits a name into tokens. TokenIndex::build encodes the name
// entries of a list of node records into a token-index image; TokenIndex::read
// decodes and checks an image into an immutable in-memory index, which ranks
// the entries that resemble a query name (best_matches). Images live only in
// memory. All functions are pure; a TokenIndex is immutable and safe to share
// between threads once built.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"
#include "storage_v2/segment/types.h"

namespace quor::storage {

// Splits a name into lower-case word tokens, in order, duplicates kept.
// Separators are the code points that are neither letters nor digits (Unicode
// Alphabetic or a number) and ill-formed UTF-8 bytes. An upper-case letter
// starts a new word; a run of upper-case letters stays one word unless a
// lower-case letter follows, which takes the run's last letter into the next
// word (XMLHttpRequest gives xml, http, request; HTTP2Server gives http2,
// server). Words are lower-cased with the full Unicode mapping of strings and
// those shorter than 2 bytes are dropped.
std::vector<std::string> tokenize_name(std::string_view name);

// Tokens longer than this cannot be described by an image's 16-bit length.
inline constexpr size_t kMaxTokenBytes = 65535;

// One name entry of the index; its position in TokenIndex::names() is its
// entry number.
struct NameEntry {
  u128 id = 0;
  std::string name;

  bool operator==(const NameEntry&) const = default;
};

// An entry ranked against a query name.
struct NameMatch {
  u128 id = 0;
  std::string name;
  float score = 0;  // |query tokens ∩ name tokens| / |query tokens ∪ name tokens|

  bool operator==(const NameMatch&) const = default;
};

// best_matches keeps entries scoring at least this, at most this many.
inline constexpr float kNameMatchMinScore = 0.3f;
inline constexpr size_t kNameMatchesPerIndex = 40;

class TokenIndex {
 public:
  // Token -> ascending entry numbers of the entries whose names contain it.
  using Postings = std::map<std::string, std::vector<uint64_t>, std::less<>>;

  // Encodes the image of the name entries of records: one entry per distinct
  // (id, non-empty name) pair, numbered in record order. A token longer than
  // kMaxTokenBytes is left out (its entries stay) and a log line names its
  // length; a name that is not well-formed UTF-8 gives no entry and a log
  // line, so that every built image reads back. Fails only when the image
  // would outgrow its 32-bit counts, lengths or entry numbers.
  static GraphResult<std::vector<uint8_t>> build(std::span<const NodeRecord> records);

  // Decodes and checks an image. Errors are InvalidFormat values, the first
  // fault found ending the read:
  //   "Failed to read token index header: failed to fill whole buffer" (< 20),
  //   "Not a token index: expected QTOK, got [b0, b1, b2, b3]",
  //   "Unsupported token index version: N",
  //   "Failed to read token string table length: ...", "Failed to read token
  //   string table: ...", "Failed to read token lookup entry: ...", "Failed to
  //   read entry table entry: ...", "Failed to read name table entry: ...",
  //   "Failed to read name strings: ..." (the image ends early),
  //   "Invalid UTF-8 in name table: ...", then per token a range outside the
  //   token-string table or "Invalid UTF-8 in token table: ...", then a
  //   repeated token, a posting range outside the postings or a posting that
  //   names no entry.
  // Bytes after the names are ignored.
  static GraphResult<TokenIndex> read(std::span<const uint8_t> image);

  const std::vector<NameEntry>& names() const { return names_; }
  // Every token with its posting list, as a map built on each call (for
  // inspection; lookups use postings).
  Postings tokens() const;
  size_t token_count() const { return slots_.size(); }

  // The posting list of token, empty when the index lacks it.
  std::span<const uint64_t> postings(std::string_view token) const;

  // Ranks the entries sharing a token with query: each scores the Jaccard
  // overlap of the two token sets in 32-bit floating point; those scoring at
  // least kNameMatchMinScore are sorted by score, highest first, then by name
  // bytes, and the first kNameMatchesPerIndex are returned. A query without
  // tokens matches nothing. Tombstones and node types are the caller's to
  // apply (the per-shard step of a name search over a snapshot).
  std::vector<NameMatch> best_matches(std::string_view query) const;

 private:
  // One token: its text in token_strings_ and its postings in postings_. The
  // slots are kept in ascending token order for a binary search. A table of
  // them holds a shard's tokens in a few flat arrays: a node of an ordered
  // map per token costs several times the token itself, and most tokens of
  // a large code base (numbers, rare words) have a single posting.
  struct Slot {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t first_posting = 0;
    uint32_t end_posting = 0;
  };
  std::string_view token_of(const Slot& slot) const {
    return std::string_view(token_strings_).substr(slot.offset, slot.length);
  }

  std::vector<NameEntry> names_;
  std::string token_strings_;
  std::vector<Slot> slots_;
  std::vector<uint64_t> postings_;
};

}  // namespace quor::storage
