# Worker-pool throughput with 1, 2 and 8 workers on the stand-in echo worker,
# beside raw frame round trips to one worker; and reading a 50,000-node
# FileAnalysis reply beside nlohmann-json parsing the same text.
quor_bench(pool_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pool_bench.cc
  DEPS tessary_process_pool tessary_analysis_json tessary_stand_in_support)
add_dependencies(pool_bench tessary_stand_in)
