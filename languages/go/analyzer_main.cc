// tessary-go-analyzer: the Go analyzer program. With "--daemon" it answers
// framed {"file","ast"} requests; otherwise it reads one request from
// standard input and prints the file's analysis.
#include "languages/common/worker_main.h"
#include "languages/go/go_analyzer.h"

int main(int argc, char** argv) { return tessary::lang::run_analyzer(argc, argv, tessary::go::analyze_request); }
