// cpp-resolve: the C/C++ resolver program, a daemon answering framed
// MessagePack resolver requests (command "cpp-all").
#include "languages/common/worker_main.h"
#include "languages/cpp/cpp_resolver.h"

int main(int argc, char** argv) {
  return tessary::lang::run_worker(
      argc, argv, [](std::string_view request) { return tessary::cpp_analysis::handle_request(request); },
      [](std::string_view what) { return tessary::cpp_analysis::error_reply(what); });
}
