// The resolver exchange: one MessagePack request (ResolveRequest) to a
// resolver worker and one MessagePack reply (ResolveResponse) whose
// commands are emitted nodes and edges.
//
// Requests are written byte for byte in one fixed form: a map of string
// keys ("cmd", "nodes", then "edges" and "workspace_packages" when not
// empty), every length and integer in its shortest form, floating-point
// numbers always as float 64 and object members in ascending byte order.
// Replies are accepted in map or array form, with string, binary or
// unsigned-integer keys; every decoding failure has a fixed text. Pure
// functions of their input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/workspace.h"
#include "plugin/emit_records.h"
#include "plugin/plugin_output.h"
#include "quor/msgpack_reader.h"
#include "quor/msgpack_writer.h"

namespace tessary::plugin {

struct ResolveRequest {
  std::string cmd;
  std::vector<nlohmann::json> nodes;
  std::vector<nlohmann::json> edges;
  std::vector<config::WorkspacePackage> workspace_packages;

  // The payload of the request frame.
  std::vector<uint8_t> serialize() const;
};

// The request payloads of several commands over the same nodes, edges and
// packages: everything after the command is encoded once, and each
// command's payload is that encoding behind its own head, byte for byte
// what ResolveRequest::serialize gives.
class ResolvePayload {
 public:
  ResolvePayload(const std::vector<nlohmann::json>& nodes, const std::vector<nlohmann::json>& edges,
                 const std::vector<config::WorkspacePackage>& workspace_packages);
  std::vector<uint8_t> for_command(std::string_view cmd) const;

 private:
  uint32_t fields_ = 2;
  std::vector<uint8_t> tail_;
};

// Appends one JSON value to `out` in the request's MessagePack form.
void write_json_value(quor::MsgpackWriter& out, const nlohmann::json& value);

// One command of a reply: an emitted node or edge.
using ResolveCommand = EmitRecord;

struct ResolveResponse {
  std::string status;
  std::optional<std::vector<ResolveCommand>> commands;
  std::optional<std::string> error;

  // Decodes the first value of a reply payload; bytes after it are ignored.
  // Containers may nest 1023 levels deep, the reply itself counting as one.
  static quor::DecodeResult<ResolveResponse> deserialize(std::span<const uint8_t> payload);

  // Status "ok" (exactly): the commands as node and edge records, in order.
  // Any other status: the reply's error text, or "unknown error".
  common::Result<PluginOutput, std::string> into_output() &&;
};

// Decodes and interprets one reply to a request with command `cmd`.
// Errors: "Failed to decode resolve response for cmd '{cmd}'" over the
// decoder's text, or "Resolve daemon error for cmd '{cmd}': {error}".
Result<PluginOutput> decode_resolve_response(std::span<const uint8_t> reply, std::string_view cmd);

}  // namespace tessary::plugin
