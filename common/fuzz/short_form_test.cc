// One harness's short form as a test: its checked-in corpus (seeds and the
// inputs of faults found earlier) and a few thousand inputs mutated from it.
// QUOR_FUZZ_ENTRY names the harness function, QUOR_FUZZ_CORPUS its corpus
// folder, QUOR_FUZZ_INPUTS the number of mutated inputs; the environment
// variable QUOR_FUZZ_INPUTS overrides the latter.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/fuzz/short_form.h"

int QUOR_FUZZ_ENTRY(const uint8_t* data, size_t size);

namespace {

size_t mutated_inputs() {
  if (const char* text = std::getenv("QUOR_FUZZ_INPUTS")) return std::strtoull(text, nullptr, 10);
  return QUOR_FUZZ_INPUTS;
}

TEST(FuzzShortForm, CorpusAndMutatedInputsRunClean) {
  const auto corpus = common::fuzz::load_corpus(QUOR_FUZZ_CORPUS);
  ASSERT_FALSE(corpus.empty()) << "no corpus in " << QUOR_FUZZ_CORPUS;
  const auto run = common::fuzz::run_short_form(&QUOR_FUZZ_ENTRY, corpus, mutated_inputs(), 20261215);
  EXPECT_EQ(run.seeds, corpus.size());
  RecordProperty("inputs", std::to_string(run.inputs));
}

}  // namespace
