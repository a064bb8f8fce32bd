// Node and edge records of the socket protocol, as requests carry them and
// replies write them. Identifiers are decimal (or semantic) texts; absent
// optional fields are empty optionals.
#pragma once

#include <optional>
#include <string>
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
