#include "plugin/committed_nodes.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugin/plugin_output.h"

namespace tessary::plugin {
namespace {

using quor::WireNode;

WireNode call_node(size_t i, std::string file) {
  WireNode n;
  n.id = fmt::format("cpp:{}#call{}", file, i);
  n.semantic_id = n.id;
  n.node_type = "CALL";
  n.name = fmt::format("f{}", i);
  n.file = std::move(file);
  n.metadata = fmt::format(R"({{"line":{},"calleeName":"f{}"}})", i + 1, i);
  return n;
}

// The ids the server answers for `nodes`, in their order.
std::vector<std::string> stored_ids(const std::vector<WireNode>& nodes) {
  std::vector<std::string> ids;
  for (const WireNode& n : nodes) ids.push_back(stored_node_id(*n.semantic_id));
  return ids;
}

// A commit large enough to be read in several parts gives the records the
// same nodes give when committed a few at a time (each such commit read in
// one part), and an id that two parts of one commit hold is as unsure as
// one that two commits hold.
TEST(CommittedNodes, ALargeCommitReadInPartsKeepsWhatSmallCommitsKeep) {
  std::vector<WireNode> nodes;
  for (size_t i = 0; i < 20000; ++i) nodes.push_back(call_node(i, fmt::format("src/f{}.cc", i / 100)));
  WireNode skipped = call_node(0, "src/p.cc");
  skipped.node_type = "PARAMETER";  // of no kept type
  skipped.semantic_id = skipped.id = "cpp:src/p.cc#param";
  nodes.insert(nodes.begin() + 7000, skipped);

  CommittedNodes large({"CALL"});
  large.add(std::make_shared<const std::vector<WireNode>>(nodes));
  CommittedNodes small({"CALL"});
  for (size_t at = 0; at < nodes.size(); at += 500) {
    small.add(std::make_shared<const std::vector<WireNode>>(nodes.begin() + at,
                                                            nodes.begin() + std::min(nodes.size(), at + 500)));
  }
  EXPECT_EQ(large.size(), nodes.size() - 1);
  EXPECT_EQ(small.size(), large.size());

  std::vector<WireNode> calls = nodes;
  calls.erase(calls.begin() + 7000);
  const std::vector<std::string> ids = stored_ids(calls);
  const auto from_large = large.records_of(ids);
  const auto from_small = small.records_of(ids);
  ASSERT_TRUE(from_large.has_value());
  ASSERT_TRUE(from_small.has_value());
  ASSERT_EQ(from_large->size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ((*from_large)[i]->node.id, ids[i]);
    EXPECT_EQ((*from_large)[i]->node.name, (*from_small)[i]->node.name) << ids[i];
    EXPECT_EQ((*from_large)[i]->request_form, (*from_small)[i]->request_form) << ids[i];
  }
  EXPECT_FALSE(large.records_of(stored_ids({skipped})).has_value());

  // The first node again at the end of one large commit.
  std::vector<WireNode> twice = nodes;
  twice.push_back(nodes.front());
  CommittedNodes doubled({"CALL"});
  doubled.add(std::make_shared<const std::vector<WireNode>>(twice));
  EXPECT_FALSE(doubled.records_of(stored_ids({nodes.front()})).has_value());
  EXPECT_TRUE(doubled.records_of(stored_ids({nodes[1], nodes.back()})).has_value());
}

}  // namespace
}  // namespace tessary::plugin
