// The Rust syntax tree as the analyzer reads it: one parsed file (its text,
// tree and line table), read-only views over a tree that give each node's
// kind, children, text and position, and the re-parse of a macro's tokens as
// a list of expressions.
//
// Positions are those of the analysed file whatever tree a node comes from:
// lines count from 1, columns from 0 in characters (not bytes), so a node of
// a macro's re-parsed tokens reports where its text stands in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "rust_analyzer/syntax_kind.h"
#include "tree_sitter_grammars.h"

namespace tessary::rust_analyzer {

struct Position {
  int64_t line = 0;
  int64_t column = 0;
  bool operator==(const Position&) const = default;
};

// Byte offsets of one text onto lines and character columns.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  Position position(size_t offset) const;
  // The same, first trying the line `hint` and the one after it; `hint` is
  // set to the line found. For callers that ask in near file order.
  Position position(size_t offset, size_t& hint) const;

 private:
  std::string_view text_;
  std::vector<uint32_t> starts_;
  std::vector<bool> ascii_;
};

// One Rust source file, parsed. Move-only; owns its text and tree.
class ParsedRustFile {
 public:
  ParsedRustFile(std::string text, tree_sitter::TreePtr tree);
  ParsedRustFile(ParsedRustFile&&) noexcept = default;
  ParsedRustFile& operator=(ParsedRustFile&&) noexcept = default;

  std::string_view text() const { return *text_; }
  TSNode root() const { return ts_tree_root_node(tree_.get()); }
  const LineIndex& lines() const { return *lines_; }

 private:
  // Held by pointer so that the line table's view of the text survives moves.
  std::unique_ptr<std::string> text_;
  tree_sitter::TreePtr tree_;
  std::unique_ptr<LineIndex> lines_;
};

// Parses the text of one whole Rust file (a leading byte-order mark is
// dropped). Fails with a description of the first syntax error, such as
// "unexpected `}` at line 3, column 0" or "expected `;` at line 2, column 9".
common::Result<ParsedRustFile, std::string> parse_rust_file(std::string text);

// One child of a node: the node, the field it fills (kNone for most) and its
// kind. Comments and other extras are never children.
struct Child {
  TSNode node;
  Field field;
  SyntaxKind kind;
};

// The children of one node, in source order; small lists live inline.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;

  void push(const Child& child);
  // Makes room for `count` more children at once, so that a long list is
  // not copied as it grows.
  void reserve_more(size_t count);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Child& operator[](size_t i) const { return i < kInline ? inline_[i] : heap_[i - kInline]; }

  // The first child filling `field`, or nothing.
  const Child* field(Field field) const;
  // The first child of `kind`, or nothing.
  const Child* find(SyntaxKind kind) const;
  // Whether a child of `kind` is present.
  bool has(SyntaxKind kind) const { return find(kind) != nullptr; }

  class Iterator {
   public:
    Iterator(const Children* list, size_t i) : list_(list), i_(i) {}
    const Child& operator*() const { return (*list_)[i_]; }
    const Child* operator->() const { return &(*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return i_ != other.i_; }

   private:
    const Children* list_;
    size_t i_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }

 private:
  static constexpr size_t kInline = 10;
  Child inline_[kInline];
  std::vector<Child> heap_;
  size_t size_ = 0;
};

// Read access to the nodes of one tree over the text it was parsed from.
// `delta` turns the tree's byte offsets into offsets of the analysed file.
// The text and the tree must outlive the view. Not thread-safe (it keeps
// the line of the last position asked for); one per walking thread.
class SyntaxView {
 public:
  SyntaxView(std::string_view text, const LineIndex& lines, int64_t delta);
  SyntaxView(const SyntaxView&) = delete;
  SyntaxView& operator=(const SyntaxView&) = delete;

  SyntaxKind kind(TSNode node) const { return SyntaxKindTable::rust().kind(node); }
  // Appends the children of `node`. Without `with_fields` every child's
  // field is kNone, which spares a caller that reads no field the lookups.
  void children(TSNode node, Children& out, bool with_fields = true) const;
  std::string_view text(TSNode node) const;
  Position start(TSNode node) const;
  Position end(TSNode node) const;
  std::string_view source() const { return text_; }
  const LineIndex& lines() const { return lines_; }
  int64_t delta() const { return delta_; }

 private:
  std::string_view text_;
  const LineIndex& lines_;
  int64_t delta_;
  mutable size_t line_hint_ = 0;
};

// A macro's tokens re-parsed as a comma-separated list of expressions.
// Owns the re-parsed text and tree; `view` reads them with the positions of
// the analysed file; `arguments` are the expressions in order.
struct MacroArguments {
  std::unique_ptr<std::string> text;
  tree_sitter::TreePtr tree;
  std::unique_ptr<SyntaxView> view;
  std::vector<TSNode> arguments;
};

// Re-parses the tokens between the delimiters of `token_tree` (a node read
// through `view`) with `parser`. Nothing when they are not, as a whole, a
// comma-separated list of expressions (a trailing comma allowed).
std::optional<MacroArguments> parse_macro_arguments(TSParser* parser, SyntaxView& view,
                                                    TSNode token_tree);

}  // namespace tessary::rust_analyzer
