// The libraries' common headers and nlohmann-json, precompiled once per
// build tree for the libraries that link nlohmann-json themselves (see
// QUOR_LIBRARY_PCH in QuorHelpers.cmake). Those libraries parse it anyway,
// about a second of every batch's compile time in either tree; the others
// keep cmake/library_pch.h, which leaves it out (its std::quoted, see there).
#include "library_pch.h"

#include <nlohmann/json.hpp>
