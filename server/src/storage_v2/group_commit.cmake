# The concurrent batch commit of the multi-shard store and its group commit.
quor_library(quor_group_commit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/commit/group_commit.cc
    ${CMAKE_CURRENT_LIST_DIR}/commit/concurrent_commit.cc
    ${CMAKE_CURRENT_LIST_DIR}/commit/level0_merge.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS quor_multi_shard quor_read_snapshot quor_shard quor_segment quor_manifest quor_log quor_error
       common_support fmt::fmt)
