quor_test(shard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shard_test.cc
  DEPS quor_shard)
quor_test(segment_cache_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/segment_cache_test.cc
  DEPS quor_shard)
# Every scan over segments, cache and levels, per parameter set.
quor_test(read_snapshot_scan_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/read_snapshot_scan_test.cc
  DEPS quor_read_snapshot)
quor_test(read_snapshot_query_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/read_snapshot_query_test.cc
  DEPS quor_read_snapshot)
quor_test(name_search_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/name_search_test.cc
  DEPS quor_read_snapshot)
