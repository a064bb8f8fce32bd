// Decoders of the records that requests carry in list fields: WireNode,
// WireEdge, WireFieldDecl, WireSimNode and WireSimEdge, and the view forms
// WireNodeView and WireEdgeView (same fields, keys and errors as WireNode and
// WireEdge; their texts view the decoded bytes).
//
// Each record comes as a map (keys by name, or an unsigned 8/64-bit integer
// key by position) or as an array of its fields in order; see the field
// tables in request_records.cc for which array positions may be left off.
// Errors are the request's error texts, e.g. "missing field `id`", "invalid
// type: integer `5`, expected struct WireNode" or "invalid length 6, expected
// struct WireNode with 7 elements". Stateless; callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/msgpack_reader.h"
#include "protocol/request_fields.h"
#include "protocol/wire_records.h"

namespace quor::protocol {

// Decode one record whose first token (`first`) was already read from `r`
// into `out`, which must hold a default-constructed record.
DecodeStatus decode_wire_node(const Token& first, MsgpackReader& r, WireNode& out);
DecodeStatus decode_wire_edge(const Token& first, MsgpackReader& r, WireEdge& out);
DecodeStatus decode_wire_node_view(const Token& first, MsgpackReader& r, WireNodeView& out);
DecodeStatus decode_wire_edge_view(const Token& first, MsgpackReader& r, WireEdgeView& out);
DecodeStatus decode_wire_field_decl(const Token& first, MsgpackReader& r, WireFieldDecl& out);
DecodeStatus decode_wire_sim_node(const Token& first, MsgpackReader& r, WireSimNode& out);
DecodeStatus decode_wire_sim_edge(const Token& first, MsgpackReader& r, WireSimEdge& out);

// The decoded record as a JSON object keyed by wire key (absent optional
// fields left out).
nlohmann::json wire_node_json(const WireNode& v);
nlohmann::json wire_edge_json(const WireEdge& v);
nlohmann::json wire_node_view_json(const WireNodeView& v);
nlohmann::json wire_edge_view_json(const WireEdgeView& v);
nlohmann::json wire_field_decl_json(const WireFieldDecl& v);
nlohmann::json wire_sim_node_json(const WireSimNode& v);
nlohmann::json wire_sim_edge_json(const WireSimEdge& v);

// Value kinds of the records, for field tables that hold lists of them.
template <class R, DecodeStatus (*Decode)(const Token&, MsgpackReader&, R&),
          nlohmann::json (*Json)(const R&)>
struct RecordKind {
  using value_type = R;
  static DecodeStatus from(const Token& t, MsgpackReader& r, R& out) { return Decode(t, r, out); }
  static nlohmann::json json(const R& v) { return Json(v); }
};

using WireNodeKind = RecordKind<WireNode, &decode_wire_node, &wire_node_json>;
using WireEdgeKind = RecordKind<WireEdge, &decode_wire_edge, &wire_edge_json>;

// The common form of a batch's records read straight from the bytes at the
// start of `in`: a map of at most 15 entries whose keys are short strs naming
// the record's own fields, each once, with str values (nil for an optional
// text, true or false for "exported") that are valid UTF-8, and every
// required field present. Returns the number of bytes taken, or 0 for any
// other form, which the general rules then decode (to the same value, or to
// their error). `out` must hold a default-constructed record and is left
// partly filled on 0.
size_t read_common_wire_node_view(std::string_view in, WireNodeView& out);
size_t read_common_wire_edge_view(std::string_view in, WireEdgeView& out);

// An array (fixarray, array 16 or 32) whose every element has the common form
// above, read into `out` (cleared first; storage reserved as for any list).
// Returns the bytes taken, or 0 with `out` empty when any element has
// another form.
size_t read_common_wire_node_views(std::string_view in, std::vector<WireNodeView>& out);
size_t read_common_wire_edge_views(std::string_view in, std::vector<WireEdgeView>& out);

struct WireNodeViewKind : RecordKind<WireNodeView, &decode_wire_node_view, &wire_node_view_json> {
  static size_t read_common(std::string_view in, WireNodeView& out) { return read_common_wire_node_view(in, out); }
};
struct WireEdgeViewKind : RecordKind<WireEdgeView, &decode_wire_edge_view, &wire_edge_view_json> {
  static size_t read_common(std::string_view in, WireEdgeView& out) { return read_common_wire_edge_view(in, out); }
};
using WireFieldDeclKind = RecordKind<WireFieldDecl, &decode_wire_field_decl, &wire_field_decl_json>;
using WireSimNodeKind = RecordKind<WireSimNode, &decode_wire_sim_node, &wire_sim_node_json>;
using WireSimEdgeKind = RecordKind<WireSimEdge, &decode_wire_sim_edge, &wire_sim_edge_json>;

}  // namespace quor::protocol
