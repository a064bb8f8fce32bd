// The project identity: the authority part of the "tessary://" node URIs,
// naming the project in the graph.
//
// It is the configuration's `authority` when set; else the host and path of
// the project's git remote "origin"; else "localhost/" and the root's last
// path component. User names and passwords written into a remote's URL
// ("https://user:token@host/org/repo") are dropped, so a credential never
// reaches node ids or metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/analyzer_config.h"

namespace tessary::pipeline {

// The identity a remote URL gives ("git@host:org/repo.git" -> "host/org/repo",
// "https://host/org/repo.git" -> "host/org/repo"); none for other forms.
std::optional<std::string> identity_from_remote(std::string_view remote);

// "localhost/{last component of root}", or "localhost/project" when the root
// has no last component or it is not UTF-8.
std::string fallback_identity(std::string_view root);

// What `git remote get-url origin` prints in `root` (trimmed, invalid UTF-8
// replaced); none when git cannot run, fails, or takes longer than 10 s.
std::optional<std::string> git_origin_url(const std::string& root);

std::string project_identity(const config::AnalyzerConfig& config);

}  // namespace tessary::pipeline
