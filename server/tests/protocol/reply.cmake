# Tests of the reply encoder: byte vectors, libmsgpack-cxx as an integer
# oracle, and python3-msgpack as an independent decoder.
quor_test(reply_msgpack_writer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_msgpack_writer_test.cc
  DEPS quor_protocol_reply)
quor_test(reply_envelope_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_envelope_test.cc
  DEPS quor_protocol_reply)
