#include "languages/common/resolver_reply.h"

#include <malloc.h>

#include <memory>
#include <utility>
#include <vector>

#include "languages/common/msgpack_cursor.h"
#include "languages/common/worker_main.h"

namespace tessary::lang {
std::string to_msgpack_text(const nlohmann::json& reply) {
  const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(reply);
  return std::string(bytes.begin(), bytes.end());
}

std::string error_reply_text(std::string_view message) {
  return to_msgpack_text({{"status", "error"}, {"error", std::string(message)}});
}

nlohmann::json emit_edge(const std::string& src, const std::string& dst, const std::string& type,
                         const nlohmann::json& metadata) {
  return {{"type", "emit_edge"}, {"src", src}, {"dst", dst}, {"edge_type", type}, {"metadata", metadata.dump()}};
}

std::string answer_resolve_request(std::string_view payload,
                                   const std::function<nlohmann::json(const nlohmann::json& request)>& commands_for) {
  // The tree of the previous request goes before the next one is read, so
  // that at most one is held; the last one is left to the process's exit,
  // which returns its memory at once, instead of freeing its millions of
  // objects one by one before the reply goes out.
  static nlohmann::json* last_request = nullptr;
  delete std::exchange(last_request, nullptr);
  try {
    // Read with the common pull reader: the library's own decoder builds
    // every string a byte at a time.
    auto request = std::make_unique<nlohmann::json>();
    MsgpackCursor in(payload);
    if (in.to_json(*request, 0) && !in.at_end()) in.fail("bytes after the request");
    if (in.failed()) return error_reply_text("invalid request: " + in.error);
    if (!request->is_object() || !request->contains("cmd")) {
      return error_reply_text("invalid request: not a map with \"cmd\"");
    }
    std::string reply = to_msgpack_text({{"status", "ok"}, {"commands", commands_for(*request)}});
    last_request = request.release();
    return reply;
  } catch (const std::exception& e) {
    return error_reply_text(std::string("invalid request: ") + e.what());
  }
}

int run_resolver(int argc, char** argv, const std::function<std::string(std::string_view payload)>& handler) {
#if defined(__GLIBC__)
  // A whole-program request becomes millions of small objects that are all
  // freed together once the reply is built. Without fast bins glibc frees
  // them straight into its ordinary lists instead of consolidating them
  // again on the next large allocation, and a high trim threshold keeps
  // the freed heap for the next request instead of returning and faulting
  // it in again (about a quarter of a resolver's time on large projects).
  mallopt(M_MXFAST, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 256 << 20);
#endif
  return run_worker(
      argc, argv, handler, [](std::string_view what) { return error_reply_text(what); }, kMaxResolverRequestBytes);
}

}  // namespace tessary::lang
