# The 22 built-in rule packs materialized in order over a generated
# JavaScript/TypeScript-shaped graph of 1M nodes, beside a scan baseline.
add_executable(packs_bench ${CMAKE_CURRENT_LIST_DIR}/packs_bench.cc)
target_link_libraries(packs_bench PRIVATE quor_derive_materialize quor_database_dir)
