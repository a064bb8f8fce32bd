# Manifest store of the shard store: records, state files, commits, replay,
# pruning and garbage collection, version pins.
quor_library(quor_manifest
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/manifest/state_json.cc
    ${CMAKE_CURRENT_LIST_DIR}/manifest/manifest.cc
    ${CMAKE_CURRENT_LIST_DIR}/manifest/manifest_index.cc
    ${CMAKE_CURRENT_LIST_DIR}/manifest/manifest_files.cc
    ${CMAKE_CURRENT_LIST_DIR}/manifest/manifest_tombstones.cc
    ${CMAKE_CURRENT_LIST_DIR}/manifest/manifest_store.cc
    ${CMAKE_CURRENT_LIST_DIR}/manifest/manifest_replay.cc
    ${CMAKE_CURRENT_LIST_DIR}/manifest/manifest_gc.cc
    ${CMAKE_CURRENT_LIST_DIR}/manifest/version_pins.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS quor_error quor_log quor_sched common_support fmt::fmt)
