# Tests of the reply encoder: byte vectors, libmsgpack-cxx as an integer
# oracle, and python3-msgpack as an independent decoder.
quor_test(reply_msgpack_writer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_msgpack_writer_test.cc
  DEPS quor_protocol_reply)
quor_test(reply_envelope_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_envelope_test.cc
  DEPS quor_protocol_reply)

# Debian's interpreter carries python3-msgpack; a python3 found first on the
# PATH (a virtual environment, pyenv) may not.
find_program(QUOR_REPLY_TEST_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT QUOR_REPLY_TEST_PYTHON)
  find_program(QUOR_REPLY_TEST_PYTHON NAMES python3 REQUIRED)
endif()
quor_test(reply_python_decode_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_python_decode_test.cc
  DEPS quor_protocol_reply)
target_compile_definitions(reply_python_decode_test PRIVATE
  QUOR_TEST_PYTHON="${QUOR_REPLY_TEST_PYTHON}"
  QUOR_REPLY_DECODE_SCRIPT="${CMAKE_CURRENT_LIST_DIR}/reply_decode_check.py")
