// go-resolve: the Go resolver daemon. Answers the framed MessagePack
// "go-all" request (every Go node of the graph, and the module path of the
// project's go.mod) with the imports, calls, embeddings and interface
// implementations it resolves.
#include "languages/common/resolver_reply.h"
#include "languages/go/go_resolver.h"

int main(int argc, char** argv) { return tessary::lang::run_resolver(argc, argv, tessary::go::handle_resolve_request); }
