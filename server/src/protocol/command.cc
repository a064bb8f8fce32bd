#include "protocol/command.h"

#include <cctype>

namespace quor::protocol {

std::optional<size_t> command_index(std::string_view wire_name) {
  for (size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i] == wire_name) return i;
  }
  return std::nullopt;
}

std::string command_internal_name(size_t index) {
  std::string name(kCommandNames[index]);
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace quor::protocol
