# The lazily built id, source and destination lookups of opened segments
# (segments of many records: about 45 s under the sanitizers).
quor_test(segment_lookup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_lookup_test.cc
  DEPS quor_segment
  COST 20)
