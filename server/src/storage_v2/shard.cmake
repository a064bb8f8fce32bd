# Shards with their segment cache, and the read side of the store: snapshot
# scans, the attribute query and the name search.
quor_library(quor_shard
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/shard/shard.cc
    ${CMAKE_CURRENT_LIST_DIR}/segment/segment_cache.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS quor_segment quor_index quor_manifest quor_error common_support fmt::fmt nlohmann_json::nlohmann_json)

quor_library(quor_read_snapshot
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/snapshot/read_snapshot.cc
    ${CMAKE_CURRENT_LIST_DIR}/snapshot/read_snapshot_endpoints.cc
    ${CMAKE_CURRENT_LIST_DIR}/snapshot/read_snapshot_type_counts.cc
    ${CMAKE_CURRENT_LIST_DIR}/snapshot/read_snapshot_segments.cc
    ${CMAKE_CURRENT_LIST_DIR}/snapshot/read_snapshot_query.cc
    ${CMAKE_CURRENT_LIST_DIR}/snapshot/name_search.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS quor_shard quor_segment quor_index quor_manifest quor_error quor_sched common_support TBB::tbb
       nlohmann_json::nlohmann_json)
