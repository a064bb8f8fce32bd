quor_test(segment_sections_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_sections_test.cc
  DEPS quor_segment)
