// One harness's short form as a test: its checked-in corpus (seeds and the
// inputs of faults found earlier) and a few thousand inputs mutated from it.
// short_form_harness() names the harness of this program; the environment
// variable QUOR_FUZZ_INPUTS overrides its number of mutated inputs.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/fuzz/short_form.h"

namespace {

size_t mutated_inputs(const common::fuzz::ShortFormHarness& harness) {
  if (const char* text = std::getenv("QUOR_FUZZ_INPUTS")) return std::strtoull(text, nullptr, 10);
  return harness.inputs;
}

TEST(FuzzShortForm, CorpusAndMutatedInputsRunClean) {
  const common::fuzz::ShortFormHarness& harness = common::fuzz::short_form_harness();
  const auto corpus = common::fuzz::load_corpus(harness.corpus);
  ASSERT_FALSE(corpus.empty()) << "no corpus in " << harness.corpus;
  const auto run = common::fuzz::run_short_form(harness.entry, corpus, mutated_inputs(harness), 20261215);
  EXPECT_EQ(run.seeds, corpus.size());
  RecordProperty("inputs", std::to_string(run.inputs));
}

}  // namespace
