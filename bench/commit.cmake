# Serial commit and compaction figures of the multi-shard store beside an
# in-memory baseline.
quor_bench(commit_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commit_bench.cc
  DEPS quor_multi_shard)
