#include "protocol/request_envelope.h"

#include <vector>

#include <fmt/format.h>

#include "protocol/command_fields.h"
#include "protocol/request_fields.h"
#include "protocol/request_text.h"

namespace quor::protocol {

namespace {

bool is_name(const Token& key, std::string_view name) {
  return (key.type == TokenType::Str || key.type == TokenType::Bin) && key.bytes == name;
}

// The request id: nil leaves it absent; a text (or a UTF-8 bin) is kept.
DecodeResult<std::optional<std::string>> read_request_id(const Token& t) {
  if (t.type == TokenType::Nil) return std::optional<std::string>{};
  MsgpackReader unused{std::string_view{}};
  std::string id;
  TRY(TextKind::from(t, unused, id));
  return std::optional<std::string>(std::move(id));
}

// The command number named by the "cmd" value.
DecodeResult<size_t> command_number(std::string_view value_bytes) {
  MsgpackReader r(value_bytes);
  TRY_ASSIGN(const Token t, r.next());
  if (t.type == TokenType::Str || t.type == TokenType::Bin) {
    if (auto index = command_index(t.bytes)) return *index;
    // A str that is not UTF-8 is held as binary and shown like one.
    return decode_fail(unknown_command_text(utf8_lossy(t.bytes)));
  }
  if (t.is_name_integer()) {
    if (t.uint < kCommandCount) return static_cast<size_t>(t.uint);
    return decode_fail(fmt::format(
        "invalid value: integer `{}`, expected variant index 0 <= i < {}", t.uint, kCommandCount));
  }
  return common::fail(invalid_type(t, "variant identifier"));
}

}  // namespace

std::string unknown_command_text(std::string_view name) {
  std::string list;
  for (size_t i = 0; i < kCommandNames.size(); ++i) {
    if (i != 0) list += ", ";
    list += fmt::format("`{}`", kCommandNames[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", name, list);
}

DecodeResult<RequestEnvelope> RequestEnvelope::deserialize(std::string_view bytes,
                                                           uint32_t nesting_limit) {
  MsgpackReader r(bytes);
  TRY_ASSIGN(const Token top, r.next());
  if (top.type != TokenType::Map) {
    return common::fail(invalid_type(top, "struct RequestEnvelope"));
  }
  if (nesting_limit <= 1) return decode_fail("depth limit exceeded");
  const uint32_t inner_budget = nesting_limit - 1;

  std::optional<std::string> request_id;
  bool request_id_seen = false;
  // Grows by one per entry actually present, never by the announced count.
  std::vector<RequestEntry> entries;
  for (uint32_t i = 0; i < top.count; ++i) {
    TRY_ASSIGN(const Token key, r.next());
    if (key.is_container()) return common::fail(invalid_type(key, "field identifier"));
    const size_t value_start = r.position();
    if (is_name(key, "requestId")) {
      if (request_id_seen) return decode_fail("duplicate field `requestId`");
      request_id_seen = true;
      TRY_ASSIGN(const Token value, r.next());
      TRY_ASSIGN(request_id, read_request_id(value));
      // cancelQuery reads the same entry as its own field; a nil id is absent.
      if (request_id) entries.push_back({key, r.slice_from(value_start)});
      continue;
    }
    TRY(r.skip_value(inner_budget));
    entries.push_back({key, r.slice_from(value_start)});
  }

  std::optional<size_t> command;
  std::vector<RequestEntry> command_entries;
  command_entries.reserve(entries.size());
  for (const RequestEntry& e : entries) {
    if (!is_name(e.key, "cmd")) {
      command_entries.push_back(e);
      continue;
    }
    if (command) return decode_fail("duplicate field `cmd`");
    TRY_ASSIGN(command, command_number(e.value));
  }
  if (!command) return decode_fail("missing field `cmd`");

  TRY_ASSIGN(Request request, decode_command(*command, command_entries));
  return RequestEnvelope{std::move(request_id), std::move(request)};
}

}  // namespace quor::protocol
