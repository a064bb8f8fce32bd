quor_test(index_builder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/index_builder_test.cc
  DEPS quor_index)
quor_test(index_tokenizer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/index_tokenizer_test.cc
  DEPS quor_index)
quor_test(index_token_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/index_token_test.cc
  DEPS quor_index)
