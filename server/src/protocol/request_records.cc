#include "protocol/request_records.h"

namespace quor::protocol {

namespace {

constexpr auto kMayEnd = InArray::MayEnd;

// Field order is the wire order: it fixes integer keys and array positions.
constexpr FieldRule<WireNode> kWireNodeFields[] = {
    required<&WireNode::id, TextKind>("id"),
    optional<&WireNode::semantic_id, TextKind>("semanticId", kMayEnd),
    optional<&WireNode::node_type, TextKind>("nodeType"),
    optional<&WireNode::name, TextKind>("name"),
    optional<&WireNode::file, TextKind>("file"),
    defaulted<&WireNode::exported, BoolKind>("exported"),
    // One JSON object text; a structured value here is a type error.
    optional<&WireNode::metadata, TextKind>("metadata"),
};

constexpr FieldRule<WireEdge> kWireEdgeFields[] = {
    required<&WireEdge::src, TextKind>("src"),
    required<&WireEdge::dst, TextKind>("dst"),
    optional<&WireEdge::edge_type, TextKind>("edgeType"),
    optional<&WireEdge::metadata, TextKind>("metadata"),
};

constexpr FieldRule<WireFieldDecl> kWireFieldDeclFields[] = {
    required<&WireFieldDecl::name, TextKind>("name"),
    optional<&WireFieldDecl::field_type, TextKind>("fieldType", kMayEnd),
    optional<&WireFieldDecl::node_types, ListKind<TextKind>>("nodeTypes", kMayEnd),
};

constexpr FieldRule<WireSimNode> kWireSimNodeFields[] = {
    required<&WireSimNode::id, TextKind>("id"),
    required<&WireSimNode::node_type, TextKind>("nodeType"),
    defaulted<&WireSimNode::name, TextKind>("name"),
    defaulted<&WireSimNode::file, TextKind>("file"),
};

constexpr FieldRule<WireSimEdge> kWireSimEdgeFields[] = {
    required<&WireSimEdge::src, TextKind>("src"),
    required<&WireSimEdge::dst, TextKind>("dst"),
    required<&WireSimEdge::edge_type, TextKind>("edgeType"),
};

}  // namespace

DecodeStatus decode_wire_node(const Token& first, MsgpackReader& r, WireNode& out) {
  return decode_record<WireNode>(first, r, "WireNode", kWireNodeFields, out);
}
DecodeStatus decode_wire_edge(const Token& first, MsgpackReader& r, WireEdge& out) {
  return decode_record<WireEdge>(first, r, "WireEdge", kWireEdgeFields, out);
}
DecodeStatus decode_wire_field_decl(const Token& first, MsgpackReader& r, WireFieldDecl& out) {
  return decode_record<WireFieldDecl>(first, r, "WireFieldDecl", kWireFieldDeclFields, out);
}
DecodeStatus decode_wire_sim_node(const Token& first, MsgpackReader& r, WireSimNode& out) {
  return decode_record<WireSimNode>(first, r, "WireSimNode", kWireSimNodeFields, out);
}
DecodeStatus decode_wire_sim_edge(const Token& first, MsgpackReader& r, WireSimEdge& out) {
  return decode_record<WireSimEdge>(first, r, "WireSimEdge", kWireSimEdgeFields, out);
}

nlohmann::json wire_node_json(const WireNode& v) {
  return record_json<WireNode>(v, kWireNodeFields);
}
nlohmann::json wire_edge_json(const WireEdge& v) {
  return record_json<WireEdge>(v, kWireEdgeFields);
}
nlohmann::json wire_field_decl_json(const WireFieldDecl& v) {
  return record_json<WireFieldDecl>(v, kWireFieldDeclFields);
}
nlohmann::json wire_sim_node_json(const WireSimNode& v) {
  return record_json<WireSimNode>(v, kWireSimNodeFields);
}
nlohmann::json wire_sim_edge_json(const WireSimEdge& v) {
  return record_json<WireSimEdge>(v, kWireSimEdgeFields);
}

}  // namespace quor::protocol
