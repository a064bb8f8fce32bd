# Tests of the graph engine.
foreach(_engine_test IN ITEMS engine_nodes_test engine_edges_test engine_lifecycle_test)
  quor_test(${_engine_test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_engine_test}.cc
    DEPS quor_engine)
endforeach()
