/*
 * Gathers candidate files for libclang and picks one by its ELF header and the version in its
 * name. find_libclang drives the search: it fills one list from the explicit path or from the
 * directories of candidate_directories, drops what elf_refusal rejects and ranks the rest with
 * libclang_version. The order of that list matters, because it settles ties between equal
 * versions. Results are not cached, so a call reads the disk again and, without an explicit path,
 * runs llvm-config again. Sources that give nothing are passed over silently, and only an empty
 * final choice is an error.
 */
#include "cpp_parser/library_search.h"

#include <dirent.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "process_pool/child_process.h"

namespace tessary::cpp_parser {

namespace {

// The name is kept apart from the path so that sorting and versions see it alone: the 14 in a
// folder such as /usr/lib/llvm-14 does not count.
struct Candidate {
  std::string path;
  std::string file_name;
};

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_libclang_name(const std::string& file_name) {
  for (const std::string& pattern : libclang_file_patterns()) {
    // fnmatch must match the whole name, so "libclang.so.14" is taken by the third pattern, not by
    // the first.
    if (::fnmatch(pattern.c_str(), file_name.c_str(), 0) == 0) return true;
  }
  return false;
}

// The files of `dir` with a libclang name, in name order.
void add_directory_candidates(const std::string& dir, std::vector<Candidate>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<Candidate> found;
  while (const dirent* entry = ::readdir(d)) {
    const std::string name = entry->d_name;
    if (!has_libclang_name(name)) continue;
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    // The test follows links, so a link to a real library is kept and a dangling one is dropped.
    if (is_regular_file(path)) found.push_back(Candidate{std::move(path), name});
  }
  ::closedir(d);
  // readdir promises no order, and sorting makes the winner among equal versions repeatable. Only
  // this directory's files are sorted, which keeps the order of the directories in `out`.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.file_name < b.file_name; });
  for (Candidate& c : found) out.push_back(std::move(c));
}

// The first line `program --prefix` prints; nothing when it cannot be run,
// fails, or outlasts `timeout`.
std::optional<std::string> llvm_prefix(const std::string& program, std::chrono::milliseconds timeout) {
  process_pool::ChildOptions options;
  options.stdin_mode = process_pool::Stdio::kPipe;
  options.stdout_mode = process_pool::Stdio::kPipe;
  options.stderr_mode = process_pool::Stdio::kPipe;
  options.grace = std::chrono::milliseconds(0);
  auto child = process_pool::ChildProcess::spawn({program, "--prefix"}, options);
  if (!child.ok()) return std::nullopt;
  auto done = child.value().communicate("", process_pool::deadline_after(timeout));
  if (!done.ok() || !done.value().status.success()) return std::nullopt;
  const std::string& out = done.value().out;
  // Without a newline, find gives npos and substr takes the whole output.
  std::string line = out.substr(0, out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<std::string> candidate_directories(const LibrarySearch& search) {
  std::vector<std::string> dirs;
  const std::string program = search.llvm_config_path.value_or("llvm-config");
  if (auto prefix = llvm_prefix(program, search.llvm_config_timeout)) {
    for (const char* sub : {"bin", "lib", "lib64"}) dirs.push_back(*prefix + "/" + sub);
  }
  if (search.ld_library_path) {
    const std::string& list = *search.ld_library_path;
    size_t start = 0;
    while (start <= list.size()) {
      // The last entry has no colon after it, so the end is capped at the list's size. "/a::/b"
      // gives "/a", skips the empty entry between the colons, gives "/b" with the cap at 6, and
      // ends with start at 7.
      const size_t colon = std::min(list.find(':', start), list.size());
      if (colon > start) dirs.push_back(list.substr(start, colon - start));
      start = colon + 1;
    }
  }
  for (const std::string& pattern : search.system_patterns) {
    // Zeroed so that globfree below has a defined structure to work on even when glob fails or
    // matches nothing.
    glob_t matches{};
    if (::glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
      for (size_t i = 0; i < matches.gl_pathc; ++i) {
        if (is_directory(matches.gl_pathv[i])) dirs.emplace_back(matches.gl_pathv[i]);
      }
    }
    ::globfree(&matches);
  }
  return dirs;
}

// Why `path` cannot be a 64-bit shared library, or nothing when it can.
std::optional<std::string> elf_refusal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[5] = {};
  // A file that cannot be opened or is shorter than five bytes fails the read and gets the same
  // reason as one with wrong magic bytes.
  if (!in.read(header, sizeof header) || header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' ||
      header[3] != 'F') {
    return "invalid ELF header";
  }
  // The fifth byte is the ELF class, where 2 means 64-bit. The target machine is not looked at
  // here.
  if (header[4] != 2) return "invalid ELF class (32-bit)";
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> LibrarySearch::default_system_patterns() {
  // Deeper folders come before their parents, which decides between files of equal version.
  return {"/usr/local/llvm*/lib*", "/usr/local/lib*/*/*", "/usr/local/lib*/*", "/usr/local/lib*",
          "/usr/lib*/*/*",         "/usr/lib*/*",         "/usr/lib*"};
}

LibrarySearch LibrarySearch::from_environment() {
  auto var = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  LibrarySearch search;
  search.libclang_path = var("LIBCLANG_PATH");
  search.llvm_config_path = var("LLVM_CONFIG_PATH");
  search.ld_library_path = var("LD_LIBRARY_PATH");
  return search;
}

const std::vector<std::string>& libclang_file_patterns() {
  static const std::vector<std::string> patterns = {"libclang.so", "libclang-*.so", "libclang.so.*",
                                                    "libclang-*.so.*"};
  return patterns;
}

std::vector<unsigned long long> libclang_version(const std::string& file_name) {
  std::vector<unsigned long long> numbers;
  size_t i = file_name.starts_with("libclang") ? 8 : 0;
  while (i < file_name.size()) {
    if (file_name[i] < '0' || file_name[i] > '9') {
      ++i;
      continue;
    }
    unsigned long long n = 0;
    for (; i < file_name.size() && file_name[i] >= '0' && file_name[i] <= '9'; ++i) {
      // Saturates instead of wrapping on absurdly long digit runs.
      n = n > (~0ULL - 9) / 10 ? ~0ULL : n * 10 + static_cast<unsigned>(file_name[i] - '0');
    }
    numbers.push_back(n);
  }
  return numbers;
}

common::Result<std::string, std::string> find_libclang(const LibrarySearch& search) {
  std::vector<Candidate> candidates;
  if (search.libclang_path) {
    const std::string& path = *search.libclang_path;
    const size_t slash = path.rfind('/');
    // A bare file name is looked for in the current directory, and "/libclang.so" keeps "/" as its
    // folder instead of an empty string.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!name.empty() && has_libclang_name(name) && is_directory(dir) && is_regular_file(path)) {
      candidates.push_back(Candidate{path, name});
    } else {
      // A path that fails as a file is tried as a directory. If that gives nothing, the search
      // ends in the error below and does not go on to llvm-config or the system folders.
      add_directory_candidates(path, candidates);
    }
  } else {
    for (const std::string& dir : candidate_directories(search)) add_directory_candidates(dir, candidates);
  }

  std::vector<std::string> refused;
  // Points into `candidates`, which must not change from here until the path is copied out.
  const Candidate* best = nullptr;
  std::vector<unsigned long long> best_version;
  for (const Candidate& c : candidates) {
    // Refusal comes before the version comparison, so a 32-bit file with a higher version cannot
    // displace a usable one.
    if (auto reason = elf_refusal(c.path)) {
      refused.push_back(fmt::format("{} ({})", c.path, *reason));
      continue;
    }
    std::vector<unsigned long long> version = libclang_version(c.file_name);
    // Vectors compare number by number: {15} beats {14, 0, 6}, which beats {14}. A plain
    // "libclang.so" has no numbers and ranks lowest, so the null test is what lets it be chosen at
    // all. The strict comparison keeps the earlier candidate on a tie.
    if (best == nullptr || version > best_version) {
      best = &c;
      best_version = std::move(version);
    }
  }
  if (best != nullptr) return best->path;
  return common::fail(fmt::format(
      "couldn't find any valid shared libraries matching: [{}], set the `LIBCLANG_PATH` environment variable to a "
      "path where one of these files can be found (invalid: [{}])",
      joined(libclang_file_patterns()), joined(refused)));
}

}  // namespace tessary::cpp_parser
