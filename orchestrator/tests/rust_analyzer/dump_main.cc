// Prints the analysis of standard input: a development aid, not a test.
#include <iostream>
#include <sstream>

#include "rust_analyzer/rust_analysis.h"

// Reads standard input to its end, parses it as Rust and analyses it under the fixed name f.rs,
// then prints nodes, edges and exports in that order, one per line; a parse error goes to standard
// output too and ends the run with status 1.
int main() {
  std::stringstream ss;
  ss << std::cin.rdbuf();
  auto parsed = tessary::rust_analyzer::parse_rust_file(ss.str());
  if (!parsed) {
    std::cout << "parse error: " << parsed.error() << "\n";
    return 1;
  }
  auto a = tessary::rust_analyzer::analyze_rust_source("f.rs", *parsed, tessary::config::default_log_sink());
  for (auto& n : a.nodes)
    std::cout << n.type << " " << n.name << " " << n.line << ":" << n.column << "-" << n.end_line << ":"
              << n.end_column << (n.exported ? " exp " : " ") << n.metadata.dump() << "  " << n.id << "\n";
  for (auto& e : a.edges) std::cout << e.type << " " << e.src << " -> " << e.dst << " " << e.metadata.dump() << "\n";
  for (auto& x : a.exports) std::cout << "EXPORT " << x.name << " " << x.kind << " " << x.node_id << "\n";
}
