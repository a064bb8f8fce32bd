// PluginOutput and what happens to it before it is stored: validation, the
// provenance stamp ("_source", "_generation") in every record's metadata,
// the virtual file of nodes without a source file, the choice of the files a
// commit replaces, the commit itself and the de-duplication of virtual nodes.
//
// Replacement is by file. Output is filed so that a producer replaces only
// its own earlier output: nodes without a file go to the producer's virtual
// file "__tessary_virtual/<producer>", and a commit names as changed only
// such virtual files and "<...>" files, never an ordinary source file, so
// analyzer data is never wiped by a plugin or resolver commit.
//
// A resolver's edges mostly join nodes of ordinary source files, so they
// cannot be filed by their ends: each run of a producer would only add to
// what earlier runs left, and edges that an edit made wrong (or whose
// target went away) would stay. Resolver commits therefore place every edge
// under the producer's edge file "__enrichment__/<producer>" (its
// "__file_context") and the run's first commit names that file, so the
// store drops everything the producer's previous run emitted and keeps what
// this run emits. A producer's run must therefore emit its whole output
// (resolvers read every node of their languages each run).
//
// Several projects may share one database. A resolver run for a project
// reads that project's nodes only, and its files are the project's own
// ("__enrichment__/<producer>/<project>", "__tessary_virtual/<producer>/
// <project>"), so that one project's run never replaces or restamps what
// another project's run emitted.
//
// Functions work on the caller's output in place; none logs. The client is
// used by one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "quor/client.h"
#include "quor/wire_records.h"
#include "support/error.h"

namespace tessary::plugin {

using support::Error;
template <class T>
using Result = common::Result<T, Error>;
using Status = common::Result<void, Error>;

// The nodes and edges of one plugin run, one resolver command or one batch
// of per-file resolve, in the order they were emitted.
struct PluginOutput {
  std::vector<quor::WireNode> nodes;
  std::vector<quor::WireEdge> edges;

  bool empty() const { return nodes.empty() && edges.empty(); }
  bool operator==(const PluginOutput&) const = default;
};

// Who emits a run's records: `name` is stamped as their "_source"; a
// `project` scopes the files they are filed under to that project (empty:
// the producer's files are the database's, as for a user plugin).
struct Producer {
  std::string name;
  std::string project;
  // The run may also replace the files the producer kept before its files
  // were scoped to projects (edge_file_of(name) and its buckets): set only
  // where nothing of another project can be among them.
  bool replaces_unscoped = false;

  Producer(std::string_view producer_name, std::string_view project_name = {})
      : name(producer_name), project(project_name) {}
  Producer(const std::string& producer_name) : name(producer_name) {}
  Producer(const char* producer_name) : name(producer_name) {}

  // The same producer without a project: what it filed before.
  Producer unscoped() const { return Producer(name); }
};

inline constexpr std::string_view kVirtualFilePrefix = "__tessary_virtual/";

// "__tessary_virtual/" followed by the producer's name, then "/" and its
// project when it has one.
std::string virtual_file_of(const Producer& source);

// A node or edge-end id as the store writes it back: a decimal id stays
// (without a leading "+" or zeros), any other text names the node of that
// semantic id, whose id is the first 16 bytes of its BLAKE3 digest, read
// little-endian, as decimal digits.
std::string stored_node_id(std::string_view text);

inline constexpr std::string_view kEdgeFilePrefix = "__enrichment__/";

// "__enrichment__/" followed by the producer's name, then "/" and its
// project when it has one: the file a resolver's edges are placed under,
// replaced as a whole by its next run.
std::string edge_file_of(const Producer& source);

// Sets "__file_context" to `file` in every edge's metadata (stamped before:
// an object), keys kept in byte order.
void place_edges_under(std::vector<quor::WireEdge>& edges, std::string_view file);

// Stamps every edge (stamp_record_provenance) and then places it under
// `file` (place_edges_under), with the same texts; each distinct metadata
// text is worked out once per piece, as a resolver gives thousands of edges
// a handful of texts and each working-out parses and writes JSON twice; a
// whole project's edges are worked in pieces on several threads.
void stamp_and_place_edges(std::vector<quor::WireEdge>& edges, std::string_view source, uint64_t generation,
                           std::string_view file);

// Whether a commit may name `file` as changed: a virtual file or one whose
// name begins with '<' (such as "<builtin>").
bool is_replaceable_file(std::string_view file);

// A client error as an error value: its message, and its cause when it has one.
Error client_failure(const quor::ClientError& error);

// Succeeds when no node has an empty id and no edge an empty src, dst or
// edge type; otherwise fails with "Node at index {} has an empty ID" or
// "Edge at index {} has an empty src|dst|edge_type" for the first offender
// (every node is checked before any edge).
Status validate_plugin_output(const PluginOutput& output);

// Rewrites `metadata` as a compact JSON object, keys in byte order, with
// "_source" = source and "_generation" = generation set. Metadata that is
// absent, is not JSON, nests deeper than 128 levels or is not an object
// starts from an empty object (its old content is dropped).
void stamp_record_provenance(std::optional<std::string>& metadata, std::string_view source,
                             uint64_t generation);

// Stamps every node, then every edge.
void stamp_output_provenance(PluginOutput& output, std::string_view source, uint64_t generation);

// Files every node whose file is absent or empty under virtual_file_of(source).
void assign_virtual_file(PluginOutput& output, const Producer& source);

// The distinct replaceable files of `nodes`.
std::unordered_set<std::string> collect_virtual_files(const std::vector<quor::WireNode>& nodes);

// Removes, in place, every virtual node (file absent, empty or virtual; a
// "<...>" file does not count) whose semantic id an earlier virtual node
// already had. Other nodes, nodes without a semantic id and edges stay.
void dedup_virtual_nodes(PluginOutput& output);

// The files that the commits of one producer's run have replaced so far.
// Each replaceable file is named by the first commit of the run that
// carries it and by no later one, so output spread over several commits of
// one run accumulates instead of each commit replacing the last.
class ReplacedFiles {
 public:
  // `named_by_first_commit` are named by the run's first commit whether or
  // not its output holds them (a producer's virtual file, so that the run
  // replaces what the previous run left there).
  explicit ReplacedFiles(std::vector<std::string> named_by_first_commit = {});

  // Of `files` (and, the first time, `named_by_first_commit`), those not
  // named before; they count as named from now on.
  std::vector<std::string> take_new(const std::unordered_set<std::string>& files);

  // Whether a commit has taken the files yet (a run with no commit at all
  // must still make one, so that the previous run's output goes).
  bool any_taken() const { return first_taken_; }

 private:
  std::vector<std::string> first_commit_;
  bool first_taken_ = false;
  std::unordered_set<std::string> named_;
};

// The metadata of each edge that `source`'s earlier runs left in the store
// under its files (edge_file_of(source) and its buckets, and the unscoped
// ones when `source.replaces_unscoped`), by (src, dst, edge type) with the
// ends as the store's decimal ids, for the edge types of `edges`. A read
// that fails leaves its type out (those edges are stamped anew). The
// unscoped files found holding such edges are added to `unscoped_files`.
using HeldEdges = std::map<std::tuple<std::string, std::string, std::string>, std::string>;
HeldEdges held_edges(quor::QuorClient& client, const Producer& source, const std::vector<quor::WireEdge>& edges,
                     std::set<std::string>* unscoped_files = nullptr);

// Validates, stamps and files the output (see above), places its edges under
// edge_file_of(source) and commits it in one commitBatch call (deferIndex
// on; the client splits large batches) naming its replaceable files and the
// edge file as changed. An empty output is still sent. Errors:
// the validation message unchanged (nothing stamped or sent), or "Failed to
// commit {source} output" over the client's error. `output` keeps its
// changes either way. An edge that the producer's earlier run left with the
// same metadata but for "_generation" keeps that run's text (held_edges), so that running a step
// again over an unchanged graph rewrites every edge with the same bytes.
// With `source.replaces_unscoped`, the unscoped files held_edges finds
// holding the producer's edges are named too. Without `look_up_earlier` (a
// database that held nothing when the run began) the store is not asked for
// an earlier run's edges: only the edge file is named.
Status commit_plugin_output(const Producer& source, PluginOutput& output, quor::QuorClient& client,
                            uint64_t generation, bool look_up_earlier = true);

// The same within a run of several commits: only the replaceable files that
// `replaced` has not seen are named (and then recorded there); the edge file
// is named by the run's first commit. Edges found in `held` with the same
// metadata but for "_generation" keep the text given there.
Status commit_plugin_output(const Producer& source, PluginOutput& output, quor::QuorClient& client,
                            uint64_t generation, ReplacedFiles& replaced, const HeldEdges* held = nullptr);

// A resolver's edges kept in buckets by the file part of their source id
// (what precedes its first "#" or "->"), so that a run whose output differs
// from the previous run's in the edges of a few files replaces only the
// buckets that hold them: bucket b of producer p is the edge file
// "__enrichment__/<p>#<b>" (b in decimal, 0 <= b < kEdgeBuckets). Few
// buckets: the store's work for each file a commit names is the larger
// cost of a run that names them all.
inline constexpr size_t kEdgeBuckets = 32;
std::string edge_bucket_file_of(const Producer& source, size_t bucket);
size_t edge_bucket_of(std::string_view src);

// The file of a source id that does not carry one (a store id), or the
// empty text when not known (the id then stands for its file).
using SourceFileOf = std::function<std::string_view(std::string_view src)>;

// The digest of each bucket's edges (their ids, type and metadata as
// emitted, in any order): kEdgeBuckets values, or none when not known.
using EdgeBucketDigests = std::vector<uint64_t>;
EdgeBucketDigests digest_edge_buckets(const std::vector<quor::WireEdge>& edges, const SourceFileOf& file_of = {});

// The edges of each bucket (indexes into the edge list, in the order the
// digests read them) with the buckets' digests: what digest_edge_buckets
// and commit_edges_by_bucket find, found once for both.
struct EdgeBuckets {
  std::vector<std::vector<size_t>> members;
  EdgeBucketDigests digests;
};
EdgeBuckets bucket_edges_of(const std::vector<quor::WireEdge>& edges, const SourceFileOf& file_of = {});

// Commits `output` as commit_plugin_output does, but sends only the edges of
// the buckets whose digest differs from `previous`, each placed under its
// bucket's file, and names those bucket files as changed. When `previous`
// is not `trusted` (the store may hold other edges than it says), every
// bucket that holds edges now or did by `previous` is sent and named, and
// so is edge_file_of(source), which holds what an unbucketed commit of the
// producer left. Without `previous` (none stored, or of another size) the
// buckets that hold edges now are sent and named, with edge_file_of(source):
// the caller keeps the digests of every run, so that no bucket file it ever
// filled is left unknown. `also_named` are named as changed too (the
// unscoped files a producer filled before its files were scoped; the caller
// then passes `trusted` false, so that every edge they held that is still
// emitted comes back). Returns the digests of `output`'s buckets.
// Errors as commit_plugin_output's; the edges of `output` are left in an
// unspecified state.
// `file_of` gives the files of store ids, so that their edges go by file
// too (without it each such id is a bucket key of its own, and one file's
// edges spread over every bucket). `found`, when given, is bucket_edges_of
// of these edges and `file_of`, which is then not asked again.
Result<EdgeBucketDigests> commit_edges_by_bucket(const Producer& source, PluginOutput& output,
                                                 quor::QuorClient& client, uint64_t generation,
                                                 const EdgeBucketDigests& previous, bool trusted = true,
                                                 const SourceFileOf& file_of = {},
                                                 const std::vector<std::string>& also_named = {},
                                                 const EdgeBuckets* found = nullptr);

}  // namespace tessary::plugin
