# Tests of the graph engine.
foreach(_engine_test IN ITEMS engine_nodes_test engine_edges_test engine_lifecycle_test canonical_json_test)
  quor_test(${_engine_test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_engine_test}.cc
    DEPS quor_engine quor_group_commit)
endforeach()
# Reopens databases many times: about 85 s under the sanitizers.
set_tests_properties(engine_lifecycle_test PROPERTIES COST 85)

# A second process for the durability test: opens a database directory the
# way start-up does and prints its node and edge counts.
add_executable(engine_reopen_probe ${CMAKE_CURRENT_LIST_DIR}/engine_reopen_probe.cc)
target_link_libraries(engine_reopen_probe PRIVATE quor_database_dir quor_engine fmt::fmt)

quor_test(engine_durability_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_durability_test.cc
  DEPS quor_database_dir quor_engine)
target_compile_definitions(engine_durability_test PRIVATE
  ENGINE_REOPEN_PROBE="$<TARGET_FILE:engine_reopen_probe>")
add_dependencies(engine_durability_test engine_reopen_probe)
