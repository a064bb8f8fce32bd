#include "cpp_parser/translation_unit.h"

#include <algorithm>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "config/path_text.h"
#include "cpp_parser/libclang_loader.h"
#include "cpp_parser/tree_builder.h"
#include "support/large_stack.h"

namespace tessary::cpp_parser {

namespace {

ParseError failure(std::string message) { return ParseError{support::Error(std::move(message)), 0}; }

ParseError out_of_memory() {
  return ParseError{support::Error("out of memory").context("Failed to serialize C/C++ AST to JSON"), 0};
}

// Owners of a parse's libclang objects: released on every path.
class IndexHandle {
 public:
  IndexHandle(const LibClang& api, CXIndex index) : api_(api), index_(index) {}
  ~IndexHandle() {
    if (index_ != nullptr) api_.clang_disposeIndex(index_);
  }
  IndexHandle(const IndexHandle&) = delete;
  IndexHandle& operator=(const IndexHandle&) = delete;
  CXIndex get() const { return index_; }

 private:
  const LibClang& api_;
  CXIndex index_;
};

class UnitHandle {
 public:
  UnitHandle(const LibClang& api, CXTranslationUnit unit) : api_(api), unit_(unit) {}
  ~UnitHandle() {
    if (unit_ != nullptr) api_.clang_disposeTranslationUnit(unit_);
  }
  UnitHandle(const UnitHandle&) = delete;
  UnitHandle& operator=(const UnitHandle&) = delete;
  CXTranslationUnit get() const { return unit_; }

 private:
  const LibClang& api_;
  CXTranslationUnit unit_;
};

}  // namespace

bool is_c_source(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "c";
}

std::vector<std::string> with_language_defaults(std::vector<std::string> args, std::string_view path) {
  for (const std::string& a : args) {
    if (a.starts_with("-x") || a.starts_with("-std=")) return args;
  }
  const bool c = is_c_source(path);
  args.emplace_back(c ? "-std=c11" : "-std=c++17");
  args.emplace_back(c ? "-xc" : "-xc++");
  return args;
}

std::vector<std::string> collect_c_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const std::string& a : args) out.push_back(a.find('\0') == std::string::npos ? a : std::string());
  return out;
}

namespace {

// The stack of a parse. libclang's parser and our tree walk recurse once
// per level of nesting, and the source decides the nesting: 100,000 nested
// template arguments take about 400 MiB. Every level costs at least three
// bytes of source ("A<" and ">"), so 2 KiB of stack per source byte covers
// any nesting written out in the file, within bounds that keep the
// reservation sane. Only the pages a parse touches are ever backed by
// memory; a reservation the system refuses fails that file alone.
size_t parse_stack_bytes(size_t source_bytes) {
  constexpr size_t kMin = size_t{64} << 20;
  constexpr size_t kMax = size_t{4} << 30;
  return std::clamp(source_bytes < kMax / 2048 ? source_bytes * 2048 : kMax, kMin, kMax);
}

// The options every parse of a file (or of a header group) adds to its
// arguments.
void append_parse_options(std::vector<const char*>& argv) {
  // Past clang's error limit (20 by default) the rest of the file is parsed
  // without its statements: a file with many errors (C++20 parsed as C++17)
  // would lose most of its calls.
  argv.push_back("-ferror-limit=0");
  // No "did you mean" search after an error: over a large precompiled
  // header it looks at every name the header holds, a quarter of a file's
  // parse when its errors are unknown members or names. Code without errors
  // parses the same; in code with one, a name it would correct to a
  // like-named declaration is a guess the code does not make.
  argv.push_back("-fno-spell-checking");
}

// Whether the parse stopped at a precompiled header it could not read.
bool unreadable_pch(const LibClang& api, CXTranslationUnit unit) {
  bool unreadable = false;
  const unsigned count = api.clang_getNumDiagnostics(unit);
  for (unsigned i = 0; i < count && !unreadable; ++i) {
    CXDiagnostic d = api.clang_getDiagnostic(unit, i);
    if (api.clang_getDiagnosticSeverity(d) == CXDiagnostic_Fatal) {
      CXString text = api.clang_getDiagnosticSpelling(d);
      const char* c = api.clang_getCString(text);
      const std::string_view message = c == nullptr ? std::string_view() : std::string_view(c);
      unreadable = message.find("PCH") != std::string_view::npos ||
                   message.find("precompiled header") != std::string_view::npos ||
                   message.find("AST file") != std::string_view::npos;
      api.clang_disposeString(text);
    }
    api.clang_disposeDiagnostic(d);
  }
  return unreadable;
}

common::Result<SyntaxTree, ParseError> parse_here(const std::string& source, const std::string& file_name,
                                                  const std::vector<std::string>& args, uint64_t max_tree_bytes) {
  auto loaded = load_libclang_once();
  if (!loaded.ok()) return common::fail(failure(loaded.error()));
  const LibClang& api = *loaded.value();

  // Declarations read from a precompiled header are left out of the
  // translation unit's cursors: the tree holds only the file's own, and
  // walking the header's (with its whole preprocessing record) would read
  // every declaration of it back for each file.
  const IndexHandle index(api, api.clang_createIndex(/*excludeDeclarationsFromPCH=*/1, 0));
  if (index.get() == nullptr) return common::fail(failure("Failed to create clang index"));
  if (file_name.find('\0') != std::string::npos) {
    return common::fail(failure(fmt::format("Invalid filename for clang: {}", file_name)));
  }
  const std::vector<std::string> texts = collect_c_args(args);
  std::vector<const char*> argv;
  argv.reserve(texts.size() + 1);
  for (const std::string& t : texts) argv.push_back(t.c_str());
  append_parse_options(argv);

  CXUnsavedFile unsaved{file_name.c_str(), source.data(), static_cast<unsigned long>(source.size())};
  auto parse = [&] {
    return api.clang_parseTranslationUnit(index.get(), file_name.c_str(), argv.empty() ? nullptr : argv.data(),
                                          static_cast<int>(argv.size()), &unsaved, 1,
                                          CXTranslationUnit_DetailedPreprocessingRecord);
  };
  CXTranslationUnit parsed = parse();
  // A precompiled header that cannot be read (another libclang wrote it, or
  // its headers changed since): the file is parsed without it.
  const auto pch = std::find(argv.begin(), argv.end(), std::string_view("-include-pch"));
  if (pch != argv.end() && pch + 1 != argv.end() && (parsed == nullptr || unreadable_pch(api, parsed))) {
    if (parsed != nullptr) api.clang_disposeTranslationUnit(parsed);
    argv.erase(pch, pch + 2);
    parsed = parse();
  }
  const UnitHandle unit(api, parsed);
  if (unit.get() == nullptr) {
    return common::fail(failure(fmt::format("Failed to parse translation unit for {}", file_name)));
  }

  try {
    SyntaxTree tree(file_name);
    TreeBuilder builder(api, unit.get(), tree, max_tree_bytes);
    if (!builder.build()) {
      return common::fail(ParseError{
          support::Error(fmt::format("C/C++ syntax tree of {} exceeds {} bytes", file_name, max_tree_bytes)),
          builder.reached_bytes()});
    }
    return tree;
  } catch (const std::bad_alloc&) {
    return common::fail(out_of_memory());
  }
}

bool has_fatal_error(const LibClang& api, CXTranslationUnit unit) {
  bool fatal = false;
  const unsigned count = api.clang_getNumDiagnostics(unit);
  for (unsigned i = 0; i < count && !fatal; ++i) {
    CXDiagnostic d = api.clang_getDiagnostic(unit, i);
    fatal = api.clang_getDiagnosticSeverity(d) == CXDiagnostic_Fatal;
    api.clang_disposeDiagnostic(d);
  }
  return fatal;
}

using Trees = std::vector<common::Result<SyntaxTree, ParseError>>;

Trees parse_included_here(const std::string& text, const std::string& name, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& files,
                          uint64_t max_tree_bytes) {
  Trees out;
  auto fail_all = [&](const ParseError& e) {
    out.clear();
    for (size_t i = 0; i < files.size(); ++i) out.push_back(common::fail(e));
    return std::move(out);
  };
  auto loaded = load_libclang_once();
  if (!loaded.ok()) return fail_all(failure(loaded.error()));
  const LibClang& api = *loaded.value();
  // As parse_here: the same index options, the same arguments.
  const IndexHandle index(api, api.clang_createIndex(/*excludeDeclarationsFromPCH=*/1, 0));
  if (index.get() == nullptr) return fail_all(failure("Failed to create clang index"));
  const std::vector<std::string> texts = collect_c_args(args);
  std::vector<const char*> argv;
  argv.reserve(texts.size() + 1);
  for (const std::string& t : texts) argv.push_back(t.c_str());
  append_parse_options(argv);
  // Each file's text as given, as a file's own parse takes it.
  std::vector<CXUnsavedFile> unsaved;
  unsaved.reserve(files.size() + 1);
  unsaved.push_back(CXUnsavedFile{name.c_str(), text.data(), static_cast<unsigned long>(text.size())});
  for (const auto& [path, contents] : files) {
    if (path.find('\0') != std::string::npos) continue;
    unsaved.push_back(CXUnsavedFile{path.c_str(), contents.data(), static_cast<unsigned long>(contents.size())});
  }
  const UnitHandle unit(api, api.clang_parseTranslationUnit(index.get(), name.c_str(), argv.data(),
                                                            static_cast<int>(argv.size()), unsaved.data(),
                                                            static_cast<unsigned>(unsaved.size()),
                                                            CXTranslationUnit_DetailedPreprocessingRecord));
  if (unit.get() == nullptr || has_fatal_error(api, unit.get())) {
    for (const auto& f : files) {
      out.push_back(common::fail(failure(fmt::format("Failed to parse translation unit for {}", f.first))));
    }
    return out;
  }
  // A file's cursors are its own parse's only when the parse read its text:
  // it was entered (a file is known to the parse as soon as its text is
  // given) and none of it was skipped (a file whose guard another header
  // already defined is read as empty).
  std::vector<CXFile> handles;
  handles.reserve(files.size());
  for (const auto& f : files) {
    CXFile file = f.first.find('\0') == std::string::npos ? api.clang_getFile(unit.get(), f.first.c_str()) : nullptr;
    if (file != nullptr &&
        api.clang_equalLocations(api.clang_getLocationForOffset(unit.get(), file, 0), api.clang_getNullLocation()) != 0) {
      file = nullptr;
    }
    if (file != nullptr) {
      CXSourceRangeList* skipped = api.clang_getSkippedRanges(unit.get(), file);
      if (skipped != nullptr && skipped->count != 0) file = nullptr;
      if (skipped != nullptr) api.clang_disposeSourceRangeList(skipped);
    }
    handles.push_back(file);
  }
  try {
    const std::vector<std::vector<CXCursor>> tops = top_level_by_file(api, unit.get(), handles);
    for (size_t i = 0; i < files.size(); ++i) {
      if (handles[i] == nullptr) {
        out.push_back(common::fail(failure(fmt::format("Failed to parse translation unit for {}", files[i].first))));
        continue;
      }
      SyntaxTree tree(files[i].first);
      TreeBuilder builder(api, unit.get(), tree, max_tree_bytes);
      if (!builder.build(tops[i])) {
        out.push_back(common::fail(ParseError{
            support::Error(fmt::format("C/C++ syntax tree of {} exceeds {} bytes", files[i].first, max_tree_bytes)),
            builder.reached_bytes()}));
        continue;
      }
      if (builder.may_hold_later_facts()) {
        out.push_back(common::fail(failure(fmt::format("Failed to parse translation unit for {}", files[i].first))));
        continue;
      }
      out.push_back(std::move(tree));
    }
  } catch (const std::bad_alloc&) {
    return fail_all(out_of_memory());
  }
  return out;
}

}  // namespace

std::vector<common::Result<SyntaxTree, ParseError>> parse_included_files(const std::string& text,
                                                                        const std::string& name,
                                                                        const std::vector<std::string>& args,
                                                                        const std::vector<std::pair<std::string, std::string>>& files,
                                                                        uint64_t max_tree_bytes) {
  size_t bytes = text.size();
  for (const auto& f : files) bytes += f.second.size();
  std::optional<Trees> outcome;
  try {
    support::call_on_large_stack(parse_stack_bytes(bytes), [&] {
      outcome.emplace(parse_included_here(text, name, args, files, max_tree_bytes));
    });
  } catch (const std::exception& e) {
    Trees out;
    for (const auto& f : files) {
      out.push_back(common::fail(failure(fmt::format("Failed to parse {}: {}", f.first, e.what()))));
    }
    return out;
  }
  return std::move(*outcome);
}

common::Result<SyntaxTree, ParseError> parse_translation_unit(const std::string& source, const std::string& file_name,
                                                              const std::vector<std::string>& args,
                                                              uint64_t max_tree_bytes) {
  // libclang parses on the calling thread (the loader sets
  // LIBCLANG_NOTHREADS; its own parse thread has an 8 MiB stack): this one.
  std::optional<common::Result<SyntaxTree, ParseError>> outcome;
  try {
    support::call_on_large_stack(parse_stack_bytes(source.size()), [&] {
      outcome.emplace(parse_here(source, file_name, args, max_tree_bytes));
    });
  } catch (const std::exception& e) {
    return common::fail(failure(fmt::format("Failed to parse {}: {}", file_name, e.what())));
  }
  return std::move(*outcome);
}

common::Result<std::string, ParseError> parse_to_json(const std::string& source, const std::string& file_name,
                                                      const std::vector<std::string>& args,
                                                      uint64_t max_tree_bytes) {
  try {
    auto tree = parse_translation_unit(source, file_name, args, max_tree_bytes);
    if (!tree.ok()) return common::fail(std::move(tree).error());
    return tree.value().text();
  } catch (const std::bad_alloc&) {
    return common::fail(out_of_memory());
  }
}

common::Result<std::string, ParseError> serialize_ast_task(const std::string& path, std::vector<std::string> args,
                                                           uint64_t max_tree_bytes) {
  args = with_language_defaults(std::move(args), path);
  const std::string path_text = config::to_utf8_lossy(path);
  auto source = config::read_utf8_file(path);
  if (!source.ok()) {
    return common::fail(
        ParseError{support::Error(source.error()).context(fmt::format("Failed to read {}", path_text)), 0});
  }
  return parse_to_json(source.value(), path_text, args, max_tree_bytes);
}

}  // namespace tessary::cpp_parser
