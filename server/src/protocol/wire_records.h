// Node and edge records of the socket protocol, as requests carry them and
// replies write them. Identifiers are decimal (or semantic) texts; absent
// optional fields are empty optionals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quor::protocol {

// A node to be written (requests) or a node read back (replies).
struct WireNode {
  std::string id;
  std::optional<std::string> semantic_id;
  std::optional<std::string> node_type;
  std::optional<std::string> name;
  std::optional<std::string> file;
  bool exported = false;
  std::optional<std::string> metadata;  // JSON object text

  bool operator==(const WireNode&) const = default;
};

// An edge to be written (requests) or an edge read back (replies).
struct WireEdge {
  std::string src;
  std::string dst;
  std::optional<std::string> edge_type;
  std::optional<std::string> metadata;  // JSON object text

  bool operator==(const WireEdge&) const = default;
};

// A node of a batch commit as decoded: its texts view bytes that the command
// keeps alive (the request frame), so that owned strings are built only where
// the records are kept.
struct WireNodeView {
  std::string_view id;
  std::optional<std::string_view> semantic_id;
  std::optional<std::string_view> node_type;
  std::optional<std::string_view> name;
  std::optional<std::string_view> file;
  bool exported = false;
  std::optional<std::string_view> metadata;  // JSON object text

  bool operator==(const WireNodeView&) const = default;
};

// An edge of a batch commit as decoded, viewing the same bytes.
struct WireEdgeView {
  std::string_view src;
  std::string_view dst;
  std::optional<std::string_view> edge_type;
  std::optional<std::string_view> metadata;  // JSON object text

  bool operator==(const WireEdgeView&) const = default;
};

// The declaration of a metadata field (`declareFields`).
struct WireFieldDecl {
  std::string name;
  std::optional<std::string> field_type;
  std::optional<std::vector<std::string>> node_types;

  bool operator==(const WireFieldDecl&) const = default;
};

// A hypothetical node laid over the graph by `simDatalog`; the id stays text.
struct WireSimNode {
  std::string id;
  std::string node_type;
  std::string name;  // empty when not sent
  std::string file;  // empty when not sent

  bool operator==(const WireSimNode&) const = default;
};

// A hypothetical edge laid over the graph by `simDatalog`.
struct WireSimEdge {
  std::string src;
  std::string dst;
  std::string edge_type;

  bool operator==(const WireSimEdge&) const = default;
};

}  // namespace quor::protocol
