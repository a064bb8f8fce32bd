# Database client codec throughput: encoding a 10,000-node commit and decoding
# a 10,000-node reply, beside libmsgpack-cxx doing the same work.
quor_bench(client_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_bench.cc
  DEPS tessary_quor)
