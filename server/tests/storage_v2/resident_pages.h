// How much of this process's mapped memory is resident, for tests that check
// which pages a pass gives back.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

namespace quor::test_memory {

// The resident KiB summed over this process's mappings (/proc/self/smaps)
// for which matches(lo, hi, path) holds, path empty for an anonymous one;
// -1 when none matches.
inline long resident_kib_where(const std::function<bool(uintptr_t, uintptr_t, std::string_view)>& matches) {
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  long kib = -1;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      // perms, offset, device and inode come before the path.
      std::string field;
      for (int i = 0; i < 4; ++i) head >> field;
      std::string path;
      std::getline(head >> std::ws, path);
      inside = matches(lo, hi, path);
      if (inside && kib < 0) kib = 0;
      continue;
    }
    if (inside && line.rfind("Rss:", 0) == 0) kib += std::stol(line.substr(4));
  }
  return kib;
}

}  // namespace quor::test_memory
