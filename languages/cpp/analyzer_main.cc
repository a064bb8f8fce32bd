// tessary-cpp-analyzer: the C/C++ analyzer program. With "--daemon" it
// answers framed {"file", "ast"} requests; given a file path it reads one
// request on standard input and prints that file's FileAnalysis.
#include "languages/common/worker_main.h"
#include "languages/cpp/cpp_analyzer.h"

int main(int argc, char** argv) {
  return tessary::lang::run_analyzer(argc, argv, [](std::string_view request) {
    return tessary::cpp_analysis::analyze_request(request);
  });
}
