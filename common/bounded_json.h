// nlohmann::json parsing of texts from outside the process, within the
// nesting bound of json_nesting.h.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json_nesting.h"

namespace common {

// The parsed value of `text`, or a discarded value (is_discarded()) when the
// text is not JSON or nests deeper than kMaxJsonNesting: callers treat a
// too-deep text as they treat one that is not JSON, so a stored record
// beyond the bound is handed out as stored instead of being re-encoded.
// Never throws.
inline nlohmann::json parse_bounded_json(std::string_view text) {
  if (!json_nesting_within(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

}  // namespace common
