// Fuzz harness: an index image, read as a level-1 index and as a name-token
// index. An image that reads is then queried the way searches query it: each
// key and token looked up again and a name search over its names.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "storage_v2/index/builder.h"
#include "storage_v2/index/token.h"

namespace {

using quor::storage::L1Index;
using quor::storage::TokenIndex;

// Every span an index hands out must lie inside its location table.
void check_inside(const L1Index& index, std::span<const uint32_t> part) {
  if (part.empty()) return;
  const auto* first = index.records().data();
  const auto* last = first + index.records().size();
  if (part.data() < first || part.data() + part.size() > last) __builtin_trap();
}

void query_l1(const L1Index& index) {
  for (size_t i = 0; i < index.key_count(); ++i) {
    check_inside(index, index.records_of(i));
    check_inside(index, index.find(index.key(i)));
  }
  check_inside(index, index.find(""));
}

void query_tokens(const TokenIndex& index) {
  std::string query;
  for (const auto& [token, postings] : index.tokens()) {
    const auto found = index.postings(token);
    if (found.size() != postings.size()) __builtin_trap();
    for (uint64_t entry : postings) {
      if (entry >= index.names().size()) __builtin_trap();
    }
    if (query.size() < 64) query += token + " ";
  }
  (void)index.best_matches(query);
  for (size_t i = 0; i < index.names().size() && i < 8; ++i) (void)index.best_matches(index.names()[i].name);
}

}  // namespace

int fuzz_index_image(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> image(data, size);
  if (auto l1 = L1Index::read(image); l1.ok()) query_l1(*l1);
  if (auto tokens = TokenIndex::read(image); tokens.ok()) query_tokens(*tokens);
  return 0;
}
