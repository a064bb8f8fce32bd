// Boost 1.74's Beast takes its own string_view; this turns a standard one
// into it without a copy.
#pragma once

#include <string_view>

#include <boost/beast/core/string.hpp>

namespace quor::http {

inline boost::beast::string_view beast_text(std::string_view text) {
  return boost::beast::string_view(text.data(), text.size());
}

}  // namespace quor::http
