// tessary-rust-resolve: answers the orchestrator's Rust resolution requests
// ("rust-cross-methods", "rust-globals"), one framed MessagePack request
// after another on standard input, one framed reply each on standard output.
// Cargo.toml files are read relative to the current folder (the project
// root when the orchestrator runs there); a missing one leaves the crate
// named by its folder.
#include <fstream>
#include <sstream>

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

}  // namespace

int main(int argc, char** argv) {
  return tessary::lang::run_resolver(argc, argv, [](std::string_view payload) {
    return tessary::rust_resolve::handle_request(payload, read_text);
  });
}
