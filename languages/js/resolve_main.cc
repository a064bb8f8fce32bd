// tessary-resolve: the JavaScript/TypeScript resolver daemon. Answers framed
// MessagePack requests ("resolve-file" with one file's nodes) with the
// cross-file edges found so far.
#include "languages/common/file_analysis.h"
#include "languages/common/worker_main.h"
#include "languages/js/js_resolver.h"

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  tessary::js::Resolver resolver;
  return tessary::lang::run_worker(
      argc, argv, [&](std::string_view request) { return tessary::js::handle_resolve_request(resolver, request); },
      [](std::string_view what) {
        const nlohmann::json reply{{"status", "error"}, {"error", std::string(what)}};
        const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(reply);
        return std::string(bytes.begin(), bytes.end());
      });
}
