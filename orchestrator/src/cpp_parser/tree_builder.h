// TreeBuilder: turns the cursors of one parsed translation unit into a
// SyntaxTree, inside the parse, on the parsing thread.
//
// Each cursor becomes one node: its kind name, spelling, the expansion
// positions of its location and of its extent's end, its children in
// libclang's visiting order, the attribute keys of its kind and the child
// keys of fill_kind_fields. The walk keeps its own stack (no recursion), so
// nesting depth costs heap, not call stack. While nodes are finished it
// keeps a lower bound of the final text length (the text of every finished
// node not yet inside a finished parent) and stops as soon as that bound
// passes the limit: a tree too large to send is refused after building at
// most about `max_text_bytes` of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cpp_parser/libclang_api.h"
#include "cpp_parser/syntax_tree.h"

namespace tessary::cpp_parser {

// The translation unit's top-level cursors declared at file scope in each
// of `files` (by the file of their expansion location), in the unit's
// order, one list per file: what build() takes as the main file's when
// each of them is parsed as the main file after the same headers.
std::vector<std::vector<CXCursor>> top_level_by_file(const LibClang& api, CXTranslationUnit tu,
                                                     const std::vector<CXFile>& files);

class TreeBuilder {
 public:
  TreeBuilder(const LibClang& api, CXTranslationUnit tu, SyntaxTree& tree, uint64_t max_text_bytes)
      : api_(api), tu_(tu), tree_(tree), limit_(max_text_bytes) {}

  // Adds the nodes of the translation unit's top-level cursors that lie in
  // the main file to the tree's top. False when the text outgrew the limit
  // (the tree is then incomplete); reached_bytes() says how far it got.
  bool build();
  // The same for `top`: the top-level cursors of one file of the unit (see
  // top_level_by_file), in the unit's order.
  bool build(const std::vector<CXCursor>& top);
  uint64_t reached_bytes() const { return pending_bytes_; }
  // Whether the tree may hold what a later file of the unit made: the body
  // of a defaulted method (the compiler writes it where the method is first
  // used), or a class declared but not defined here that is abstract (that
  // is read from its definition). The file's own parse may differ there.
  bool may_hold_later_facts() const { return later_facts_; }

 private:
  struct Frame {
    CXCursor cursor;
    int kind;
    NodeId id;
    std::vector<CXCursor> children;
    size_t next = 0;
  };

  std::optional<NodeId> convert(CXCursor root);
  void start(std::vector<Frame>& stack, CXCursor cursor);
  void write_attributes(NodeId id, CXCursor cursor, int kind, const std::vector<CXCursor>& children);
  std::vector<CXCursor> children_of(CXCursor cursor, bool main_file_only) const;
  std::optional<std::string> operator_spelling(CXCursor cursor, const std::vector<CXCursor>& children,
                                               bool binary) const;
  std::optional<std::string> first_operator(CXSourceRange range, std::optional<CXSourceLocation> before,
                                            bool binary) const;

  std::string text(CXString s) const;
  std::string type_text(CXType type) const;
  std::optional<std::string> referenced_name(CXCursor cursor) const;
  std::string access(CXCursor cursor) const;
  std::optional<uint64_t> bit_width(CXCursor field, const std::vector<CXCursor>& children) const;

  const LibClang& api_;
  CXTranslationUnit tu_;
  SyntaxTree& tree_;
  uint64_t limit_;
  uint64_t pending_bytes_ = 0;
  bool later_facts_ = false;
};

}  // namespace tessary::cpp_parser
