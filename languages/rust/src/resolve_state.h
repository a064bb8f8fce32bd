// What the Rust resolver keeps between runs of one project, so that a run
// in which a few files changed resolves only the files whose inputs
// changed: per file of the facts, a digest of its facts, the lookup keys
// its resolution read, the lookup keys its facts take part in and the edges
// it gave; per key read, its text and a digest of what the lookup found.
//
// The state describes resolver input and output only, never the graph: a
// file whose facts digest matches gives the kept edges as long as no key
// its resolution looked up is one that a changed, added or removed file
// takes part in (and, for the keys whose answer depends on the whole
// project, as long as the lookup finds the same). It is read and written
// whole; a file of another version or one that does not parse is not used.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessary::rust_resolve {

// A 64-bit digest of `bytes` continuing `seed`, the same in every build.
uint64_t digest(uint64_t seed, std::string_view bytes);
// A digest of one number, for order-free sums of digests.
uint64_t mix(uint64_t value);

// The texts below are views: into the bytes a state was read from, or into
// texts the resolver keeps (see ResolveState::texts), which live as long as
// the state that holds them.
struct KeptEdge {
  std::string_view src, dst, type, via;
};

struct FileState {
  uint64_t facts = 0;          // digest of the file's nodes and edges
  std::vector<uint64_t> keys;  // the lookup keys its resolution read, sorted
  std::vector<uint64_t> contributes;  // the lookup keys its facts take part in, sorted
  std::vector<KeptEdge> edges;
};

struct KeyState {
  std::string_view text;
  uint64_t found = 0;  // digest of what the lookup found
};

struct ResolveState {
  uint64_t layout = 0;  // digest of the crates and their module files
  // A digest of each reply bucket's edges (a sum over its edges, in any
  // order) as the reply made with this state filed them; none when that
  // reply was not bucketed.
  std::vector<uint64_t> buckets;
  std::unordered_map<std::string_view, FileState> files;
  std::unordered_map<uint64_t, KeyState> keys;
  // What the views of the entries point into: the bytes of the states read
  // (a state made from another one shares them) and texts kept since. None
  // of them moves while the state lives, wherever the state is moved.
  std::vector<std::shared_ptr<const std::string>> read;
  std::shared_ptr<std::deque<std::string>> texts = std::make_shared<std::deque<std::string>>();

  // A text kept for as long as the state (or one sharing its texts) lives.
  std::string_view keep(std::string text) { return texts->emplace_back(std::move(text)); }
};

std::string encode_state(const ResolveState& state);
// The state `bytes` hold; its views point into them.
std::optional<ResolveState> decode_state(std::shared_ptr<const std::string> bytes);

// The state kept at `path`, when there is one that decodes.
std::optional<ResolveState> load_state(const std::string& path);
// Writes the state beside `path` and moves it in place; false when that
// failed (an older state stays: it still describes the input it saw).
bool save_state(const std::string& path, const ResolveState& state);

}  // namespace tessary::rust_resolve
