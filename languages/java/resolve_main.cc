// java-resolve: the Java resolver daemon. Answers the framed MessagePack
// "java-all" request (every Java node of the graph) with the imports, calls
// and type hierarchy edges it resolves.
#include "languages/common/resolver_reply.h"
#include "languages/java/java_resolver.h"

int main(int argc, char** argv) { return tessary::lang::run_resolver(argc, argv, tessary::java::handle_resolve_request); }
