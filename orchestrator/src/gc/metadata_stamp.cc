/*
 * Merges two producer keys into JSON metadata text and rewrites it compactly, starting from an
 * empty object when nothing parses.
 */
#include "gc/metadata_stamp.h"

#include <nlohmann/json.hpp>

namespace tessary::gc {

void stamp_metadata(std::optional<std::string>& metadata, uint64_t generation, std::string_view source) {
  nlohmann::json value = nlohmann::json::object();
  if (metadata) {
    nlohmann::json parsed = nlohmann::json::parse(*metadata, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_discarded()) value = std::move(parsed);
  }
  if (value.is_object()) {
    value["_generation"] = generation;
    value["_source"] = std::string(source);
  }
  // The replace handler substitutes ill-formed UTF-8 bytes; the default strict one would throw
  // here.
  metadata = value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tessary::gc
