/*
 * Derives the language, JSX flag, module kind and definition flag from the last component of a
 * path, without opening the file. The text after the last dot picks a branch that changes only the
 * settings that differ from the SourceType defaults. A missing name or an extension outside the
 * list comes back as an error with a hint.
 */
#include "js_parser/source_type.h"

#include <fmt/format.h>

namespace tessary::js_parser {
namespace {

constexpr std::string_view kNoFileName = "Please provide a valid file name.";
constexpr std::string_view kNoExtension =
    "Please provide a valid file extension: .js, .mjs, .jsx or .cjs for JavaScript, or .ts, .d.ts, .mts, .cts or "
    ".tsx for TypeScript";

std::string unknown(std::string_view hint) { return fmt::format("Unknown file extension: {}", hint); }

// The last component of `path`; empty when there is none ("", "dir/", "..").
std::string_view file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are already gone, so "src/a.js/" yields "a.js" and "/" yields an empty name.
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

// .mts and .cts: a definition file when the stem is longer than two
// characters and ends in ".d".
bool module_definition(std::string_view stem) { return stem.size() > 2 && stem.ends_with(".d"); }

}  // namespace

common::Result<SourceType, std::string> source_type_for_path(std::string_view path) {
  const std::string_view name = file_name(path);
  if (name.empty()) return common::fail(unknown(kNoFileName));
  const size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as ".ts", counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) return common::fail(unknown(kNoExtension));
  const std::string_view ext = name.substr(dot + 1);
  const std::string_view stem = name.substr(0, dot);
  SourceType type;
  // A .js file keeps the defaults.
  if (ext == "js") {
  } else if (ext == "mjs") {
    type.module_kind = ModuleKind::kModule;
  } else if (ext == "cjs") {
    type.module_kind = ModuleKind::kCommonJs;
  } else if (ext == "jsx") {
    type.jsx = true;
  } else if (ext == "ts") {
    type.language = Language::kTypeScript;
    // Here ".d." may stand anywhere in the name, so "a.d.ts" and "a.d.css.ts" both count, and so
    // does ".d.ts", whereas ".d.mts" fails the stem length test of module_definition.
    type.definition = name.find(".d.") != std::string_view::npos;
  } else if (ext == "mts") {
    type.language = Language::kTypeScript;
    type.module_kind = ModuleKind::kModule;
    type.definition = module_definition(stem);
  } else if (ext == "cts") {
    type.language = Language::kTypeScript;
    type.module_kind = ModuleKind::kCommonJs;
    type.definition = module_definition(stem);
  } else if (ext == "tsx") {
    type.language = Language::kTypeScript;
    type.jsx = true;
  } else {
    return common::fail(unknown(kNoExtension));
  }
  return type;
}

std::string_view module_kind_text(ModuleKind kind) {
  switch (kind) {
    case ModuleKind::kModule: return "module";
    case ModuleKind::kCommonJs: return "commonjs";
    // A kind that was never settled is reported as a script.
    case ModuleKind::kScript:
    case ModuleKind::kUnsettled: break;
  }
  return "script";
}

}  // namespace tessary::js_parser
