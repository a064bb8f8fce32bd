quor_test(index_builder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/index_builder_test.cc
  DEPS quor_index)
