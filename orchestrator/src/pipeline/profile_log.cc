/*
 * Writes a run's profile as JSON lines, one object per event. An event is first built as text from
 * the clocks, the process's memory and CPU figures under /proc and the caller's fields, then
 * written to the log's descriptor. One mutex guards the write, so that lines of several threads do
 * not mix; another guards the /proc sample that nearby events share. Profiling does not fail the
 * run: unreadable figures count as 0 and a line that cannot be written is dropped.
 */
#include "pipeline/profile_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "config/path_text.h"

namespace tessary::pipeline {

namespace {

// The whole of a small file under /proc, by plain reads: an event's figures
// are read on the thread that commits the analysis, where a stream's set-up
// cost about as much as the reads themselves.
std::string read_small_file(const char* path) {
  // A file that cannot be opened gives empty text, which the parsers below turn into 0.
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The pieces are views into `text`, which must outlive them.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::optional<double> parse_double(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12x" gives nothing, not 12.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The second field counts resident pages: "5000 1200 300" gives 1200 * 4096 = 4915200 bytes.
// Missing, malformed or overflowing counts give 0.
uint64_t rss_bytes_from_statm(std::string_view statm) {
  const auto fields = split_whitespace(statm);
  if (fields.size() < 2) return 0;
  std::string_view pages = fields[1];
  // from_chars accepts no plus sign, so one is taken off first.
  if (pages.starts_with('+')) pages.remove_prefix(1);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(pages.data(), pages.data() + pages.size(), value);
  if (ec != std::errc() || end != pages.data() + pages.size() || pages.empty()) return 0;
  if (value > UINT64_MAX / 4096) return 0;
  return value * 4096;
}

double cpu_seconds_from_stat(std::string_view stat) {
  // The command name (field 2) is in parentheses and may hold spaces, so the
  // fields are counted from after its closing parenthesis (field 3 onward).
  const size_t close = stat.rfind(')');
  const std::string_view rest = close == std::string_view::npos ? stat : stat.substr(close + 1);
  // The cut is at the last parenthesis because the name may hold some itself. User time is field
  // 14 and system time field 15: after the cut they are at indexes 11 and 12, in a text without
  // parentheses at 13 and 14.
  const size_t first_field = close == std::string_view::npos ? 1 : 3;
  const auto fields = split_whitespace(rest);
  const size_t utime = 14 - first_field;
  if (fields.size() <= utime + 1) return 0;
  const auto user = parse_double(fields[utime]);
  const auto system = parse_double(fields[utime + 1]);
  if (!user || !system) return 0;
  // Both are clock ticks, taken as 100 a second: 250 and 50 give 3.0.
  return (*user + *system) / 100.0;
}

ProcSelf read_proc_self() {
  return ProcSelf{rss_bytes_from_statm(read_small_file("/proc/self/statm")),
                  cpu_seconds_from_stat(read_small_file("/proc/self/stat"))};
}

std::string json_string(std::string_view raw) {
  const std::string text = config::is_valid_utf8(raw) ? std::string(raw) : config::to_utf8_lossy(raw);
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    // Where char is signed, the bytes of a multi-byte character would be negative and pass for
    // control characters below; as unsigned they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// Follows JSON's grammar, which is narrower than what number parsers take: "-0.5e+3" passes, while
// "1.", ".5", "+1" and "nan" do not.
bool is_json_number(std::string_view t) {
  if (t.starts_with('-')) t.remove_prefix(1);
  size_t int_len = 0;
  while (int_len < t.size() && t[int_len] >= '0' && t[int_len] <= '9') ++int_len;
  // JSON allows no leading zero: "0" passes, "007" does not.
  if (int_len == 0 || (int_len > 1 && t[0] == '0')) return false;
  t.remove_prefix(int_len);
  if (t.starts_with('.')) {
    t.remove_prefix(1);
    size_t frac = 0;
    while (frac < t.size() && t[frac] >= '0' && t[frac] <= '9') ++frac;
    if (frac == 0) return false;
    t.remove_prefix(frac);
  }
  if (t.starts_with('e') || t.starts_with('E')) {
    t.remove_prefix(1);
    if (t.starts_with('+') || t.starts_with('-')) t.remove_prefix(1);
    // An exponent needs a digit and ends the number, so "1e" and "1e5x" fail here.
    return all_digits(t);
  }
  return t.empty();
}

std::string utc_timestamp(int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds < 0 ? 0 : seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::unique_ptr<PerfLog> PerfLog::open(const std::string& state_dir, const std::string& file_name) {
  // The file is then opened relative to this descriptor, so both steps see the same directory even
  // if its path is changed between them. A symbolic link as the last part of either path makes its
  // open fail.
  const int dir = ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return nullptr;
  // O_NONBLOCK keeps a planted FIFO from blocking the open; the descriptor
  // is checked to be a regular file before anything is written.
  const int fd = ::openat(dir, file_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  ::close(dir);
  if (fd < 0) return nullptr;
  struct stat info {};
  // An earlier log is emptied here and not by O_TRUNC at the open, so nothing is cut before the
  // type is known.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<PerfLog>(new PerfLog(fd));
}

PerfLog::PerfLog(int fd) : fd_(fd), start_(std::chrono::steady_clock::now()) {}

PerfLog::~PerfLog() { ::close(fd_); }

ProcSelf PerfLog::proc_figures(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(sample_mutex_);
  // Events closer together than kProcSampleEvery repeat the same figures. `now` was taken before
  // the lock, so it may be older than another thread's sample; the difference is then negative and
  // that sample stays.
  if (!sample_ || now - sample_->first >= kProcSampleEvery) sample_.emplace(now, read_proc_self());
  return sample_->second;
}

std::string PerfLog::line(std::string_view name, const ProfileFields& fields) const {
  // Elapsed time comes from the steady clock, which setting the system time does not disturb; only
  // the timestamp uses the system clock.
  const auto steady_now = std::chrono::steady_clock::now();
  const ProcSelf proc = proc_figures(steady_now);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady_now - start_).count();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string out = fmt::format("{{\"ts\":\"{}\",\"elapsed_ms\":{},\"event\":{},\"rss_mb\":{:.1f},\"cpu_s\":{:.2f}",
                                utc_timestamp(now), elapsed, json_string(name),
                                static_cast<double>(proc.rss_bytes) / 1048576.0, proc.cpu_seconds);
  for (const auto& [key, value] : fields) {
    out += ',';
    out += json_string(key);
    out += ':';
    // Values arrive as text: "12" is written bare, while "012" or "true" becomes a quoted string.
    out += is_json_number(value) ? value : json_string(value);
  }
  out += "}\n";
  return out;
}

void PerfLog::event(std::string_view name, const ProfileFields& fields) {
  // Built before the lock is taken, so lines stand in the order of their writes, which may differ
  // slightly from that of their times.
  const std::string text = line(name, fields);
  std::lock_guard lock(mutex_);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the line; the loop goes on from there, still under the lock.
    written += static_cast<size_t>(n);
  }
}

}  // namespace tessary::pipeline
