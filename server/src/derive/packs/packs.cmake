# The built-in rule packs: one Datalog file per pack ("NN_name.dl", NN its
# place in the table) and the runtime-global catalogue, embedded into one
# generated source by a small generator program. Included by the derive
# directory's list; QUOR_PACK_TEXTS is the generated source.
set(_quor_packs_dir ${CMAKE_CURRENT_LIST_DIR})
add_executable(quor_pack_embed ${_quor_packs_dir}/pack_embed.cc)
file(GLOB _quor_pack_files CONFIGURE_DEPENDS ${_quor_packs_dir}/*.dl)
list(SORT _quor_pack_files)
set(QUOR_PACK_TEXTS ${CMAKE_CURRENT_BINARY_DIR}/pack_texts.cc)
add_custom_command(
  OUTPUT ${QUOR_PACK_TEXTS}
  COMMAND quor_pack_embed ${QUOR_PACK_TEXTS} ${_quor_packs_dir}/runtime_globals.tsv ${_quor_pack_files}
  DEPENDS quor_pack_embed ${_quor_packs_dir}/runtime_globals.tsv ${_quor_pack_files}
  COMMENT "Embedding the built-in rule packs"
  VERBATIM)
