# Plugins and resolution: per-file resolve over 10,000 module files against a
# trivial resolver (this program in --resolver mode) on a real quor-server,
# and a streaming plugin fed 1,000,000 Datalog rows, each beside its bare
# round-trip or pipe floor. Run: plugin_bench [files] [rows].
quor_bench(plugin_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_bench.cc ${PROJECT_SOURCE_DIR}/orchestrator/tests/quor_integration/server_process.cc
  DEPS tessary_plugin fmt::fmt)
target_include_directories(plugin_bench PRIVATE ${PROJECT_SOURCE_DIR}/orchestrator/tests/quor_integration)
target_compile_definitions(plugin_bench PRIVATE QUOR_SERVER_BINARY="$<TARGET_FILE:quor-server>")
add_dependencies(plugin_bench quor-server)
