// Reading the compact JSON syntax tree of the tree-sitter parser programs
// (tree_sitter_parser.h) fast: an analyzer request {"file": F, "ast": TREE}
// is read in one pass into an array of nodes whose children lie side by
// side, texts viewed in place (decoded only where they hold escapes). A
// general JSON document model spends most of an analyzer's time on such
// trees (tens of megabytes for a generated file); this reader does not.
//
// Members other than "file" and "ast" are skipped; inside the tree only the
// members of tree_sitter_parser.h are read, others skipped. Nesting is read
// without recursion, so any depth passes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::lang {

struct TreeNode {
  std::string_view type;   // "t"
  std::string_view field;  // "f", empty when none
  std::string_view text;   // "x", empty when none
  int64_t line = 0, column = 0, end_line = 0, end_column = 0;  // "s"
  bool missing = false;                                         // "m"

  std::span<const TreeNode> kids() const { return {kids_, kid_count_}; }
  std::span<const std::string_view> tokens() const { return {tokens_, token_count_}; }
  // The first child filling `name`, or null.
  const TreeNode* child(std::string_view name) const {
    for (const TreeNode& c : kids()) {
      if (c.field == name) return &c;
    }
    return nullptr;
  }
  bool has_token(std::string_view token) const {
    for (std::string_view t : tokens()) {
      if (t == token) return true;
    }
    return false;
  }

 private:
  friend class CompactTree;
  const TreeNode* kids_ = nullptr;
  uint32_t kid_count_ = 0;
  const std::string_view* tokens_ = nullptr;
  uint32_t token_count_ = 0;
};

// A parsed request. Not copyable (nodes point into it); movable.
class CompactTree {
 public:
  // The request's "file" and "ast", or an error text ("invalid request: ...").
  static std::optional<CompactTree> parse_request(std::string text, std::string* error);
  // A bare tree (the "ast" value alone).
  static std::optional<CompactTree> parse_tree(std::string text, std::string* error);

  CompactTree(CompactTree&&) = default;
  CompactTree& operator=(CompactTree&&) = default;
  CompactTree(const CompactTree&) = delete;
  CompactTree& operator=(const CompactTree&) = delete;

  const std::string& file() const { return file_; }
  bool has_tree() const { return !nodes_.empty(); }
  const TreeNode& root() const { return nodes_.front(); }

 private:
  CompactTree() = default;
  class Reader;

  std::unique_ptr<std::string> text_;  // the request text the views point into
  std::deque<std::string> decoded_;  // texts that held escapes
  std::vector<TreeNode> nodes_;      // breadth-first: each node's children side by side
  std::vector<std::string_view> tokens_;
  std::string file_;
};

}  // namespace tessary::lang
