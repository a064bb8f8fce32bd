/*
 * Holds the out-of-line parts of the command value: its copies, moves and comparison, the batch
 * that can own its records, and the lookup between wire names and numbers. hold_records moves
 * records into a shared block and points the batch's views at it, so copies of the batch stay
 * readable through backing.
 */
#include "protocol/command.h"

#include <cctype>

namespace quor::protocol {

Request::Command::Command() = default;
Request::Command::Command(const Command& other) = default;
Request::Command::Command(Command&& other) noexcept = default;
Request::Command& Request::Command::operator=(const Command& other) = default;
Request::Command& Request::Command::operator=(Command&& other) noexcept = default;
Request::Command::~Command() = default;

// The casts select the variant's own comparison; comparing the Commands directly would call this
// operator again without end.
bool Request::Command::operator==(const Command& other) const {
  return static_cast<const CommandVariant&>(*this) == static_cast<const CommandVariant&>(other);
}

namespace {

std::optional<std::string_view> held_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

struct HeldRecords {
  std::vector<WireNode> nodes;
  std::vector<WireEdge> edges;
};

}  // namespace

void Request::CommitBatch::hold_records(std::vector<WireNode> owned_nodes, std::vector<WireEdge> owned_edges) {
  // The records reach their final place before any view is taken, because moving a short string
  // can move its inline characters.
  auto held = std::make_shared<const HeldRecords>(HeldRecords{std::move(owned_nodes), std::move(owned_edges)});
  nodes.clear();
  nodes.reserve(held->nodes.size());
  for (const WireNode& n : held->nodes) {
    nodes.push_back(WireNodeView{n.id, held_view(n.semantic_id), held_view(n.node_type), held_view(n.name),
                                 held_view(n.file), n.exported, held_view(n.metadata)});
  }
  edges.clear();
  edges.reserve(held->edges.size());
  for (const WireEdge& e : held->edges) {
    edges.push_back(WireEdgeView{e.src, e.dst, held_view(e.edge_type), held_view(e.metadata)});
  }
  // Replaced last, so the bytes the old views pointed at are held until those views are gone.
  backing = std::move(held);
}

bool Request::CommitBatch::operator==(const CommitBatch& other) const {
  return changed_files == other.changed_files && nodes == other.nodes && edges == other.edges &&
         tags == other.tags && file_context == other.file_context && defer_index == other.defer_index &&
         protected_types == other.protected_types;
}

std::optional<size_t> command_index(std::string_view wire_name) {
  for (size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i] == wire_name) return i;
  }
  return std::nullopt;
}

std::string command_internal_name(size_t index) {
  std::string name(kCommandNames[index]);
  // toupper is undefined for negative char values other than EOF, hence the cast to unsigned char.
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name;
}

}  // namespace quor::protocol
