// Plain log lines of quor-server on standard error.
//
// Every line starts with "[quor-server] "; an area may add its own tag after
// it ("[engine_v2] ..."), while the HTTP side's areas write lines that begin
// with their tag alone ("[http] ..."). Lines are written whole under one
// mutex so that threads never interleave inside a line. Trace lines
// ("[quor] ...") are written only when QUOR_VERBOSE is "true" or "1".
#pragma once

#include <string_view>

namespace quor::log {

// Writes "[quor-server] " + message + newline to standard error.
void line(std::string_view message);

// Writes message + newline as it is: for the areas whose lines begin with
// their own tag ("[http] ...", "[layout] ...").
void area(std::string_view message);

// Writes "[quor] " + message + newline when verbose tracing is on.
void trace(std::string_view message);

// Whether QUOR_VERBOSE asks for trace lines (read once).
bool verbose();

}  // namespace quor::log
