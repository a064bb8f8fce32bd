// tessary-rust-resolve: answers the orchestrator's Rust resolution requests
// ("rust-cross-methods", "rust-globals"), one framed MessagePack request
// after another on standard input, one framed reply each on standard output.
// Cargo.toml files are read relative to the current folder (the project
// root when the orchestrator runs there); a missing one leaves the crate
// named by its folder.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "languages/common/resolver_reply.h"
#include "rust_resolve.h"

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A request makes a few hundred MiB of small objects at once in a process
// that lives for one run: touching them page by page is a good part of its
// time. The C library backs the heap with transparent huge pages when its
// "glibc.malloc.hugetlb" tunable says so, and reads tunables only at start:
// the program starts itself again once with it set, unless the caller set
// it (to anything). When that start fails the program goes on as it is.
void restart_with_huge_pages(char** argv) {
  constexpr const char* kTunable = "glibc.malloc.hugetlb";
  const char* given = std::getenv("GLIBC_TUNABLES");
  if (given && std::strstr(given, kTunable)) return;
  std::string tunables = given && *given ? std::string(given) + ":" : std::string();
  tunables += kTunable;
  tunables += "=1";
  if (::setenv("GLIBC_TUNABLES", tunables.c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
}

}  // namespace

int main(int argc, char** argv) {
  restart_with_huge_pages(argv);
  return tessary::lang::run_resolver(argc, argv, [](std::string_view payload) {
    return tessary::rust_resolve::handle_request(payload, read_text);
  });
}
