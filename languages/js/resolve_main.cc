// tessary-resolve: the JavaScript/TypeScript resolver daemon. Answers framed
// MessagePack requests ("resolve-file" with one file's nodes) with the
// cross-file edges found so far.
#include "languages/common/resolver_reply.h"
#include "languages/js/js_resolver.h"

int main(int argc, char** argv) {
  tessary::js::Resolver resolver;
  return tessary::lang::run_resolver(
      argc, argv, [&](std::string_view request) { return tessary::js::handle_resolve_request(resolver, request); });
}
