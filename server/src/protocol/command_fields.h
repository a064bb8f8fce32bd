// The field decoders of the 47 record commands, one table per command.
//
// The envelope hands over the request map's entries other than "cmd", in map
// order, each as its key token and the bytes of its value. Keys are matched by
// exact name or, as unsigned 8/64-bit integers, by field position; unknown
// keys are skipped; a second occurrence is "duplicate field `{}`"; after the
// last entry the first missing required field, in field order, is "missing
// field `{}`". The nineteen unit commands ignore every entry. Stateless.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/command.h"
#include "protocol/msgpack_reader.h"

namespace quor::protocol {

// One buffered entry of the request map. The value bytes view the frame and
// were already checked for truncation and nesting.
struct RequestEntry {
  Token key;
  std::string_view value;
};

// Decodes the command numbered `index` (below kCommandCount) from its entries.
DecodeResult<Request> decode_command(size_t index, std::span<const RequestEntry> entries);

// The decoded command as JSON: {"cmd": wire name, "fields": {wire key: value}}
// with absent optional fields left out; used by trace lines and tests.
nlohmann::json command_json(const Request& request);

}  // namespace quor::protocol
