# Reply encoding throughput beside libmsgpack-cxx packing the same maps.
quor_bench(protocol_encode_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_encode_bench.cc
  DEPS quor_protocol_reply)
