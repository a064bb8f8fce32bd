# The multi-shard store: create and open, routing, flush, the serial batch
# commit and compaction.
quor_library(quor_multi_shard
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/shard/multi_shard.cc
    ${CMAKE_CURRENT_LIST_DIR}/shard/routing.cc
    ${CMAKE_CURRENT_LIST_DIR}/shard/heap_pages.cc
    ${CMAKE_CURRENT_LIST_DIR}/shard/multi_shard_flush.cc
    ${CMAKE_CURRENT_LIST_DIR}/commit/multi_shard_ingest.cc
    ${CMAKE_CURRENT_LIST_DIR}/compaction/compaction_merge.cc
    ${CMAKE_CURRENT_LIST_DIR}/compaction/compaction.cc
    ${CMAKE_CURRENT_LIST_DIR}/manifest/multi_shard_snapshot_filters.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS quor_shard quor_read_snapshot quor_shard_planner quor_segment quor_index quor_manifest quor_log quor_error
       quor_sched common_support TBB::tbb blake3_cpp fmt::fmt nlohmann_json::nlohmann_json)
