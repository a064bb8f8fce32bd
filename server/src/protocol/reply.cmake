# Reply side of the socket protocol: the shortest-form MessagePack writer,
# the reply records and shapes, and the reply envelope encoder.
quor_library(quor_protocol_reply
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/msgpack_writer.cc
    ${CMAKE_CURRENT_LIST_DIR}/reply_record_writer.cc
    ${CMAKE_CURRENT_LIST_DIR}/reply_field_writer.cc
    ${CMAKE_CURRENT_LIST_DIR}/reply_envelope.cc
    ${CMAKE_CURRENT_LIST_DIR}/reply_shapes.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS quor_error common_support fmt::fmt nlohmann_json::nlohmann_json)
