// How Ruby looks a constant up: shared by the analyzer (superclasses within
// a file) and the resolver (constants across files).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessary::ruby {

// Where a constant `name` written in `name_space` may be defined, innermost
// first: "A::B" and "C" give A::B::C, A::C, C; a leading "::" is the top
// level only.
inline std::vector<std::string> constant_candidates(std::string_view name_space, std::string_view name) {
  if (name.starts_with("::")) return {std::string(name.substr(2))};
  std::vector<std::string> out;
  std::string_view prefix = name_space;
  while (!prefix.empty()) {
    out.push_back(std::string(prefix) + "::" + std::string(name));
    const size_t cut = prefix.rfind("::");
    prefix = cut == std::string_view::npos ? std::string_view() : prefix.substr(0, cut);
  }
  out.emplace_back(name);
  return out;
}

}  // namespace tessary::ruby
