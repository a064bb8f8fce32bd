// The coverage-guided fuzzer's entry point for one harness, named by
// QUOR_FUZZ_ENTRY.
#include <cstddef>
#include <cstdint>

int QUOR_FUZZ_ENTRY(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return QUOR_FUZZ_ENTRY(data, size); }
