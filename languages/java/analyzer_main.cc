// tessary-java-analyzer: the Java analyzer program. With "--daemon" it
// answers framed {"file","ast"} requests (the tree java-parser wrote);
// otherwise it reads one request from standard input and prints the file's
// analysis.
#include "languages/common/worker_main.h"
#include "languages/java/java_analyzer.h"

int main(int argc, char** argv) { return tessary::lang::run_analyzer(argc, argv, tessary::java::analyze_request); }
