# The layout command on synthetic inputs of 10,000, 100,000 and 1,000,000
# leaves: each step's time from the report, beside a pack-only run of the
# same input as the baseline, and the growth exponent between sizes.
# Run: layout_bench [tessary-orchestrator binary] [leaf counts...]
quor_bench(layout_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/layout_bench.cc
  DEPS fmt::fmt)
target_compile_definitions(layout_bench PRIVATE TESSARY_ORCHESTRATOR_BINARY="$<TARGET_FILE:tessary-orchestrator>")
add_dependencies(layout_bench tessary-orchestrator)
