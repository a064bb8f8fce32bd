/*
 * Builds the HTTP responses for the browser UI from one of two sources. serve looks a name up in
 * the embedded table, then tries a shorter tail of the path and at last falls back to serve_index.
 * serve_directory instead decodes the request path, checks its pieces, resolves it on disk and
 * reads the file found there, with an empty 404 for whatever it refuses. The functions share no
 * changing state, so each call stands alone.
 */
#include "http/static_ui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <utility>

#include "http/beast_text.h"

namespace quor::static_ui {
namespace {

namespace http = boost::beast::http;
using runtime::HttpResponse;

// 31536000 seconds are 365 days, and "immutable" tells browsers not to revalidate meanwhile, so
// changed content under assets/ reaches them only under a new name.
constexpr std::string_view kAssetsCache = "public, max-age=31536000, immutable";

HttpResponse respond(http::status status, std::string_view type, std::string body) {
  // Beast writes HTTP/1.1 as 11. An empty type leaves the Content-Type header out.
  HttpResponse r(status, 11);
  if (!type.empty()) r.set(http::field::content_type, quor::http::beast_text(type));
  r.body() = std::move(body);
  return r;
}

HttpResponse serve_file(std::string_view name, const EmbeddedFile& file) {
  HttpResponse r = respond(http::status::ok, content_type_for(name), std::string(file.bytes));
  // "no-cache" still lets a browser store the file but makes it revalidate before each use.
  r.set(http::field::cache_control, quor::http::beast_text(name.starts_with("assets/") ? kAssetsCache : "no-cache"));
  return r;
}

// The file found from the last occurrence of `marker` in path on, unless
// that occurrence starts the path.
std::optional<std::pair<std::string, EmbeddedFile>> retry_from(std::string_view path, std::string_view marker) {
  // For "graph/assets/app.js" and "assets/" the tail is "assets/app.js". A match at 0 would repeat
  // the lookup that serve has already made.
  const size_t at = path.rfind(marker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  std::string tail(path.substr(at));
  auto file = lookup_embedded(tail);
  if (!file) return std::nullopt;
  return std::make_pair(std::move(tail), *file);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" without two hex digits after it stays as it is: "a%2Fb" becomes "a/b", "50%" stays "50%".
// The text is decoded once, so "%252e" gives "%2e".
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  // System calls take the path as a C string, which would end at a NUL.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

HttpResponse not_found() { return respond(http::status::not_found, "", ""); }

// Opened without waiting (a FIFO's open for reading waits for a writer) and
// read only when it is a regular file.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Asking the open descriptor, not the path, ties the checked type and size to the very file that
  // is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    // A file that shrank after fstat ends the loop early; the resize below then drops the unread
    // tail.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return bytes;
}

// Compares whole components, so "/srv/ui2/a" is not inside "/srv/ui" although the strings share a
// prefix. The root itself counts as inside. Both paths must already be canonical, because ".." is
// not interpreted here.
bool inside(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing "" of a path ending in "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<EmbeddedFile> lookup_embedded(std::string_view path) {
  std::string key(path);
  for (char& c : key)
    if (c == '\\') c = '/';
  for (const EmbeddedFile& f : embedded_files())
    if (f.path == key) return f;
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes = {{
      {"js", "application/javascript; charset=utf-8"},
      {"mjs", "application/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
  }};
  // "app.js.map" is typed by "map". The comparison is case-sensitive, so "APP.JS" gets the default
  // type.
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = path.substr(dot + 1);
    for (const auto& [e, type] : kTypes)
      if (e == ext) return type;
  }
  return "application/octet-stream";
}

HttpResponse serve_index() {
  const auto index = lookup_embedded("index.html");
  if (!index) {
    return respond(http::status::internal_server_error, "text/plain; charset=utf-8",
                   "UI bundle missing \u2014 build did not stage any HTML");
  }
  HttpResponse r = respond(http::status::ok, "text/html; charset=utf-8", std::string(index->bytes));
  r.set(http::field::cache_control, "no-cache");
  return r;
}

HttpResponse serve(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string name(path);
  // lookup_embedded does this for itself, but retry_from and the "assets/" test in serve_file need
  // "/" too.
  for (char& c : name)
    if (c == '\\') c = '/';
  if (const auto file = lookup_embedded(name)) return serve_file(name, *file);
  if (auto found = retry_from(name, "assets/")) return serve_file(found->first, found->second);
  if (auto found = retry_from(name, "fixtures/")) return serve_file(found->first, found->second);
  return serve_index();
}

HttpResponse serve_directory(const std::filesystem::path& root, std::string_view rest) {
  namespace fs = std::filesystem;
  // Decoding comes before the split, so "%2e%2e" and "%2F" are judged as the ".." and "/" they
  // stand for.
  const auto decoded = percent_decode(rest);
  if (!decoded) return not_found();
  // Every piece must be a plain name: ".." (and "\", which some clients
  // treat as a separator) could leave the directory before the real-path
  // check even sees the result.
  fs::path relative;
  size_t start = 0;
  const std::string& text = *decoded;
  while (start <= text.size()) {
    const size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view piece = std::string_view(text).substr(start, slash - start);
    start = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == ".." || piece.find('\\') != std::string_view::npos) return not_found();
    relative /= std::string(piece);
  }
  std::error_code ec;
  // The root is resolved too, since inside compares it with a path free of links.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return not_found();
  const fs::path real = fs::canonical(real_root / relative, ec);
  if (ec || !inside(real_root, real)) return not_found();
  fs::path file = real;
  if (fs::is_directory(real, ec)) {
    // Without the final "/", a browser would resolve the page's relative links against the parent
    // directory. The target reuses the still encoded `rest`: "/docs" leads to "/ui/docs/".
    if (!rest.empty() && rest.back() != '/') {
      HttpResponse r = respond(http::status::temporary_redirect, "", "");
      r.set(http::field::location, "/ui" + std::string(rest) + "/");
      return r;
    }
    // index.html may itself be a link, so its real path is checked again.
    file = fs::canonical(real / "index.html", ec);
    if (ec || !inside(real_root, file)) return not_found();
  }
  auto bytes = read_regular_file(file);
  if (!bytes) return not_found();
  // The type follows the resolved file's name, not that of a link leading to it.
  return respond(http::status::ok, content_type_for(file.filename().string()), std::move(*bytes));
}

}  // namespace quor::static_ui
