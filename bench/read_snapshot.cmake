# Snapshot scan figures beside a plain in-memory vector scan.
quor_bench(read_snapshot_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/read_snapshot_bench.cc
  DEPS quor_read_snapshot)
