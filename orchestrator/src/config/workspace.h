// Readers of the project files that resolution needs beside the sources: the
// Go module path from "go.mod" and the workspace packages of the configured
// services. Neither fails: every problem is one log event and a skip.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/analyzer_config.h"
#include "config/log_event.h"

namespace tessary::config {

// One package of a JavaScript/TypeScript workspace.
struct WorkspacePackage {
  std::string name;         // "name" of the service's package.json
  std::string entry_point;  // service path + "/" + entry point, not normalised
  std::string package_dir;  // service path as configured

  bool operator==(const WorkspacePackage&) const = default;
};

// The module path of the first "module" directive of `root`/go.mod, taken
// verbatim after trimming; no value when the file is unreadable or has none.
std::optional<std::string> discover_go_module(const std::string& root,
                                              const LogSink& log = default_log_sink());

// One package per service whose package.json (under `root`/path) is readable
// JSON with a string "name", in configuration order.
std::vector<WorkspacePackage> discover_workspace_packages(const std::string& root,
                                                          const std::vector<ServiceConfig>& services,
                                                          const LogSink& log = default_log_sink());

}  // namespace tessary::config
