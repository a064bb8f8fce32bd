# Python front-end throughput over the system Python's standard library with
# 1, 2 and 8 threads, beside the bare tree-sitter parse of the same files and
# beside Python's own ast.parse (alone, and followed by a JSON dump) run by
# the system python3 in as many processes.
quor_bench(python_parser_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/python_parser_bench.cc
  DEPS tessary_python_parser tree_sitter_python)
