// tessary-rust-resolve: answers the orchestrator's Rust resolution requests.
//   tessary-rust-resolve --daemon   one framed MessagePack request after
//                                   another on standard input, one framed
//                                   reply each on standard output
// Cargo.toml files are read relative to the current folder (the project
// root when the orchestrator runs there); a missing one leaves the crate
// named by its folder.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "rust_resolve.h"
#include "worker_frames.h"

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
  if (argc != 2 || std::strcmp(argv[1], "--daemon") != 0) {
    std::fprintf(stderr, "usage: tessary-rust-resolve --daemon\n");
    return 2;
  }
  using namespace tessary::rust_resolve;
  for (;;) {
    FrameRead frame = read_frame(STDIN_FILENO);
    if (!frame.payload) {
      if (frame.error.empty()) return 0;
      std::fprintf(stderr, "tessary-rust-resolve: %s\n", frame.error.c_str());
      return 1;
    }
    std::string reply;
    try {
      reply = handle_request(*frame.payload, read_text);
    } catch (const std::exception& e) {
      const std::vector<uint8_t> bytes =
          nlohmann::json::to_msgpack({{"status", "error"}, {"error", std::string("bad request: ") + e.what()}});
      reply.assign(bytes.begin(), bytes.end());
    }
    if (!write_frame(STDOUT_FILENO, reply)) return 1;
  }
}
