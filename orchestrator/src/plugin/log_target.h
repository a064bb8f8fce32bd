// The log target of the plugin and resolution events.
#pragma once

namespace tessary::plugin {

inline constexpr const char* kPluginLogTarget = "tessary_orchestrator::plugin";

}  // namespace tessary::plugin
