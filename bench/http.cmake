# The HTTP side's default graph-stream build at 100k and 1M nodes on disk
# (bytes, ms, beside a plain scan of the same nodes), and how long a commit
# waits while a stream is built.
add_executable(http_bench ${CMAKE_CURRENT_LIST_DIR}/http_bench.cc)
target_link_libraries(http_bench PRIVATE quor_http quor_database_manager fmt::fmt)
