// The language of a source path, decided by its file name alone, and the
// split of a file list into one list per analysed language.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::config {

// Source languages, in the order of the per-language lists.
enum class Language { JsTs, Haskell, Rust, Java, Kotlin, Python, Go, Cpp, Swift, ObjC, Beam, Ruby, Lean };

// The language of `path` by its last component: "Rakefile" and "Gemfile" are
// Ruby; otherwise by the extension after the last "." (case-sensitive), with
// ".c++", ".h++", ".C" and ".H" as C++. No value for an unknown name, a name
// that is not UTF-8 and a path without a file name. Pure; allocates nothing.
std::optional<Language> language_of_path(std::string_view path);

// One list per analysed language (Lean has none), each keeping input order.
struct FilesByLanguage {
  std::vector<std::string> js, haskell, rust, java, kotlin, python, go, cpp, swift, objc, beam, ruby;

  // The list of `language`; nullptr for Lean.
  std::vector<std::string>* list_for(Language language);
};

// Splits `files` by language_of_path; files of Lean or of no language are
// dropped.
FilesByLanguage partition_files_by_language(const std::vector<std::string>& files);

}  // namespace tessary::config
