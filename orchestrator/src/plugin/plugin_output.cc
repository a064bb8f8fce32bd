/*
 * Prepares the records a producer emitted and sends them to the store so that a new run replaces
 * the producer's earlier output. Both ways of committing validate first, then stamp and file the
 * records, and end in one commit_batch call that names the files to replace. commit_plugin_output
 * sends every edge under one edge file and reuses stored texts found by held_edges;
 * commit_edges_by_bucket spreads edges over several files and uses digests to choose which to
 * send. Metadata is changed by parsing the JSON and writing it again, so long lists are split over
 * threads.
 */
#include "plugin/plugin_output.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analyzer/node_json.h"
#include "blake3_hash.h"
#include "common/in_parts.h"
#include "common/u128.h"
#include "common/json_nesting.h"

namespace tessary::plugin {

namespace {

// Deeper metadata than this is replaced by the bare stamp: the JSON parser
// itself has no depth limit.
constexpr size_t kMaxMetadataDepth = 128;

// The stamp of a record that had no usable metadata: only the two keys.
std::string bare_stamp(std::string_view source, uint64_t generation) {
  // The doubled braces print as single ones, and compact_json quotes and escapes the source. The
  // keys stand in byte order, as in the texts stamp_with writes: generation 7 and source "x" give
  // {"_generation":7,"_source":"x"}.
  return fmt::format(R"({{"_generation":{},"_source":{}}})", generation,
                     analyzer::compact_json(nlohmann::json(std::string(source))));
}

// `bare` must be bare_stamp of the same source and generation; it is passed in so that a whole
// list pays for it once.
void stamp_with(std::optional<std::string>& metadata, std::string_view source, uint64_t generation,
                const std::string& bare) {
  // Nesting is measured on the raw text ahead of the parse, so text that is too deep is never
  // built into a JSON tree.
  if (!metadata || metadata->empty() || !common::json_nesting_within(*metadata, kMaxMetadataDepth)) {
    metadata = bare;
    return;
  }
  // The last argument turns exceptions off: malformed text yields a discarded value, which is not
  // an object and so ends in the bare stamp.
  nlohmann::json object = nlohmann::json::parse(*metadata, nullptr, false);
  if (!object.is_object()) {
    metadata = bare;
    return;
  }
  // Assignment overwrites, so a "_source" or "_generation" that the producer wrote itself does not
  // survive.
  object["_source"] = std::string(source);
  object["_generation"] = generation;
  metadata = analyzer::compact_json(object);
}

}  // namespace

Error client_failure(const quor::ClientError& error) {
  Error out(error.message());
  if (auto cause = error.cause()) out.causes.push_back(std::move(*cause));
  return out;
}

namespace {

std::string file_of(std::string_view prefix, const Producer& source) {
  std::string file(prefix);
  file += source.name;
  if (!source.project.empty()) {
    file += '/';
    file += source.project;
  }
  return file;
}

}  // namespace

std::string virtual_file_of(const Producer& source) { return file_of(kVirtualFilePrefix, source); }

std::string edge_file_of(const Producer& source) { return file_of(kEdgeFilePrefix, source); }

namespace {

// Makes no depth check of its own and relies on the stamp having run first. Without a usable
// object it starts from an empty one, and the result then holds the file but no stamp.
void place_under(std::optional<std::string>& metadata, std::string_view file) {
  nlohmann::json object = metadata ? nlohmann::json::parse(*metadata, nullptr, false) : nlohmann::json();
  if (!object.is_object()) object = nlohmann::json::object();
  object["__file_context"] = std::string(file);
  metadata = analyzer::compact_json(object);
}

// Distinct metadata texts remembered by one stamp_and_place_edges call:
// past this many, the rest are made one by one (outputs whose every edge
// has a text of its own gain nothing from remembering them).
constexpr size_t kMaxRememberedTexts = 4096;

// Runs work(from, to) over pieces of `count` records: a whole project's
// records (a resolver's tens of thousands of edges, each parsed and written
// again) on several threads, each record as alone; a small output on this
// thread.
template <class Work>
void in_pieces(size_t count, const Work& work) {
  constexpr size_t kPiece = 2048;
  constexpr size_t kMostPieces = 8;
  // The division rounds down: 4095 records give one piece and stay on this thread, 4096 give two,
  // and from 16384 on there are eight. With two or more pieces `work` may run concurrently, so it
  // must write only to records in its own range.
  const size_t pieces = std::min(kMostPieces, count / kPiece);
  if (pieces < 2) return work(size_t{0}, count);
  common::in_parts(count, pieces, [&](size_t, size_t from, size_t to) { work(from, to); });
}

template <class Record>
void stamp_all(std::vector<Record>& records, std::string_view source, uint64_t generation, const std::string& bare) {
  in_pieces(records.size(), [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) stamp_with(records[i].metadata, source, generation, bare);
  });
}

}  // namespace

void place_edges_under(std::vector<quor::WireEdge>& edges, std::string_view file) {
  for (quor::WireEdge& e : edges) place_under(e.metadata, file);
}

void stamp_and_place_edges(std::vector<quor::WireEdge>& edges, std::string_view source, uint64_t generation,
                           std::string_view file) {
  const std::string bare = bare_stamp(source, generation);
  // Takes the text by value because the caller still needs the original as its key in `made`.
  // Stamping comes first, so place_under receives an object of bounded depth.
  auto made_from = [&](std::optional<std::string> metadata) {
    stamp_with(metadata, source, generation, bare);
    place_under(metadata, file);
    return std::move(*metadata);
  };
  // Edges without metadata all end with the same text, so it is made once here and the pieces only
  // copy it.
  const std::string for_absent = made_from(std::nullopt);
  // Each piece remembers the texts it worked out on its own, so the pieces
  // share nothing but what they only read.
  in_pieces(edges.size(), [&](size_t from, size_t to) {
    std::unordered_map<std::string, std::string> made;
    for (size_t i = from; i < to; ++i) {
      quor::WireEdge& e = edges[i];
      if (!e.metadata) {
        e.metadata = for_absent;
        continue;
      }
      if (const auto known = made.find(*e.metadata); known != made.end()) {
        e.metadata = known->second;
        continue;
      }
      std::string text = made_from(e.metadata);
      // The key is the text as emitted, since later edges arrive unstamped. Moving it out of the
      // edge is fine because the next line gives the edge its new text.
      if (made.size() < kMaxRememberedTexts) made.emplace(std::move(*e.metadata), text);
      e.metadata = std::move(text);
    }
  });
}

bool is_replaceable_file(std::string_view file) {
  return file.starts_with(kVirtualFilePrefix) || file.starts_with('<');
}

Status validate_plugin_output(const PluginOutput& output) {
  for (size_t i = 0; i < output.nodes.size(); ++i) {
    if (output.nodes[i].id.empty()) {
      return common::fail(Error(fmt::format("Node at index {} has an empty ID", i)));
    }
  }
  for (size_t i = 0; i < output.edges.size(); ++i) {
    const quor::WireEdge& e = output.edges[i];
    // The fields are tested in this order, so an edge with both src and dst empty is reported for
    // src.
    const char* field = e.src.empty() ? "src" : e.dst.empty() ? "dst" : e.edge_type.empty() ? "edge_type" : nullptr;
    if (field) return common::fail(Error(fmt::format("Edge at index {} has an empty {}", i, field)));
  }
  return {};
}

void stamp_record_provenance(std::optional<std::string>& metadata, std::string_view source,
                             uint64_t generation) {
  stamp_with(metadata, source, generation, bare_stamp(source, generation));
}

void stamp_output_provenance(PluginOutput& output, std::string_view source, uint64_t generation) {
  const std::string bare = bare_stamp(source, generation);
  stamp_all(output.nodes, source, generation, bare);
  stamp_all(output.edges, source, generation, bare);
}

// Has to run before collect_virtual_files: a node still without a file would not be collected, and
// the producer's virtual file could then go unnamed in the commit.
void assign_virtual_file(PluginOutput& output, const Producer& source) {
  const std::string file = virtual_file_of(source);
  for (quor::WireNode& n : output.nodes) {
    if (!n.file || n.file->empty()) n.file = file;
  }
}

std::unordered_set<std::string> collect_virtual_files(const std::vector<quor::WireNode>& nodes) {
  std::unordered_set<std::string> files;
  for (const quor::WireNode& n : nodes) {
    // Ordinary source files are left out here, which keeps the commits from naming a node's source
    // file as replaced.
    if (n.file && is_replaceable_file(*n.file)) files.insert(*n.file);
  }
  return files;
}

void dedup_virtual_nodes(PluginOutput& output) {
  std::unordered_set<std::string_view> seen;
  auto& nodes = output.nodes;
  size_t kept = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const quor::WireNode& n = nodes[i];
    // Worked out as a plain value before the move below, because `n` refers to the slot that may
    // be moved from.
    const bool is_virtual = !n.file || n.file->empty() || n.file->starts_with(kVirtualFilePrefix);
    // The set views ids of nodes already moved to their final place, which
    // stay put for the rest of the pass.
    const bool keep = !is_virtual || !n.semantic_id || !seen.contains(*n.semantic_id);
    if (!keep) continue;
    // The test avoids moving a node onto itself while nothing has been dropped yet.
    if (kept != i) nodes[kept] = std::move(nodes[i]);
    // Reads nodes[kept], not `n`, so that the set views the string in its final slot. Only virtual
    // nodes are recorded, so an ordinary node with the same semantic id does not cause a later
    // virtual one to be dropped.
    if (is_virtual && nodes[kept].semantic_id) seen.insert(*nodes[kept].semantic_id);
    ++kept;
  }
  nodes.resize(kept);
}

ReplacedFiles::ReplacedFiles(std::vector<std::string> named_by_first_commit)
    : first_commit_(std::move(named_by_first_commit)) {}

std::vector<std::string> ReplacedFiles::take_new(const std::unordered_set<std::string>& files) {
  std::vector<std::string> fresh;
  // The flag is set even when there are no names to give, so any_taken tells whether this method
  // has been called at all.
  if (!first_taken_) {
    first_taken_ = true;
    for (std::string& f : first_commit_) {
      // insert reports true only for a name not seen before, so a name present both here and in
      // `files` is returned once. The set receives a copy first, and then the string can be moved
      // out.
      if (named_.insert(f).second) fresh.push_back(std::move(f));
    }
    first_commit_.clear();
  }
  for (const std::string& f : files) {
    if (named_.insert(f).second) fresh.push_back(f);
  }
  return fresh;
}

std::string stored_node_id(std::string_view text) {
  std::string_view digits = text;
  // Only one sign is removed: "+7" and "007" both become "7", while "+" alone leaves no digits and
  // is hashed.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    // When the conversion yields no number, the text falls through to the hash like any other
    // name.
    if (const std::optional<common::u128> id = common::u128_from_decimal(digits)) return common::u128_to_decimal(*id);
  }
  // Hashes the whole text, including a leading "+", not the shortened `digits`.
  const blake3::Digest digest = blake3::hash(text);
  return common::u128_to_decimal(common::u128_from_le(digest.data()));
}

namespace {

std::string stored_id(std::string_view text) { return stored_node_id(text); }

// Whether two metadata texts are the same object but for "_generation".
bool same_but_generation(const std::string& a, const std::string& b) {
  // Comparing parsed values makes key order and spacing irrelevant. Text that is not an object
  // counts as different, so the caller keeps its new text.
  nlohmann::json x = nlohmann::json::parse(a, nullptr, false);
  nlohmann::json y = nlohmann::json::parse(b, nullptr, false);
  if (!x.is_object() || !y.is_object()) return false;
  x.erase("_generation");
  y.erase("_generation");
  return x == y;
}

}  // namespace

namespace {

// Whether `context` is `file` or one of its buckets ("<file>#<b>").
bool within_edge_file(std::string_view context, std::string_view file) {
  // The size comparison comes before the indexing, which would otherwise read past the end on an
  // exact match. "__enrichment__/r#3" lies within "__enrichment__/r", but "__enrichment__/r2" and
  // "__enrichment__/r/p" do not.
  return context.starts_with(file) && (context.size() == file.size() || context[file.size()] == '#');
}

}  // namespace

HeldEdges held_edges(quor::QuorClient& client, const Producer& source, const std::vector<quor::WireEdge>& edges,
                     std::set<std::string>* unscoped_files) {
  HeldEdges held;
  const std::string own = edge_file_of(source);
  const std::string unscoped = edge_file_of(source.unscoped());
  // False for a producer without a project: the file test below is then skipped and a matching
  // "_source" alone admits an edge.
  const bool scoped = own != unscoped;
  // Each distinct type is read from the store once. The set views strings inside `edges`, which
  // must not change meanwhile.
  std::set<std::string_view> types;
  for (const quor::WireEdge& e : edges) types.insert(e.edge_type);
  for (const std::string_view type : types) {
    auto found = client.edges_by_type(type);
    if (!found.ok()) continue;
    for (quor::WireEdge& e : found.value()) {
      if (!e.metadata) continue;
      const nlohmann::json meta = nlohmann::json::parse(*e.metadata, nullptr, false);
      if (!meta.is_object() || meta.value("_source", std::string()) != source.name) continue;
      const std::string context = meta.value("__file_context", std::string());
      if (scoped && !within_edge_file(context, own)) {
        // Another project's edge, or one left from before the files were scoped.
        if (!source.replaces_unscoped || !within_edge_file(context, unscoped)) continue;
        // Reported so that the commit can name these older files as replaced; otherwise their
        // edges would stay beside the new ones.
        if (unscoped_files) unscoped_files->insert(context);
      }
      // Both ends are turned into store ids, so an edge emitted with semantic ids finds its stored
      // counterpart. If two stored edges share a key, emplace keeps the first text.
      held.emplace(std::make_tuple(stored_id(e.src), stored_id(e.dst), std::move(e.edge_type)), std::move(*e.metadata));
    }
  }
  return held;
}

Status commit_plugin_output(const Producer& source, PluginOutput& output, quor::QuorClient& client,
                            uint64_t generation, bool look_up_earlier) {
  std::set<std::string> unscoped;
  // The lookup has to come before the commit, which replaces the very edges whose texts are read
  // here.
  const HeldEdges held = look_up_earlier ? held_edges(client, source, output.edges, &unscoped) : HeldEdges{};
  std::vector<std::string> named = {edge_file_of(source)};
  named.insert(named.end(), unscoped.begin(), unscoped.end());
  ReplacedFiles fresh(std::move(named));
  return commit_plugin_output(source, output, client, generation, fresh, &held);
}

Status commit_plugin_output(const Producer& source, PluginOutput& output, quor::QuorClient& client,
                            uint64_t generation, ReplacedFiles& replaced, const HeldEdges* held) {
  TRY(validate_plugin_output(output));
  stamp_all(output.nodes, source.name, generation, bare_stamp(source.name, generation));
  stamp_and_place_edges(output.edges, source.name, generation, edge_file_of(source));
  // Runs after stamping and placing because the held texts carry those keys too. An edge held with
  // generation 4 and otherwise equal is sent with 4 again, not 5. One held under a bucket or an
  // unscoped file differs in "__file_context" and takes the new text.
  if (held && !held->empty()) {
    for (quor::WireEdge& e : output.edges) {
      const auto kept = held->find(std::make_tuple(stored_id(e.src), stored_id(e.dst), e.edge_type));
      if (kept != held->end() && e.metadata && same_but_generation(kept->second, *e.metadata)) {
        e.metadata = kept->second;
      }
    }
  }
  assign_virtual_file(output, source);
  const std::vector<std::string> changed = replaced.take_new(collect_virtual_files(output.nodes));
  auto committed = client.commit_batch(changed, output.nodes, output.edges, true);
  if (!committed.ok()) {
    return common::fail(
        client_failure(committed.error()).context(fmt::format("Failed to commit {} output", source.name)));
  }
  return {};
}

std::string edge_bucket_file_of(const Producer& source, size_t bucket) {
  return fmt::format("{}#{}", edge_file_of(source), bucket);
}

namespace {

// FNV-1a: a digest that is the same in every build and on every machine.
uint64_t fnv1a(uint64_t h, std::string_view text) {
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
    // make the digest depend on the platform.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Also the digest of a bucket without edges, which is how commit_edges_by_bucket tells empty
// buckets from filled ones.
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

}  // namespace

size_t edge_bucket_of(std::string_view src) {
  // find gives npos, the largest value, for a missing mark, so min picks the earlier mark or keeps
  // the whole id: "a.cc#f->g" gives "a.cc". Since the bucket is part of a stored file's name, this
  // cut and the hash must stay the same between runs.
  const std::string_view file = src.substr(0, std::min(src.find('#'), src.find("->")));
  return fnv1a(kFnvBasis, file) % kEdgeBuckets;
}

namespace {

// The edges of each bucket, by index into `edges`, in a fixed order.
std::vector<std::vector<size_t>> bucket_edges(const std::vector<quor::WireEdge>& edges, const SourceFileOf& file_of) {
  std::vector<std::vector<size_t>> buckets(kEdgeBuckets);
  for (size_t i = 0; i < edges.size(); ++i) {
    const std::string_view file = file_of ? file_of(edges[i].src) : std::string_view();
    // Each edge lands in exactly one bucket, which the moves in commit_edges_by_bucket depend on.
    buckets[edge_bucket_of(file.empty() ? std::string_view(edges[i].src) : file)].push_back(i);
  }
  // Sorting by all four hashed fields makes the digest independent of the order of emission. Edges
  // that tie are equal in each field, so their relative order does not matter.
  const auto key = [&](size_t i) {
    const quor::WireEdge& e = edges[i];
    return std::tie(e.src, e.dst, e.edge_type, e.metadata);
  };
  for (std::vector<size_t>& bucket : buckets) {
    std::sort(bucket.begin(), bucket.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  }
  return buckets;
}

EdgeBucketDigests digests_of(const std::vector<quor::WireEdge>& edges,
                             const std::vector<std::vector<size_t>>& buckets) {
  EdgeBucketDigests out(kEdgeBuckets, kFnvBasis);
  for (size_t b = 0; b < kEdgeBuckets; ++b) {
    uint64_t h = kFnvBasis;
    for (const size_t i : buckets[b]) {
      const quor::WireEdge& e = edges[i];
      // Each field with its length, so that no two edge lists read alike.
      for (const std::string_view field : {std::string_view(e.src), std::string_view(e.dst),
                                           std::string_view(e.edge_type),
                                           e.metadata ? std::string_view(*e.metadata) : std::string_view("\x01")}) {
        // The lengths mark where fields end: "ab" and "c" are read as "2ab1c", "a" and "bc" as
        // "1a2bc". Absent metadata is read as a one-byte mark, which keeps it apart from an empty
        // text.
        h = fnv1a(h, std::to_string(field.size()));
        h = fnv1a(h, field);
      }
    }
    out[b] = h;
  }
  return out;
}

}  // namespace

EdgeBucketDigests digest_edge_buckets(const std::vector<quor::WireEdge>& edges, const SourceFileOf& file_of) {
  return digests_of(edges, bucket_edges(edges, file_of));
}

EdgeBuckets bucket_edges_of(const std::vector<quor::WireEdge>& edges, const SourceFileOf& file_of) {
  EdgeBuckets out;
  out.members = bucket_edges(edges, file_of);
  out.digests = digests_of(edges, out.members);
  return out;
}

Result<EdgeBucketDigests> commit_edges_by_bucket(const Producer& source, PluginOutput& output,
                                                 quor::QuorClient& client, uint64_t generation,
                                                 const EdgeBucketDigests& previous, bool trusted,
                                                 const SourceFileOf& file_of,
                                                 const std::vector<std::string>& also_named,
                                                 const EdgeBuckets* found) {
  TRY(validate_plugin_output(output));
  // Digests are taken from the metadata as emitted, before any edge is stamped below. With the
  // generation inside, a filled bucket would look changed on each new run.
  EdgeBuckets own;
  if (!found) {
    own = bucket_edges_of(output.edges, file_of);
    found = &own;
  }
  const std::vector<std::vector<size_t>>& buckets = found->members;
  EdgeBucketDigests now = found->digests;
  // A list of any other size, including an empty one, cannot be compared bucket by bucket and
  // counts as no knowledge.
  const bool known = previous.size() == kEdgeBuckets;
  const auto filled = [&](const EdgeBucketDigests& digests, size_t b) { return digests[b] != kFnvBasis; };
  for (quor::WireNode& n : output.nodes) stamp_record_provenance(n.metadata, source.name, generation);
  assign_virtual_file(output, source);
  const std::unordered_set<std::string> virtual_files = collect_virtual_files(output.nodes);
  std::vector<std::string> changed(virtual_files.begin(), virtual_files.end());
  // The set has no fixed order; sorting gives the commit the same order of names for the same
  // files.
  std::sort(changed.begin(), changed.end());
  changed.insert(changed.end(), also_named.begin(), also_named.end());
  if (!known || !trusted) changed.push_back(edge_file_of(source));
  std::vector<quor::WireEdge> sent;
  for (size_t b = 0; b < kEdgeBuckets; ++b) {
    // Each file a commit names costs the store a pass of its own: only
    // buckets that may hold edges are named.
    const bool send = !known             ? filled(now, b)
                      : !trusted         ? filled(now, b) || filled(previous, b)
                                         : previous[b] != now[b];
    // In the trusted case, a bucket that was filled and is now empty has a changed digest: its
    // file is named with no edges sent, so the store drops the old ones. An unchanged bucket is
    // neither named nor sent, which leaves its stored edges, with their earlier generation, in
    // place.
    if (!send) continue;
    const std::string file = edge_bucket_file_of(source, b);
    changed.push_back(file);
    std::vector<quor::WireEdge> edges;
    edges.reserve(buckets[b].size());
    for (const size_t i : buckets[b]) {
      // Moves the edge out of `output`, so the digests and the bucket membership must be settled
      // by now.
      edges.push_back(std::move(output.edges[i]));
      stamp_record_provenance(edges.back().metadata, source.name, generation);
    }
    // Placing follows stamping, which has made each metadata text an object.
    place_edges_under(edges, file);
    std::move(edges.begin(), edges.end(), std::back_inserter(sent));
  }
  // All nodes go with the commit whichever buckets changed; only the edges are narrowed down to
  // `sent`.
  auto committed = client.commit_batch(changed, output.nodes, sent, true);
  if (!committed.ok()) {
    return common::fail(
        client_failure(committed.error()).context(fmt::format("Failed to commit {} output", source.name)));
  }
  // Handed back only after the commit succeeded, so a caller that stores it as the next `previous`
  // does not record edges that were never committed.
  return now;
}

}  // namespace tessary::plugin
