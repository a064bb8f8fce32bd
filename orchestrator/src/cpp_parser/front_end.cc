#include "cpp_parser/front_end.h"

#include "cpp_parser/shared_headers.h"
#include "cpp_parser/translation_unit.h"

namespace tessary::cpp_parser {

void install_cpp_front_end(analyzer::FrontEnds& front_ends, std::shared_ptr<const CompileCommands> commands) {
  front_ends.parse_cpp = [](const std::string& source, const std::string& path_text,
                            const std::vector<std::string>& args,
                            uint64_t max_tree_bytes) -> common::Result<std::string, analyzer::CppParseFailure> {
    auto text = parse_to_json(source, path_text, args, max_tree_bytes);
    if (!text.ok()) return common::fail(analyzer::CppParseFailure{text.error().error.display(), text.error().oversized_bytes});
    return std::move(text).value();
  };
  if (commands) {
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

void share_headers(analyzer::FrontEnds& front_ends, const std::vector<std::string>& files) {
  if (!front_ends.parse_cpp) return;
  auto headers = std::make_shared<SharedHeaders>(files);
  front_ends.parse_cpp = [headers, parse = std::move(front_ends.parse_cpp)](
                             const std::string& source, const std::string& path_text,
                             const std::vector<std::string>& args, uint64_t max_tree_bytes) {
    return parse(source, path_text, headers->arguments_for(path_text, source, args), max_tree_bytes);
  };
}

}  // namespace tessary::cpp_parser
