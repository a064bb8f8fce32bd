// The JavaScript/TypeScript front-end as the analysis roads take it
// (analyzer::FrontEnds).
#pragma once

#include "analyzer/analysis_roads.h"

namespace tessary::js_parser {

// Sets `front_ends.parse_js` to parse_task.
void install_js_front_end(analyzer::FrontEnds& front_ends);

}  // namespace tessary::js_parser
