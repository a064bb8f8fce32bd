/*
 * Turns a tree-sitter syntax tree into the program node of a separate syntax tree and decides
 * whether the source is a script or a module. The conversion of a whole file converts the
 * statements first, then walks the parser's tree for syntax errors, then settles the module kind
 * and the final span. Text and positions are byte offsets into one source buffer, which must
 * outlive the converter's use of it. Diagnostics, accepted error offsets and the module syntax
 * flag are shared state that the later steps read, so the order matters.
 */
#include "js_parser/converter.h"

#include <fmt/format.h>

#include "support/large_stack.h"

namespace tessary::js_parser {
namespace {

// Room for kMaxDepth levels of conversion below the switch, also in
// sanitizer builds whose frames are several times larger.
constexpr size_t kDeepStackBytes = size_t{512} << 20;

// At most this many syntax errors become diagnostics; a badly broken file
// would otherwise yield one per token.
constexpr size_t kMaxSyntaxDiagnostics = 100;

// A short, one-line excerpt of an unexpected piece of source.
std::string excerpt(std::string_view text) {
  constexpr size_t kMax = 30;
  std::string out;
  for (char c : text.substr(0, kMax)) out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  if (text.size() > kMax) out += "...";
  return out;
}

}  // namespace

void Converter::run_deep(const std::function<void()>& fn) { support::call_on_large_stack(kDeepStackBytes, fn); }

Converter::Converter(std::string_view source, const SourceType& type, Grammar grammar, Tree& tree, TSNode root)
    : source_(source), type_(type), grammar_(grammar), tree_(tree), reader_(SyntaxTables::of(grammar), root) {}

std::string_view Converter::text(TSNode node) const {
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  return source_.substr(start, end - start);
}

uint32_t Converter::skip_trivia(uint32_t offset) const {
  size_t i = offset;
  while (i < source_.size()) {
    const char c = source_[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '/' && i + 1 < source_.size() && source_[i + 1] == '/') {
      while (i < source_.size() && source_[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < source_.size() && source_[i + 1] == '*') {
      const size_t close = source_.find("*/", i + 2);
      i = close == std::string_view::npos ? source_.size() : close + 2;
    } else {
      break;
    }
  }
  return static_cast<uint32_t>(i);
}

// Extends a member's end over one following separator, even with trivia between: in "x: T ;" an
// end of 4 becomes 6. The separator must lie before limit; otherwise the end stays put and no
// trivia is taken in.
uint32_t Converter::member_end(uint32_t end, uint32_t limit) const {
  const uint32_t next = skip_trivia(end);
  if (next < limit && next < source_.size() && (source_[next] == ';' || source_[next] == ',')) return next + 1;
  return end;
}

void Converter::collect_errors(TSNode root) {
  // Walks only into subtrees that hold an error, with a cursor rather than
  // recursion: broken input may nest deeply.
  if (!ts_node_has_error(root)) return;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  bool descend = true;
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    bool enter = false;
    // The cap counts everything already in the list, so the caller empties it first. Leaving by
    // break still reaches the cursor's delete below.
    if (diagnostics_.size() >= kMaxSyntaxDiagnostics) break;
    if (descend) {
      // A missing node is a token the parser inserted to recover, so its type names what was
      // expected.
      if (ts_node_is_missing(node)) {
        const uint32_t at = ts_node_start_byte(node);
        bool accepted = false;
        // An error that starts at an accepted offset is passed over silently.
        for (uint32_t a : accepted_errors_) accepted = accepted || a == at;
        if (!accepted) diagnostics_.push_back(fmt::format("Expected '{}'", ts_node_type(node)));
      } else if (ts_node_is_error(node)) {
        // An error node's children are not entered, so nested errors inside it add no further
        // messages.
        const uint32_t at = ts_node_start_byte(node);
        bool accepted = false;
        for (uint32_t a : accepted_errors_) accepted = accepted || a == at;
        const std::string_view bad = text(node);
        if (!accepted)
          diagnostics_.push_back(bad.empty() ? std::string("Unexpected end of input")
                                             : fmt::format("Unexpected token '{}'", excerpt(bad)));
      } else {
        enter = ts_node_has_error(node);
      }
    }
    if (enter && ts_tree_cursor_goto_first_child(&cursor)) {
      descend = true;
      continue;
    }
    if (ts_tree_cursor_goto_next_sibling(&cursor)) {
      descend = true;
      continue;
    }
    // Up until a parent has a next sibling.
    bool moved = false;
    // Moving up fails at the node the cursor was created on, which ends the walk.
    while (ts_tree_cursor_goto_parent(&cursor)) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
        break;
      }
    }
    if (!moved) break;
    descend = true;
  }
  ts_tree_cursor_delete(&cursor);
}

NodeRef Converter::program(TSNode root) {
  Kids kids;
  read(root, kids);
  size_t first = 0;
  if (!kids.empty() && kids[0].kind == Kind::k_hash_bang_line) {
    const std::string_view line = text(kids[0]);
    has_hashbang_ = true;
    // Drops the leading "#!" from the value, while the span still covers the whole line.
    hashbang_ = Hashbang{line.substr(2), kids[0].start(), kids[0].end()};
    first = 1;
  }
  const NodeRef program = make(NodeType::Program, 0, static_cast<uint32_t>(source_.size()));
  // Taken before the statements are converted, so that the body array gathers just what they add.
  const size_t mark = tree_.mark();
  statements(kids, first, mark, true);
  const Value body = tree_.array_from(mark);
  set(program, Key::k_body, body);
  // Syntax errors first, then what the conversion found.
  std::vector<std::string> found = std::move(diagnostics_);
  // A moved-from vector has unspecified contents, so it is cleared. With the conversion's findings
  // set aside, 20 of them and 100 syntax errors give 120 entries.
  diagnostics_.clear();
  collect_errors(root);
  diagnostics_.insert(diagnostics_.end(), found.begin(), found.end());

  // Module syntax: import and export declarations at the top level, and
  // `import.meta` anywhere (noted while converting).
  for (uint32_t i = 0; i < body.size; ++i) {
    const NodeRef stmt{tree_.item(body.index + i).index};
    if (!stmt) continue;
    switch (tree_.type(stmt)) {
      case NodeType::ImportDeclaration:
      case NodeType::ExportNamedDeclaration:
      case NodeType::ExportDefaultDeclaration:
      case NodeType::ExportAllDeclaration:
      case NodeType::TSExportAssignment: module_syntax_ = true; break;
      // Of the two import-equals forms, `import a = require("b")` counts as module syntax, while
      // the alias `import a = B.C` does not.
      case NodeType::TSImportEqualsDeclaration: {
        const Value ref = tree_.get(stmt, Key::k_moduleReference);
        if (ref.is_node() && tree_.type(NodeRef{ref.index}) == NodeType::TSExternalModuleReference) module_syntax_ = true;
        break;
      }
      default: break;
    }
  }

  // Where the content leaves the kind open, module syntax settles it.
  switch (type_.module_kind) {
    case ModuleKind::kUnsettled: module_kind_ = module_syntax_ ? ModuleKind::kModule : ModuleKind::kScript; break;
    default: module_kind_ = type_.module_kind; break;
  }
  set_text(program, Key::k_sourceType, module_kind_text(module_kind_));

  // With an empty body this stays at the source size, giving the program a zero-width span at the
  // end.
  uint32_t start = static_cast<uint32_t>(source_.size());
  if (body.size > 0) {
    const NodeRef first_stmt{tree_.item(body.index).index};
    start = tree_.start(first_stmt);
    // A decorated class after `export`: its decorators may come first.
    const NodeType t = tree_.type(first_stmt);
    if (t == NodeType::ExportNamedDeclaration || t == NodeType::ExportDefaultDeclaration) {
      const Value decl = tree_.get(first_stmt, Key::k_declaration);
      if (decl.is_node()) {
        const NodeRef d{decl.index};
        const NodeType dt = tree_.type(d);
        if (dt == NodeType::ClassDeclaration || dt == NodeType::ClassExpression) {
          const Value decorators = tree_.get(d, Key::k_decorators);
          if (decorators.kind == Value::Kind::kArray && decorators.size > 0) {
            // If the export starts at 5 and its first decorator at 0, as in `@dec export class A
            // {}`, the program starts at 0.
            start = std::min(start, tree_.start(NodeRef{tree_.item(decorators.index).index}));
          }
        }
      }
    }
  }
  tree_.set_span(program, start, static_cast<uint32_t>(source_.size()));
  // CommonJS code runs inside a function wrapper, so a top-level return is legal there. Elsewhere
  // the first one found among the body's direct statements is reported, and the scan stops.
  if (module_kind_ != ModuleKind::kCommonJs) {
    for (uint32_t i = 0; i < body.size; ++i) {
      const NodeRef stmt{tree_.item(body.index + i).index};
      if (stmt && tree_.type(stmt) == NodeType::ReturnStatement) {
        diagnostic("A 'return' statement can only be used within a function body.");
        break;
      }
    }
  }
  return program;
}

}  // namespace tessary::js_parser
