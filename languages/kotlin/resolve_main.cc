// kotlin-resolve: the Kotlin resolver daemon. Answers the framed MessagePack
// "kotlin-all" request (every Kotlin node of the graph) with the imports,
// supertypes and calls it resolves.
#include "languages/common/resolver_reply.h"
#include "languages/kotlin/kotlin_resolver.h"

int main(int argc, char** argv) {
  return tessary::lang::run_resolver(argc, argv, tessary::kotlin::handle_resolve_request);
}
