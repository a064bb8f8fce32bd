// jvm-cross-resolve: the resolver across Java and Kotlin. Answers the framed
// MessagePack "jvm-cross-all" request (every Java and Kotlin node of the
// graph) with the imports, supertypes and calls that cross the two languages.
#include "languages/common/resolver_reply.h"
#include "languages/kotlin/kotlin_resolver.h"

int main(int argc, char** argv) {
  return tessary::lang::run_resolver(argc, argv, tessary::kotlin::handle_jvm_cross_request);
}
