// Fuzz harness: one request payload through the envelope decoder and, via
// its "cmd", the field decoder of the command it names; a decoded command is
// also rendered as JSON (the trace lines' form), which walks every field.
// The metadata texts of the records a mutation stores go through the JSON
// nesting bound and, when they pass it, the parse and re-encoding that a read
// of the stored record does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bounded_json.h"
#include "protocol/command_fields.h"
#include "protocol/request_envelope.h"

namespace {

void read_back(const std::optional<std::string_view>& metadata) {
  if (!metadata) return;
  const nlohmann::json parsed = common::parse_bounded_json(*metadata);
  if (parsed.is_discarded()) return;
  if (!common::json_nesting_within(*metadata)) __builtin_trap();  // the bound let a deeper text through
  (void)parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void read_back_metadata(const quor::protocol::Request::Command& command) {
  using quor::protocol::Request;
  if (const auto* add = std::get_if<Request::AddNodes>(&command)) {
    for (const auto& n : add->nodes) read_back(n.metadata);
  } else if (const auto* add = std::get_if<Request::AddEdges>(&command)) {
    for (const auto& e : add->edges) read_back(e.metadata);
  } else if (const auto* batch = std::get_if<Request::CommitBatch>(&command)) {
    for (const auto& n : batch->nodes) read_back(n.metadata);
    for (const auto& e : batch->edges) read_back(e.metadata);
  }
}

}  // namespace

int fuzz_request_envelope(const uint8_t* data, size_t size) {
  using quor::protocol::RequestEnvelope;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = RequestEnvelope::deserialize(bytes);
  if (decoded.ok()) {
    (void)quor::protocol::command_json(decoded->request).dump();
    read_back_metadata(decoded->request.command);
  } else if (decoded.error().text.empty()) {
    __builtin_trap();  // every refusal names its reason
  }
  // The decoder is a pure function of its input.
  auto again = RequestEnvelope::deserialize(bytes);
  if (again.ok() != decoded.ok()) __builtin_trap();
  if (again.ok() && !(*again == *decoded)) __builtin_trap();
  return 0;
}
