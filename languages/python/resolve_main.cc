// python-resolve: the Python resolver daemon. Answers the framed MessagePack
// "python-all" request (every Python node of the graph) with the imports,
// calls and base classes it resolves.
#include <nlohmann/json.hpp>

#include "languages/common/worker_main.h"
#include "languages/python/python_resolver.h"

int main(int argc, char** argv) {
  return tessary::lang::run_worker(
      argc, argv, [](std::string_view request) { return tessary::python::handle_resolve_request(request); },
      [](std::string_view what) {
        const nlohmann::json reply{{"status", "error"}, {"error", std::string(what)}};
        const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(reply);
        return std::string(bytes.begin(), bytes.end());
      });
}
