# Request decoding throughput beside libmsgpack-cxx unpacking the same frame.
quor_bench(protocol_decode_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_decode_bench.cc
  DEPS quor_protocol_request)
