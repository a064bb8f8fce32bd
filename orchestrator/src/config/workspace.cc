/*
 * Extracts names from project manifests: the module path from go.mod, and one npm package per
 * configured service from its package.json. Both functions load the file through read_utf8_file,
 * so content that is not valid UTF-8 counts as a failed read. Problems go to the log sink and
 * become an empty result or a skipped service, so callers get no error value.
 */
#include "config/workspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/path_text.h"

namespace tessary::config {

namespace {



}  // namespace

std::optional<std::string> discover_go_module(const std::string& root, const LogSink& log) {
  const std::string path = join_text(root, "go.mod");
  const auto text = read_utf8_file(path);
  if (!text.ok()) {
    log(LogEvent{LogLevel::kDebug, kConfigLogTarget, "No go.mod found in project root", {{"path", path}}});
    return std::nullopt;
  }
  // rest and line are views into text, so text must outlive the loop and the value is copied into
  // a string before it is returned.
  std::string_view rest = text.value();
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = trim_unicode_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Byte 6 must be white space, so "modules x" and a bare "module" are passed over. As the line
    // is already trimmed, the value cannot be empty: "  module  a/b" gives "a/b".
    if (line.size() <= 6 || line.substr(0, 6) != "module") continue;
    if (unicode_space_len(line, 6) == 0) continue;
    const std::string value(trim_unicode_space(line.substr(6)));
    log(LogEvent{LogLevel::kInfo, kConfigLogTarget, "Discovered Go module path",
                 {{"module_path", value}, {"path", path}}});
    return value;
  }
  log(LogEvent{LogLevel::kDebug, kConfigLogTarget, "go.mod found but no module directive", {{"path", path}}});
  return std::nullopt;
}

std::vector<WorkspacePackage> discover_workspace_packages(const std::string& root,
                                                          const std::vector<ServiceConfig>& services,
                                                          const LogSink& log) {
  std::vector<WorkspacePackage> packages;
  for (const ServiceConfig& service : services) {
    // join_text would turn root "/r" and path "/s" into "/r//s", so an absolute service path is
    // used as it is.
    const std::string dir = !service.path.empty() && service.path.front() == '/'
                                ? service.path
                                : join_text(root, service.path);
    const std::string path = join_text(dir, "package.json");
    const auto text = read_utf8_file(path);
    if (!text.ok()) {
      log(LogEvent{LogLevel::kWarn, kConfigLogTarget,
                   fmt::format("Cannot read package.json for service '{}': {}", service.name, text.error()),
                   {{"path", path}}});
      continue;
    }
    nlohmann::json json;
    try {
      json = nlohmann::json::parse(text.value());
    } catch (const nlohmann::json::exception& e) {
      log(LogEvent{LogLevel::kWarn, kConfigLogTarget,
                   fmt::format("Failed to parse package.json for service '{}': {}", service.name, e.what()),
                   {{"path", path}}});
      continue;
    }
    const auto name = json.is_object() ? json.find("name") : json.end();
    if (!json.is_object() || name == json.end() || !name->is_string()) {
      log(LogEvent{LogLevel::kWarn, kConfigLogTarget,
                   fmt::format("package.json has no 'name' field, skipping service '{}'", service.name),
                   {{"path", path}}});
      continue;
    }
    // Built from the configured path and not from dir, so root is not added: "web" and "src/a.ts"
    // give "web/src/a.ts".
    WorkspacePackage package{name->get<std::string>(), service.path + "/" + service.entry_point,
                             service.path};
    log(LogEvent{LogLevel::kInfo, kConfigLogTarget, "Discovered workspace package",
                 {{"npm_name", package.name}, {"entry_point", package.entry_point}}});
    packages.push_back(std::move(package));
  }
  return packages;
}

}  // namespace tessary::config
