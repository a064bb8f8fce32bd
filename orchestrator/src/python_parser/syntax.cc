/*
 * Parses Python text with tree-sitter and gives the converter a cheap way to read the tree. Symbol
 * and field ids are translated once into small enums, which ChildReader attaches to each child it
 * lists in a Kids. parse_python adjusts the text without changing its length, so offsets in the
 * tree hold for the caller's source, and it describes the first syntax error when there is one.
 * misread_type_statements then finds the offsets to hand back to parse_python for another attempt.
 */
#include "python_parser/syntax.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tessary::python_parser {
namespace {

struct NamedKind {
  std::string_view name;
  Kind kind;
};

// Text and enumerator come from the same macro list, so a kind added to PYTHON_NAMED_KINDS appears
// here without a second edit.
constexpr NamedKind kNamedKinds[] = {
#define PYTHON_KIND_NAME(name) {#name, Kind::k_##name},
    PYTHON_NAMED_KINDS(PYTHON_KIND_NAME)
#undef PYTHON_KIND_NAME
};

// Tokens need a hand-written table because most of their texts, such as "**", cannot form an
// enumerator name.
constexpr NamedKind kTokenKinds[] = {
    {"async", Kind::kAsync}, {"*", Kind::kStar},          {"**", Kind::kDoubleStar}, {",", Kind::kComma},
    {":", Kind::kColon},     {"=", Kind::kEquals},        {"-", Kind::kMinus},       {"|", Kind::kPipe},
    {"_", Kind::kUnderscore}, {"from", Kind::kFrom},      {"(", Kind::kLeftParen},   {"[", Kind::kLeftBracket},
    {"as", Kind::kAs},       {".", Kind::kDot},
};

struct NamedField {
  std::string_view name;
  Field field;
};

constexpr NamedField kFields[] = {
#define PYTHON_FIELD_NAME(name) {#name, Field::f_##name},
    PYTHON_FIELDS(PYTHON_FIELD_NAME)
#undef PYTHON_FIELD_NAME
};

// The text of a token for a message: at most 20 bytes of one line.
std::string excerpt(std::string_view source, uint32_t start, uint32_t end) {
  std::string_view text = source.substr(start, end - start);
  const size_t newline = text.find_first_of("\r\n");
  if (newline != std::string_view::npos) text = text.substr(0, newline);
  if (text.size() > 20) {
    // Steps back over UTF-8 continuation bytes so that no character is split: if a two-byte
    // character occupies bytes 19 and 20, the cut moves from 20 to 19.
    size_t cut = 20;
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

// Describes the first ERROR or MISSING node of a tree whose root reports an
// error: the outermost one met in source order, whose start is where the
// parser gave up on the text.
std::string describe_first_error(TSNode root, std::string_view source) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::string description;
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_missing(node)) {
      const char* type = ts_node_type(node);
      // Punctuation and keywords are quoted, as in "expected ':'", while named nodes and names
      // starting with an underscore are grammar terms and stay bare.
      const bool token = !ts_node_is_named(node) && type[0] != '_';
      description = fmt::format("expected {}{}{} at byte offset {}", token ? "'" : "", type, token ? "'" : "",
                                ts_node_start_byte(node));
      break;
    }
    if (ts_node_is_error(node)) {
      // An ERROR node can span many lines, so the message quotes only its first token.
      const TSNode leaf = first_leaf(node);
      const uint32_t start = ts_node_start_byte(leaf);
      const uint32_t end = ts_node_end_byte(leaf);
      if (start >= source.size()) {
        description = fmt::format("unexpected end of input at byte offset {}", start);
      } else if (end > start) {
        description = fmt::format("invalid syntax near '{}' at byte offset {}", excerpt(source, start, end), start);
      } else {
        description = fmt::format("invalid syntax at byte offset {}", start);
      }
      break;
    }
    bool moved = false;
    // Goes down into the first child that holds an error and skips the sound ones; the cursor is
    // left on that child for the next round.
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do {
        const TSNode child = ts_tree_cursor_current_node(&cursor);
        if (ts_node_has_error(child) || ts_node_is_missing(child)) {
          moved = true;
          break;
        }
      } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    // No child carries the error although this node reports one, so the start of this node is the
    // closest position that can be given.
    if (!moved) {
      description = fmt::format("invalid syntax at byte offset {}", ts_node_start_byte(node));
      break;
    }
  }
  ts_tree_cursor_delete(&cursor);
  return description;
}

}  // namespace

SyntaxTables::SyntaxTables() {
  const TSLanguage* language = tree_sitter_python();
  const uint32_t symbols = ts_language_symbol_count(language);
  kinds_.assign(symbols, Kind::kOther);
  // Every symbol is visited because a grammar may give several symbols the same name, and each of
  // them needs its entry.
  for (uint32_t s = 0; s < symbols; ++s) {
    const auto symbol = static_cast<TSSymbol>(s);
    const std::string_view name = ts_language_symbol_name(language, symbol);
    const TSSymbolType type = ts_language_symbol_type(language, symbol);
    // The symbol type keeps apart a node and a keyword that share a name: the "lambda" expression
    // becomes k_lambda, the word "lambda" stays kToken.
    if (type == TSSymbolTypeRegular) {
      for (const NamedKind& k : kNamedKinds) {
        if (k.name == name) kinds_[s] = k.kind;
      }
    } else if (type == TSSymbolTypeAnonymous) {
      kinds_[s] = Kind::kToken;
      for (const NamedKind& k : kTokenKinds) {
        if (k.name == name) kinds_[s] = k.kind;
      }
    }
  }
  const uint32_t fields = ts_language_field_count(language);
  // Field ids start at 1 and id 0 means no field, hence the extra slot that stays kNone.
  fields_.assign(fields + 1, Field::kNone);
  for (uint32_t f = 1; f <= fields; ++f) {
    const char* name = ts_language_field_name_for_id(language, static_cast<TSFieldId>(f));
    if (name == nullptr) continue;
    for (const NamedField& known : kFields) {
      if (known.name == name) fields_[f] = known.field;
    }
  }
}

const SyntaxTables& SyntaxTables::python() {
  // A function-local static is initialised once even when several threads arrive together.
  static const SyntaxTables tables;
  return tables;
}

// The pointer refers into this list, so it is good only until the next push or the end of the
// list.
const Child* Kids::field(Field f) const {
  for (size_t i = 0; i < size_; ++i) {
    if ((*this)[i].field == f) return &(*this)[i];
  }
  return nullptr;
}

const Child* Kids::find(Kind kind) const {
  for (size_t i = 0; i < size_; ++i) {
    if ((*this)[i].kind == kind) return &(*this)[i];
  }
  return nullptr;
}

// Returning size() for "not found" lets the result serve directly as the end of a range; a `from`
// past the end gives size() too.
size_t Kids::index_of(Kind kind, size_t from) const {
  for (size_t i = from; i < size_; ++i) {
    if ((*this)[i].kind == kind) return i;
  }
  return size_;
}

ChildReader::ChildReader(TSNode root) : cursor_(ts_tree_cursor_new(root)) {}

ChildReader::~ChildReader() { ts_tree_cursor_delete(&cursor_); }

// Children are appended and `out` is not cleared, so pass a fresh Kids for each node. The tree
// given to the constructor must outlive the reader.
void ChildReader::read(TSNode node, Kids& out) {
  const SyntaxTables& tables = SyntaxTables::python();
  ts_tree_cursor_reset(&cursor_, node);
  if (!ts_tree_cursor_goto_first_child(&cursor_)) return;
  do {
    const TSNode child = ts_tree_cursor_current_node(&cursor_);
    // The error test comes first because the ERROR symbol has no entry in the table and would read
    // as kOther.
    const Kind kind = ts_node_is_error(child) ? Kind::kError : tables.kind(child);
    // In a do-while loop, continue still evaluates the condition, so the cursor moves on past the
    // skipped child.
    if (kind == Kind::k_comment || kind == Kind::k_line_continuation) continue;
    out.push(Child{child, kind, tables.field(ts_tree_cursor_current_field_id(&cursor_))});
  } while (ts_tree_cursor_goto_next_sibling(&cursor_));
}

ParsedSource parse_python(std::string_view source, const std::vector<uint32_t>& type_names) {
  ParsedSource parsed;
  // Tree-sitter counts bytes in 32 bits; a longer length would be cut by the cast below.
  if (source.size() > std::numeric_limits<uint32_t>::max()) {
    parsed.error = fmt::format("source of {} bytes is too large at byte offset 0", source.size());
    return parsed;
  }
  // Python ends a line at a lone carriage return as well as at a line feed;
  // the grammar only at a line feed. Same length, so offsets do not move.
  std::string copy;
  std::string_view text = source;
  if (source.find('\r') != std::string_view::npos || !type_names.empty()) {
    copy.assign(source);
    for (size_t i = 0; i < copy.size(); ++i) {
      // In "a\r\nb\rc" the first CR is kept because a LF follows, and the second becomes a LF.
      if (copy[i] == '\r' && (i + 1 == copy.size() || copy[i + 1] != '\n')) copy[i] = '\n';
    }
    // The offsets must lie within this source, since compare throws for a start past the end. One
    // that does not point at "type" changes nothing.
    for (uint32_t at : type_names) {
      if (copy.compare(at, 4, "type") == 0) copy[at + 2] = 'q';  // "tyqe": a plain name
    }
    text = copy;
  }
  tree_sitter::ParserPtr parser(ts_parser_new());
  if (!parser || !ts_parser_set_language(parser.get(), tree_sitter_python())) {
    parsed.error = "the Python grammar could not be loaded at byte offset 0";
    return parsed;
  }
  // The tree keeps no reference to the text, so the local copy may go away when this function
  // returns.
  parsed.tree.reset(ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
  if (!parsed.tree) {
    parsed.error = "the parser gave no tree at byte offset 0";
    return parsed;
  }
  const TSNode root = ts_tree_root_node(parsed.tree.get());
  if (ts_node_has_error(root)) parsed.error = describe_first_error(root, text);
  return parsed;
}

std::vector<uint32_t> misread_type_statements(TSNode root) {
  const SyntaxTables& tables = SyntaxTables::python();
  std::vector<uint32_t> found;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  // False after climbing back to a parent: that node was already checked and entered, so only its
  // next sibling is of interest. Without it the walk would enter the same children for ever.
  bool descend = true;
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (descend && tables.kind(node) == Kind::k_type_alias_statement) {
      // The left side must be a name, or a name with type parameters.
      const TSNode left = ts_node_child_by_field_name(node, "left", 4);
      const TSNode inner = ts_node_named_child(left, 0);
      // A left side without a named child counts as kOther and is therefore reported as misread.
      const Kind kind = ts_node_is_null(inner) ? Kind::kOther : tables.kind(inner);
      if (kind != Kind::k_identifier && kind != Kind::k_generic_type) found.push_back(ts_node_start_byte(node));
    }
    // Statements only sit in modules, blocks and compound statements:
    // expressions are not entered.
    const bool container = tables.kind(node) != Kind::k_expression_statement && ts_node_child_count(node) > 0;
    if (descend && container && ts_tree_cursor_goto_first_child(&cursor)) continue;
    if (ts_tree_cursor_goto_next_sibling(&cursor)) {
      descend = true;
      continue;
    }
    if (!ts_tree_cursor_goto_parent(&cursor)) break;
    descend = false;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

}  // namespace tessary::python_parser
