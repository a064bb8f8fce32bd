#include "config/path_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "common/read_file.h"

namespace tessary::config {

namespace {

// Next non-empty component starting at `pos`; advances `pos` past it.
std::string_view next_component(std::string_view path, size_t& pos) {
  while (pos < path.size() && path[pos] == '/') ++pos;
  const size_t start = pos;
  while (pos < path.size() && path[pos] != '/') ++pos;
  return path.substr(start, pos - start);
}

// Length of the well-formed UTF-8 sequence at `i`, or 0 when ill-formed;
// `bad` receives the length of the maximal ill-formed subpart.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char b = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    bad = k + 1;
  }
  return need + 1;
}

}  // namespace

bool PathLess::operator()(const std::string& a, const std::string& b) const {
  return path_less(a, b);
}

bool path_less(std::string_view a, std::string_view b) {
  // Sorting a discovered tree compares many paths with long common
  // prefixes: skip the shared bytes up to the last separator before the
  // first difference, where both paths start a new component at the same
  // place, and compare components from there.
  const size_t common = std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first - a.begin();
  const size_t slash = a.substr(0, common).rfind('/');
  size_t pa = slash == std::string_view::npos ? 0 : slash;
  size_t pb = pa;
  for (;;) {
    const std::string_view ca = next_component(a, pa);
    const std::string_view cb = next_component(b, pb);
    if (ca.empty() || cb.empty()) return ca.empty() && !cb.empty();
    if (ca != cb) return ca < cb;
  }
}

namespace {

// A key whose plain byte order is the path order of `path`: leading
// separators dropped and every other "/" turned into a NUL byte, which sorts
// below every byte a file name can hold. Only paths without empty components
// inside (no "//", no trailing "/") have one.
std::optional<std::string> byte_order_key(std::string_view path) {
  const size_t start = path.find_first_not_of('/');
  if (start == std::string_view::npos) return std::string();
  std::string key(path.substr(start));
  if (key.back() == '/' || key.find("//") != std::string::npos) return std::nullopt;
  std::replace(key.begin(), key.end(), '/', '\0');
  return key;
}

}  // namespace

void sort_paths(std::vector<std::string>& paths) {
  // Large lists (a discovered tree) share long prefixes; sorting by keys
  // built once lets each comparison run as one memcmp.
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    std::optional<std::string> key = byte_order_key(paths[i]);
    if (!key) {
      std::sort(paths.begin(), paths.end(),
                [](const std::string& x, const std::string& y) { return path_less(x, y); });
      return;
    }
    keyed.emplace_back(std::move(*key), i);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> sorted;
  sorted.reserve(paths.size());
  for (const auto& entry : keyed) sorted.push_back(std::move(paths[entry.second]));
  paths = std::move(sorted);
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    const size_t n = utf8_sequence(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t bad = 0;
    const size_t n = utf8_sequence(text, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string join_text(std::string_view base, std::string_view part) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(part);
  return out;
}

std::string_view file_name(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ".." ) return {};
  return name;
}

// Unicode white space as UTF-8 (ASCII blanks, NEL, NBSP, U+1680, U+2000..200A,
// U+2028, U+2029, U+202F, U+205F, U+3000): length of the one at `i`, or 0.
size_t unicode_space_len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;
  if (c == 0xE2 && b(i + 1) == 0x80 &&
      ((b(i + 2) >= 0x80 && b(i + 2) <= 0x8A) || b(i + 2) == 0xA8 || b(i + 2) == 0xA9 || b(i + 2) == 0xAF))
    return 3;
  if (c == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;
  if (c == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
  for (size_t n; !s.empty() && (n = unicode_space_len(s, 0)) > 0;) s.remove_prefix(n);
  // Trailing: scan from the front, remembering where the last non-blank ended.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = unicode_space_len(s, i);
    if (n > 0) {
      i += n;
    } else {
      ++i;
      end = i;
    }
  }
  return s.substr(0, end);
}


common::Result<std::string, std::string> read_utf8_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(std::string(std::strerror(errno)));
  std::string text;
  const int err = common::read_to_end(fd, text);
  ::close(fd);
  if (err != 0) return common::fail(std::string(std::strerror(err)));
  if (!is_valid_utf8(text)) return common::fail(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace tessary::config
