// The short form of a fuzz harness: the seed corpus replayed, then a fixed
// number of inputs mutated from it, each through the harness function.
//
// The harness function is the one the coverage-guided fuzzer calls; the short
// form lets the normal test suites (and their sanitizer build) run it on
// every change. A harness reports a fault by crashing or aborting, as under
// the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/fuzz/mutator.h"

namespace common::fuzz {

// The signature of every harness: one input, return 0.
using Harness = int (*)(const uint8_t* data, size_t size);

// Every regular file under dir, in path order (empty when dir is missing).
std::vector<Bytes> load_corpus(const std::filesystem::path& dir);

struct ShortFormRun {
  size_t seeds = 0;   // corpus inputs replayed
  size_t inputs = 0;  // inputs run in all, seeds included
};

// Runs every corpus input and then `mutated` derived ones through harness.
ShortFormRun run_short_form(Harness harness, const std::vector<Bytes>& corpus, size_t mutated, uint64_t seed);

// What one harness's short-form test runs: its function, its checked-in
// corpus folder and the number of mutated inputs.
struct ShortFormHarness {
  Harness entry;
  const char* corpus;
  size_t inputs;
};

// Defined once per short-form test program, by a small source the build
// writes for its harness, so that the test itself is compiled only once.
const ShortFormHarness& short_form_harness();

}  // namespace common::fuzz
