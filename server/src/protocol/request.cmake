# Request side of the socket protocol: frames, the MessagePack pull reader,
# the request envelope, the 66 commands and their field decoders.
quor_library(quor_protocol_request
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/msgpack_reader.cc
    ${CMAKE_CURRENT_LIST_DIR}/request_text.cc
    ${CMAKE_CURRENT_LIST_DIR}/request_fields.cc
    ${CMAKE_CURRENT_LIST_DIR}/request_records.cc
    ${CMAKE_CURRENT_LIST_DIR}/request_attr_query.cc
    ${CMAKE_CURRENT_LIST_DIR}/command.cc
    ${CMAKE_CURRENT_LIST_DIR}/command_fields.cc
    ${CMAKE_CURRENT_LIST_DIR}/request_envelope.cc
    ${CMAKE_CURRENT_LIST_DIR}/frame.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS common_support fmt::fmt nlohmann_json::nlohmann_json)
