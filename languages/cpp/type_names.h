// Type texts as libclang spells them, reduced to the class they name, for
// matching a receiver's or a base's type with a class of the graph.
#pragma once

#include <string>
#include <string_view>

namespace tessary::cpp_analysis {

// The class a type text names: qualifiers ("const", "volatile"), the tag
// word ("struct", "class", "union", "enum"), pointers and references,
// template arguments and a leading "::" taken away; a smart pointer or
// std::optional gives the type it holds. "const ns::A<int> &" -> "ns::A",
// "std::unique_ptr<B>" -> "B". Empty when nothing is left.
std::string base_type_name(std::string_view type);

// True when the type is reached through "->": a pointer or a smart pointer.
bool is_pointer_like(std::string_view type);

}  // namespace tessary::cpp_analysis
