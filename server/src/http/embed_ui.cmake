# Writes the C++ table of the embedded UI bundle: every file under UI_DIR as
# a byte array with its relative path. Run at build time:
#   cmake -DUI_DIR=<dir> -DKIND=<map|dist|placeholder> -DOUTPUT=<file.cc> -P embed_ui.cmake
file(GLOB_RECURSE ui_files RELATIVE "${UI_DIR}" "${UI_DIR}/*")
list(SORT ui_files)
set(arrays "")
set(entries "")
set(n 0)
foreach(rel IN LISTS ui_files)
  if(IS_DIRECTORY "${UI_DIR}/${rel}")
    continue()
  endif()
  file(READ "${UI_DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  if(size EQUAL 0)
    set(bytes "0")
  endif()
  string(REPLACE "\\" "\\\\" escaped_path "${rel}")
  string(REPLACE "\"" "\\\"" escaped_path "${escaped_path}")
  string(APPEND arrays "const char file${n}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${escaped_path}\", std::string_view(file${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
if(n EQUAL 0)
  set(table "const EmbeddedFile* const kFiles = nullptr;\n")
  set(span "return {};")
else()
  set(table "const EmbeddedFile kFiles[] = {\n${entries}};\n")
  set(span "return std::span<const EmbeddedFile>(kFiles);")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${UI_DIR} by embed_ui.cmake; do not edit.
#include \"http/static_ui.h\"

namespace quor::static_ui {
namespace {
${arrays}
${table}}  // namespace

std::span<const EmbeddedFile> embedded_files() { ${span} }

std::string_view embedded_kind() { return \"${KIND}\"; }

}  // namespace quor::static_ui
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
