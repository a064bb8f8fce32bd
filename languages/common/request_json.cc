#include "languages/common/request_json.h"

#include <string>

#include "orchestrator/src/support/hex.h"

namespace tessary::lang {
namespace {

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
long escape_unit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int h = support::hex_value(text[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// `text` with every unpaired surrogate escape replaced by "\ufffd".
std::string without_lone_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    const long unit = escape_unit(text, i);
    if (unit < 0) {  // another escape: copied whole, so "\\u" stays what it is
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = escape_unit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
    } else {
      out.append(text.substr(i, 6));
    }
    i += 6;
  }
  return out;
}

}  // namespace

nlohmann::json parse_request_json(std::string_view text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_discarded() || text.find("\\u") == std::string_view::npos) return parsed;
  return nlohmann::json::parse(without_lone_surrogates(text), nullptr, false);
}

}  // namespace tessary::lang
