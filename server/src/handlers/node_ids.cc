/*
 * Reads id texts as 128-bit ids and writes them back, trying the decimal reading before the
 * semantic one.
 */
#include "handlers/node_ids.h"

namespace quor::handlers {

std::optional<u128> parse_decimal_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return common::u128_from_decimal(text);
}

u128 resolve_node_id(std::string_view text) {
  if (const std::optional<u128> id = parse_decimal_id(text)) return *id;
  // parse_decimal_id strips "+" from its own view only, so "+abc" is hashed with its sign.
  return node_id_from_semantic_id(text);
}

std::vector<std::string> id_list_to_texts(const std::vector<u128>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const u128 id : ids) out.push_back(common::u128_to_decimal(id));
  return out;
}

}  // namespace quor::handlers
