# C/C++ front-end throughput (parse, tree and text) over real C and C++
# sources, with 1, 2 and 8 threads, beside libclang's own parse of the same
# files with the same arguments.
quor_bench(cpp_parser_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpp_parser_bench.cc
  DEPS tessary_cpp_parser)
