# The shard of a file path.
quor_library(quor_shard_planner
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shard/shard_planner.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS blake3_cpp)
