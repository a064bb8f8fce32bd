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
#include <functional>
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

// A request's nodes and edges, each encoded as it is added, and the
// payloads of commands over them: byte for byte what
// ResolveRequest::serialize gives for the same values, without holding the
// values themselves (a whole language's graph as JSON trees is several
// times the size of its encoding).
class ResolvePayload {
 public:
  void add_node(const nlohmann::json& node);
  void add_edge(const nlohmann::json& edge);
  // A node or edge already in the request's form (write_json_value's bytes
  // of its object).
  void add_encoded_node(std::span<const uint8_t> bytes);
  void add_encoded_edge(std::span<const uint8_t> bytes);
  // `count` nodes in that form, one after the other.
  void add_encoded_nodes(std::span<const uint8_t> bytes, uint32_t count);
  // Room for `bytes` more node bytes, and for the request around them, so
  // that neither adding them nor into_command copies the nodes again.
  void reserve_nodes(size_t bytes);
  uint32_t node_count() const { return nodes_; }
  uint32_t edge_count() const { return edges_; }
  std::vector<uint8_t> for_command(std::string_view cmd,
                                   const std::vector<config::WorkspacePackage>& workspace_packages) const;
  // The same bytes made from the payload's own buffer (a whole project's
  // nodes are tens of megabytes: no second copy of them is made). The
  // payload is empty afterwards.
  std::vector<uint8_t> into_command(std::string_view cmd,
                                    const std::vector<config::WorkspacePackage>& workspace_packages) &&;

  // The payload for_command gives, over `nodes` and `edges` encoded ones
  // that `write_nodes` and `write_edges` append to the payload (about
  // `body_bytes` of them): for facts kept elsewhere, without a copy here.
  // A `state_path` goes as "state" (see StreamCommand), and `extra` (that
  // many more entries of the map, encoded) last.
  using WriteEncoded = std::function<void(std::vector<uint8_t>& out)>;
  static std::vector<uint8_t> assemble(std::string_view cmd,
                                       const std::vector<config::WorkspacePackage>& workspace_packages,
                                       uint32_t nodes, uint32_t edges, size_t body_bytes,
                                       const WriteEncoded& write_nodes, const WriteEncoded& write_edges,
                                       std::string_view state_path = {}, uint32_t extra_entries = 0,
                                       std::span<const uint8_t> extra = {});

 private:
  // What a request holds around its nodes and edges: the bytes before the
  // nodes, those between the nodes and the edges, and those after the edges.
  struct Frame {
    quor::MsgpackWriter head{64};
    quor::MsgpackWriter between{16};
    quor::MsgpackWriter tail{16};
  };
  static Frame frame(std::string_view cmd, const std::vector<config::WorkspacePackage>& workspace_packages,
                     uint32_t nodes, uint32_t edges, std::string_view state_path, uint32_t extra_entries,
                     std::span<const uint8_t> extra);

  uint32_t nodes_ = 0;
  uint32_t edges_ = 0;
  quor::MsgpackWriter node_bytes_{1 << 16};
  quor::MsgpackWriter edge_bytes_{1 << 12};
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
