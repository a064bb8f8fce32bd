# Ruby analysis throughput (MB/s, files/s) with 1, 2 and 8 threads over the
# Ruby standard library's files, beside prism's raw parse speed.
quor_bench(ruby_analyzer_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ruby_analyzer_bench.cc
  DEPS tessary_ruby_analyzer)
