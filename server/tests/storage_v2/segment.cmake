quor_test(segment_sections_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_sections_test.cc
  DEPS quor_segment)
quor_test(segment_io_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_io_test.cc
  DEPS quor_segment)
quor_test(segment_corruption_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_corruption_test.cc
  DEPS quor_segment)
quor_test(segment_file_pool_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_file_pool_test.cc
  DEPS quor_segment)
