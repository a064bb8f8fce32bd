// tessary-rust-resolve: answers the orchestrator's Rust resolution requests
// ("rust-cross-methods", "rust-globals"), one framed MessagePack request
// after another on standard input, one framed reply each on standard output.
// Cargo.toml files are read relative to the current folder (the project
// root when the orchestrator runs there); a missing one leaves the crate
// named by its folder. With "--preload-state PATH" the state kept at PATH
// is read while the first request is on its way, and with "--preload-facts
// PATH" the kept facts a request's "base" names.
#include <fstream>
#include <sstream>
#include <string_view>

#include "languages/common/resolver_reply.h"
#include "base_facts.h"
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
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--preload-state") tessary::rust_resolve::preload_state(argv[i + 1]);
    if (std::string_view(argv[i]) == "--preload-facts") tessary::rust_resolve::preload_base_facts(argv[i + 1]);
  }
  return tessary::lang::run_resolver(argc, argv, [](std::string_view payload) {
    return tessary::rust_resolve::handle_request(payload, read_text);
  });
}
