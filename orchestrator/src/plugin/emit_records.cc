/*
 * Turns tagged Content values, or one line of JSON text, into node and edge records. Data passes
 * through in a fixed order: split_tag takes the tag off the value, decode_fields picks the record
 * type from it, and that type's deserialize hands the rest to walk_record. walk_record matches map
 * keys or array positions to fields through a constexpr Shape table, and a callback stores each
 * value by its position number. The table order, the switch cases in the callbacks and the bits of
 * the returned mask must therefore agree. The first failure ends the decoding.
 */
#include "plugin/emit_records.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "plugin/json_content.h"

namespace tessary::plugin {

namespace {

using quor::DecodeError;
using quor::DecodeResult;
using quor::DecodeStatus;
using K = Content::Kind;

DecodeError missing_field(std::string_view name) {
  return DecodeError{fmt::format("missing field `{}`", name)};
}

DecodeError duplicate_field(std::string_view name) {
  return DecodeError{fmt::format("duplicate field `{}`", name)};
}

DecodeError unknown_variant(std::string_view tag) {
  return DecodeError{fmt::format("unknown variant `{}`, expected `emit_node` or `emit_edge`", tag)};
}

// --- value rules --------------------------------------------------------------

DecodeStatus take_text(const Content& v, std::string& out) {
  // Text is copied, because the Content is const here and stays usable by the caller.
  if (v.kind == K::Str) {
    out = v.text;
    return {};
  }
  if (v.kind == K::Bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(v.text.data());
    // Bytes count as text only when they form valid UTF-8, so a record's text holds valid UTF-8
    // whichever of the two forms it came in. The check comes before the assignment, so `out` is
    // unchanged on failure.
    if (!quor::is_valid_utf8({data, v.text.size()})) {
      return common::fail(quor::invalid_value("byte array", "a string"));
    }
    out = v.text;
    return {};
  }
  return common::fail(invalid_type_of(v, "a string"));
}

DecodeStatus take_optional_text(const Content& v, std::optional<std::string>& out) {
  // An explicit null gives the same result as an absent field, but walk_record still marks the
  // field as seen, so a second occurrence is a duplicate.
  if (v.kind == K::Null) {
    out.reset();
    return {};
  }
  // Decoded into a local first, so that a failure leaves `out` as it was.
  std::string text;
  TRY(take_text(v, text));
  out = std::move(text);
  return {};
}

DecodeStatus take_flag(const Content& v, bool& out) {
  if (v.kind != K::Bool) return common::fail(invalid_type_of(v, "a boolean"));
  out = v.boolean;
  return {};
}

// --- record rules -------------------------------------------------------------

// One record kind: its declared field names (by position), the other key
// each field accepts, how many leading fields are required, and its texts.
struct Shape {
  std::span<const std::string_view> names;
  std::span<const std::string_view> aliases;  // "" where a field has none
  // Checked by walk_record for arrays only. For maps each deserialize tests the returned mask
  // itself, so a change here needs the same change there.
  size_t required;
  std::string_view expected;         // "struct EmitNode"
  std::string_view short_expected;   // "struct EmitNode with 7 elements"
};

// The index of a name is the position passed to the callback in EmitNode::deserialize and the bit
// number in the mask. Reordering the names without the switch would store values in the wrong
// members.
constexpr std::array<std::string_view, 7> kNodeNames = {
    "id", "semantic_id", "node_type", "name", "file", "exported", "metadata"};
// Runs parallel to kNodeNames and must have the same length, since field_of_key indexes both with
// one counter.
constexpr std::array<std::string_view, 7> kNodeAliases = {"", "", "nodeType", "", "", "", ""};
constexpr std::array<std::string_view, 4> kEdgeNames = {"src", "dst", "edge_type", "metadata"};
constexpr std::array<std::string_view, 4> kEdgeAliases = {"", "", "edgeType", ""};

constexpr Shape kNodeShape{kNodeNames, kNodeAliases, 1, "struct EmitNode",
                           "struct EmitNode with 7 elements"};
constexpr Shape kEdgeShape{kEdgeNames, kEdgeAliases, 3, "struct EmitEdge",
                           "struct EmitEdge with 4 elements"};

// The field a map key names; -1 for a key that names none.
DecodeResult<int> field_of_key(const Content& key, const Shape& shape) {
  if (key.is_text()) {
    for (size_t i = 0; i < shape.names.size(); ++i) {
      // The empty check matters: without it a key "" would equal the "" that marks a field without
      // an alias and be taken for field 0.
      if (key.text == shape.names[i] || (!shape.aliases[i].empty() && key.text == shape.aliases[i])) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  // An integer key is a field position: for a node, 2 means `node_type` and 9 names nothing, so it
  // gives -1. The range check comes before the cast, so a huge key can't wrap into a valid
  // position.
  if (key.kind == K::UInt) return key.uint < shape.names.size() ? static_cast<int>(key.uint) : -1;
  return common::fail(invalid_type_of(key, "field identifier"));
}

// Walks the fields of a record in map or array form, handing each field's
// position and value to `take`; returns the positions seen as a bit mask.
template <class Take>
DecodeResult<uint32_t> walk_record(const Content& value, const Shape& shape, Take&& take) {
  // Bit i stands for field i, so one word is enough for up to 32 fields.
  uint32_t seen = 0;
  if (value.kind == K::Map) {
    for (const auto& [key, member] : value.entries) {
      TRY_ASSIGN(const int pos, field_of_key(key, shape));
      // The value of an unknown key is skipped without being checked.
      if (pos < 0) continue;
      const uint32_t bit = uint32_t{1} << pos;
      // A name and its alias share one position, so a map with both `node_type` and `nodeType`
      // fails here, reported under the declared name. The test runs before the value is decoded,
      // so a repeated field is reported even when its second value is bad too.
      if (seen & bit) return common::fail(duplicate_field(shape.names[static_cast<size_t>(pos)]));
      seen |= bit;
      TRY(take(pos, member));
    }
    return seen;
  }
  if (value.kind == K::Array) {
    const size_t n = value.items.size();
    const size_t fields = shape.names.size();
    // Bounded by both lengths: a short array leaves the later fields at their defaults, and a long
    // one never passes a position beyond the table. The values are decoded before the length is
    // judged, so a bad element is reported ahead of a wrong count.
    for (size_t i = 0; i < std::min(n, fields); ++i) {
      TRY(take(static_cast<int>(i), value.items[i]));
      seen |= uint32_t{1} << i;
    }
    // For an edge, 2 elements fail here because 3 are required, while 3 pass and leave `metadata`
    // empty.
    if (n < shape.required) {
      return common::fail(
          DecodeError{fmt::format("invalid length {}, expected {}", n, shape.short_expected)});
    }
    if (n > fields) {
      return common::fail(DecodeError{
          fmt::format("invalid length {}, expected {} elements in sequence", n, fields)});
    }
    return seen;
  }
  return common::fail(invalid_type_of(value, shape.expected));
}

}  // namespace

DecodeResult<EmitNode> EmitNode::deserialize(const Content& fields) {
  EmitNode node;
  TRY_ASSIGN(const uint32_t seen,
             walk_record(fields, kNodeShape, [&](int pos, const Content& v) -> DecodeStatus {
               switch (pos) {
                 case 0: return take_text(v, node.id);
                 case 1: return take_optional_text(v, node.semantic_id);
                 case 2: return take_optional_text(v, node.node_type);
                 case 3: return take_optional_text(v, node.name);
                 case 4: return take_optional_text(v, node.file);
                 case 5: return take_flag(v, node.exported);
                 default: return take_optional_text(v, node.metadata);
               }
             }));
  // Only a map can get here without `id`, as an array with no elements has already failed in
  // walk_record.
  if (!(seen & 1u)) return common::fail(missing_field("id"));
  return node;
}

DecodeResult<EmitEdge> EmitEdge::deserialize(const Content& fields) {
  EmitEdge edge;
  TRY_ASSIGN(const uint32_t seen,
             walk_record(fields, kEdgeShape, [&](int pos, const Content& v) -> DecodeStatus {
               switch (pos) {
                 case 0: return take_text(v, edge.src);
                 case 1: return take_text(v, edge.dst);
                 case 2: return take_text(v, edge.edge_type);
                 default: return take_optional_text(v, edge.metadata);
               }
             }));
  // Tests the required fields in declaration order, so a map holding only `dst` reports `src`. The
  // bound 3 matches the required count in kEdgeShape.
  for (int i = 0; i < 3; ++i) {
    if (!(seen & (1u << i))) return common::fail(missing_field(kEdgeNames[static_cast<size_t>(i)]));
  }
  return edge;
}

// Callable only on an rvalue, because the texts are moved out and the record's contents should not
// be relied on afterwards. The arguments are positional, so their order matters.
quor::WireNode EmitNode::into_wire() && {
  return quor::WireNode{std::move(id),   std::move(semantic_id), std::move(node_type),
                        std::move(name), std::move(file),        exported,
                        std::move(metadata)};
}

quor::WireEdge EmitEdge::into_wire() && {
  return quor::WireEdge{std::move(src), std::move(dst), std::move(edge_type), std::move(metadata)};
}

namespace {

DecodeResult<EmitKind> read_tag(const Content& tag, const TagRules& rules) {
  if (tag.is_text()) {
    if (tag.text == "emit_node") return EmitKind::kNode;
    if (tag.text == "emit_edge") return EmitKind::kEdge;
    return common::fail(unknown_variant(tag.text));
  }
  // When integer tags are not allowed, an integer falls through to the type error below instead of
  // the variant index error.
  if (tag.kind == K::UInt && rules.integer_tags) {
    if (tag.uint == 0) return EmitKind::kNode;
    if (tag.uint == 1) return EmitKind::kEdge;
    return common::fail(
        quor::invalid_value(quor::unexpected_integer(tag.uint), "variant index 0 <= i < 2"));
  }
  return common::fail(invalid_type_of(tag, "variant identifier"));
}

}  // namespace

DecodeResult<TaggedFields> split_tag(Content value, const TagRules& rules) {
  if (value.kind == K::Map) {
    // Stays empty until a tag has been read, which lets it serve both the duplicate test and the
    // missing test.
    std::optional<EmitKind> kind;
    Content fields;
    fields.kind = K::Map;
    fields.entries.reserve(value.entries.size());
    for (auto& entry : value.entries) {
      if (entry.first.is_text() && entry.first.text == "type") {
        if (kind) return common::fail(duplicate_field("type"));
        TRY_ASSIGN(kind, read_tag(entry.second, rules));
        continue;
      }
      // The other members keep their order, so walk_record meets them as they were written and
      // reports the first bad one.
      fields.entries.push_back(std::move(entry));
    }
    if (!kind) return common::fail(missing_field("type"));
    return TaggedFields{*kind, std::move(fields)};
  }
  if (value.kind == K::Array) {
    // Must come before front(), which is undefined on an empty vector.
    if (value.items.empty()) return common::fail(missing_field("type"));
    TRY_ASSIGN(const EmitKind kind, read_tag(value.items.front(), rules));
    Content fields;
    fields.kind = K::Array;
    // Dropping the tag makes the remaining indexes equal field positions: ["emit_edge", "a", "b",
    // "t"] becomes ["a", "b", "t"], with `src` at 0.
    fields.items.assign(std::make_move_iterator(value.items.begin() + 1),
                        std::make_move_iterator(value.items.end()));
    return TaggedFields{kind, std::move(fields)};
  }
  return common::fail(invalid_type_of(value, rules.enum_expected));
}

DecodeResult<EmitRecord> decode_fields(EmitKind kind, const Content& fields) {
  // Any kind other than kNode decodes as an edge, so a new kind needs its own branch.
  if (kind == EmitKind::kNode) {
    TRY_ASSIGN(EmitNode node, EmitNode::deserialize(fields));
    return EmitRecord(std::move(node));
  }
  TRY_ASSIGN(EmitEdge edge, EmitEdge::deserialize(fields));
  return EmitRecord(std::move(edge));
}

DecodeResult<PluginEmit> PluginEmit::deserialize(std::string_view line) {
  auto at_column = [](std::string message, size_t column) {
    return DecodeError{fmt::format("{} at line 1 column {}", message, column)};
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  // The JSON parser requires valid UTF-8 and doesn't check it, so this test has to come first.
  if (!quor::is_valid_utf8({bytes, line.size()})) {
    return common::fail(at_column("invalid UTF-8", 1));
  }
  size_t pos = 0;
  auto parsed = parse_json_content(line, pos);
  if (!parsed.ok()) {
    return common::fail(at_column(std::move(parsed.error().message), parsed.error().column));
  }
  // Errors found once the value is read point at its last byte.
  const size_t value_end = pos;
  constexpr TagRules kLineRules{false, "internally tagged enum PluginEmit"};
  auto tagged = split_tag(std::move(parsed).value(), kLineRules);
  // `pos` is a 0-based index just past the value, which equals the 1-based column of its last
  // byte: `{}` lacks a tag and is reported at column 2.
  if (!tagged.ok()) return common::fail(at_column(std::move(tagged.error().message), value_end));
  // Runs before the test for trailing text, so a bad field is reported in preference to it.
  TRY_ASSIGN(EmitRecord record, decode_fields(tagged->kind, tagged->fields));
  while (pos < line.size() && is_json_space(line[pos])) ++pos;
  // Here `pos` is the index of the offending byte itself, hence the added 1.
  if (pos < line.size()) return common::fail(at_column("trailing characters", pos + 1));
  return PluginEmit{std::move(record)};
}

}  // namespace tessary::plugin
