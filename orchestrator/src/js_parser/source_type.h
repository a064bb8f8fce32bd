// The source type of a JavaScript/TypeScript file, settled from its name
// alone before parsing: the language, the module kind (or that the content
// settles it), whether JSX is recognised and whether it is a definition
// file. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tessary::js_parser {

enum class Language { kJavaScript, kTypeScript };

// kUnsettled: "module" when the file uses module syntax, "script" otherwise.
enum class ModuleKind { kUnsettled, kScript, kModule, kCommonJs };

struct SourceType {
  Language language = Language::kJavaScript;
  ModuleKind module_kind = ModuleKind::kUnsettled;
  bool jsx = false;
  bool definition = false;  // a .d.ts-style file: ambient TypeScript
  bool operator==(const SourceType&) const = default;
};

// The extension is the text after the last dot of the path's last
// component (none when that dot is its first character), matched exactly.
// Fails with the reason "Unknown file extension: {hint}" where the hint
// asks for a valid file name (no usable last component) or lists the valid
// extensions.
common::Result<SourceType, std::string> source_type_for_path(std::string_view path);

// The "sourceType" text of a settled kind: "script", "module", "commonjs".
std::string_view module_kind_text(ModuleKind kind);

}  // namespace tessary::js_parser
