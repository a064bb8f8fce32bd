// The kind names of the C/C++ syntax tree, by libclang cursor kind value.
#pragma once

#include <string_view>

namespace tessary::cpp_parser {

// The name of a cursor kind ("FunctionDecl" for 8, "TranslationUnit" for
// 300, "Attribute" for the attribute kinds 400, 404, 405, 406 and 440);
// "Unknown" for a value the table does not list.
std::string_view cursor_kind_name(int kind);

}  // namespace tessary::cpp_parser
