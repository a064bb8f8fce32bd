// python_ast_dump: prints the JSON syntax tree of each Python file named on
// the command line, one line per file: the tree, or "ERROR " and the
// failure's message. With no file names, reads the file names from
// standard input, one per line. The oracle test drives it.
#include <iostream>
#include <string>

#include "python_parser/python_parser.h"

namespace {

void dump(const std::string& path) {
  auto tree = tessary::python_parser::parse_to_json(path);
  if (tree.ok()) {
    std::cout << tree.value() << '\n';
  } else {
    std::cout << "ERROR " << tree.error().chain() << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) dump(argv[i]);
  } else {
    for (std::string path; std::getline(std::cin, path);) dump(path);
  }
  std::cout.flush();
  return 0;
}
