/*
 * Turns tree-sitter's numeric symbols and field ids into the Kind and Field enums and lists a
 * node's children in those terms. Each grammar numbers its symbols in its own way, so SyntaxTables
 * matches names once per grammar and later lookups are plain array reads. ChildReader steps
 * through one level of the tree, passes each child through the tables and fills a Kids, which is
 * then searched by field or kind.
 */
#include "js_parser/syntax.h"

#include <cstring>
#include <string_view>

namespace tessary::js_parser {
namespace {

struct KindName {
  std::string_view name;
  Kind kind;
};

constexpr KindName kKindNames[] = {
#define JS_KIND_NAME(name) {#name, Kind::k_##name},
    JS_NAMED_KINDS(JS_KIND_NAME)
#undef JS_KIND_NAME
};

struct FieldName {
  std::string_view name;
  Field field;
};

constexpr FieldName kFieldNames[] = {
#define JS_FIELD_NAME(name) {#name, Field::f_##name},
    JS_FIELDS(JS_FIELD_NAME)
#undef JS_FIELD_NAME
};

}  // namespace

const TSLanguage* language_of(Grammar grammar) {
  switch (grammar) {
    case Grammar::kTypeScript: return tree_sitter_typescript();
    case Grammar::kTsx: return tree_sitter_tsx();
    case Grammar::kJavaScript: break;
  }
  return tree_sitter_javascript();
}

SyntaxTables::SyntaxTables(const TSLanguage* language) {
  const uint32_t symbols = ts_language_symbol_count(language);
  kinds_.assign(symbols, Kind::kOther);
  for (uint32_t s = 0; s < symbols; ++s) {
    const auto symbol = static_cast<TSSymbol>(s);
    const TSSymbolType type = ts_language_symbol_type(language, symbol);
    if (type == TSSymbolTypeAnonymous) {
      // Settled before the name lookup because a token can share its text with a named kind: the
      // `class` keyword would otherwise become k_class.
      kinds_[s] = Kind::kToken;
      continue;
    }
    const std::string_view name = ts_language_symbol_name(language, symbol);
    for (const KindName& k : kKindNames) {
      if (k.name == name) {
        kinds_[s] = k.kind;
        break;
      }
    }
  }
  const uint32_t fields = ts_language_field_count(language);
  // Field ids start at 1 and 0 means no field, hence the extra slot, which stays kNone.
  fields_.assign(fields + 1, Field::kNone);
  for (uint32_t f = 1; f <= fields; ++f) {
    const char* name = ts_language_field_name_for_id(language, static_cast<TSFieldId>(f));
    if (!name) continue;
    for (const FieldName& n : kFieldNames) {
      if (n.name == name) {
        fields_[f] = n.field;
        break;
      }
    }
  }
}

// The first call builds all three tables, whichever grammar it asks for; initialisation of local
// statics is thread-safe.
const SyntaxTables& SyntaxTables::of(Grammar grammar) {
  static const SyntaxTables javascript(tree_sitter_javascript());
  static const SyntaxTables typescript(tree_sitter_typescript());
  static const SyntaxTables tsx(tree_sitter_tsx());
  switch (grammar) {
    case Grammar::kTypeScript: return typescript;
    case Grammar::kTsx: return tsx;
    case Grammar::kJavaScript: break;
  }
  return javascript;
}

// The result points into this list, so do not keep it past the list's next change.
const Child* Kids::field(Field f) const {
  for (size_t i = 0; i < size_; ++i) {
    if ((*this)[i].field == f) return &(*this)[i];
  }
  return nullptr;
}

const Child* Kids::find(Kind k) const {
  for (size_t i = 0; i < size_; ++i) {
    if ((*this)[i].kind == k) return &(*this)[i];
  }
  return nullptr;
}

ChildReader::ChildReader(const SyntaxTables& tables, TSNode root) : tables_(tables), cursor_(ts_tree_cursor_new(root)) {}

ChildReader::~ChildReader() { ts_tree_cursor_delete(&cursor_); }

void ChildReader::read(TSNode node, Kids& out) {
  out.clear();
  // Each read starts afresh from `node`, so reads may be nested as long as each level has its own
  // Kids.
  ts_tree_cursor_reset(&cursor_, node);
  if (!ts_tree_cursor_goto_first_child(&cursor_)) return;
  do {
    const TSNode child = ts_tree_cursor_current_node(&cursor_);
    const Kind kind = tables_.kind(child);
    // In a do-while, continue still runs the condition, so the cursor moves past the comment.
    if (kind == Kind::k_comment || kind == Kind::k_html_comment) continue;
    out.push(Child{child, kind, tables_.field(ts_tree_cursor_current_field_id(&cursor_))});
  } while (ts_tree_cursor_goto_next_sibling(&cursor_));
}

}  // namespace tessary::js_parser
