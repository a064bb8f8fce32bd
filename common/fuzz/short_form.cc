/*
 * Feeds a harness the corpus bytes unchanged, then inputs mutated from them, one at a time on the
 * calling thread, counting each only after the harness returns.
 */
#include "common/fuzz/short_form.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace common::fuzz {

std::vector<Bytes> load_corpus(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) paths.push_back(it->path());
  }
  // Directory iteration order is unspecified; sorting fixes each corpus index, and with it which
  // base a given mutation step starts from.
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> corpus;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return corpus;
}

ShortFormRun run_short_form(Harness harness, const std::vector<Bytes>& corpus, size_t mutated, uint64_t seed) {
  ShortFormRun run;
  for (const Bytes& input : corpus) {
    harness(input.data(), input.size());
    ++run.seeds;
    ++run.inputs;
  }
  Mutator mutator(seed);
  const Bytes empty;
  for (size_t i = 0; i < mutated; ++i) {
    // Bases are taken in turn: with 3 seeds, i = 4 mutates corpus[1]. The empty check also avoids
    // a modulo by zero.
    const Bytes& base = corpus.empty() ? empty : corpus[i % corpus.size()];
    const Bytes input = mutator.mutate(base, corpus);
    harness(input.data(), input.size());
    ++run.inputs;
  }
  return run;
}

}  // namespace common::fuzz
