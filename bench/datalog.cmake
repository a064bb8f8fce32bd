# Recursive reachability through the Datalog evaluator, over the in-memory
# double and the real engine (in memory, and on disk compacted), and the
# derive engine's reachability, transitive closure and same-generation
# programs with 1, 2 and 8 threads, beside SQLite's recursive CTE on the
# same generated graphs.
find_package(SQLite3 REQUIRED)
quor_bench(datalog_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/datalog_bench.cc
  DEPS quor_datalog_eval quor_derive_snapshot quor_derive_exec TBB::tbb quor_engine quor_database_dir fmt::fmt SQLite::SQLite3)
target_include_directories(datalog_bench PRIVATE ${PROJECT_SOURCE_DIR}/server/tests/datalog)
