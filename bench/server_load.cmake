# Load on the quor-server binary: 1, 8 and 32 concurrent socket clients with a
# mix of reads and commits and with getNode only, requests/s and p50/p99
# latency beside a ping-only baseline; then durable batch ingest by 1 and 8
# clients beside SQLite writing the same records.
# Run: server_load [quor-server binary] [seconds per level] [all|load|reads|mixed|ingest|memory];
# "memory" reports the resident memory of a server loaded with 1M nodes and
# 3M edges and after its restart.
find_package(SQLite3 REQUIRED)
quor_bench(server_load
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_load.cc
  DEPS quor_protocol_request fmt::fmt SQLite::SQLite3)
target_compile_definitions(server_load PRIVATE QUOR_SERVER_BINARY="$<TARGET_FILE:quor-server>")
add_dependencies(server_load quor-server)
