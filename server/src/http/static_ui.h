// The static UI under "/ui": the browser application's files, either built
// into the program (the embedded bundle, from the directory that
// TESSARY_UI_DIST named when the program was built, or a placeholder page)
// or read from a directory at run time.
//
// Embedded mode never answers 404: an unknown path gets the index page, so
// that the application handles its own routes. Directory mode resolves every
// path to its real location and serves only regular files that lie inside
// the directory, whatever symbolic links say; anything else is 404.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/http_listener.h"

namespace quor::static_ui {

struct EmbeddedFile {
  std::string_view path;  // "index.html", "assets/app.js": "/" separators, no leading "/"
  std::string_view bytes;
};

// The bundle the program was built with (generated at build time).
std::span<const EmbeddedFile> embedded_files();

// The file named exactly `path` once every "\" is read as "/".
std::optional<EmbeddedFile> lookup_embedded(std::string_view path);

// The content type by the text after the last "." of the path.
std::string_view content_type_for(std::string_view path);

// GET /ui and /ui/: the index page, or 500 when the bundle has none.
runtime::HttpResponse serve_index();

// GET /ui/{*path}: the file, the file found from the last "assets/" or
// "fixtures/" on, or else the index page.
runtime::HttpResponse serve(std::string_view path);

// GET under /ui in directory mode: `rest` is the request path after "/ui"
// (still percent-encoded, possibly empty). 404 with an empty body for
// anything that is not a regular file inside `root`; a directory path
// ending in "/" (and the bare "/ui") is its "index.html"; a directory
// without the trailing "/" is redirected to it.
runtime::HttpResponse serve_directory(const std::filesystem::path& root, std::string_view rest);

}  // namespace quor::static_ui
