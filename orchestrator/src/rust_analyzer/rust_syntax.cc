/*
 * Parses Rust text with tree-sitter and turns byte offsets into lines and columns. A whole file is
 * checked for syntax errors first and for top-level statements second, and either failure comes
 * back as a message with a position. SyntaxView cuts text with the tree's own offsets but adds its
 * delta before asking the LineIndex for a position. Macro tokens are parsed again inside a made-up
 * call, with a second view whose shifted delta leads back to the same line table.
 */
#include "rust_analyzer/rust_syntax.h"

#include <algorithm>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "tree_sitter_children.h"

namespace tessary::rust_analyzer {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The text of a token for a message: at most 30 characters, one line.
std::string token_excerpt(std::string_view text) {
  const size_t newline = text.find('\n');
  if (newline != std::string_view::npos) text = text.substr(0, newline);
  if (text.size() > 30) {
    // The limit counts bytes, so the cut can fall inside a UTF-8 character. Stepping back over
    // continuation bytes keeps the excerpt whole: with a two-byte character at bytes 29 and 30,
    // the cut moves from 30 to 29.
    size_t cut = 30;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "...";
  }
  return std::string(text);
}

// The first leaf (token) at or below `node`.
TSNode first_leaf(TSNode node) {
  while (ts_node_child_count(node) > 0) node = ts_node_child(node, 0);
  return node;
}

// Describes the first syntax error of a tree whose root has one.
std::string describe_syntax_error(TSNode root, std::string_view text, const LineIndex& lines) {
  // The cursor follows one path down, towards the first missing or error node in source order. It
  // owns memory, so the loop is left by `break` to reach the delete below.
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::string description = "syntax error";
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_missing(node)) {
      const Position at = lines.position(ts_node_start_byte(node));
      description = fmt::format("expected `{}` at line {}, column {}", ts_node_type(node), at.line,
                                at.column);
      break;
    }
    if (ts_node_is_error(node)) {
      const TSNode leaf = first_leaf(node);
      const Position at = lines.position(ts_node_start_byte(leaf));
      const uint32_t start = ts_node_start_byte(leaf);
      const uint32_t end = std::max(start, ts_node_end_byte(leaf));
      if (end == start) {
        description = fmt::format("unexpected end of input at line {}, column {}", at.line,
                                  at.column);
      } else {
        description = fmt::format("unexpected `{}` at line {}, column {}",
                                  token_excerpt(text.substr(start, end - start)), at.line,
                                  at.column);
      }
      break;
    }
    // Go down into the first child that holds an error, else on to the next
    // sibling that does.
    bool moved = false;
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        if (ts_node_has_error(ts_tree_cursor_current_node(&cursor))) {
          moved = true;
          break;
        }
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return description;
}

// Statements that the grammar accepts at the top of a file but Rust does not.
std::optional<std::string> describe_stray_statement(TSNode root, const LineIndex& lines) {
  struct Search {
    const SyntaxKindTable* kinds;
    std::optional<uint32_t> first;  // start byte of the first stray statement
  };
  Search search{&SyntaxKindTable::rust(), std::nullopt};
  const bool complete = ts_node_visit_children(
      root, false,
      [](void* context, const TSChildEntry* entry) {
        Search& s = *static_cast<Search*>(context);
        if (s.first) return;
        const TSNode child = entry->node;
        const SyntaxKind kind = s.kinds->kind(child);
        // `name!(...);` is an item macro, which the grammar keeps as a statement.
        const bool item_macro = kind == SyntaxKind::kExpressionStatement &&
                                ts_node_named_child_count(child) == 1 &&
                                s.kinds->kind(ts_node_named_child(child, 0)) == SyntaxKind::kMacroInvocation;
        // Thus `foo!(a);` passes, while `foo();` and `let x = 1;` are reported.
        if ((kind == SyntaxKind::kExpressionStatement && !item_macro) || kind == SyntaxKind::kLetDeclaration) {
          s.first = ts_node_start_byte(child);
        }
      },
      &search);
  if (!complete) throw std::bad_alloc();
  if (!search.first) return std::nullopt;
  const Position at = lines.position(*search.first);
  return fmt::format("expected an item at line {}, column {}", at.line, at.column);
}

}  // namespace

// Keeps two lists with one entry per line: its start, and whether it is all ASCII. For "a\nb" the
// starts are 0 and 2. The text is held as a view, so the caller must keep it alive, and starts
// take 32 bits, which the size check in parse_rust_file allows for.
LineIndex::LineIndex(std::string_view text) : text_(text) {
  starts_.push_back(0);
  bool ascii = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) ascii = false;
    if (c == '\n') {
      ascii_.push_back(ascii);
      starts_.push_back(static_cast<uint32_t>(i + 1));
      ascii = true;
    }
  }
  ascii_.push_back(ascii);
}

Position LineIndex::position(size_t offset) const {
  size_t hint = 0;
  return position(offset, hint);
}

Position LineIndex::position(size_t offset, size_t& hint) const {
  offset = std::min(offset, text_.size());
  // The line holding `offset` is the last one starting at or before it.
  auto holds = [&](size_t line) {
    return line < starts_.size() && starts_[line] <= offset &&
           (line + 1 == starts_.size() || offset < starts_[line + 1]);
  };
  size_t line = hint;
  if (!holds(line)) {
    if (holds(line + 1)) {
      ++line;
    } else {
      // This finds the first line starting after the offset; the one before it is wanted, and
      // exists because the first start is 0.
      const auto next = std::upper_bound(starts_.begin(), starts_.end(), offset);
      line = static_cast<size_t>(next - starts_.begin()) - 1;
    }
  }
  hint = line;
  const size_t start = starts_[line];
  int64_t column = 0;
  if (ascii_[line]) {
    column = static_cast<int64_t>(offset - start);
  } else {
    // Counting the bytes that are not UTF-8 continuation bytes counts characters: in "é=x" the x
    // is at byte 3 and column 2.
    for (size_t i = start; i < offset; ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    }
  }
  return Position{static_cast<int64_t>(line) + 1, column};
}

// The line table views the string behind text_, not the parameter, which has been moved from by
// then. This relies on text_ being declared before lines_, as members are initialised in that
// order.
ParsedRustFile::ParsedRustFile(std::string text, tree_sitter::TreePtr tree)
    : text_(std::make_unique<std::string>(std::move(text))),
      tree_(std::move(tree)),
      lines_(std::make_unique<LineIndex>(*text_)) {}

common::Result<ParsedRustFile, std::string> parse_rust_file(std::string text) {
  if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
  // The parser takes the length as 32 bits, so a longer text would be cut short by the cast below.
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    return common::fail(std::string("file too large to parse"));
  }
  tree_sitter::ParserPtr parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), SyntaxKindTable::rust().language())) {
    return common::fail(std::string("Rust grammar rejected by the parser runtime"));
  }
  tree_sitter::TreePtr tree(ts_parser_parse_string(parser.get(), nullptr, text.data(),
                                                   static_cast<uint32_t>(text.size())));
  if (!tree) return common::fail(std::string("the parser gave no syntax tree"));
  ParsedRustFile file(std::move(text), std::move(tree));
  const TSNode root = file.root();
  if (ts_node_has_error(root)) return common::fail(describe_syntax_error(root, file.text(), file.lines()));
  if (auto stray = describe_stray_statement(root, file.lines())) return common::fail(std::move(*stray));
  return file;
}

// size_ counts both stores, so element 10 is heap_[0]. A pointer from field() or find() may dangle
// after a further push.
void Children::push(const Child& child) {
  if (size_ < kInline) {
    inline_[size_] = child;
  } else {
    heap_.push_back(child);
  }
  ++size_;
}

void Children::reserve_more(size_t count) {
  // Room is asked for the overflow alone: 25 children for an empty list reserve 15.
  if (size_ + count > kInline) heap_.reserve(size_ + count - kInline);
}

const Child* Children::field(Field wanted) const {
  for (size_t i = 0; i < size_; ++i) {
    if ((*this)[i].field == wanted) return &(*this)[i];
  }
  return nullptr;
}

const Child* Children::find(SyntaxKind wanted) const {
  for (size_t i = 0; i < size_; ++i) {
    if ((*this)[i].kind == wanted) return &(*this)[i];
  }
  return nullptr;
}

SyntaxView::SyntaxView(std::string_view text, const LineIndex& lines, int64_t delta)
    : text_(text), lines_(lines), delta_(delta) {}

void SyntaxView::children(TSNode node, Children& out, bool with_fields) const {
  struct Sink {
    Children* out;
    const SyntaxKindTable* kinds;
  };
  Sink sink{&out, &SyntaxKindTable::rust()};
  out.reserve_more(ts_node_child_count(node));
  const bool complete = ts_node_visit_children(
      node, with_fields,
      [](void* context, const TSChildEntry* entry) {
        const Sink& to = *static_cast<const Sink*>(context);
        if (ts_node_is_extra(entry->node)) return;
        to.out->push(Child{entry->node, to.kinds->field(entry->field), to.kinds->kind(entry->node)});
      },
      &sink);
  if (!complete) throw std::bad_alloc();
}

// Works in the tree's own offsets, without delta_, because text_ is what the tree was parsed from.
// An empty node, or one that starts past the text, gives an empty view.
std::string_view SyntaxView::text(TSNode node) const {
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  if (start >= text_.size() || end <= start) return {};
  return text_.substr(start, std::min<size_t>(end, text_.size()) - start);
}

// Here delta_ is added, since the line table belongs to the analysed file. The line hint is shared
// with end().
Position SyntaxView::start(TSNode node) const {
  return lines_.position(static_cast<size_t>(ts_node_start_byte(node) + delta_), line_hint_);
}

Position SyntaxView::end(TSNode node) const {
  return lines_.position(static_cast<size_t>(ts_node_end_byte(node) + delta_), line_hint_);
}

// Wraps the tokens in a call, so `(a, b)` becomes `g(a, b);`. The parser must already have the
// Rust language set, because nothing here sets it. Empty delimiters give a result with no
// arguments, as distinct from the nullopt of a failed parse.
std::optional<MacroArguments> parse_macro_arguments(TSParser* parser, SyntaxView& view,
                                                    TSNode token_tree) {
  const std::string_view tokens = view.text(token_tree);
  if (tokens.size() < 2) return std::nullopt;
  const std::string_view body = tokens.substr(1, tokens.size() - 2);
  // The body between a call's parentheses: the grammar then parses it as
  // call arguments, which are exactly a comma-separated expression list.
  static constexpr std::string_view kOpen = "g(";
  MacroArguments out;
  out.text = std::make_unique<std::string>();
  std::string& text = *out.text;
  text.reserve(body.size() + 4);
  text += kOpen;
  text += body;
  text += ");";
  out.tree.reset(ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size())));
  if (!out.tree) return std::nullopt;
  const TSNode root = ts_tree_root_node(out.tree.get());
  // More than one statement means that the body closed the call itself, as `a); h(b` would.
  if (ts_node_has_error(root) || ts_node_named_child_count(root) != 1) return std::nullopt;
  const SyntaxKindTable& kinds = SyntaxKindTable::rust();
  const TSNode statement = ts_node_named_child(root, 0);
  if (kinds.kind(statement) != SyntaxKind::kExpressionStatement) return std::nullopt;
  const TSNode call = ts_node_named_child(statement, 0);
  if (kinds.kind(call) != SyntaxKind::kCallExpression) return std::nullopt;
  const TSNode arguments = ts_node_child_by_field_name(call, "arguments", 9);
  // The argument list must span exactly the body and its parentheses. For `g(a, b);` that is bytes
  // 1 to 7; a body such as `a)(b` would make the outer call's list start at byte 4 and is refused.
  if (ts_node_is_null(arguments) || ts_node_start_byte(arguments) != kOpen.size() - 1 ||
      ts_node_end_byte(arguments) != kOpen.size() + body.size() + 1) {
    return std::nullopt;
  }
  // Adding the delta of the outer view makes macros inside macros work too. With a token tree at
  // byte 100 and delta 0, the body starts at 101 and the new delta is 99, which puts byte 2 of the
  // wrapped text at 101.
  const int64_t body_offset = static_cast<int64_t>(ts_node_start_byte(token_tree)) + 1 + view.delta();
  // The view refers to the string behind the pointer, which stays put when the result is moved.
  out.view = std::make_unique<SyntaxView>(text, view.lines(),
                                          body_offset - static_cast<int64_t>(kOpen.size()));
  Children children;
  out.view->children(arguments, children, false);
  for (const Child& child : children) {
    if (ts_node_is_named(child.node) && child.kind != SyntaxKind::kAttributeItem) {
      out.arguments.push_back(child.node);
    }
  }
  return out;
}

}  // namespace tessary::rust_analyzer
