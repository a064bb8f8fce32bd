# JS/TS front-end throughput over the oracle test's corpus (the files of the
# npm packages pinned in orchestrator/tests/js_parser/oracle, installed by
# that test's set-up) with 1, 2 and 8 threads, beside the bare tree-sitter
# parse of the same files and beside the reference parser,
# @typescript-eslint/typescript-estree, under node in as many processes.
quor_bench(js_parser_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/js_parser_bench.cc
  DEPS tessary_js_parser)
target_compile_definitions(js_parser_bench PRIVATE
  JS_ORACLE_SCRIPT="${PROJECT_SOURCE_DIR}/orchestrator/tests/js_parser/estree_oracle.js"
  JS_ORACLE_MODULES="${PROJECT_BINARY_DIR}/orchestrator/tests/js_parser/oracle/node_modules")
