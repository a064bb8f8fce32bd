# Segment storage core: the segment file format, its writers and readers, and
# the bloom filter, zone map and string table sections.
quor_library(quor_segment
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/types.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment_bytes.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment_image.cc
    ${CMAKE_CURRENT_LIST_DIR}/bloom.cc
    ${CMAKE_CURRENT_LIST_DIR}/zone_map.cc
    ${CMAKE_CURRENT_LIST_DIR}/string_table.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment_lookup.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment_memo.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment.cc
    ${CMAKE_CURRENT_LIST_DIR}/writer.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS quor_error common_support fmt::fmt)
