# Tests of the request side of the socket protocol.

# python3-msgpack from Debian encodes the request vectors independently of
# our reader; use the system interpreter, which has it.
find_program(QUOR_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QUOR_SYSTEM_PYTHON3)
  find_program(QUOR_SYSTEM_PYTHON3 python3 REQUIRED)
endif()

set(_quor_request_vectors ${CMAKE_CURRENT_BINARY_DIR}/request_vectors.jsonl)
add_custom_command(
  OUTPUT ${_quor_request_vectors}
  COMMAND ${QUOR_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/request_vectors.py > ${_quor_request_vectors}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/request_vectors.py
  COMMENT "Encoding request vectors with python3-msgpack")
add_custom_target(protocol_request_vectors DEPENDS ${_quor_request_vectors})

quor_test(request_vectors_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_vectors_test.cc
  DEPS quor_protocol_request nlohmann_json::nlohmann_json
  TIMEOUT 120)
add_dependencies(request_vectors_test protocol_request_vectors)
target_compile_definitions(request_vectors_test PRIVATE
  QUOR_REQUEST_VECTORS="${_quor_request_vectors}")

quor_test(request_reader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_reader_test.cc
  DEPS quor_protocol_request
  TIMEOUT 120)

quor_test(request_frame_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_frame_test.cc
  DEPS quor_protocol_request Threads::Threads
  TIMEOUT 120)

quor_test(request_robustness_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_robustness_test.cc
  DEPS quor_protocol_request
  TIMEOUT 300
  COST 45)

quor_test(request_batch_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_batch_records_test.cc
  DEPS quor_protocol_request
  TIMEOUT 120)
