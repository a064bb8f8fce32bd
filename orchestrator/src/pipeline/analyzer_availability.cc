/*
 * Turns a language into the external programs its analysis runs, then looks each one up on disk
 * without starting it. Every name goes through the same probe, whether it holds a slash or is
 * searched for along PATH. The check folds the outcomes into one identity text, which changes when
 * a found program's path, size or modification time does, and keeps the first failure as the
 * problem to report. Nothing is cached, so each call sees the disk and PATH as they are then.
 */
#include "pipeline/analyzer_availability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "analyzer/analysis_roads.h"
#include "config/path_text.h"

namespace tessary::pipeline {

namespace {

using config::Language;

// The file posix_spawnp would run for `program`, or the error of the last
// candidate.
struct Found {
  std::string path;
  struct stat st {};
  // An errno value; 0 means the program was found and passed every check, and only then is `st`
  // used for the identity.
  int error = 0;
};

// The interpreter named by a "#!" line at the start of the file at `path`.
std::optional<std::string> script_interpreter(const std::string& path) {
  // A file that cannot be read yields no interpreter, so a program with execute permission alone
  // still passes the probe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char head[256];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  // Also catches a failed read (-1) before `n` is cast to an unsigned size.
  if (n < 3 || head[0] != '#' || head[1] != '!') return std::nullopt;
  const std::string_view line(head + 2, static_cast<size_t>(n) - 2);
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  // Arguments are cut off: "#!/usr/bin/env python3" gives "/usr/bin/env", so python3 itself is not
  // checked.
  const size_t end = line.find_first_of(" \t\r\n", start);
  if (end == std::string_view::npos) return std::nullopt;  // the line goes on past what was read
  return std::string(line.substr(start, end - start));
}

Found find_program(const std::string& program) {
  const auto probe = [](const std::string& path) {
    Found found{path};
    if (::stat(path.c_str(), &found.st) != 0) {
      found.error = errno;
    } else if (!S_ISREG(found.st.st_mode)) {
      found.error = S_ISDIR(found.st.st_mode) ? EISDIR : EACCES;
    } else if (::access(path.c_str(), X_OK) != 0) {
      found.error = errno;
    } else if (const auto interpreter = script_interpreter(path); interpreter && ::access(interpreter->c_str(), X_OK) != 0) {
      // A script whose interpreter is missing cannot start either.
      found.error = errno;
    }
    return found;
  };
  if (program.empty()) return Found{program, {}, ENOENT};
  if (program.find('/') != std::string::npos) return probe(program);
  const char* env = std::getenv("PATH");
  const std::string search = env != nullptr ? env : "/bin:/usr/bin";
  Found last{program, {}, ENOENT};
  size_t start = 0;
  // `<=` lets a trailing colon count as a last, empty entry: "/a:" probes "/a", then ".".
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string dir = end == start ? "." : search.substr(start, end - start);
    Found found = probe(config::join_text(dir, program));
    if (found.error == 0) return found;
    // A candidate that exists but cannot run does not end the search, yet its error outlives later
    // absences: EACCES in the first directory and nothing in the second reports EACCES.
    if (found.error != ENOENT && found.error != ENOTDIR) last = found;
    start = end + 1;
  }
  if (last.error != ENOENT) return last;
  return Found{program, {}, ENOENT};
}

}  // namespace

std::vector<std::string> analysis_programs(Language language, const config::AnalyzerBinaries& binaries) {
  const auto two = [&](const analyzer::TwoProgramLanguage& lang) {
    return std::vector<std::string>{(binaries.*lang.parser_binary)(), (binaries.*lang.analyzer_binary)()};
  };
  const auto one = [&](const analyzer::OneProgramLanguage& lang) {
    return std::vector<std::string>{(binaries.*lang.binary)()};
  };
  switch (language) {
    case Language::JsTs: return {binaries.js_binary()};
    case Language::Haskell: return one(analyzer::kHaskell);
    case Language::Java: return two(analyzer::kJava);
    case Language::Kotlin: return two(analyzer::kKotlin);
    case Language::Python: return one(analyzer::kPython);
    case Language::Go: return two(analyzer::kGo);
    case Language::Cpp: return one(analyzer::kCpp);
    case Language::Swift: return two(analyzer::kSwift);
    case Language::ObjC: return two(analyzer::kObjc);
    case Language::Beam: return one(analyzer::kBeam);
    case Language::Rust:
    case Language::Ruby:
    // An empty list passes check_programs with an empty identity and no problem.
    case Language::Lean: return {};
  }
  return {};
}

ProgramsCheck check_programs(const std::vector<std::string>& programs) {
  ProgramsCheck check;
  for (const std::string& program : programs) {
    const Found found = find_program(program);
    if (!check.identity.empty()) check.identity += '\n';
    if (found.error != 0) {
      // The loop goes on after a failure so that the identity covers every program; any failure
      // reads "missing" here, while the errno text goes only into the problem.
      check.identity += program + " missing";
      if (!check.problem) check.problem = fmt::format("{}: {}", program, std::strerror(found.error));
      continue;
    }
    check.identity += fmt::format("{} {} {}.{:09}", found.path, static_cast<uint64_t>(found.st.st_size),
                                  found.st.st_mtim.tv_sec, found.st.st_mtim.tv_nsec);
  }
  return check;
}

}  // namespace tessary::pipeline
