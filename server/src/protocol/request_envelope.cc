#include "protocol/request_envelope.h"

#include <vector>

#include <fmt/format.h>

#include "protocol/command_fields.h"
#include "protocol/request_fields.h"
#include "protocol/request_records.h"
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

// Reads the value of a "nodes" or "edges" entry straight into views when
// every record in it has the common form, so that the walk of the map and
// the decoding of the command take one pass over the records between them.
// Such a value has no truncation, reserved marker or nesting error for the
// walk to find. False (the reader not moved) for any other entry or form; a
// second entry of the same key is left to the walk.
bool read_batch_records_ahead(const Token& key, MsgpackReader& r, BatchRecordsAhead& ahead) {
  if (key.type != TokenType::Str) return false;
  if (key.bytes == "nodes" && !ahead.nodes_at) {
    const size_t used = read_common_wire_node_views(r.unread(), ahead.nodes);
    if (used == 0) return false;
    ahead.nodes_at = r.unread().data();
    r.consume(used);
    return true;
  }
  if (key.bytes == "edges" && !ahead.edges_at) {
    const size_t used = read_common_wire_edge_views(r.unread(), ahead.edges);
    if (used == 0) return false;
    ahead.edges_at = r.unread().data();
    r.consume(used);
    return true;
  }
  return false;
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

namespace {

// Shared by both entry points: `owner` is null when the bytes belong to the
// caller alone, and a command that keeps views then gets its own copy.
DecodeResult<RequestEnvelope> decode_envelope(const std::shared_ptr<const void>& owner, std::string_view bytes,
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
  // The command named by the first "cmd" entry walked so far, when it names one.
  std::optional<size_t> named_command;
  // Batch records read on the walk need a holder of the bytes they view, and
  // room for a record and its fields below the list (list, map, value).
  const bool read_ahead = owner != nullptr && inner_budget >= 3;
  BatchRecordsAhead ahead;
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
    if (read_ahead && (!named_command || *named_command == commit_batch_number()) &&
        read_batch_records_ahead(key, r, ahead)) {
      entries.push_back({key, r.slice_from(value_start)});
      continue;
    }
    TRY(r.skip_value(inner_budget));
    entries.push_back({key, r.slice_from(value_start)});
    if (!named_command && is_name(key, "cmd")) {
      // Only a hint for the walk: errors of the value are reported in order below.
      auto number = command_number(entries.back().value);
      if (number.ok()) named_command = number.value();
    }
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

  if (owner || !command_keeps_views(*command)) {
    TRY_ASSIGN(Request request, decode_command(*command, command_entries, owner, &ahead));
    return RequestEnvelope{std::move(request_id), std::move(request)};
  }
  // The copy holds the same bytes at the same offsets; key tokens are read
  // before the copy goes out of use, so only the values move over.
  auto copy = std::make_shared<const std::string>(bytes);
  for (RequestEntry& e : command_entries) {
    e.value = std::string_view(copy->data() + (e.value.data() - bytes.data()), e.value.size());
  }
  TRY_ASSIGN(Request request, decode_command(*command, command_entries, copy));
  return RequestEnvelope{std::move(request_id), std::move(request)};
}

}  // namespace

DecodeResult<RequestEnvelope> RequestEnvelope::deserialize(std::string_view bytes, uint32_t nesting_limit) {
  return decode_envelope(nullptr, bytes, nesting_limit);
}

DecodeResult<RequestEnvelope> RequestEnvelope::deserialize_shared(std::shared_ptr<const void> owner,
                                                                  std::string_view bytes, uint32_t nesting_limit) {
  return decode_envelope(owner, bytes, nesting_limit);
}

}  // namespace quor::protocol
