// Decoders of the records that requests carry in list fields: WireNode,
// WireEdge, WireFieldDecl, WireSimNode and WireSimEdge.
//
// Each record comes as a map (keys by name, or an unsigned 8/64-bit integer
// key by position) or as an array of its fields in order; see the field
// tables in request_records.cc for which array positions may be left off.
// Errors are the request's error texts, e.g. "missing field `id`", "invalid
// type: integer `5`, expected struct WireNode" or "invalid length 6, expected
// struct WireNode with 7 elements". Stateless; callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include "protocol/msgpack_reader.h"
#include "protocol/request_fields.h"
#include "protocol/wire_records.h"

namespace quor::protocol {

// Decode one record whose first token (`first`) was already read from `r`
// into `out`, which must hold a default-constructed record.
DecodeStatus decode_wire_node(const Token& first, MsgpackReader& r, WireNode& out);
DecodeStatus decode_wire_edge(const Token& first, MsgpackReader& r, WireEdge& out);
DecodeStatus decode_wire_field_decl(const Token& first, MsgpackReader& r, WireFieldDecl& out);
DecodeStatus decode_wire_sim_node(const Token& first, MsgpackReader& r, WireSimNode& out);
DecodeStatus decode_wire_sim_edge(const Token& first, MsgpackReader& r, WireSimEdge& out);

// The decoded record as a JSON object keyed by wire key (absent optional
// fields left out).
nlohmann::json wire_node_json(const WireNode& v);
nlohmann::json wire_edge_json(const WireEdge& v);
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
using WireFieldDeclKind = RecordKind<WireFieldDecl, &decode_wire_field_decl, &wire_field_decl_json>;
using WireSimNodeKind = RecordKind<WireSimNode, &decode_wire_sim_node, &wire_sim_node_json>;
using WireSimEdgeKind = RecordKind<WireSimEdge, &decode_wire_sim_edge, &wire_sim_edge_json>;

}  // namespace quor::protocol
