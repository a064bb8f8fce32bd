/*
 * Plugs parse_task into the analyzer's table of front-ends, repacking its output as an
 * analyzer::JsParse and handing a failure's message on unchanged.
 */
#include "js_parser/front_end.h"

#include <utility>

#include "js_parser/js_parser.h"

namespace tessary::js_parser {

void install_js_front_end(analyzer::FrontEnds& front_ends) {
  front_ends.parse_js = [](const std::string& path) -> common::Result<analyzer::JsParse, std::string> {
    auto parsed = parse_task(path);
    if (!parsed.ok()) return common::fail(std::move(parsed).error());
    ParseOutput& out = parsed.value();
    return analyzer::JsParse{std::move(out.tree_json), std::move(out.diagnostics)};
  };
}

}  // namespace tessary::js_parser
