// A development aid: prints the syntax tree of a C or C++ file.
//   cpp_ast_dump FILE [compiler arguments...]
#include <cstdio>
#include <string>
#include <vector>

#include "cpp_parser/translation_unit.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [compiler arguments...]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> args(argv + 2, argv + argc);
  auto text = tessary::cpp_parser::serialize_ast_task(argv[1], args);
  if (!text.ok()) {
    std::fprintf(stderr, "%s\n", text.error().error.chain().c_str());
    return 1;
  }
  std::fwrite(text.value().data(), 1, text.value().size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
