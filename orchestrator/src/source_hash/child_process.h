// A child process started from an argument vector (never through a shell)
// with its standard input fed from memory and its standard output captured.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::source_hash {

// Runs `argv` (argv[0] found through PATH), writes `input` to its standard
// input, closes it, and collects its standard output until it exits;
// standard error goes to /dev/null. No value when the program cannot be
// started or waiting for it fails. The exit status is not looked at.
// Blocking; owns the child until it has been reaped.
std::optional<std::string> run_with_input(const std::vector<std::string>& argv, std::string_view input);

}  // namespace tessary::source_hash
