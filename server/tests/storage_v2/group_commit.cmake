# Tests of the group commit, the concurrent batch commit and level-0 merges.
foreach(_group_commit_test IN ITEMS group_commit_test concurrent_commit_test level0_merge_test)
  quor_test(${_group_commit_test}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${_group_commit_test}.cc
    DEPS quor_group_commit
    TIMEOUT 120)
endforeach()
