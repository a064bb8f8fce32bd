# Concurrent commit throughput with 1, 2 and 8 committing threads beside the
# serial ingest of the same batches.
quor_bench(group_commit_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/group_commit_bench.cc
  DEPS quor_group_commit)
