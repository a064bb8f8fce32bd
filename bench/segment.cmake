# Segment write, lookup, bloom and scan figures beside in-memory baselines.
quor_bench(segment_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_bench.cc
  DEPS quor_segment)
