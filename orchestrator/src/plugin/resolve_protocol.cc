/*
 * Encodes resolver requests as MessagePack and decodes the replies into plugin output. On the way
 * out, nodes and edges are encoded as they are added and counted beside their bytes; frame then
 * builds the parts around them, because array headers carry the final counts and must precede the
 * elements. assemble writes everything into a new buffer, while into_command reuses the node
 * buffer. On the way in, deserialize walks the reply with one reader, into_output turns its
 * commands into node and edge records, and decode_resolve_response joins the two steps and words
 * their failures.
 */
#include "plugin/resolve_protocol.h"

#include <fmt/format.h>

#include "quor/decode_rules.h"

namespace tessary::plugin {

namespace {

using quor::DecodeError;
using quor::DecodeResult;
using quor::DecodeStatus;
using quor::Head;
using quor::MsgpackReader;


}  // namespace

// Recurses through arrays and objects, writing each header before its members. The form follows
// the type the JSON value holds, not its numeric value: 1.0 held as a float goes out as float 64,
// while an integer 1 goes out as an integer. Changing how a caller builds a number therefore
// changes the request's bytes.
void write_json_value(quor::MsgpackWriter& out, const nlohmann::json& value) {
  using V = nlohmann::json::value_t;
  switch (value.type()) {
    case V::null:
    case V::discarded: out.write_nil(); return;
    case V::boolean: out.write_bool(value.get<bool>()); return;
    case V::number_integer: out.write_int(value.get<int64_t>()); return;
    case V::number_unsigned: out.write_uint(value.get<uint64_t>()); return;
    case V::number_float: out.write_float64(value.get<double>()); return;
    case V::string: out.write_str(value.get_ref<const std::string&>()); return;
    case V::binary: {
      const auto& bytes = value.get_binary();
      out.write_bin({bytes.data(), bytes.size()});
      return;
    }
    case V::array:
      out.write_array_header(static_cast<uint32_t>(value.size()));
      for (const nlohmann::json& item : value) write_json_value(out, item);
      return;
    case V::object:
      // The object keeps its members in ascending byte order of their keys.
      out.write_map_header(static_cast<uint32_t>(value.size()));
      for (const auto& [key, member] : value.items()) {
        out.write_str(key);
        write_json_value(out, member);
      }
      return;
  }
}

// Goes through ResolvePayload so that both ways of building a request share one encoder and cannot
// drift apart.
std::vector<uint8_t> ResolveRequest::serialize() const {
  ResolvePayload payload;
  for (const nlohmann::json& node : nodes) payload.add_node(node);
  for (const nlohmann::json& edge : edges) payload.add_edge(edge);
  return payload.for_command(cmd, workspace_packages);
}

// The count must rise by one for each value appended, since it becomes the array header's length;
// a mismatch would make the worker read the following map key as a node, or a node as a key.
void ResolvePayload::add_node(const nlohmann::json& node) {
  write_json_value(node_bytes_, node);
  ++nodes_;
}

void ResolvePayload::add_edge(const nlohmann::json& edge) {
  write_json_value(edge_bytes_, edge);
  ++edges_;
}

void ResolvePayload::add_encoded_node(std::span<const uint8_t> bytes) {
  node_bytes_.write_encoded(bytes);
  ++nodes_;
}

// The bytes are appended without being parsed, so `count` must be exactly the number of values in
// them.
void ResolvePayload::add_encoded_nodes(std::span<const uint8_t> bytes, uint32_t count) {
  node_bytes_.write_encoded(bytes);
  nodes_ += count;
}

void ResolvePayload::add_encoded_edge(std::span<const uint8_t> bytes) {
  edge_bytes_.write_encoded(bytes);
  ++edges_;
}

void ResolvePayload::reserve_nodes(size_t bytes) {
  // The request's head goes in front of the nodes in place (into_command).
  constexpr size_t kHeadRoom = 256;
  // make_room is given a total size, so the bytes already held are added to the new ones.
  node_bytes_.make_room(node_bytes_.bytes().size() + bytes + kHeadRoom);
}

std::vector<uint8_t> ResolvePayload::for_command(std::string_view cmd,
                                                 const std::vector<config::WorkspacePackage>& workspace_packages) const {
  // The closures hold views of the payload's own buffers, which stay valid because assemble calls
  // them before this const method returns.
  const auto append = [](std::span<const uint8_t> bytes) {
    return [bytes](std::vector<uint8_t>& out) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  };
  return assemble(cmd, workspace_packages, nodes_, edges_, node_bytes_.bytes().size() + edge_bytes_.bytes().size(),
                  append(node_bytes_.bytes()), append(edge_bytes_.bytes()));
}

std::vector<uint8_t> ResolvePayload::into_command(
    std::string_view cmd, const std::vector<config::WorkspacePackage>& workspace_packages) && {
  // The frame is built while the counts and the caller's arguments are at hand; it takes no state
  // path and no extra entries, so this form suits plain commands only.
  const Frame parts = frame(cmd, workspace_packages, nodes_, edges_, {}, 0, {});
  std::vector<uint8_t> out = node_bytes_.take();
  const auto put = [&out](std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  // In place when the buffer has room for the head (reserve_nodes): the
  // nodes move up by its few bytes.
  out.insert(out.begin(), parts.head.bytes().begin(), parts.head.bytes().end());
  put(parts.between.bytes());
  // Must follow the same condition as frame, which writes the "edges" key and header only when
  // there are edges.
  if (edges_ != 0) put(edge_bytes_.bytes());
  put(parts.tail.bytes());
  *this = ResolvePayload();
  return out;
}

ResolvePayload::Frame ResolvePayload::frame(std::string_view cmd,
                                            const std::vector<config::WorkspacePackage>& workspace_packages,
                                            uint32_t nodes, uint32_t edges, std::string_view state_path,
                                            uint32_t extra_entries, std::span<const uint8_t> extra) {
  Frame out;
  quor::MsgpackWriter& head = out.head;
  // The entry count has to match the keys written below and by the caller. "cmd" and "nodes" are
  // always there: with 5 edges, no workspace packages, a state path and 1 extra entry it is 2 + 1
  // + 0 + 1 + 1 = 5.
  head.write_map_header(2 + (edges == 0 ? 0 : 1) + (workspace_packages.empty() ? 0 : 1) +
                        (state_path.empty() ? 0 : 1) + extra_entries);
  head.write_str("cmd");
  head.write_str(cmd);
  if (!state_path.empty()) {
    head.write_str("state");
    head.write_str(state_path);
  }
  // This key and header end the head, so the encoded nodes must follow with nothing in between.
  head.write_str("nodes");
  head.write_array_header(nodes);
  if (edges != 0) {
    out.between.write_str("edges");
    out.between.write_array_header(edges);
  }
  quor::MsgpackWriter& tail = out.tail;
  if (!workspace_packages.empty()) {
    tail.write_str("workspace_packages");
    tail.write_array_header(static_cast<uint32_t>(workspace_packages.size()));
    for (const config::WorkspacePackage& p : workspace_packages) {
      tail.write_map_header(3);
      tail.write_str("name");
      tail.write_str(p.name);
      tail.write_str("entry_point");
      tail.write_str(p.entry_point);
      tail.write_str("package_dir");
      tail.write_str(p.package_dir);
    }
  }
  // These bytes must hold exactly `extra_entries` key and value pairs, already counted in the map
  // header.
  tail.write_encoded(extra);
  return out;
}

std::vector<uint8_t> ResolvePayload::assemble(std::string_view cmd,
                                              const std::vector<config::WorkspacePackage>& workspace_packages,
                                              uint32_t nodes, uint32_t edges, size_t body_bytes,
                                              const WriteEncoded& write_nodes, const WriteEncoded& write_edges,
                                              std::string_view state_path, uint32_t extra_entries,
                                              std::span<const uint8_t> extra) {
  const Frame parts = frame(cmd, workspace_packages, nodes, edges, state_path, extra_entries, extra);
  std::vector<uint8_t> out;
  // `body_bytes` only sizes the reservation; a wrong estimate costs memory or a reallocation, not
  // correctness.
  out.reserve(parts.head.bytes().size() + body_bytes + parts.between.bytes().size() + parts.tail.bytes().size());
  const auto put = [&out](std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); };
  put(parts.head.bytes());
  write_nodes(out);
  put(parts.between.bytes());
  if (edges != 0) write_edges(out);
  put(parts.tail.bytes());
  return out;
}

namespace {

// The position in this table is the field number shared by reply_field, read_field, the `seen`
// flags and the array form of a reply, so the order is part of the protocol.
constexpr std::string_view kFieldNames[] = {"status", "commands", "error"};

// The reply field a map key names (0 status, 1 commands, 2 error); -1 for
// a key that names none. Only text keys and unsigned integer forms count.
DecodeResult<int> reply_field(MsgpackReader& r) {
  TRY_ASSIGN(const Head head, r.read_head());
  switch (head.type) {
    case Head::Type::Str:
    case Head::Type::Bin: {
      TRY_ASSIGN(const auto bytes, r.read_bytes(head.length));
      const std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      for (int i = 0; i < 3; ++i) {
        if (key == kFieldNames[i]) return i;
      }
      return -1;
    }
    // An unsigned key of 3 or more is unknown and gets skipped with its value, whereas a key of
    // another type, such as nil, fails the whole reply.
    case Head::Type::UInt: return head.uint < 3 ? static_cast<int>(head.uint) : -1;
    default: return common::fail(quor::decode::invalid_type_of(r, head, "field identifier"));
  }
}

DecodeStatus read_command(MsgpackReader& r, ResolveCommand& out) {
  TRY_ASSIGN(const Head head, r.read_head());
  if (head.type != Head::Type::Map && head.type != Head::Type::Array) {
    return common::fail(
        quor::decode::invalid_type_of(r, head, "internally tagged enum ResolveCommand"));
  }
  // The value is read whole before split_tag takes out the tag, as the tag decides how the
  // remaining fields are decoded.
  Content value;
  TRY(read_content_after(r, head, value));
  constexpr TagRules kReplyRules{true, "internally tagged enum ResolveCommand"};
  TRY_ASSIGN(TaggedFields tagged, split_tag(std::move(value), kReplyRules));
  TRY_ASSIGN(out, decode_fields(tagged.kind, tagged.fields));
  return {};
}

DecodeStatus read_commands(MsgpackReader& r, std::optional<std::vector<ResolveCommand>>& out) {
  // Peeking leaves the marker in place, so read_head below can still read the array's header from
  // its start.
  TRY_ASSIGN(const quor::Marker marker, r.peek_marker());
  if (marker.kind == quor::MarkerKind::Null) {
    (void)r.read_marker();
    out.reset();
    return {};
  }
  TRY_ASSIGN(const Head head, r.read_head());
  if (head.type != Head::Type::Array) {
    return common::fail(quor::decode::invalid_type_of(r, head, "a sequence"));
  }
  TRY(r.enter());
  std::vector<ResolveCommand> commands;
  // The length is the reply's own claim, read before its elements, so the reservation goes through
  // reserve_hint instead of using it directly.
  commands.reserve(quor::decode::reserve_hint<ResolveCommand>(r, head.length));
  // Commands gather in a local vector; a failure part way returns with `out` untouched.
  for (uint32_t i = 0; i < head.length; ++i) TRY(read_command(r, commands.emplace_back()));
  r.leave();
  out = std::move(commands);
  return {};
}

DecodeStatus read_error_text(MsgpackReader& r, std::optional<std::string>& out) {
  return quor::decode::read_optional(r, nullptr, out, quor::decode::read_text);
}

DecodeStatus read_field(MsgpackReader& r, int field, ResolveResponse& out) {
  switch (field) {
    case 0: return quor::decode::read_text(r, nullptr, out.status);
    case 1: return read_commands(r, out.commands);
    default: return read_error_text(r, out.error);
  }
}

}  // namespace

DecodeResult<ResolveResponse> ResolveResponse::deserialize(std::span<const uint8_t> payload) {
  MsgpackReader r(payload);
  TRY_ASSIGN(const Head head, r.read_head());
  ResolveResponse out;
  if (head.type == Head::Type::Map) {
    TRY(r.enter());
    bool seen[3] = {false, false, false};
    for (uint32_t i = 0; i < head.length; ++i) {
      TRY_ASSIGN(const int field, reply_field(r));
      if (field < 0) {
        // The value must be consumed too, or the next pass would take it for a key.
        TRY(quor::decode::skip_value(r));
        continue;
      }
      // Checked before the value is read, so a repeated key reports the duplicate even if its
      // second value is malformed.
      if (seen[field]) return common::fail(quor::decode::duplicate_field(kFieldNames[field]));
      seen[field] = true;
      TRY(read_field(r, field, out));
    }
    r.leave();
    // Only "status" is required in map form; absent commands or error stay empty optionals.
    if (!seen[0]) return common::fail(quor::decode::missing_field("status"));
    return out;
  }
  if (head.type == Head::Type::Array) {
    TRY(r.enter());
    // Elements are decoded before the length is judged, so a bad element's error comes first. With
    // length 2, fields 0 and 1 are read and then the length fails; with length 5, three are read
    // and then it fails.
    const uint32_t present = std::min<uint32_t>(head.length, 3);
    for (uint32_t i = 0; i < present; ++i) TRY(read_field(r, static_cast<int>(i), out));
    if (head.length < 3) {
      return common::fail(DecodeError{fmt::format(
          "invalid length {}, expected struct ResolveResponse with 3 elements", head.length)});
    }
    if (head.length > 3) {
      return common::fail(DecodeError{"array had incorrect length, expected 3"});
    }
    r.leave();
    return out;
  }
  return common::fail(quor::decode::invalid_type_of(r, head, "struct ResolveResponse"));
}

common::Result<PluginOutput, std::string> ResolveResponse::into_output() && {
  if (status != "ok") return common::fail(std::move(error).value_or("unknown error"));
  PluginOutput output;
  // An "ok" reply without commands, or with nil for them, is a success with empty output.
  if (!commands) return output;
  for (ResolveCommand& command : *commands) {
    if (auto* node = std::get_if<EmitNode>(&command)) {
      output.nodes.push_back(std::move(*node).into_wire());
    } else {
      output.edges.push_back(std::move(std::get<EmitEdge>(command)).into_wire());
    }
  }
  return output;
}

// A reply can fail in two ways, kept apart in the texts: bytes that do not decode, and a decoded
// reply whose status is not "ok".
Result<PluginOutput> decode_resolve_response(std::span<const uint8_t> reply, std::string_view cmd) {
  auto decoded = ResolveResponse::deserialize(reply);
  if (!decoded.ok()) {
    return common::fail(Error(std::move(decoded.error().message))
                            .context(fmt::format("Failed to decode resolve response for cmd '{}'", cmd)));
  }
  auto output = std::move(decoded).value().into_output();
  if (!output.ok()) {
    return common::fail(Error(fmt::format("Resolve daemon error for cmd '{}': {}", cmd, output.error())));
  }
  return std::move(output).value();
}

}  // namespace tessary::plugin
