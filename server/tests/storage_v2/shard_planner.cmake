quor_test(shard_planner_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shard_planner_test.cc
  DEPS quor_shard_planner)
