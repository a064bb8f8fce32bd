// The prism binding: instances of the translated module, traps, the stack
// helper and the decoder of the serialized tree.
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "prism_wasm.h"
#include "ruby_analyzer/prism_parser.h"
#include "ruby_analyzer/prism_tree.h"
#include "ruby_analyzer/stack_growth.h"

namespace tessary::ruby_analyzer {
namespace {

namespace f = prism::field;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string nested_arrays(int depth) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}

// Virtual size of this process in KiB, from /proc.
long virtual_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

TEST(StackGrowthTest, ReportsTheStackLeftAndRunsOnFreshSegments) {
  const auto here = remaining_stack();
  ASSERT_TRUE(here.has_value());
  size_t inside = 0;
  bool ran = false;
  run_on_new_stack(1 << 20, [&] {
    ran = true;
    inside = remaining_stack().value_or(0);
    // Segments nest: an inner one reports its own bounds, the outer ones
    // are back in force afterwards.
    run_on_new_stack(256 << 10, [&] { EXPECT_LE(remaining_stack().value_or(1 << 30), 256u << 10); });
    EXPECT_GT(remaining_stack().value_or(0), 256u << 10);
  });
  EXPECT_TRUE(ran);
  EXPECT_GT(inside, 900u << 10);
  EXPECT_LE(inside, 1u << 20);
  EXPECT_NEAR(static_cast<double>(remaining_stack().value()), static_cast<double>(*here), 4096.0);
}

TEST(StackGrowthTest, ExceptionsComeBackOnTheCallersStack) {
  StackSegment segment(256 << 10);
  EXPECT_THROW(segment.run([] { throw std::runtime_error("inner"); }), std::runtime_error);
  // The segment is still usable after a throw.
  int calls = 0;
  segment.run([&] { ++calls; });
  segment.run([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(PrismParserTest, SerializesATreeOfThisPrismVersion) {
  PrismParser parser;
  auto out = parser.serialize("puts 1\n");
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_THAT(*out, StartsWith("PRISM"));
  EXPECT_EQ((*out)[5], prism::kMajorVersion);
  EXPECT_EQ((*out)[6], prism::kMinorVersion);
  EXPECT_EQ((*out)[7], prism::kPatchVersion);
  // The instance is kept for the next parse.
  ASSERT_TRUE(parser.serialize("").ok());
  EXPECT_EQ(parser.instances_created(), 1);
}

TEST(PrismParserTest, DeepNestingWithinTheStackParses) {
  PrismParser parser;
  auto arrays = parser.serialize(nested_arrays(10000));
  ASSERT_TRUE(arrays.ok()) << arrays.error().display();
  std::string elsif = "if a\n1\n";
  for (int i = 0; i < 1000; ++i) elsif += "elsif b\n2\n";
  elsif += "end\n";
  EXPECT_TRUE(parser.serialize(elsif).ok());
}

TEST(PrismParserTest, ATrapDiscardsTheInstanceAndTheNextParseStartsAFreshOne) {
  // A native stack far too small for 10,000 nested arrays: the module
  // reaches the limit and traps instead of running off the stack.
  PrismParser parser(1 << 20);
  auto deep = parser.serialize(nested_arrays(10000));
  ASSERT_FALSE(deep.ok());
  EXPECT_THAT(deep.error().display(), HasSubstr("prism trapped: call stack exhausted"));
  auto next = parser.serialize("class A; end\n");
  ASSERT_TRUE(next.ok()) << next.error().display();
  EXPECT_EQ(parser.instances_created(), 2);
}

TEST(PrismParserTest, TrapsOnOneThreadLeaveParsesOnOthersAlone) {
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  std::vector<int> trapped(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      PrismParser parser(t == 0 ? (1 << 20) : PrismParser::kDefaultNativeStack);
      for (int i = 0; i < 20; ++i) {
        auto out = parser.serialize(t == 0 ? nested_arrays(10000) : "def m(a) = a + 1\n");
        (out.ok() ? good : trapped)[t]++;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(trapped[0], 20);
  for (int t = 1; t < 4; ++t) {
    EXPECT_EQ(good[t], 20) << "thread " << t;
    EXPECT_EQ(trapped[t], 0) << "thread " << t;
  }
}

TEST(PrismParserTest, DestroyedInstancesReleaseTheirReservations) {
  // Each instance reserves its whole 4 GiB address range; a leak would add
  // that much virtual size per instance.
  auto once = [] {
    int code = 0;
    prism_wasm* instance = prism_wasm_create(1 << 20, stack_low_bound() + (128 << 10), &code);
    ASSERT_NE(instance, nullptr) << prism_wasm_strerror(code);
    prism_wasm_destroy(instance);
  };
  once();
  const long before = virtual_kib();
  for (int i = 0; i < 32; ++i) once();
  EXPECT_LT(virtual_kib() - before, 1L << 20);  // under 1 GiB for 32 instances
}

TEST(PrismTreeTest, DecodesNodesFieldsAndTexts) {
  const std::string source = "foo.bar(x, :sym, \"str\")\n";
  PrismParser parser;
  auto serialized = parser.serialize(source);
  ASSERT_TRUE(serialized.ok());
  auto tree = PrismTree::decode(source, std::move(serialized).value());
  ASSERT_TRUE(tree.ok()) << tree.error();
  const Node root = tree->root();
  ASSERT_EQ(root.kind(), prism::NodeKind::ProgramNode);
  const NodeList body = root.child(f::ProgramNode::statements).list(f::StatementsNode::body);
  ASSERT_EQ(body.size(), 1u);
  const Node call = body[0];
  ASSERT_EQ(call.kind(), prism::NodeKind::CallNode);
  EXPECT_EQ(call.constant(f::CallNode::name), "bar");
  EXPECT_EQ(call.source_text(), "foo.bar(x, :sym, \"str\")");
  EXPECT_EQ(call.start(), 0u);
  const Node receiver = call.child(f::CallNode::receiver);
  ASSERT_TRUE(receiver);
  EXPECT_EQ(receiver.constant(f::CallNode::name), "foo");
  EXPECT_FALSE(call.child(f::CallNode::block));
  const NodeList arguments = call.child(f::CallNode::arguments).list(f::ArgumentsNode::arguments);
  ASSERT_EQ(arguments.size(), 3u);
  EXPECT_EQ(arguments[1].kind(), prism::NodeKind::SymbolNode);
  EXPECT_EQ(arguments[1].string(f::SymbolNode::unescaped), "sym");
  EXPECT_EQ(arguments[2].string(f::StringNode::unescaped), "str");
}

TEST(PrismTreeTest, DecodesTenThousandLevelsWithoutRecursion) {
  const std::string source = nested_arrays(10000);
  PrismParser parser;
  auto serialized = parser.serialize(source);
  ASSERT_TRUE(serialized.ok());
  // A small stack: a recursive decoder would run off it.
  std::optional<common::Result<PrismTree, std::string>> tree;
  run_on_new_stack(128 << 10, [&] { tree.emplace(PrismTree::decode(source, *serialized)); });
  ASSERT_TRUE(tree->ok()) << tree->error();
  Node node = (*tree)->root().child(f::ProgramNode::statements).list(f::StatementsNode::body)[0];
  int depth = 0;
  while (node.kind() == prism::NodeKind::ArrayNode) {
    ++depth;
    const NodeList elements = node.list(f::ArrayNode::elements);
    if (elements.empty()) break;
    node = elements[0];
  }
  // prism stops nesting at its depth limit and puts a MissingNode (an error)
  // where the innermost array would be.
  EXPECT_EQ(depth, 9999);
  EXPECT_EQ(node.kind(), prism::NodeKind::MissingNode);
  EXPECT_EQ(tree->value().node_count(), 10004u);
}

TEST(PrismTreeTest, RefusesMalformedSerializations) {
  const std::string source = "class A < B\n  def m(x) = x.y { |z| z }\nend\n";
  PrismParser parser;
  auto serialized = parser.serialize(source);
  ASSERT_TRUE(serialized.ok());
  const std::string good = *serialized;
  ASSERT_TRUE(PrismTree::decode(source, good).ok());

  std::string other_version = good;
  other_version[6] = 8;
  EXPECT_THAT(PrismTree::decode(source, other_version).error(), HasSubstr("serialized by prism 1.8.0"));
  EXPECT_THAT(PrismTree::decode(source, "").error(), HasSubstr("no PRISM header"));
  // A source shorter than the one parsed: locations fall outside it.
  EXPECT_THAT(PrismTree::decode(source.substr(0, 5), good).error(), HasSubstr("outside the source"));
  // Every truncation fails cleanly: the constant pool sits at the end (only
  // a final byte that no reader needs follows it), so each cut also moves
  // the pool out of reach.
  for (size_t cut = 0; cut + 1 < good.size(); ++cut) {
    EXPECT_FALSE(PrismTree::decode(source, good.substr(0, cut)).ok()) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace tessary::ruby_analyzer
