# The database directory: lock, creation, opening and the manifest state of
# an existing directory.
quor_library(quor_database_dir
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/database_dir.cc
  INCLUDE ${QUOR_SERVER_INCLUDE}
  DEPS quor_engine quor_multi_shard quor_manifest quor_error common_support fmt::fmt)
