#include "storage_v2/index/token.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "log/log.h"
#include "storage_v2/index/image_bytes.h"

namespace quor::storage {
namespace {

using index_bytes::ImageReader;
using index_bytes::ImageWriter;
using index_bytes::kMaxU32;
using index_bytes::kShortRead;

// ---------------------------------------------------------------- tokenizer

// One decoded code point of a name and the bytes it spans; cp < 0 marks an
// ill-formed sequence.
struct CodePoint {
  int32_t cp;
  size_t begin;
  size_t end;
};

std::vector<CodePoint> decode(std::string_view s) {
  std::vector<CodePoint> out;
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto length = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    out.push_back({c, static_cast<size_t>(begin), static_cast<size_t>(i)});
  }
  return out;
}

bool is_letter_or_digit(int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

bool is_upper(int32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return is_letter_or_digit(c) && u_hasBinaryProperty(c, UCHAR_UPPERCASE);
}

bool is_lower(int32_t c) {
  if (c < 0) return false;
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(c, UCHAR_LOWERCASE);
}

std::string to_lower(std::string_view word) {
  const bool ascii = std::all_of(word.begin(), word.end(),
                                 [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  std::string out;
  if (ascii) {
    out.reserve(word.size());
    for (char ch : word) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    return out;
  }
  // Words hold only well-formed code points, so the conversion is lossless;
  // the root locale gives the language-neutral full mapping (final sigma too).
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  text.toLower(icu::Locale::getRoot());
  text.toUTF8String(out);
  return out;
}

class WordSplitter {
 public:
  explicit WordSplitter(std::string_view name) : name_(name) {}

  void emit() {
    if (current_.empty()) return;
    words_.push_back(std::move(current_));
    current_.clear();
  }
  void append(const CodePoint& c) { current_.append(name_.substr(c.begin, c.end - c.begin)); }
  void start_word(std::string_view bytes) { current_.assign(bytes); }
  void add_word(std::string_view bytes) { words_.emplace_back(bytes); }
  std::vector<std::string> finish() && {
    emit();
    return std::move(words_);
  }

 private:
  std::string_view name_;
  std::string current_;
  std::vector<std::string> words_;
};

std::vector<std::string> split_words(std::string_view name) {
  const std::vector<CodePoint> cps = decode(name);
  WordSplitter words(name);
  size_t i = 0;
  while (i < cps.size()) {
    const CodePoint& c = cps[i];
    if (!is_letter_or_digit(c.cp)) {
      words.emit();
      ++i;
      continue;
    }
    if (!is_upper(c.cp)) {
      words.append(c);
      ++i;
      continue;
    }
    size_t run_end = i + 1;
    while (run_end < cps.size() && is_upper(cps[run_end].cp)) ++run_end;
    const size_t run_bytes_begin = c.begin;
    const size_t last_begin = cps[run_end - 1].begin;
    const size_t run_bytes_end = cps[run_end - 1].end;
    words.emit();
    if (run_end - i > 1 && run_end < cps.size() && is_lower(cps[run_end].cp)) {
      words.add_word(name.substr(run_bytes_begin, last_begin - run_bytes_begin));
      words.start_word(name.substr(last_begin, run_bytes_end - last_begin));
    } else {
      words.start_word(name.substr(run_bytes_begin, run_bytes_end - run_bytes_begin));
    }
    i = run_end;
  }
  return std::move(words).finish();
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_word_char(char c) { return ascii_upper(c) || ascii_lower(c) || (c >= '0' && c <= '9'); }

// The tokens of an ASCII name by the rules of split_words and tokenize_name,
// each handed to emit as a lower-cased view of `word`, which the next token
// overwrites. An index build tokenizes every name of a shard, and the
// general path's code point list, word strings and lower-cased copies per
// name were most of its time.
template <class Emit>
void ascii_tokens(std::string_view name, std::string& word, const Emit& emit) {
  const auto flush = [&] {
    if (word.size() >= 2) emit(std::string_view(word));
    word.clear();
  };
  const auto lower = [](char c) { return ascii_upper(c) ? static_cast<char>(c + 32) : c; };
  word.clear();
  size_t i = 0;
  while (i < name.size()) {
    const char c = name[i];
    if (!ascii_word_char(c)) {
      flush();
      ++i;
      continue;
    }
    if (!ascii_upper(c)) {
      word.push_back(c);
      ++i;
      continue;
    }
    size_t run_end = i + 1;
    while (run_end < name.size() && ascii_upper(name[run_end])) ++run_end;
    flush();
    // A run before a lower-case letter gives its last letter to the next word.
    const bool gives_last = run_end - i > 1 && run_end < name.size() && ascii_lower(name[run_end]);
    for (size_t k = i; k + 1 < run_end; ++k) word.push_back(lower(name[k]));
    if (gives_last) flush();
    word.push_back(lower(name[run_end - 1]));
    i = run_end;
  }
  flush();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// Sorted distinct tokens of a name: the token sets that scoring compares.
std::vector<std::string> token_set(std::string_view name) {
  std::vector<std::string> tokens = tokenize_name(name);
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

// The number of tokens two sorted distinct token lists have in common.
size_t shared_count(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t count = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++count;
      ++i;
      ++j;
    }
  }
  return count;
}

// ------------------------------------------------------------------ image

constexpr uint8_t kTokenMagic[4] = {'Q', 'T', 'O', 'K'};
constexpr uint32_t kTokenVersion = 1;
constexpr size_t kTokenEntryBytes = 12;
constexpr size_t kPostingBytes = 4;
constexpr size_t kNameEntryBytes = 20;

// The first UTF-8 fault of text, described by its byte index; nothing when
// the text is well-formed. A sequence cut off by the end of the text is
// "incomplete"; any other fault names the length of the ill-formed part.
std::optional<std::string> utf8_fault(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0) continue;
    const uint8_t lead = bytes[begin];
    const bool valid_lead = lead >= 0xC2 && lead <= 0xF4;
    if (valid_lead && i == length) {
      return fmt::format("incomplete utf-8 byte sequence from index {}", begin);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", i - begin, begin);
  }
  return std::nullopt;
}

struct IdName {
  u128 id;
  std::string_view name;
  bool operator==(const IdName&) const = default;
};

// By the id and the name's length: a node has one name in nearly every
// input, and hashing every name's bytes as well was a large share of an
// index build.
struct IdNameHash {
  size_t operator()(const IdName& p) const noexcept {
    return common::U128Hash{}(p.id) ^ (p.name.size() * 0x9E3779B97F4A7C15ull);
  }
};

// The distinct (id, name) pairs of the records with a name, first occurrence
// first. The reader refuses names that are not UTF-8, so such a name is left
// out (with a log line) rather than making the image unreadable.
std::vector<IdName> name_entries(std::span<const NodeRecord> records) {
  std::vector<IdName> entries;
  std::unordered_set<IdName, IdNameHash> seen;
  for (const NodeRecord& r : records) {
    if (r.name.empty()) continue;
    if (auto fault = utf8_fault(r.name)) {
      log::line(fmt::format("[index] name of node {} left out of the token index: {}",
                            common::u128_to_decimal(r.id), *fault));
      continue;
    }
    const IdName entry{r.id, r.name};
    if (seen.insert(entry).second) entries.push_back(entry);
  }
  return entries;
}

struct TokenHash {
  using is_transparent = void;
  size_t operator()(std::string_view token) const noexcept { return std::hash<std::string_view>{}(token); }
};

using BuildPostings = std::unordered_map<std::string, std::vector<uint32_t>, TokenHash, std::equal_to<>>;

// Entries are visited in number order, so every list comes out ascending and
// a repeat of a number can only follow itself. A token already met is looked
// up by its view, without a string made for it.
BuildPostings collect_postings(const std::vector<IdName>& entries) {
  BuildPostings postings;
  std::string word;
  for (size_t n = 0; n < entries.size(); ++n) {
    const auto note = [&](std::string_view token) {
      auto it = postings.find(token);
      if (it == postings.end()) it = postings.emplace(std::string(token), std::vector<uint32_t>()).first;
      std::vector<uint32_t>& list = it->second;
      if (list.empty() || list.back() != n) list.push_back(static_cast<uint32_t>(n));
    };
    const std::string_view name = entries[n].name;
    if (is_ascii(name)) {
      ascii_tokens(name, word, note);
    } else {
      for (const std::string& token : tokenize_name(name)) note(token);
    }
  }
  return postings;
}

using PostingEntry = BuildPostings::value_type;

// The tokens that fit the image, in ascending byte order. Oversized tokens are
// dropped with a log line rather than stored under a truncated length.
std::vector<const PostingEntry*> storable_tokens_sorted(const BuildPostings& postings) {
  std::vector<const PostingEntry*> sorted;
  sorted.reserve(postings.size());
  for (const auto& p : postings) {
    if (p.first.size() > kMaxTokenBytes) {
      log::line(fmt::format("[index] name token of {} bytes skipped: longer than {} bytes",
                            p.first.size(), kMaxTokenBytes));
      continue;
    }
    sorted.push_back(&p);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const PostingEntry* a, const PostingEntry* b) { return a->first < b->first; });
  return sorted;
}

GraphError token_too_large(std::string_view what, uint64_t n) {
  return GraphError::index(
      fmt::format("token index too large: {} {} exceed the image's 32-bit fields", n, what));
}

struct ImageSizes {
  uint64_t token_bytes = 0;
  uint64_t postings = 0;
  uint64_t name_bytes = 0;
};

GraphResult<ImageSizes> measure(const std::vector<IdName>& entries,
                                const std::vector<const PostingEntry*>& tokens) {
  ImageSizes sizes;
  for (const PostingEntry* t : tokens) {
    sizes.token_bytes += t->first.size();
    sizes.postings += t->second.size();
  }
  for (const IdName& e : entries) {
    if (e.name.size() > kMaxU32) return common::fail(token_too_large("name bytes", e.name.size()));
    sizes.name_bytes += e.name.size();
  }
  if (entries.size() > kMaxU32) return common::fail(token_too_large("name entries", entries.size()));
  if (tokens.size() > kMaxU32) return common::fail(token_too_large("tokens", tokens.size()));
  if (sizes.token_bytes > kMaxU32) return common::fail(token_too_large("token bytes", sizes.token_bytes));
  if (sizes.postings > kMaxU32) return common::fail(token_too_large("postings", sizes.postings));
  return sizes;
}

GraphError token_short_read(std::string_view step) {
  return GraphError::invalid_format(fmt::format("{}: {}", step, kShortRead));
}

struct TokenEntry {
  uint32_t offset;
  uint16_t length;
  uint32_t first_posting;
};

struct Header {
  uint32_t token_count;
  uint32_t posting_count;
  uint32_t name_count;
  uint32_t token_bytes;
};

// Steps 1-4 of the read: the fixed header and the token-string table length.
GraphResult<Header> read_header(ImageReader& r) {
  if (!r.has(20)) return common::fail(token_short_read("Failed to read token index header"));
  const auto magic = r.take(4);
  if (!std::equal(magic.begin(), magic.end(), kTokenMagic)) {
    return common::fail(GraphError::invalid_format(fmt::format(
        "Not a token index: expected QTOK, got {}", index_bytes::render_magic(magic))));
  }
  const uint32_t version = r.u32();
  if (version != kTokenVersion) {
    return common::fail(
        GraphError::invalid_format(fmt::format("Unsupported token index version: {}", version)));
  }
  Header h;
  h.token_count = r.u32();
  h.posting_count = r.u32();
  h.name_count = r.u32();
  if (!r.has(4)) return common::fail(token_short_read("Failed to read token string table length"));
  h.token_bytes = r.u32();
  return h;
}

// Token k owns postings [first_k, first_{k+1}), the last token up to P; the
// ranges must stay inside the postings and must not run backwards.
GraphStatus check_posting_ranges(const std::vector<TokenEntry>& tokens, uint32_t posting_count) {
  for (size_t k = 0; k < tokens.size(); ++k) {
    const uint64_t end = k + 1 < tokens.size() ? tokens[k + 1].first_posting : posting_count;
    if (tokens[k].first_posting > end || end > posting_count) {
      return common::fail(GraphError::invalid_format(fmt::format(
          "Token entry {} names postings {}..{}, not a range within the {} postings", k,
          tokens[k].first_posting, end, posting_count)));
    }
  }
  return {};
}

GraphStatus check_posting_values(const std::vector<uint32_t>& postings, uint32_t name_count) {
  for (size_t p = 0; p < postings.size(); ++p) {
    if (postings[p] >= name_count) {
      return common::fail(GraphError::invalid_format(
          fmt::format("Token index posting {} names entry {} but the index has {} name entries", p,
                      postings[p], name_count)));
    }
  }
  return {};
}

}  // namespace

std::vector<std::string> tokenize_name(std::string_view name) {
  std::vector<std::string> tokens;
  if (is_ascii(name)) {
    std::string word;
    ascii_tokens(name, word, [&](std::string_view token) { tokens.emplace_back(token); });
    return tokens;
  }
  for (const std::string& word : split_words(name)) {
    std::string lower = to_lower(word);
    if (lower.size() >= 2) tokens.push_back(std::move(lower));
  }
  return tokens;
}

GraphResult<std::vector<uint8_t>> TokenIndex::build(std::span<const NodeRecord> records) {
  const std::vector<IdName> entries = name_entries(records);
  const BuildPostings postings = collect_postings(entries);
  const std::vector<const PostingEntry*> tokens = storable_tokens_sorted(postings);
  TRY_ASSIGN(const ImageSizes sizes, measure(entries, tokens));

  ImageWriter w(24 + sizes.token_bytes + kTokenEntryBytes * tokens.size() +
                kPostingBytes * sizes.postings + kNameEntryBytes * entries.size() +
                sizes.name_bytes);
  w.bytes({reinterpret_cast<const char*>(kTokenMagic), 4});
  w.u32(kTokenVersion);
  w.u32(static_cast<uint32_t>(tokens.size()));
  w.u32(static_cast<uint32_t>(sizes.postings));
  w.u32(static_cast<uint32_t>(entries.size()));
  w.u32(static_cast<uint32_t>(sizes.token_bytes));
  for (const PostingEntry* t : tokens) w.bytes(t->first);
  uint64_t offset = 0;
  uint64_t first_posting = 0;
  for (const PostingEntry* t : tokens) {
    w.u32(static_cast<uint32_t>(offset));
    w.u16(static_cast<uint16_t>(t->first.size()));
    w.u16(0);
    w.u32(static_cast<uint32_t>(first_posting));
    offset += t->first.size();
    first_posting += t->second.size();
  }
  for (const PostingEntry* t : tokens) {
    for (uint32_t n : t->second) w.u32(n);
  }
  for (const IdName& e : entries) {
    w.u64(common::u128_low(e.id));
    w.u64(common::u128_high(e.id));
    w.u32(static_cast<uint32_t>(e.name.size()));
  }
  for (const IdName& e : entries) w.bytes(e.name);
  return std::move(w).finish();
}

GraphResult<TokenIndex> TokenIndex::read(std::span<const uint8_t> image) {
  ImageReader r(image);
  TRY_ASSIGN(const Header h, read_header(r));
  if (!r.has(h.token_bytes)) return common::fail(token_short_read("Failed to read token string table"));
  const std::string_view token_strings = index_bytes::as_text(r.take(h.token_bytes));

  // Whole-table size checks give the same first failure as reading entry by
  // entry and keep damaged counts from sizing allocations.
  if (!r.has(h.token_count, kTokenEntryBytes)) {
    return common::fail(token_short_read("Failed to read token lookup entry"));
  }
  std::vector<TokenEntry> token_entries;
  token_entries.reserve(h.token_count);
  for (uint32_t k = 0; k < h.token_count; ++k) {
    TokenEntry e;
    e.offset = r.u32();
    e.length = r.u16();
    r.skip(2);
    e.first_posting = r.u32();
    token_entries.push_back(e);
  }
  if (!r.has(h.posting_count, kPostingBytes)) {
    return common::fail(token_short_read("Failed to read entry table entry"));
  }
  std::vector<uint32_t> postings;
  postings.reserve(h.posting_count);
  for (uint32_t p = 0; p < h.posting_count; ++p) postings.push_back(r.u32());

  if (!r.has(h.name_count, kNameEntryBytes)) {
    return common::fail(token_short_read("Failed to read name table entry"));
  }
  TokenIndex index;
  index.names_.resize(h.name_count);
  std::vector<uint32_t> name_lengths(h.name_count);
  uint64_t name_bytes = 0;
  for (uint32_t n = 0; n < h.name_count; ++n) {
    const uint64_t low = r.u64();
    const uint64_t high = r.u64();
    index.names_[n].id = common::make_u128(high, low);
    name_lengths[n] = r.u32();
    name_bytes += name_lengths[n];
  }
  if (!r.has(name_bytes)) return common::fail(token_short_read("Failed to read name strings"));
  for (uint32_t n = 0; n < h.name_count; ++n) {
    index.names_[n].name = std::string(index_bytes::as_text(r.take(name_lengths[n])));
  }

  for (const NameEntry& e : index.names_) {
    if (auto fault = utf8_fault(e.name)) {
      return common::fail(GraphError::invalid_format("Invalid UTF-8 in name table: " + *fault));
    }
  }
  std::vector<std::string_view> token_texts;
  token_texts.reserve(h.token_count);
  for (size_t k = 0; k < token_entries.size(); ++k) {
    const TokenEntry& e = token_entries[k];
    if (uint64_t{e.offset} + e.length > token_strings.size()) {
      return common::fail(GraphError::invalid_format(fmt::format(
          "Token entry {} lies outside the token-string table (offset {}, length {}, table {} "
          "bytes)",
          k, e.offset, e.length, token_strings.size())));
    }
    const std::string_view text = token_strings.substr(e.offset, e.length);
    if (auto fault = utf8_fault(text)) {
      return common::fail(GraphError::invalid_format("Invalid UTF-8 in token table: " + *fault));
    }
    token_texts.push_back(text);
  }
  TRY(check_posting_ranges(token_entries, h.posting_count));
  TRY(check_posting_values(postings, h.name_count));

  index.token_strings_ = std::string(token_strings);
  index.slots_.reserve(token_entries.size());
  for (size_t k = 0; k < token_entries.size(); ++k) {
    const uint32_t end = k + 1 < token_entries.size() ? token_entries[k + 1].first_posting : h.posting_count;
    index.slots_.push_back({token_entries[k].offset, token_entries[k].length, token_entries[k].first_posting, end});
  }
  // Built images list their tokens in ascending order; a damaged one that
  // does not is put in order here (entry numbers kept for the repeat check).
  auto before = [&](const Slot& a, const Slot& b) { return index.token_of(a) < index.token_of(b); };
  if (!std::is_sorted(index.slots_.begin(), index.slots_.end(), before)) {
    std::vector<size_t> order(index.slots_.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return before(index.slots_[a], index.slots_[b]); });
    // The first entry (in image order) whose token an earlier entry holds:
    // within a run of equal tokens the stable sort keeps image order.
    std::optional<size_t> repeat;
    for (size_t j = 1; j < order.size(); ++j) {
      if (index.token_of(index.slots_[order[j]]) == index.token_of(index.slots_[order[j - 1]]) &&
          (!repeat || order[j] < *repeat) &&
          (j < 2 || index.token_of(index.slots_[order[j - 1]]) != index.token_of(index.slots_[order[j - 2]]))) {
        repeat = order[j];
      }
    }
    if (repeat) {
      return common::fail(GraphError::invalid_format(fmt::format("Token entry {} repeats an earlier token", *repeat)));
    }
    std::vector<Slot> sorted;
    sorted.reserve(order.size());
    for (const size_t k : order) sorted.push_back(index.slots_[k]);
    index.slots_ = std::move(sorted);
  } else {
    for (size_t k = 1; k < index.slots_.size(); ++k) {
      if (index.token_of(index.slots_[k]) == index.token_of(index.slots_[k - 1])) {
        return common::fail(GraphError::invalid_format(fmt::format("Token entry {} repeats an earlier token", k)));
      }
    }
  }
  index.postings_.assign(postings.begin(), postings.end());
  return index;
}

TokenIndex::Postings TokenIndex::tokens() const {
  Postings out;
  for (const Slot& slot : slots_) {
    out.emplace(std::string(token_of(slot)),
                std::vector<uint64_t>(postings_.begin() + slot.first_posting, postings_.begin() + slot.end_posting));
  }
  return out;
}

std::span<const uint64_t> TokenIndex::postings(std::string_view token) const {
  const auto it = std::lower_bound(slots_.begin(), slots_.end(), token,
                                   [&](const Slot& slot, std::string_view t) { return token_of(slot) < t; });
  if (it == slots_.end() || token_of(*it) != token) return {};
  return std::span<const uint64_t>(postings_).subspan(it->first_posting, it->end_posting - it->first_posting);
}

std::vector<NameMatch> TokenIndex::best_matches(std::string_view query) const {
  const std::vector<std::string> query_tokens = token_set(query);
  if (query_tokens.empty()) return {};

  std::vector<uint64_t> candidates;
  for (const std::string& token : query_tokens) {
    const std::span<const uint64_t> list = postings(token);
    candidates.insert(candidates.end(), list.begin(), list.end());
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<NameMatch> matches;
  for (uint64_t n : candidates) {
    const NameEntry& entry = names_[n];
    const std::vector<std::string> name_tokens = token_set(entry.name);
    const size_t shared = shared_count(query_tokens, name_tokens);
    const size_t together = query_tokens.size() + name_tokens.size() - shared;
    const float score = static_cast<float>(shared) / static_cast<float>(together);
    if (score >= kNameMatchMinScore) matches.push_back({entry.id, entry.name, score});
  }
  // Stable over ascending entry numbers, so ties come out the same every time.
  std::stable_sort(matches.begin(), matches.end(), [](const NameMatch& a, const NameMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.name < b.name;
  });
  if (matches.size() > kNameMatchesPerIndex) matches.resize(kNameMatchesPerIndex);
  return matches;
}

}  // namespace quor::storage
