/*
 * Installs a callback that turns a path into the JSON text of its syntax tree, or into the display
 * text of the error.
 */
#include "python_parser/front_end.h"

#include <utility>

#include "python_parser/python_parser.h"

namespace tessary::python_parser {

void install_python_front_end(analyzer::FrontEnds& front_ends) {
  front_ends.parse_python = [](const std::string& path) -> common::Result<std::string, std::string> {
    auto tree = parse_to_json(path);
    if (!tree.ok()) return common::fail(tree.error().display());
    return std::move(tree).value();
  };
}

}  // namespace tessary::python_parser
