// A separate process for the engine durability tests: opens the database in
// argv[1] the way the server's start-up does (lock, then open or create) and
// prints "<nodes> <edges>" of what it finds. Exit status: 0 opened, 3 the
// directory's lock is held elsewhere, 2 any other failure, 64 bad usage.
#include <cstdio>

#include <fmt/format.h>

#include "graph/database_dir.h"
#include "graph/engine_v2.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  auto opened = quor::graph::open_or_create_default(argv[1]);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return opened.error().kind() == quor::ErrorKind::DatabaseLocked ? 3 : 2;
  }
  const auto& engine = *opened.value().engine;
  auto nodes = engine.node_count();
  auto edges = engine.edge_count();
  if (!nodes.ok() || !edges.ok()) return 2;
  std::fputs(fmt::format("{} {}\n", nodes.value(), edges.value()).c_str(), stdout);
  return 0;
}
