# The graph engine: GraphEngineV2, its snapshots and statistics.
quor_library(quor_engine
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/canonical_json.cc
    ${CMAKE_CURRENT_LIST_DIR}/snapshot.cc
    ${CMAKE_CURRENT_LIST_DIR}/engine_v2.cc
    ${CMAKE_CURRENT_LIST_DIR}/engine_v2_budget.cc
    ${CMAKE_CURRENT_LIST_DIR}/engine_v2_nodes.cc
    ${CMAKE_CURRENT_LIST_DIR}/engine_v2_edges.cc
    ${CMAKE_CURRENT_LIST_DIR}/engine_v2_stats.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS quor_graph_store quor_multi_shard quor_read_snapshot quor_shard quor_manifest quor_segment quor_log quor_error
       common_support TBB::tbb blake3_cpp fmt::fmt nlohmann_json::nlohmann_json)
