// The id rules every analyzer follows, so that re-analysing a file replaces
// its nodes, and the rule packs, resolvers and layout can take ids apart:
//
//   module id   "MODULE#" + file
//   entity id   file "->" TYPE "->" name, then one optional bracketed suffix:
//               "[in:<parent>]", "[h:<hash>]" or "[in:<parent>,h:<hash>]"
//   hash        4 lower-case hex digits: the low 16 bits of 32-bit FNV-1a
//               over "line:<line>|col:<col>" (decimal, line from 1, column
//               from 0)
//
// Within one file no two different nodes may share an id: FileIds gives the
// second node whose id repeats an earlier one the ordinal ",n:2" inside its
// suffix ("[n:2]" when it has none), the third ",n:3", and so on. The
// in-process Rust and Ruby analyzers follow the same rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tessary::lang {

// "MODULE#" + file.
std::string module_id(std::string_view file);

// file->TYPE->name with the suffix for what is given; an empty text is a
// present value, only an absent one leaves its part out. No escaping.
std::string semantic_id(std::string_view file, std::string_view type, std::string_view name,
                        std::optional<std::string_view> parent = std::nullopt,
                        std::optional<std::string_view> hash = std::nullopt);

// Four hex digits for a position (line from 1, column from 0).
std::string position_hash(int64_t line, int64_t column);

// The position hash of analyzers that know byte offsets only (the
// JavaScript/TypeScript one): the same hash over "offset:<byte offset>".
std::string offset_hash(int64_t byte_offset);

// The same hash over arbitrary text (FNV-1a 32, low 16 bits).
std::string text_hash(std::string_view text);

// `id` with the ordinal `n` (2 or more) added by the rule above.
std::string with_ordinal(std::string_view id, uint32_t n);

// The ids handed out for one file. Not thread-safe; one per file analysis.
class FileIds {
 public:
  explicit FileIds(std::string file) : file_(std::move(file)) {}

  const std::string& file() const { return file_; }

  // The id of a new node: semantic_id(...) when no earlier node of this file
  // has it, else that id with the lowest free ordinal from 2 on.
  std::string make(std::string_view type, std::string_view name,
                   std::optional<std::string_view> parent = std::nullopt,
                   std::optional<std::string_view> hash = std::nullopt);

  // Registers an id built elsewhere (the module id) under the same rule.
  std::string claim(std::string id);

 private:
  std::string file_;
  std::unordered_set<std::string> used_;
};

}  // namespace tessary::lang
