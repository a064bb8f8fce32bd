// The headers that most library sources include, precompiled once per build
// tree (see QUOR_LIBRARY_PCH in QuorHelpers.cmake). Only headers whose
// meaning no library changes with macros of its own belong here, and none
// that adds names an unqualified call could find by argument-dependent
// lookup in place of a library's own function: <filesystem> and nlohmann-json
// bring std::quoted with <iomanip>, so the libraries parse them themselves
// (those that link nlohmann-json reuse cmake/library_json_pch.h instead).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
