// Entity identifiers of the in-process analyzers (Ruby and Rust).
//
// Semantic ids name an entity the same way on every run, so re-analysing a
// file replaces its nodes. Rule packs, resolvers and the layout take them
// apart by their separators ("->", "[in:", ",h:"), so the forms are fixed:
//   module id  MODULE#<file>
//   entity id  <file>-><TYPE>-><name>[in:<parent>,h:<hash>]
// with the bracketed suffix holding whichever of parent and hash is given.
// All functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::analyzer {

// "MODULE#" followed by the file text.
std::string module_id(std::string_view file);

// The entity id; an empty parent or hash is a present value, only an absent
// one leaves its part out. Parent and hash are views: the texts are copied
// into the id only.
std::string semantic_id(std::string_view file, std::string_view type, std::string_view name,
                        std::optional<std::string_view> parent = std::nullopt,
                        std::optional<std::string_view> hash = std::nullopt);

// Each pair as "key:value".
std::vector<std::string> collect_formatted_pairs(
    const std::vector<std::pair<std::string, std::string>>& pairs);

// Four lowercase hex digits: the low 16 bits of the 32-bit FNV-1a hash of the
// pair texts joined with "|".
std::string position_hash(const std::vector<std::pair<std::string, std::string>>& pairs);

// position_hash of ("line", line) and ("col", column): line 1, column 0 gives
// "78ea".
std::string position_hash(int64_t line, int64_t column);

// `id` with the ordinal `ordinal` (2 or more) inside its bracketed suffix:
// "a->T->n[in:p,h:78ea]" gives "a->T->n[in:p,h:78ea,n:2]", and an id without
// a suffix gets one: "a->T->n" gives "a->T->n[n:2]".
std::string with_ordinal(std::string_view id, uint32_t ordinal);

// The ids handed out to the nodes of one file, so that no node replaces an
// earlier, different one: two nodes whose ids would be equal (same name in
// one scope, or a 16-bit position hash shared by chance) are told apart by
// an ordinal. The first node to claim an id keeps it; the k-th node at a
// different position gets with_ordinal(id, k). A position that claimed an id
// before gets the same answer again, so an id can be looked up (claimed) by
// the code that links to a node before or after the node is made. One per
// file analysis; not thread-safe.
class IdClaims {
 public:
  std::string claim(std::string id, int64_t line, int64_t column);
  // For a node that is new whatever its position (a block scope).
  std::string claim_new(std::string id);

 private:
  std::unordered_map<std::string, std::vector<std::pair<int64_t, int64_t>>> claims_;
  int64_t fresh_ = 0;
};

}  // namespace tessary::analyzer
