#include "protocol/command.h"

#include <cctype>

namespace quor::protocol {

Request::Command::Command() = default;
Request::Command::Command(const Command& other) = default;
Request::Command::Command(Command&& other) noexcept = default;
Request::Command& Request::Command::operator=(const Command& other) = default;
Request::Command& Request::Command::operator=(Command&& other) noexcept = default;
Request::Command::~Command() = default;

bool Request::Command::operator==(const Command& other) const {
  return static_cast<const CommandVariant&>(*this) == static_cast<const CommandVariant&>(other);
}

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
