# Graph engine reads over a generated 1M-node, 3M-edge graph on disk,
# uncompacted and compacted, with bfs beside a plain adjacency list.
quor_bench(engine_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cc
  DEPS quor_database_dir quor_engine)
