// Fuzz harness: one reply frame's payload through the client's reply
// decoder, as the orchestrator decodes every answer of the server.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quor/raw_response.h"

int fuzz_reply(const uint8_t* data, size_t size) {
  auto decoded = tessary::quor::RawResponse::deserialize(std::span<const uint8_t>(data, size));
  if (!decoded.ok() && decoded.error().message.empty()) __builtin_trap();  // every refusal names its reason
  return 0;
}
