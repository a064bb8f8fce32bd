// tessary-kotlin-analyzer: the Kotlin analyzer program. With "--daemon" it
// answers framed {"ast", "file"} requests; otherwise it reads one request
// from standard input and prints the file's analysis.
#include "languages/common/worker_main.h"
#include "languages/kotlin/kotlin_analyzer.h"

int main(int argc, char** argv) { return tessary::lang::run_analyzer(argc, argv, tessary::kotlin::analyze_request); }
