#include "pipeline/project_identity.h"

#include <chrono>
#include <vector>

#include "config/path_text.h"
#include "process_pool/child_process.h"

namespace tessary::pipeline {

namespace {

std::string_view strip_trailing(std::string_view text, std::string_view suffix) {
  while (!suffix.empty() && text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

// "user:password@host:port" -> "host:port".
std::string_view drop_user_info(std::string_view authority) {
  const size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

}  // namespace

std::optional<std::string> identity_from_remote(std::string_view remote) {
  if (remote.starts_with("git@") && remote.size() > 3) {
    const std::string_view rest = remote.substr(4);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, colon);
    const std::string_view path = strip_trailing(rest.substr(colon + 1), ".git");
    return std::string(host) + "/" + std::string(path);
  }
  if (remote.starts_with("https://") || remote.starts_with("http://")) {
    std::string_view rest = remote.substr(remote.find("://") + 3);
    rest = rest.substr(0, rest.find("://"));
    rest = strip_trailing(strip_trailing(rest, ".git"), "/");
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    return std::string(drop_user_info(authority)) + std::string(path);
  }
  return std::nullopt;
}

std::string fallback_identity(std::string_view root) {
  const std::string_view last = config::file_name(root);
  if (last.empty() || !config::is_valid_utf8(last)) return "localhost/project";
  return "localhost/" + std::string(last);
}

std::optional<std::string> git_origin_url(const std::string& root) {
  process_pool::ChildOptions options;
  options.stdin_mode = process_pool::Stdio::kPipe;
  options.stdout_mode = process_pool::Stdio::kPipe;
  options.stderr_mode = process_pool::Stdio::kPipe;
  options.grace = std::chrono::milliseconds(1000);
  auto child = process_pool::ChildProcess::spawn({"git", "-C", root, "remote", "get-url", "origin"}, options);
  if (!child.ok()) return std::nullopt;
  auto output = child.value().communicate("", process_pool::deadline_after(std::chrono::seconds(10)));
  if (!output.ok() || !output.value().status.success()) return std::nullopt;
  return std::string(config::trim_unicode_space(config::to_utf8_lossy(output.value().out)));
}

std::string project_identity(const config::AnalyzerConfig& config) {
  if (config.authority) return *config.authority;
  if (const auto remote = git_origin_url(config.root)) {
    if (auto identity = identity_from_remote(*remote)) return *identity;
  }
  return fallback_identity(config.root);
}

}  // namespace tessary::pipeline
