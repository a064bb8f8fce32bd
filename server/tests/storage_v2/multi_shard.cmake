# Tests of the multi-shard store.
foreach(_multi_shard_test IN ITEMS multi_shard_open_test routing_test flush_test ingest_test compaction_merge_test compaction_test
                                    ingest_crash_test multi_shard_filters_test moved_records_test
                                    multi_shard_probes_test heap_pages_test)
  quor_test(${_multi_shard_test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_multi_shard_test}.cc
    DEPS quor_multi_shard)
endforeach()
