# Rust analysis throughput (parse and walk) over the crate sources that
# Debian's librust-*-dev packages install, with 1, 2 and 8 threads, beside the
# raw tree-sitter parse of the same files.
quor_bench(rust_analyzer_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rust_analyzer_bench.cc
  DEPS tessary_rust_analyzer)
