/*
 * Maps source paths to languages by file name and sorts a file list into per-language lists.
 * partition_files_by_language asks language_of_path about each file, then list_for picks the list
 * that receives the path. Nothing is opened or read, so a path need not exist. Supporting another
 * extension takes a row in kExtensions; a new language also needs an enum value and a case in
 * list_for.
 */
#include "config/language.h"

#include "config/path_text.h"

namespace tessary::config {

namespace {

struct ExtensionRow {
  std::string_view extension;
  Language language;
};

// Compared by exact bytes; the table is short enough that a linear scan over
// string_views costs no allocation and no case folding.
constexpr ExtensionRow kExtensions[] = {
    {"js", Language::JsTs},      {"ts", Language::JsTs},     {"jsx", Language::JsTs},
    {"tsx", Language::JsTs},     {"mjs", Language::JsTs},    {"cjs", Language::JsTs},
    {"mts", Language::JsTs},     {"cts", Language::JsTs},    {"hs", Language::Haskell},
    {"rs", Language::Rust},      {"java", Language::Java},   {"kt", Language::Kotlin},
    {"kts", Language::Kotlin},   {"py", Language::Python},   {"pyi", Language::Python},
    {"go", Language::Go},        {"c", Language::Cpp},       {"h", Language::Cpp},
    {"cc", Language::Cpp},       {"hh", Language::Cpp},      {"cpp", Language::Cpp},
    {"hpp", Language::Cpp},      {"cxx", Language::Cpp},     {"hxx", Language::Cpp},
    {"inl", Language::Cpp},      {"ipp", Language::Cpp},     {"tpp", Language::Cpp},
    {"txx", Language::Cpp},      {"swift", Language::Swift}, {"m", Language::ObjC},
    {"mm", Language::ObjC},      {"ex", Language::Beam},     {"exs", Language::Beam},
    {"erl", Language::Beam},     {"hrl", Language::Beam},    {"rb", Language::Ruby},
    {"rake", Language::Ruby},    {"gemspec", Language::Ruby}, {"lean", Language::Lean},
};

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<Language> language_of_path(std::string_view path) {
  const std::string_view name = file_name(path);
  // file_name yields empty text for "..", "/" and an empty path. The UTF-8 test covers the last
  // component alone, not the directories above it.
  if (name.empty() || name == "." || !is_valid_utf8(name)) return std::nullopt;
  if (name == "Rakefile" || name == "Gemfile") return Language::Ruby;
  const size_t dot = name.rfind('.');
  // A dot at index 0 marks a hidden file, not an extension: ".ts" has no language, while
  // "app.test.ts" gives "ts".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  for (const ExtensionRow& row : kExtensions) {
    if (row.extension == extension) return row.language;
  }
  if (ends_with(name, ".c++") || ends_with(name, ".h++")) return Language::Cpp;
  // The table holds lower-case rows, so these two capitals are matched here; "a.CPP" still has no
  // language.
  if (extension == "C" || extension == "H") return Language::Cpp;
  return std::nullopt;
}

// The pointer refers into this object and is valid only while the object lives.
std::vector<std::string>* FilesByLanguage::list_for(Language language) {
  switch (language) {
    case Language::JsTs: return &js;
    case Language::Haskell: return &haskell;
    case Language::Rust: return &rust;
    case Language::Java: return &java;
    case Language::Kotlin: return &kotlin;
    case Language::Python: return &python;
    case Language::Go: return &go;
    case Language::Cpp: return &cpp;
    case Language::Swift: return &swift;
    case Language::ObjC: return &objc;
    case Language::Beam: return &beam;
    case Language::Ruby: return &ruby;
    case Language::Lean: return nullptr;
  }
  return nullptr;
}

FilesByLanguage partition_files_by_language(const std::vector<std::string>& files) {
  FilesByLanguage out;
  for (const std::string& file : files) {
    const std::optional<Language> language = language_of_path(file);
    if (!language) continue;
    // Lean is a recognised language without a list, so the null test drops its files.
    if (std::vector<std::string>* list = out.list_for(*language)) list->push_back(file);
  }
  return out;
}

}  // namespace tessary::config
