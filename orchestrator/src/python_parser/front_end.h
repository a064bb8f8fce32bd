// The Python front-end as the analysis roads take it (analyzer::FrontEnds).
#pragma once

#include "analyzer/analysis_roads.h"

namespace tessary::python_parser {

// Sets `front_ends.parse_python` to parse_to_json, a failure reduced to its
// outermost message (the text the roads record for the file).
void install_python_front_end(analyzer::FrontEnds& front_ends);

}  // namespace tessary::python_parser
