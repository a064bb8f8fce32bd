# Segment storage core: the segment file format, its writers and readers, and
# the bloom filter, zone map and string table sections.
quor_library(quor_segment
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/segment/types.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/segment_bytes.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/segment_image.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/bloom.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/zone_map.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/string_table.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/segment_lookup.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/key_filter.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/segment_memo.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/segment.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/writer.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/segment_file_pool.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS quor_error common_support fmt::fmt)
quor_sanitizer_optimise_sources(${CMAKE_CURRENT_LIST_DIR}/segment/segment_lookup.cc)
