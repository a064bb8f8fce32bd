# File discovery over a generated tree of about 100,000 files beside
# `git ls-files -co --exclude-standard` on the same tree.
quor_bench(discovery_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery_bench.cc
  DEPS tessary_discovery)
