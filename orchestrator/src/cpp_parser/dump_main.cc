// A development aid: prints the syntax tree of a C or C++ file.
//   cpp_ast_dump FILE [compiler arguments...]
// or writes the trees of many files, parsed as a run parses them (with the
// precompiled headers they share, on THREADS threads), to OUT/0.json,
// OUT/1.json, ... in the order of LIST (one path a line):
//   cpp_ast_dump --shared LIST OUT THREADS [compiler arguments...]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/path_text.h"
#include "cpp_parser/shared_headers.h"
#include "cpp_parser/translation_unit.h"

namespace {

int dump_shared(int argc, char** argv) {
  using namespace tessary::cpp_parser;
  std::vector<std::string> files;
  std::ifstream list(argv[2]);
  for (std::string line; std::getline(list, line);) {
    if (!line.empty()) files.push_back(line);
  }
  const std::string out = argv[3];
  const int threads = std::max(1, std::atoi(argv[4]));
  const std::vector<std::string> args(argv + 5, argv + argc);
  // Before any thread starts: libclang parses on the calling thread.
  ::setenv("LIBCLANG_NOTHREADS", "1", 0);
  SharedHeaders headers(files);
  std::vector<std::pair<std::string, std::vector<std::string>>> with_args;
  for (const std::string& path : files) with_args.emplace_back(path, with_language_defaults(args, path));
  const std::vector<size_t> order = headers.start(with_args, threads);
  std::atomic<size_t> next{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t at; (at = next++) < order.size();) {
        const size_t i = order[at];
        const std::string& path = files[i];
        auto source = tessary::config::read_utf8_file(path);
        if (!source.ok()) {
          ++failed;
          continue;
        }
        auto grouped = headers.grouped_tree(path, source.value(), with_args[i].second, kDefaultMaxTreeBytes);
        auto own_parse = [&] {
          const std::vector<std::string> with_header = headers.arguments_for(path, source.value(), with_args[i].second);
          const SharedHeaders::ParseTurn turn(headers);
          return parse_to_json(source.value(), path, with_header);
        };
        auto text = grouped ? std::move(*grouped) : own_parse();
        if (!text.ok()) {
          std::fprintf(stderr, "%s\n", text.error().error.chain().c_str());
          ++failed;
          continue;
        }
        std::ofstream(out + "/" + std::to_string(i) + ".json", std::ios::binary) << text.value() << '\n';
      }
    });
  }
  for (std::thread& t : pool) t.join();
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--shared") return dump_shared(argc, argv);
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
