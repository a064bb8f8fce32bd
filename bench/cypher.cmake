# Cypher pattern, expansion, variable-length and aggregation queries through
# the dispatcher over a generated 1M-node / 3M-edge graph on disk, each beside
# the same question as a Datalog query in the same run.
quor_bench(cypher_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cypher_bench.cc
  DEPS quor_handlers quor_database_manager fmt::fmt)
