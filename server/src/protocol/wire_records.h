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

}  // namespace quor::protocol
