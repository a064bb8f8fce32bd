// Fuzz harness: one request payload through the envelope decoder and, via
// its "cmd", the field decoder of the command it names; a decoded command is
// also rendered as JSON (the trace lines' form), which walks every field.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/command_fields.h"
#include "protocol/request_envelope.h"

int fuzz_request_envelope(const uint8_t* data, size_t size) {
  using quor::protocol::RequestEnvelope;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = RequestEnvelope::deserialize(bytes);
  if (decoded.ok()) {
    (void)quor::protocol::command_json(decoded->request).dump();
  } else if (decoded.error().text.empty()) {
    __builtin_trap();  // every refusal names its reason
  }
  // The decoder is a pure function of its input.
  auto again = RequestEnvelope::deserialize(bytes);
  if (again.ok() != decoded.ok()) __builtin_trap();
  if (again.ok() && !(*again == *decoded)) __builtin_trap();
  return 0;
}
