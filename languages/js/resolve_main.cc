// tessary-resolve: the JavaScript/TypeScript resolver daemon. Answers framed
// MessagePack requests ("resolve-file" with one file's nodes) with the
// cross-file edges found so far.
//
// Unlike the whole-program resolvers, it keeps the allocator's defaults:
// its requests are one file each, and the many small records of each are
// freed while the next is read, which the allocator's fast bins serve best.
#include "languages/common/resolver_reply.h"
#include "languages/common/worker_main.h"
#include "languages/js/js_resolver.h"

int main(int argc, char** argv) {
  tessary::js::Resolver resolver;
  return tessary::lang::run_worker(
      argc, argv, [&](std::string_view request) { return tessary::js::handle_resolve_request(resolver, request); },
      [](std::string_view what) { return tessary::lang::error_reply_text(what); },
      tessary::lang::kMaxResolverRequestBytes);
}
