# The built-in rule packs: resolution and the compile expectation.
quor_test(derive_packs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/packs_test.cc
  DEPS quor_derive_exec)
target_compile_definitions(derive_packs_test PRIVATE
  QUOR_PACKS_EXPECTED="${CMAKE_CURRENT_LIST_DIR}/packs_expected.txt"
  QUOR_PACK_EMBED="$<TARGET_FILE:quor_pack_embed>")
add_dependencies(derive_packs_test quor_pack_embed)

# The packs end to end over a fixture graph committed to the real server
# (Debian's python3-msgpack, as the other end-to-end tests).
if(TARGET quor-server)
  add_test(NAME derive_packs_e2e
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/packs_e2e_test.py $<TARGET_FILE:quor-server>)
  # Unoptimised under the sanitizers, the 22 packs take four times as long.
  if(QUOR_SANITIZE)
    set(_packs_timeout 240)
  else()
    set(_packs_timeout 60)
  endif()
  set_tests_properties(derive_packs_e2e PROPERTIES TIMEOUT ${_packs_timeout} COST 10
                       ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
endif()
