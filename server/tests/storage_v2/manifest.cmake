# Tests of the manifest store.
foreach(_manifest_test IN ITEMS manifest_json_test manifest_records_test manifest_store_test
                                manifest_replay_test manifest_gc_test
                                manifest_durability_test)
  quor_test(${_manifest_test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_manifest_test}.cc
    DEPS quor_manifest)
endforeach()
