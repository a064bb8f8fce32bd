/*
 * Registers a running server as a JSON file that other tools can find. register_shard() first
 * checks the directory, then derives the file name from the root's hash and swaps the finished
 * text in by rename. The same root gives the same name, so registering again replaces the earlier
 * entry. File errors come back as text rather than exceptions from the helpers that create, write
 * and rename.
 */
#include "runtime/federation_registry.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/server_options.h"
#include "common/siphash.h"

namespace quor::runtime {
namespace {

// Quotes and escapes the text. Paths may hold any bytes, and without the replace handler dump()
// would throw on invalid UTF-8.
std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string errno_text(int err) { return std::strerror(err); }

// Creates the directory owner-only, or accepts an existing one only when it
// is a real directory of this user. Returns the refusal text on failure.
std::optional<std::string> ensure_private_dir(const std::filesystem::path& dir) {
  // The code is not checked: if a parent is still absent, the mkdir below fails and reports it.
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno_text(errno);
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a symbolic link and hide it from the next
  // check.
  if (::lstat(dir.c_str(), &st) != 0) return errno_text(errno);
  if (S_ISLNK(st.st_mode)) return fmt::format("{} is a symbolic link", dir.string());
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a directory", dir.string());
  if (st.st_uid != ::geteuid()) return fmt::format("{} belongs to another user", dir.string());
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return errno_text(errno);
  return std::nullopt;
}

std::optional<std::string> write_all(int fd, std::string_view text) {
  // write() may take only part of the text, so the loop drops what was written and goes on with
  // the rest.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_text(errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

// Writes `text` to a fresh temporary sibling and renames it over `target`.
std::optional<std::string> replace_file(const std::filesystem::path& target, std::string_view text) {
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto tmp = std::filesystem::path(target).concat(
        fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1)));
    // O_EXCL makes an existing name fail with EEXIST, and the loop then tries the next counter
    // value, up to 16 names.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno_text(errno);
    }
    auto failure = write_all(fd, text);
    // close() can report a late write error, so it counts as a failure, but it does not overwrite
    // an earlier one.
    if (::close(fd) != 0 && !failure) failure = errno_text(errno);
    // The temporary file lies in the target's own directory, so the rename is atomic: a reader
    // sees the old entry or the new one, not a part.
    if (!failure && ::rename(tmp.c_str(), target.c_str()) != 0) failure = errno_text(errno);
    if (failure) ::unlink(tmp.c_str());
    return failure;
  }
  return errno_text(EEXIST);
}

}  // namespace

// The counter keeps apart roots whose pieces join to the same text: "/a/bc" and "/ab/c" both feed
// "abc", but end with counters 0x9000000000000000 and 0x6000000000000000.
uint64_t root_hash(std::string_view root) {
  std::string stream;
  uint64_t counter = 0;
  size_t pos = 0;
  bool after_slash = false;
  while (pos <= root.size()) {
    const size_t end = std::min(root.find('/', pos), root.size());
    const std::string_view piece = root.substr(pos, end - pos);
    // A "." is skipped only after a slash, so "/a//b/./c/" hashes like "/a/b/c", while the leading
    // "." of "./a" counts.
    const bool skip = piece.empty() || (piece == "." && after_slash);
    if (!skip) {
      stream.append(piece);
      counter = std::rotr(counter + piece.size(), 2);
    }
    if (end == root.size()) break;
    after_slash = true;
    pos = end + 1;
  }
  // Appended low byte first by shifting, so the hash does not depend on the machine's byte order.
  for (int i = 0; i < 8; ++i) stream.push_back(static_cast<char>((counter >> (8 * i)) & 0xff));
  return ::common::siphash13(stream);
}

std::string registration_file_name(std::string_view root) {
  return fmt::format("{:016x}.json", root_hash(root));
}

// Doubled braces are fmt's escape for literal ones. Strings go through json_text(), numbers stand
// bare, and an absent port becomes null.
std::string registration_json(const ShardEntry& entry) {
  return fmt::format(
      "{{\n"
      "  \"pid\": {},\n"
      "  \"root\": {},\n"
      "  \"serverVersion\": {},\n"
      "  \"sock\": {},\n"
      "  \"started\": {},\n"
      "  \"wsPort\": {}\n"
      "}}",
      entry.pid, json_text(entry.root), json_text(kServerVersion), json_text(entry.socket_path),
      entry.started, entry.ws_port ? fmt::format("{}", *entry.ws_port) : std::string("null"));
}

common::Result<std::filesystem::path, std::string> register_shard(const std::filesystem::path& dir,
                                                                  const ShardEntry& entry) {
  if (auto refusal = ensure_private_dir(dir))
    return common::fail(fmt::format("WARNING: Cannot create shard registry dir: {}", *refusal));
  const auto file = dir / registration_file_name(entry.root);
  if (auto failure = replace_file(file, registration_json(entry)))
    return common::fail(fmt::format("WARNING: Cannot write shard registration: {}", *failure));
  return file;
}

// The hash has at most 16 hex digits, so the result is at most 31 characters however long the
// given path is.
std::string suggested_socket_path(std::string_view socket_path) {
  std::string bytes(socket_path);
  bytes.push_back(static_cast<char>(0xff));
  return fmt::format("/tmp/quor-{:x}.sock", ::common::siphash13(bytes));
}

}  // namespace quor::runtime
