// python-resolve: the Python resolver daemon. Answers the framed MessagePack
// "python-all" request (every Python node of the graph) with the imports,
// calls and base classes it resolves.
#include "languages/common/resolver_reply.h"
#include "languages/python/python_resolver.h"

int main(int argc, char** argv) { return tessary::lang::run_resolver(argc, argv, tessary::python::handle_resolve_request); }
