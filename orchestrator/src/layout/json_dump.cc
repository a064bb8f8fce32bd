/*
 * Builds the text of a layout dump and sends it to a descriptor in chunks of about 64 KiB.
 * dump_json first checks the leaf indices, then sorts an index array by path and appends the
 * coordinates and the statistics in a fixed member order. Paths are escaped by json_string, and
 * the three sigma values are formatted by json_double. Append reports nothing to its caller: the
 * writer stores the first error and finish returns it, so finish has to be the last call.
 */
#include "layout/json_dump.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include <fmt/format.h>

#include "layout/fatal.h"

namespace tessary::layout::json_dump {

namespace {

// Buffered writer over a file descriptor it owns.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) { buffer_.reserve(kChunk); }
  ~FdWriter() {
    // Only closes when finish has not run, since finish leaves -1 here.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would be a second owner that closes the same descriptor again.
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  void append(std::string_view text) {
    if (!error_.empty()) return;
    buffer_.append(text);
    // The text is added whole before this test, so the buffer can exceed 65536 bytes by the length
    // of one piece.
    if (buffer_.size() >= kChunk) flush();
  }

  common::Result<void, std::string> finish() {
    flush();
    const int fd = fd_;
    // Given up before the close, so the destructor does not close the number again even when close
    // reports an error.
    fd_ = -1;
    if (::close(fd) != 0 && error_.empty()) error_ = std::strerror(errno);
    if (!error_.empty()) return common::fail(error_);
    return {};
  }

 private:
  static constexpr size_t kChunk = 1 << 16;

  void flush() {
    size_t done = 0;
    // A write may take only part of the buffer: if 4096 of 65536 bytes were accepted, the next
    // round starts at offset 4096.
    while (error_.empty() && done < buffer_.size()) {
      const ssize_t wrote = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (wrote < 0) {
        // Interrupted before anything was written, so the same range is tried again.
        if (errno == EINTR) continue;
        error_ = std::strerror(errno);
      } else if (wrote == 0) {
        // Treated as an error because done would not advance and the loop would never end.
        error_ = "failed to write whole buffer";
      } else {
        done += static_cast<size_t>(wrote);
      }
    }
    buffer_.clear();
  }

  int fd_;
  std::string buffer_;
  std::string error_;
};

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and be escaped below; as
    // unsigned values they pass through and UTF-8 text stays intact.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += fmt::format("\\u00{:02x}", byte);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string json_double(double value) {
  if (!std::isfinite(value)) return "null";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: d[.ddd]e±x.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(written.ptr - buffer));
  const bool negative = text.front() == '-';
  const std::string_view unsigned_text = negative ? text.substr(1) : text;
  const size_t e = unsigned_text.find('e');
  std::string digits;
  for (char c : unsigned_text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exponent_text = unsigned_text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus sign, and to_chars writes "e+16".
  if (!exponent_text.empty() && exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  std::string out = negative ? "-" : "";
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      // Count of digits before the point. 1234.5 has digits 12345 and exponent 3, so four digits
      // go before the point and "5" after it; 1500 has digits 15 and is padded with two zeros to
      // "1500.0".
      const size_t whole = static_cast<size_t>(exponent) + 1;
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, whole);
        out += '.';
        out += digits.substr(whole);
      }
    } else {
      out += "0.";
      // 0.00025 is 2.5e-04: three zeros follow the point, then the digits 25.
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += fmt::format("e{}", exponent);
  return out;
}

common::Result<void, std::string> dump_json(std::span<const LeafEntry> leaves, std::span<const HexCoord> coords,
                                            const runner::LayoutStats& stats, int fd) {
  FdWriter out(fd);
  for (const LeafEntry& entry : leaves) check_index(entry.leaf, coords.size(), "dump_json: leaf");

  // Paths in byte order; of equal paths the last entry wins.
  std::vector<uint32_t> order(leaves.size());
  std::iota(order.begin(), order.end(), 0u);
  // Stability keeps equal paths in input order, so the last of a run is also the last one given,
  // and the loop below skips all but that one.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return leaves[a].path < leaves[b].path; });

  out.append("{\n  \"coords\": {");
  bool first = true;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && leaves[order[k + 1]].path == leaves[order[k]].path) continue;
    const LeafEntry& entry = leaves[order[k]];
    const HexCoord cell = coords[entry.leaf];
    // The comma goes before a member rather than after it, so skipped duplicates leave no stray
    // comma.
    out.append(first ? "\n" : ",\n");
    first = false;
    out.append(fmt::format("    {}: {{\n      \"q\": {},\n      \"r\": {}\n    }}", json_string(entry.path), cell.q,
                           cell.r));
  }
  if (!first) out.append("\n  ");
  out.append("},\n  \"stats\": {\n");
  out.append(fmt::format("    \"n_nodes\": {},\n", stats.n_nodes));
  out.append(fmt::format("    \"n_edges\": {},\n", stats.n_edges));
  out.append(fmt::format("    \"pack_ms\": {},\n", stats.pack_ms));
  out.append(fmt::format("    \"iswap_ms\": {},\n", stats.iswap_ms));
  out.append(fmt::format("    \"xswap_ms\": {},\n", stats.xswap_ms));
  out.append(fmt::format("    \"iswap_swaps\": {},\n", stats.iswap_swaps));
  out.append(fmt::format("    \"xswap_swaps\": {},\n", stats.xswap_swaps));
  out.append(fmt::format("    \"sigma_link_pre\": {},\n", json_double(stats.sigma_link_pre)));
  out.append(fmt::format("    \"sigma_link_after_iswap\": {},\n", json_double(stats.sigma_link_after_iswap)));
  out.append(fmt::format("    \"sigma_link_after_xswap\": {}\n", json_double(stats.sigma_link_after_xswap)));
  out.append("  }\n}\n");
  return out.finish();
}

}  // namespace tessary::layout::json_dump
