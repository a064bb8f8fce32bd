/*
 * Fills in the function slots of analyzer::FrontEnds with the C/C++ parser and its argument
 * lookup. share_headers wraps whatever parser is already installed and reads compile_args while it
 * runs, so both must be set before it is called.
 */
#include "cpp_parser/front_end.h"

#include "config/path_text.h"
#include "cpp_parser/shared_headers.h"
#include "cpp_parser/translation_unit.h"

namespace tessary::cpp_parser {

void install_cpp_front_end(analyzer::FrontEnds& front_ends, std::shared_ptr<const CompileCommands> commands) {
  front_ends.parse_cpp = [](const std::string& source, const std::string& path_text,
                            const std::vector<std::string>& args,
                            uint64_t max_tree_bytes) -> common::Result<std::string, analyzer::CppParseFailure> {
    auto text = parse_to_json(source, path_text, args, max_tree_bytes);
    // Flattens the error to its display text but keeps the oversized byte count as a separate
    // value.
    if (!text.ok()) return common::fail(analyzer::CppParseFailure{text.error().error.display(), text.error().oversized_bytes});
    return std::move(text).value();
  };
  if (commands) {
    // The closure holds a share of the database, so it lives as long as any copy of the function.
    front_ends.compile_args = [commands = std::move(commands)](const std::string& path) {
      return compile_args_for(*commands, path);
    };
  }
}

}  // namespace tessary::cpp_parser

namespace tessary::cpp_parser {

void install_default_compile_args(analyzer::FrontEnds& front_ends, std::vector<std::string> args) {
  front_ends.compile_args = [args = std::move(args)](const std::string&) { return args; };
}

}  // namespace tessary::cpp_parser

namespace tessary::cpp_parser {

std::vector<std::string> share_headers(analyzer::FrontEnds& front_ends, const std::vector<std::string>& files,
                                       size_t jobs, uint64_t max_tree_bytes) {
  // Without a parser there is nothing to wrap, and the files keep their order.
  if (!front_ends.parse_cpp) return files;
  auto headers = std::make_shared<SharedHeaders>(files);
  // The arguments each file is parsed with, as the analysis gives them.
  std::vector<std::pair<std::string, std::vector<std::string>>> with_args;
  with_args.reserve(files.size());
  // One entry per file, in the same order, so the positions that start returns also index files.
  for (const std::string& path : files) {
    std::vector<std::string> args = front_ends.compile_args ? front_ends.compile_args(path) : std::vector<std::string>();
    with_args.emplace_back(config::to_utf8_lossy(path), with_language_defaults(std::move(args), path));
  }
  std::vector<std::string> order;
  order.reserve(files.size());
  for (const size_t i : headers->start(with_args, jobs, max_tree_bytes)) order.push_back(files[i]);
  // The old parser is moved into the closure before the slot is overwritten, so parse calls that
  // one and not the wrapper itself.
  front_ends.parse_cpp = [headers, parse = std::move(front_ends.parse_cpp)](
                             const std::string& source, const std::string& path_text,
                             const std::vector<std::string>& args,
                             uint64_t max_tree_bytes) -> common::Result<std::string, analyzer::CppParseFailure> {
    // An empty result means no grouped tree for this file, which is then parsed on its own below;
    // a grouped failure is returned without a second attempt.
    if (auto grouped = headers->grouped_tree(path_text, source, args, max_tree_bytes)) {
      if (!grouped->ok()) {
        return common::fail(
            analyzer::CppParseFailure{grouped->error().error.display(), grouped->error().oversized_bytes});
      }
      return std::move(*grouped).value();
    }
    const std::vector<std::string> with_header = headers->arguments_for(path_text, source, args);
    // Held until parse has returned.
    const SharedHeaders::ParseTurn turn(*headers);
    return parse(source, path_text, with_header, max_tree_bytes);
  };
  return order;
}

}  // namespace tessary::cpp_parser
