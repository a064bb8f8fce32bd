// Reading a worker request's JSON text. The front-ends write a string that
// holds a lone UTF-16 surrogate (legal in Python and JavaScript string
// literals, as in "\ud800") as the escape Python and JavaScript print for
// it, which strict JSON readers refuse; such an escape is read as U+FFFD,
// the rest of the text as it is.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary::lang {

// The parsed request, or a discarded value when the text is not JSON.
nlohmann::json parse_request_json(std::string_view text);

}  // namespace tessary::lang
