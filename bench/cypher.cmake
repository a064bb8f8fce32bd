# The queries of a code graph of 1M nodes and 3M edges through the dispatcher,
# each beside the same question asked of an embedded graph database (Cypher)
# or of SQLite (Datalog) in the same run; bench/kuzu/setup.sh installs the
# former's pinned npm package.
quor_bench(cypher_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cypher_bench.cc
  DEPS quor_handlers quor_database_manager fmt::fmt nlohmann_json::nlohmann_json)
target_compile_definitions(cypher_bench PRIVATE QUOR_BENCH_DIR="${CMAKE_CURRENT_LIST_DIR}")
