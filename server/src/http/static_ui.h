// The static UI under "/ui": the browser application's files, either built
// into the program (the embedded bundle: the code map of the repository's
// ui/ directory, the directory that TESSARY_UI_DIST named when the program
// was built, or a placeholder page in a build told to leave the UI out) or
// read from a directory at run time.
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

// Where that bundle came from: "map" (ui/), "dist" (TESSARY_UI_DIST) or
// "placeholder".
std::string_view embedded_kind();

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
// anything that is not a regular file inside `root` (a FIFO, a device or a
// socket is never opened for reading, so it cannot stall the caller); a directory path
// ending in "/" (and the bare "/ui") is its "index.html"; a directory
// without the trailing "/" is redirected to it.
runtime::HttpResponse serve_directory(const std::filesystem::path& root, std::string_view rest);

}  // namespace quor::static_ui
