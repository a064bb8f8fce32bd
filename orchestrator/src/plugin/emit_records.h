// The records that plugins and resolvers emit: EmitNode (one node) and
// EmitEdge (one edge), the JSON line form of a streaming plugin's output
// (PluginEmit) and the tagged form shared with resolver replies.
//
// A record is tagged by the member "type" ("emit_node" or "emit_edge") and
// given either as a map of named fields or as an array of its fields in
// declaration order. Decoding is strict about kinds (a text must be a text,
// `exported` a boolean) and lenient about unknown keys (dropped). Every
// failure is one DecodeError with a fixed text; nothing is partly decoded.
// Pure functions of their input; records are plain owned values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "plugin/content.h"
#include "quor/msgpack_reader.h"
#include "quor/wire_records.h"

namespace tessary::plugin {

// One emitted node. `id` is required; `metadata` is the text of a JSON object.
struct EmitNode {
  std::string id;
  std::optional<std::string> semantic_id;
  std::optional<std::string> node_type;
  std::optional<std::string> name;
  std::optional<std::string> file;
  bool exported = false;
  std::optional<std::string> metadata;

  // Decodes the fields of a record from a map (the members other than the
  // tag) or an array (the elements after the tag).
  static quor::DecodeResult<EmitNode> deserialize(const Content& fields);

  // The same values as the client's node record.
  quor::WireNode into_wire() &&;

  bool operator==(const EmitNode&) const = default;
};

// One emitted edge; all three texts are required.
struct EmitEdge {
  std::string src;
  std::string dst;
  std::string edge_type;
  std::optional<std::string> metadata;

  static quor::DecodeResult<EmitEdge> deserialize(const Content& fields);

  quor::WireEdge into_wire() &&;

  bool operator==(const EmitEdge&) const = default;
};

// A decoded tagged record: a node or an edge.
using EmitRecord = std::variant<EmitNode, EmitEdge>;

// Which record a tag selects.
enum class EmitKind { kNode, kEdge };

// How a tagged value is read: whether an unsigned integer may stand for the
// tag (0 node, 1 edge; MessagePack only) and what the value must be named
// when it is neither map nor array.
struct TagRules {
  bool integer_tags = false;
  std::string_view enum_expected;  // "internally tagged enum PluginEmit"
};

// A tagged value split into its record kind and the record's own fields.
struct TaggedFields {
  EmitKind kind;
  Content fields;
};

// Finds and checks the tag of `value` (a map with a "type" member anywhere,
// or an array whose first element is the tag) and returns the rest.
quor::DecodeResult<TaggedFields> split_tag(Content value, const TagRules& rules);

// Decodes the fields of the record that `kind` names.
quor::DecodeResult<EmitRecord> decode_fields(EmitKind kind, const Content& fields);

// One line of a streaming plugin's output, already trimmed.
struct PluginEmit {
  EmitRecord record;

  // Decodes `line` as one JSON value followed by nothing but white space.
  // Syntax errors and errors of the tag or of the value's kind end with
  // " at line 1 column {}"; errors of the record's fields carry no position.
  static quor::DecodeResult<PluginEmit> deserialize(std::string_view line);
};

}  // namespace tessary::plugin
