#include "rust_resolve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <utility>
#include <set>
#include <tuple>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base_facts.h"
#include "graph_ids.h"
#include "place_index.h"
#include "request_records.h"
#include "resolve_state.h"
#include "common/in_parts.h"
#include "common/read_file.h"

namespace tessary::rust_resolve {
namespace {

using nlohmann::json;

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  while (true) {
    const size_t cut = path.find("::");
    out.emplace_back(path.substr(0, cut));
    if (cut == std::string_view::npos) break;
    path.remove_prefix(cut + 2);
  }
  if (!out.empty() && out.front().empty()) out.erase(out.begin());  // ::std::x
  return out;
}

std::string last_segment(std::string_view path) {
  const size_t cut = path.rfind("::");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 2));
}

std::string text(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A node's metadata: its entries in the request's records.
struct Meta {
  const MetaEntry* begin = nullptr;
  const MetaEntry* end = nullptr;

  const MetaValue* find(std::string_view key) const {
    for (const MetaEntry* e = begin; e != end; ++e) {
      if (e->key == key) return &e->value;
    }
    return nullptr;
  }
  // A list or map value, when the entry is one.
  const json* list(std::string_view key) const {
    const MetaValue* v = find(key);
    return v && v->kind == MetaValue::kJson ? v->json : nullptr;
  }
};

std::string_view text(const Meta& meta, const char* key) {
  const MetaValue* v = meta.find(key);
  return v && v->kind == MetaValue::kString ? v->text : std::string_view();
}

bool flag(const Meta& meta, const char* key) {
  const MetaValue* v = meta.find(key);
  return v && v->kind == MetaValue::kBool && v->flag;
}

// What an id of a node says about it beyond its record.
struct IdFacts {
  std::optional<std::string_view> parent;  // the enclosing entity's plain id
  bool file_module = false;
};

struct Node {
  std::string_view id;
  std::string_view type;
  std::string_view name;
  std::string_view file;
  int64_t line = 0;
  int64_t column = 0;
  bool exported = false;
  Meta metadata;
  IdFacts parsed;
  std::string_view plain_id;  // "file->TYPE->name[...]" as the analyzer wrote it
  std::string_view project;   // the semantic id before "/<file>#": projects of one database stay apart
  uint64_t digest = 0;        // of the node's whole record
};

// A module: a crate folder and a path below its root ("" for the root).
struct ModuleKey {
  std::string crate;
  std::string path;
  auto operator<=>(const ModuleKey&) const = default;
};

// What a path names: a module or a node.
struct Target {
  std::optional<ModuleKey> module;
  size_t node = static_cast<size_t>(-1);
  bool is_node() const { return node != static_cast<size_t>(-1); }
};

// "<project>\x01/<path>": a path below its project's own root, which no
// real path or id of the graph contains.
constexpr std::string_view kProjectMark = "\x01/";

// A crate folder without its project.
std::string within_project(const std::string& dir) {
  const size_t mark = dir.find(kProjectMark);
  return mark == std::string::npos ? dir : dir.substr(mark + kProjectMark.size());
}

bool is_item_type(std::string_view type) {
  return type == "FUNCTION" || type == "STRUCT" || type == "ENUM" || type == "TRAIT" || type == "TYPE_ALIAS" ||
         type == "VARIABLE" || type == "VARIANT";
}

bool is_type_item(std::string_view type) {
  return type == "STRUCT" || type == "ENUM" || type == "TRAIT" || type == "TYPE_ALIAS";
}

// The running program's file (size and modification time): a state kept by
// another build of the resolver, whose rules may differ, is not used.
uint64_t program_identity() {
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return 0;
  return mix(static_cast<uint64_t>(st.st_size) ^ mix(static_cast<uint64_t>(st.st_mtim.tv_sec)) ^
             mix(static_cast<uint64_t>(st.st_mtim.tv_nsec) + 1));
}

std::string crate_dir_of_root(std::string_view file) {
  for (const std::string_view tail : {std::string_view("/src/lib.rs"), std::string_view("/src/main.rs")}) {
    if (file == tail.substr(1)) return "";
    if (file.ends_with(tail)) return std::string(file.substr(0, file.size() - tail.size() + 1));
  }
  return "-";
}

// The state preload_state reads ahead. Only the thread that answers
// requests starts and takes it.
struct Preload {
  std::string path;
  std::thread reader;
  std::optional<ResolveState> state;
  bool identified = false;
  struct stat identity {};
};
Preload* preloaded = nullptr;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The state kept at `path`: the one read ahead when it is still the file
// there, else read now.
std::optional<ResolveState> take_state(const std::string& path) {
  if (preloaded && preloaded->path == path) {
    const std::unique_ptr<Preload> taken(std::exchange(preloaded, nullptr));
    taken->reader.join();
    struct stat now {};
    if (taken->identified && ::stat(path.c_str(), &now) == 0 && same_file(taken->identity, now)) {
      return std::move(taken->state);
    }
  }
  return load_state(path);
}

size_t threads_set = 0;     // set_threads
size_t part_nodes_set = 0;  // set_part_nodes
std::atomic<uint64_t> modules_by_number_count{0};  // modules_found_by_number

// The threads that work on `size` nodes.
size_t threads_for(size_t size) {
  if (threads_set > 0) return threads_set;
  return size < 20'000 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// A hash map kept in shards by its keys' hashes, so that several threads
// fill it at once (each its own shard, nothing shared) and nothing is
// merged after: a lookup goes to its key's shard. find gives the entry, or
// end() (none), as PlaceIndex does.
template <class Map>
class ShardedMap {
 public:
  using Key = typename Map::key_type;
  using Entry = typename Map::value_type;

  // Makes `count` empty shards (at least one).
  void reset(size_t count) { shards_.assign(std::max<size_t>(count, 1), Map{}); }
  size_t shard_of(const Key& key) const {
    return shards_.size() <= 1 ? 0 : static_cast<size_t>(mix(typename Map::hasher()(key)) % shards_.size());
  }
  Map& shard(size_t s) { return shards_[s]; }

  const Entry* find(const Key& key) const {
    if (shards_.empty()) return nullptr;
    const Map& map = shards_[shard_of(key)];
    const auto hit = map.find(key);
    return hit == map.end() ? nullptr : &*hit;
  }
  const Entry* end() const { return nullptr; }

 private:
  std::vector<Map> shards_;
};

class Resolver {
 public:
  // `noting`: the lookup keys each resolution reads are noted, for
  // resolve_kept.
  // `room`: default nodes made beforehand for the node list (see
  // node_room), used when there are as many as the request's nodes.
  Resolver(RequestRecords& request, const CrateNames& names, bool noting, std::vector<Node> room = {})
      : pool_(request.pool), noting_(noting) {
    if (room.size() == request.nodes.size()) nodes_ = std::move(room);
    nodes_.reserve(request.nodes.size());
    add_nodes(request);
    const size_t threads = threads_for(nodes_.size());
    // The two id maps are filled beside the module indexes, which read
    // neither (the first node of an id wins, as the nodes come); so are
    // the ASSIGNED_FROM edges once the ids are in, which the indexes do not
    // read either.
    std::thread ids([this, &request, threads] {
      by_id_.fill(nodes_.size(), threads, [this](size_t i) { return nodes_[i].id; });
      for (const EdgeRecord& e : request.edges) {
        if (e.type != "ASSIGNED_FROM") continue;
        const auto src = by_id_.find(e.src);
        const auto dst = by_id_.find(e.dst);
        if (src == by_id_.end() || dst == by_id_.end()) continue;
        assigned_from_[src->second].push_back(dst->second);
        // An edge is a fact of its source's file.
        if (noting_) file_facts_[nodes_[src->second].file] += mix(digest(digest(0, e.src), e.dst));
      }
    });
    std::thread plains([this, threads] {
      by_plain_.fill(nodes_.size(), threads, [this](size_t i) { return nodes_[i].plain_id; });
    });
    index_crates(names);
    index_items();
    ids.join();
    plains.join();
    // What the trait impls resolve to while indexing is not kept: the
    // parts resolve (and note) everything themselves.
    Work indexing;
    current_work_ = &indexing;
    index_trait_methods();
    current_work_ = nullptr;
  }

  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  ~Resolver() { finish_saving(); }

  // Waits for the kept state resolve_kept is writing, if any.
  void finish_saving() {
    if (saving_.joinable()) saving_.join();
  }

  // The edges of every node, as views that live as long as the resolver.
  const std::vector<KeptEdge>& resolve_all() {
    // Every node is resolved; nothing is filed by its state.
    static FileState every;
    resolve_parts([](size_t) { return &every; }, false);
    size_t edges = 0;
    for (const Work& w : works_) edges += w.out.size();
    reply_.reserve(edges);
    for (const Work& w : works_) {
      for (const Emitted& e : w.out) reply_.push_back(KeptEdge{e.src, e.dst, e.type, e.via});
    }
    return reply_;
  }

  // resolve_all, with what the run before kept at `path`: only the files
  // whose facts changed and those whose resolution looked up a key that a
  // changed file takes part in (or a trait-method key that now finds
  // something else) are resolved; every other file's edges are the kept
  // ones. The state is kept again for the next run.
  const std::vector<KeptEdge>& resolve_kept(const std::string& path, uint32_t bucket_count = 0,
                                            std::optional<uint64_t> since = std::nullopt) {
    const uint64_t layout = layout_digest();
    std::optional<ResolveState>& old = old_;
    old = take_state(path);
    if (old && old->layout != layout) old.reset();
    std::unordered_set<std::string_view> affected;
    std::unordered_set<uint64_t> dirty;
    // The contributions of every affected file, and the answers now of the
    // dirty keys that were already looked up.
    std::unordered_map<std::string_view, std::vector<uint64_t>> contributed;
    std::unordered_map<uint64_t, uint64_t> found_now;
    bool changed = !old;
    if (!old) {
      for (const auto& [file, facts] : file_facts_) affected.insert(file);
      contributed = contributions_of(affected);
    } else {
      for (const auto& [file, facts] : file_facts_) {
        const auto kept = old->files.find(std::string(file));
        if (kept == old->files.end() || kept->second.facts != facts) affected.insert(file);
      }
      changed = !affected.empty() || std::any_of(old->files.begin(), old->files.end(), [&](const auto& kept) {
                  return !file_facts_.contains(kept.first);
                });
      if (changed) {
        // A key's lookup can find something else only where a file that
        // contributes to it changed, came or went: its contributions before
        // (kept) and now. What the trait-method keys find depends on how
        // every impl's trait resolves, so they are looked up again.
        for (const std::string_view file : affected) {
          if (const auto kept = old->files.find(file); kept != old->files.end()) {
            dirty.insert(kept->second.contributes.begin(), kept->second.contributes.end());
          }
        }
        for (const auto& [file, kept] : old->files) {
          if (!file_facts_.contains(file)) dirty.insert(kept.contributes.begin(), kept.contributes.end());
        }
        contributed = contributions_of(affected);
        for (const auto& [file, keys] : contributed) dirty.insert(keys.begin(), keys.end());
        // What a trait-method key finds is fixed once the resolver is
        // built: the answer found here is the one the key is kept with.
        for (const auto& [k, key] : old->keys) {
          if (!key.text.starts_with('T')) continue;
          if (const uint64_t now = found(key.text); now != key.found) {
            dirty.insert(k);
            found_now.emplace(k, now);
          }
        }
        std::unordered_set<std::string_view> widened;
        for (const auto& [file, kept] : old->files) {
          const auto now = file_facts_.find(file);
          if (now == file_facts_.end() || affected.contains(now->first)) continue;
          if (std::any_of(kept.keys.begin(), kept.keys.end(), [&](uint64_t k) { return dirty.contains(k); })) {
            widened.insert(now->first);
          }
        }
        affected.insert(widened.begin(), widened.end());
        // The contributions of a file do not depend on the other files
        // asked about: the widened files' are added to those found above.
        for (auto& [file, keys] : contributions_of(widened)) contributed.emplace(file, std::move(keys));
      }
    }
    ResolveState& next = next_;
    next.layout = layout;
    // The kept files' entries move over with the texts they view.
    if (old) next.read = old->read;
    next.files.reserve(file_facts_.size());
    std::unordered_map<std::string_view, FileState*> resolved;
    for (const auto& [file, facts] : file_facts_) {
      if (!affected.contains(file)) {
        next.files.insert(old->files.extract(file));
        continue;
      }
      FileState& state = next.files[next.keep(std::string(file))];
      state.facts = facts;
      resolved[file] = &state;
    }
    resolve_parts([&resolved, this](size_t i) -> FileState* {
      const auto owner = resolved.find(nodes_[i].file);
      return owner == resolved.end() ? nullptr : owner->second;
    }, true);
    // Each file's keys and edges in node order, as one pass over the nodes
    // would give them.
    for (Work& w : works_) {
      size_t from = 0;
      for (Resolved& r : w.resolved) {
        FileState& state = *r.owner;
        state.keys.insert(state.keys.end(), r.keys.begin(), r.keys.end());
        for (; from < r.edges_end; ++from) {
          Emitted& e = w.out[from];
          state.edges.push_back(KeptEdge{next.keep(std::move(e.src)), next.keep(std::move(e.dst)), e.type, e.via});
        }
      }
      w.resolved = {};
      w.out = {};
    }
    for (auto& [file, state] : resolved) {
      std::sort(state->keys.begin(), state->keys.end());
      state->keys.erase(std::unique(state->keys.begin(), state->keys.end()), state->keys.end());
    }
    for (auto& [file, keys] : contributed) resolved.at(file)->contributes = std::move(keys);
    // Each key read is described once. The kept descriptions move over (the
    // state's encoding leaves out those no file reads any more); a dirty
    // one finds something else now, and a key read for the first time is
    // described by the text noted for it, which lives as long as the
    // resolver (it outlives the state it saves).
    if (old) next.keys = std::move(old->keys);
    for (const uint64_t k : dirty) {
      const auto kept = next.keys.find(k);
      if (kept == next.keys.end()) continue;
      const auto now = found_now.find(k);
      kept->second.found = now != found_now.end() ? now->second : found(kept->second.text);
    }
    // The keys the parts noted are those the resolved files read; what
    // each new one finds is looked up on several threads.
    std::vector<KeyState*> fresh;
    for (const Work& w : works_) {
      for (const auto& [k, key_text] : w.key_texts) {
        const auto [at, added] = next.keys.try_emplace(k, KeyState{key_text, 0});
        if (added) fresh.push_back(&at->second);
      }
    }
    common::in_parts(fresh.size(), threads_for(fresh.size()), [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) fresh[i]->found = found(fresh[i]->text);
    });
    size_t edges = 0;
    for (const auto& [file, state] : next.files) edges += state.edges.size();
    reply_.reserve(edges);
    for (const auto& [file, state] : next.files) reply_.insert(reply_.end(), state.edges.begin(), state.edges.end());
    if (bucket_count > 0) {
      file_buckets(bucket_count, old ? &old->buckets : nullptr, since);
    } else {
      next.buckets.clear();
    }
    // Written while the reply goes out and the edges are committed (see
    // finish_saving).
    if (changed || !old || old->buckets != next.buckets) {
      saving_ = std::thread([this, path] { (void)save_state(path, next_); });
    }
    return reply_;
  }

  // The nodes are resolved in parts of kPartNodes nodes (set_part_nodes
  // for tests), each with a Work of its own that starts empty (no cached
  // result): what a part finds does not depend on the thread that resolves
  // it nor on what that thread resolved before, so the edges are the same
  // however many threads run.
  static constexpr size_t kPartNodes = 4096;

  // Resolves each node that `owner_of` gives a file state for, the parts
  // on up to 8 threads; each part's Work holds its edges in node order and
  // its noted keys' texts, and, when `recording`, what each node read and
  // where its edges end (only resolve_kept files them by node).
  template <class OwnerOf>
  void resolve_parts(const OwnerOf& owner_of, bool recording) {
    const size_t part_nodes = part_nodes_set > 0 ? part_nodes_set : kPartNodes;
    const size_t count = (nodes_.size() + part_nodes - 1) / part_nodes;
    works_.clear();
    works_.resize(count);
    std::atomic<size_t> next{0};
    const auto run = [&] {
      for (size_t p = next.fetch_add(1); p < count; p = next.fetch_add(1)) {
        Work& w = works_[p];
        current_work_ = &w;
        for (size_t i = p * part_nodes; i < std::min(nodes_.size(), (p + 1) * part_nodes); ++i) {
          FileState* owner = owner_of(i);
          if (!owner) continue;
          open_frame();
          resolve_node(i);
          if (recording) {
            w.resolved.push_back(Resolved{owner, close_frame(), w.out.size()});
          } else {
            (void)close_frame();
          }
        }
        // Only the results and the key texts are read later.
        w.binding_cache = {};
        w.function_binding_cache = {};
        w.call_cache = {};
        current_work_ = nullptr;
      }
    };
    const size_t threads = std::min(count, threads_for(nodes_.size()));
    common::in_parts(threads, threads, [&run](size_t, size_t, size_t) { run(); });
  }

  // How the reply's edges are filed: the token of the reply, and the
  // buckets it sends (none: every edge goes), with the bucket of each edge.
  struct Filing {
    bool bucketed = false;
    uint64_t token = 0;
    std::optional<std::vector<uint32_t>> sent;
    std::vector<uint32_t> bucket_of_edge;  // by place in the reply
  };
  const Filing& filing() const { return filing_; }

  // The digest that names the edges of a reply by their buckets' digests.
  static uint64_t buckets_token(const std::vector<uint64_t>& buckets) {
    uint64_t h = digest(0x62756b74, std::to_string(buckets.size()));
    for (const uint64_t b : buckets) h = mix(h ^ b) + 0x9e3779b97f4a7c15ULL;
    return h;
  }

  // The FNV-1a digest the asker files an edge's bucket by.
  static uint64_t fnv1a(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text) {
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ULL;
    }
    return h;
  }

 private:
  // Files each reply edge in the bucket of its source's file (as the graph
  // names it: the part of the path or id before its first "#" or "->"),
  // digests the buckets into next_, and, when `since` names the reply the
  // state `old` describes, sends only the buckets whose edges differ from
  // it. A source that is none of the request's nodes has no file known
  // here (the asker may file it otherwise): then every bucket goes.
  void file_buckets(uint32_t count, const std::vector<uint64_t>* old, std::optional<uint64_t> since) {
    Filing& f = filing_;
    f.bucketed = true;
    f.bucket_of_edge.resize(reply_.size());
    std::vector<uint64_t>& digests = next_.buckets;
    digests.assign(count, 0);
    // Every edge of the reply is filed, the kept ones too: on several
    // threads, each summing its own part's digests per bucket. The sums
    // are added up after (a sum does not depend on its order).
    const size_t threads = threads_for(reply_.size());
    std::vector<std::vector<uint64_t>> sums(threads);
    std::vector<char> known(threads, 1);
    common::in_parts(reply_.size(), threads, [&](size_t t, size_t begin, size_t end) {
      std::vector<uint64_t>& part = sums[t];
      part.assign(count, 0);
      for (size_t i = begin; i < end; ++i) {
        const KeptEdge& e = reply_[i];
        std::string_view key = e.src;
        if (const auto node = by_id_.find(e.src); node != by_id_.end()) {
          key = nodes_[node->second].file;
          if (const size_t mark = key.find(kProjectMark); mark != std::string_view::npos) {
            key = key.substr(mark + kProjectMark.size());
          }
        } else {
          known[t] = 0;
        }
        key = key.substr(0, std::min(key.find('#'), key.find("->")));
        const uint32_t b = static_cast<uint32_t>(fnv1a(key) % count);
        f.bucket_of_edge[i] = b;
        part[b] += mix(digest(digest(digest(digest(0, e.src), e.dst), e.type), e.via));
      }
    });
    for (const std::vector<uint64_t>& part : sums) {
      for (uint32_t b = 0; b < count; ++b) digests[b] += part[b];
    }
    const bool all_known = std::find(known.begin(), known.end(), 0) == known.end();
    f.token = buckets_token(digests);
    if (!all_known || !since || !old || old->size() != count || buckets_token(*old) != *since) return;
    f.sent.emplace();
    for (uint32_t b = 0; b < count; ++b) {
      if ((*old)[b] != digests[b]) f.sent->push_back(b);
    }
  }

 public:

 private:
  // The edges of one node: a `use` binding's, a call's, a trait impl's.
  void resolve_node(size_t i) {
    const Node& n = nodes_[i];
    if (n.type == "IMPORT_BINDING") resolve_binding_edge(i);
    if (n.type == "CALL" && !flag(n.metadata, "macro")) resolve_call(i);
    if (n.type == "IMPL_BLOCK" && !text(n.metadata, "trait").empty()) resolve_trait_impl(i);
  }

  // Noting what a resolution reads. Each resolution under way (a file's
  // node, a cached binding or call target) has its frame; a key read goes
  // to the innermost, and a frame's keys go to the one around it when it
  // closes, so that a cached result's keys reach every resolution that
  // reuses it. Keys are texts "<kind><a>\x1f<b>\x1f<c>" (found reads them
  // back), noted by digest.
  static uint64_t key_digest(char kind, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    return digest(digest(digest(static_cast<uint64_t>(kind), a), b), c);
  }
  void note(char kind, std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    Work& w = work();
    if (w.frames.empty()) return;
    const uint64_t hash = key_digest(kind, a, b, c);
    w.frames.back().push_back(hash);
    if (!w.key_texts.contains(hash)) {
      std::string key(1, kind);
      key.append(a).append(1, '\x1f').append(b).append(1, '\x1f').append(c);
      w.key_texts.emplace(hash, std::move(key));
    }
  }
  void note_module(char kind, const ModuleKey& m, std::string_view name = {}) { note(kind, m.crate, m.path, name); }
  void note_call_at(std::string_view file, int64_t line, int64_t column) {
    if (!work().frames.empty()) note('A', file, std::to_string(line), std::to_string(column));
  }
  void open_frame() {
    if (noting_) work().frames.emplace_back();
  }
  std::vector<uint64_t> close_frame() {
    if (!noting_) return {};
    std::vector<std::vector<uint64_t>>& frames = work().frames;
    std::vector<uint64_t> keys = std::move(frames.back());
    frames.pop_back();
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    reuse(keys);
    return keys;
  }
  void reuse(const std::vector<uint64_t>& keys) {
    std::vector<std::vector<uint64_t>>& frames = work().frames;
    if (!frames.empty()) frames.back().insert(frames.back().end(), keys.begin(), keys.end());
  }

  uint64_t list_digest(const std::vector<size_t>* nodes) const {
    if (!nodes) return 1;
    uint64_t h = 2;
    for (const size_t i : *nodes) h = mix(h ^ nodes_[i].digest) + 0x9e3779b97f4a7c15ULL;
    return h;
  }

  // The keys (as note digests them) whose lookups the node `i` takes part
  // in: the indexes it is entered in under the key a lookup of that entry
  // notes. More keys than it fills are harmless (a file reading one is
  // resolved again); one missing would leave a kept file's edges stale.
  void contributions(size_t i, std::vector<uint64_t>& out) const {
    const Node& n = nodes_[i];
    out.push_back(key_digest('P', n.plain_id));
    out.push_back(key_digest('F', n.id));
    if (n.parsed.parent) {
      out.push_back(key_digest('C', *n.parsed.parent));
      out.push_back(key_digest('L', *n.parsed.parent));
    }
    if (n.type == "CALL") out.push_back(key_digest('A', n.file, std::to_string(n.line), std::to_string(n.column)));
    const auto file_module = file_module_.find(n.file);
    if (file_module == file_module_.end()) return;
    ModuleKey module = file_module->second;
    if (n.parsed.file_module) {
      out.push_back(key_digest('M', module.crate, module.path));
      return;
    }
    if (const std::string_view inline_path = text(n.metadata, "inlineModule"); !inline_path.empty()) {
      for (const std::string& part : split_path(inline_path)) {
        module = child(module, part);
        out.push_back(key_digest('M', module.crate, module.path));
      }
    }
    // As index_items enters them.
    if (n.type == "IMPORT_BINDING" || (is_item_type(n.type) && !n.parsed.parent)) {
      out.push_back(key_digest('I', module.crate, module.path, n.name));
    }
    if (n.type == "IMPORT_BINDING" && n.name == "*") out.push_back(key_digest('G', module.crate, module.path));
    if (n.type == "IMPL_BLOCK") out.push_back(key_digest('H', module.crate, last_segment(n.name)));
  }

  // The contributions of the nodes of each of `files`, sorted; an
  // ASSIGNED_FROM edge adds its source's key to its destination's file too.
  std::unordered_map<std::string_view, std::vector<uint64_t>> contributions_of(
      const std::unordered_set<std::string_view>& files) const {
    using ByFile = std::unordered_map<std::string_view, std::vector<uint64_t>>;
    ByFile out;
    if (files.empty()) return out;
    // On several threads for many nodes (a run without a kept state takes
    // every file's), each with its own part, joined in thread order.
    const size_t size = nodes_.size();
    const size_t threads = threads_for(size);
    std::vector<ByFile> parts(threads);
    const auto fill = [&](size_t t) {
      for (size_t i = size * t / threads; i < size * (t + 1) / threads; ++i) {
        if (const auto file = files.find(nodes_[i].file); file != files.end()) contributions(i, parts[t][*file]);
      }
    };
    std::vector<std::thread> workers;
    for (size_t t = 1; t < threads; ++t) workers.emplace_back(fill, t);
    fill(0);
    for (std::thread& w : workers) w.join();
    out = std::move(parts[0]);
    for (size_t t = 1; t < threads; ++t) {
      for (auto& [file, keys] : parts[t]) {
        std::vector<uint64_t>& into = out[file];
        into.insert(into.end(), keys.begin(), keys.end());
      }
    }
    parts = {};
    for (const auto& [src, dsts] : assigned_from_) {
      for (const size_t dst : dsts) {
        if (const auto file = files.find(nodes_[dst].file); file != files.end()) {
          out[*file].push_back(key_digest('F', nodes_[src].id));
        }
      }
    }
    std::vector<std::vector<uint64_t>*> lists;
    lists.reserve(out.size());
    for (auto& [file, keys] : out) lists.push_back(&keys);
    const auto sort_some = [&lists, threads](size_t t) {
      for (size_t i = t; i < lists.size(); i += threads) {
        std::sort(lists[i]->begin(), lists[i]->end());
        lists[i]->erase(std::unique(lists[i]->begin(), lists[i]->end()), lists[i]->end());
      }
    };
    workers.clear();
    for (size_t t = 1; t < threads; ++t) workers.emplace_back(sort_some, t);
    sort_some(0);
    for (std::thread& w : workers) w.join();
    return out;
  }

  // A digest of what the key `text` (as note wrote it) finds now.
  uint64_t found(std::string_view text) const {
    if (text.empty()) return 0;
    const char kind = text[0];
    std::string_view parts[3];
    std::string_view rest = text.substr(1);
    for (int p = 0; p < 3; ++p) {
      const size_t cut = rest.find('\x1f');
      parts[p] = rest.substr(0, cut);
      rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    }
    // Plain names, not a structured binding: the lambda below captures them.
    const std::string_view a = parts[0];
    const std::string_view b = parts[1];
    const std::string_view c = parts[2];
    const auto one = [this](const auto& map, const auto& key) -> uint64_t {
      const auto hit = map.find(key);
      return hit == map.end() ? 1 : mix(nodes_[hit->second].digest);
    };
    const auto list = [this](const auto& map, const auto& key) {
      const auto hit = map.find(key);
      return list_digest(hit == map.end() ? nullptr : &hit->second);
    };
    // Only the module kinds make a module key.
    const auto module = [&a, &b] { return ModuleKey{std::string(a), std::string(b)}; };
    switch (kind) {
      case 'I': {
        const auto items = items_.find(module());
        if (items == items_.end()) return 1;
        return list(items->second, std::string(c));
      }
      case 'M': {
        const ModuleKey m = module();
        return one(module_node_, m) * 3 + (inline_modules_.contains(m) ? 1 : 0);
      }
      case 'G':
        return list(globs_, module());
      case 'C':
        return list(children_, a);
      case 'L':
        return list(locals_, a);
      case 'P':
        return one(by_plain_, a);
      case 'H':
        return list(impls_, std::pair<std::string, std::string>(a, b));
      case 'A': {
        const auto number = [](std::string_view t) { return std::strtoll(std::string(t).c_str(), nullptr, 10); };
        return one(calls_at_, std::tuple<std::string_view, int64_t, int64_t>(a, number(b), number(c)));
      }
      case 'F': {
        const auto node = by_id_.find(a);
        if (node == by_id_.end()) return 1;
        return list(assigned_from_, node->second);
      }
      case 'T':
        return list(trait_defaults_, std::string(a)) * 3 + (other_methods_.contains(std::string(a)) ? 1 : 0);
      default:
        return 0;
    }
  }

  // A digest of what decides every file's module (the crates, their names
  // and projects, the files put at modules by `#[path]`, the private
  // modules) and of the program that resolves: a kept state of another
  // layout or program is not used.
  uint64_t layout_digest() const {
    uint64_t h = program_identity();
    std::vector<std::string> dirs = crate_dirs_;
    std::sort(dirs.begin(), dirs.end());
    for (const std::string& d : dirs) h = digest(h, d);
    h = digest(h, "\x1f");
    for (const auto& [name, dir] : crate_by_name_) h = digest(digest(h, name), dir);
    h = digest(h, "\x1f");
    for (const auto& [dir, project] : dir_project_) h = digest(digest(h, dir), project);
    h = digest(h, "\x1f");
    std::vector<std::pair<std::string, ModuleKey>> paths(path_modules_.begin(), path_modules_.end());
    std::sort(paths.begin(), paths.end());
    for (const auto& [file, m] : paths) h = digest(digest(digest(h, file), m.crate), m.path);
    h = digest(h, "\x1f");
    for (const ModuleKey& m : private_modules_) h = digest(digest(h, m.crate), m.path);
    return h;
  }

  // What a node's ids say, in the texts the indexes use: made for each node
  // in turn by the thread that adds it, in texts it reuses from node to
  // node (their room stays), then kept by make_node.
  struct Prepared {
    bool kept = false;
    bool file_module = false;
    std::string_view project;  // a view into the semantic id
    bool has_parent = false;
    std::string parent;        // in the project's form
    bool has_plain = false;    // none: the id is the URI itself
    std::string plain;
    std::string file;          // in the project's form, when there is a project
    uint64_t digest = 0;
    std::string marker, rest;  // working texts
  };

  // `text` in the project's form ("<project>\x01/<text>") into `out`.
  static void in_project(std::string& out, std::string_view project, std::string_view text) {
    out.clear();
    if (!project.empty()) out.append(project).append(kProjectMark);
    out.append(text);
  }

  // prepare for an id that is not a project's URI of a node of its file:
  // read as a plain id, when it is one.
  static void prepare_parsed(const NodeRecord& raw, Prepared& p, bool noting) {
    const std::string_view file = raw.file;
    const std::string_view uri = raw.semantic_id;
    std::optional<ParsedId> parsed = parse_semantic_uri(uri, file);
    if (!parsed) parsed = parse_plain_id(uri);
    if (!parsed) return;
    p.kept = true;
    p.file_module = parsed->file_module;
    const std::string marker = "/" + std::string(file) + "#";
    const size_t at = uri.find(marker);
    if (at != std::string::npos) p.project = uri.substr(0, at);
    if (parsed->parent) {
      p.has_parent = true;
      in_project(p.parent, p.project, *parsed->parent);
    }
    if (p.file_module) {
      p.has_plain = true;
      in_project(p.plain, p.project, "MODULE#" + std::string(file));
    } else if (at != std::string::npos) {
      p.has_plain = true;
      in_project(p.plain, p.project, std::string(file) + "->" + unescape_uri_part(uri.substr(at + marker.size())));
    }
    if (!p.project.empty()) in_project(p.file, p.project, file);
    if (noting) p.digest = digest(0, raw.bytes);
  }

  // The Prepared of `raw` into `p`, whose texts are reused; with its
  // digest when `noting`.
  static void prepare(const NodeRecord& raw, Prepared& p, bool noting) {
    p.kept = false;
    p.file_module = false;
    p.project = {};
    p.has_parent = false;
    p.has_plain = false;
    p.digest = 0;
    const std::string_view file = raw.file;
    if (raw.id.empty() || !file.ends_with(".rs")) return;
    const std::string_view uri = raw.semantic_id;
    p.marker.clear();
    p.marker.append(1, '/').append(file).append(1, '#');
    const size_t at = uri.find(p.marker);
    if (!uri.starts_with("tessary://") || at == std::string_view::npos) return prepare_parsed(raw, p, noting);
    // The id after the file's marker, unescaped once: what the parse reads
    // and the plain id's end (the URI of a file's own module has none).
    std::optional<std::string_view> parent;
    const std::string_view written = uri.substr(at + p.marker.size());
    if (written == "MODULE") {
      p.file_module = true;
    } else {
      unescape_uri_part(written, p.rest);
      const std::optional<std::optional<std::string_view>> named = parent_in_rest(p.rest);
      if (!named) return prepare_parsed(raw, p, noting);
      parent = *named;
    }
    p.kept = true;
    p.project = uri.substr(0, at);
    // Two projects of one database may hold the same relative paths: every
    // index below is keyed by the file and the ids within the project, so
    // the project goes in front of both (the emitted ids stay the graph's).
    if (parent) {
      p.has_parent = true;
      in_project(p.parent, p.project, *parent);
    }
    p.has_plain = true;
    if (p.file_module) {
      in_project(p.plain, p.project, "MODULE#");
      p.plain.append(file);
    } else {
      in_project(p.plain, p.project, file);
      p.plain.append("->").append(p.rest);
    }
    if (!p.project.empty()) in_project(p.file, p.project, file);
    if (noting) p.digest = digest(0, raw.bytes);
  }

 public:
  // The kept facts' nodes made ready while they are read ahead: each node
  // by its kept place (with its digest; its metadata is pointed at again
  // when it is taken) and whether it is kept, with the texts made for them.
  struct PreparedNodes {
    std::deque<StringPool> pools;
    std::vector<Node> nodes;
    std::vector<char> kept;
  };

  // The PreparedNodes of `size` nodes, none of them kept yet.
  static std::shared_ptr<PreparedNodes> room_for(size_t size) {
    auto out = std::make_shared<PreparedNodes>();
    out->nodes.resize(size);
    out->kept.assign(size, 0);
    return out;
  }

  // The PreparedNodes of every node of `records`, on several threads for
  // many, each with a pool of its own; in `room` when it was made for as
  // many nodes (and not used yet).

  static std::shared_ptr<void> prepare_all(const RequestRecords& records, const std::atomic<bool>& dropped,
                                           std::shared_ptr<PreparedNodes> room) {
    // How many nodes a thread prepares between two looks at `dropped`.
    constexpr size_t kLookEvery = 4096;
    const size_t size = records.nodes.size();
    std::shared_ptr<PreparedNodes> out =
        room && room->nodes.size() == size && room->pools.empty() ? std::move(room) : room_for(size);
    const size_t threads = threads_for(size);
    out->pools.resize(threads);
    common::in_parts(size, threads, [&](size_t t, size_t begin, size_t end) {
      Recent recent;
      recent.pool = &out->pools[t];
      Prepared p;
      for (size_t i = begin; i < end; ++i) {
        if ((i - begin) % kLookEvery == 0 && dropped.load(std::memory_order_relaxed)) return;
        prepare(records.nodes[i], p, true);
        if (!p.kept) continue;
        out->nodes[i] = make_node(records.nodes[i], p, records.meta, recent);
        out->kept[i] = 1;
      }
    });
    if (dropped.load(std::memory_order_relaxed)) return nullptr;
    return out;
  }

 private:
  // The last texts a run of nodes kept (the members of one parent come one
  // after another; a file's nodes seldom do, and its text is then kept again).
  struct Recent {
    StringPool* pool = nullptr;
    std::string_view project, parent, file;

    // A kept copy of `text`: `last` when it is the same text, else a new
    // one in the pool (then kept as `last`). A text met again after others
    // is kept again: the indexes find texts by what they say, and looking
    // every text up in the pool's set cost more than the copies' room.
    std::string_view kept(std::string_view& last, std::string_view text) const {
      if (last.data() == nullptr || last != text) last = pool->keep(text);
      return last;
    }
  };

  // Each text is made once in its final form; a node's own id does not
  // repeat, and the others are kept once per run of nodes (Recent).
  static Node make_node(const NodeRecord& raw, const Prepared& p, const std::vector<MetaEntry>& meta, Recent& recent) {
    Node n;
    n.id = raw.id;
    n.type = raw.type;
    n.name = raw.name;
    n.file = raw.file;
    n.line = raw.line;
    n.column = raw.column;
    n.exported = raw.exported;
    n.metadata = Meta{meta.data() + raw.meta_begin, meta.data() + raw.meta_begin + raw.meta_count};
    n.parsed.file_module = p.file_module;
    if (!p.project.empty()) n.project = recent.kept(recent.project, p.project);
    if (p.has_parent) n.parsed.parent = recent.kept(recent.parent, p.parent);
    n.plain_id = p.has_plain ? recent.pool->keep(p.plain) : raw.semantic_id;
    if (!n.project.empty()) n.file = recent.kept(recent.file, p.file);
    n.digest = p.digest;
    return n;
  }

  // Appends the kept nodes of `raw` in their order, on several threads for
  // many. Each thread prepares and makes the nodes of one part of the
  // records at that part's place, keeping its texts in a pool of its own (a
  // text is found by what it says, never by where it is kept); the parts
  // are then closed up. One pass, with no list of prepared texts between
  // two: a node's texts are made and kept by the same thread, in working
  // texts that keep their room from node to node.
  //
  // Nodes of kept facts prepared ahead (RequestRecords::prepared_nodes) are
  // taken as they were made, their metadata pointed at in `meta`.
  void add_nodes(RequestRecords& request) {
    const std::vector<NodeRecord>& raw = request.nodes;
    const std::vector<MetaEntry>& meta = request.meta;
    auto* prepared = static_cast<PreparedNodes*>(request.prepared_nodes.get());
    const bool taking = prepared && request.kept_node_of.size() == raw.size();
    const size_t size = raw.size();
    // The list may hold default nodes made for them already (the room
    // given to the constructor): then nothing is added before them.
    const size_t first = nodes_.size() == raw.size() ? 0 : nodes_.size();
    const size_t threads = threads_for(size);
    while (pools_.size() + 1 < threads) pools_.emplace_back();
    nodes_.resize(first + size);
    // The file numbers of kept facts go with their nodes (index_items).
    const bool numbered = first == 0 && request.file_of_node.size() == size;
    if (numbered) {
      node_file_.resize(size);
      file_numbers_ = request.file_numbers;
    }
    std::vector<size_t> made(threads, 0);
    // A file's digest is a sum over its nodes, in any order: each thread
    // sums its own part's, one sum per file in the order of the part's first
    // node of each file, and the sums are added up in the parts' order. The
    // files so come in the order of their first nodes, whatever the number
    // of threads, which is the order of the reply and of the kept state.
    // (Nodes of one file rarely follow one another: each part finds its
    // file's sum by the file, so that only one sum per part and file is
    // added up after the threads.)
    std::vector<std::vector<std::pair<std::string_view, uint64_t>>> facts(threads);
    const auto fill = [&](size_t t) {
      Recent recent;
      recent.pool = t == 0 ? &pool_ : &pools_[t - 1];
      Prepared p;
      const size_t begin = size * t / threads;
      Node* out = nodes_.data() + first + begin;
      size_t count = 0;
      std::vector<std::pair<std::string_view, uint64_t>>& sums = facts[t];
      std::unordered_map<std::string_view, uint32_t> sum_of;  // by file, its place in sums
      for (size_t i = begin; i < size * (t + 1) / threads; ++i) {
        const uint32_t k = taking ? request.kept_node_of[i] : RequestRecords::kSentNode;
        if (k != RequestRecords::kSentNode && k < prepared->nodes.size()) {
          if (!prepared->kept[k]) continue;
          Node& n = out[count++];
          n = prepared->nodes[k];
          n.metadata = Meta{meta.data() + raw[i].meta_begin, meta.data() + raw[i].meta_begin + raw[i].meta_count};
          if (!noting_) n.digest = 0;
        } else {
          prepare(raw[i], p, noting_);
          if (!p.kept) continue;
          out[count++] = make_node(raw[i], p, meta, recent);
        }
        if (numbered) node_file_[begin + count - 1] = request.file_of_node[i];
        const Node& n = out[count - 1];
        if (!noting_) continue;
        const auto [at, added] = sum_of.try_emplace(n.file, static_cast<uint32_t>(sums.size()));
        if (added) sums.emplace_back(n.file, 0);
        sums[at->second].second += mix(n.digest);
      }
      made[t] = count;
    };
    std::vector<std::thread> workers;
    for (size_t t = 1; t < threads; ++t) workers.emplace_back(fill, t);
    fill(0);
    for (std::thread& w : workers) w.join();
    // Only the texts made for the prepared nodes are read from here on.
    if (taking) {
      prepared->nodes = {};
      prepared->kept = {};
    }
    size_t count = first + made[0];
    for (size_t t = 1; t < threads; ++t) {
      const auto begin = nodes_.begin() + static_cast<ptrdiff_t>(first + size * t / threads);
      if (begin != nodes_.begin() + static_cast<ptrdiff_t>(count)) {
        std::move(begin, begin + static_cast<ptrdiff_t>(made[t]), nodes_.begin() + static_cast<ptrdiff_t>(count));
        if (numbered) {
          const auto numbers = node_file_.begin() + static_cast<ptrdiff_t>(size * t / threads);
          std::move(numbers, numbers + static_cast<ptrdiff_t>(made[t]),
                    node_file_.begin() + static_cast<ptrdiff_t>(count));
        }
      }
      count += made[t];
    }
    nodes_.resize(count);
    if (numbered) node_file_.resize(count);
    list_kinds();
    for (const auto& part : facts) {
      for (const auto& [file, sum] : part) file_facts_[file] += sum;
    }
  }

  // The nodes that only a few passes read, in node order: the files' own
  // module nodes, and the traits and impl blocks (a few percent of them).
  void list_kinds() {
    const size_t threads = threads_for(nodes_.size());
    std::vector<std::vector<uint32_t>> modules(threads), traits(threads);
    common::in_parts(nodes_.size(), threads, [&](size_t t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const Node& n = nodes_[i];
        if (n.parsed.file_module) modules[t].push_back(static_cast<uint32_t>(i));
        if (n.type == "TRAIT" || n.type == "IMPL_BLOCK") traits[t].push_back(static_cast<uint32_t>(i));
      }
    });
    for (size_t t = 0; t < threads; ++t) {
      file_module_nodes_.insert(file_module_nodes_.end(), modules[t].begin(), modules[t].end());
      trait_and_impl_nodes_.insert(trait_and_impl_nodes_.end(), traits[t].begin(), traits[t].end());
    }
  }

  void index_crates(const CrateNames& names) {
    std::set<std::string> dirs;
    for (const uint32_t i : file_module_nodes_) {
      const Node& n = nodes_[i];
      const std::string dir = crate_dir_of_root(n.file);
      if (dir == "-") continue;
      dirs.insert(dir);
      dir_project_[dir] = std::string(n.project);
    }
    for (const std::string& dir : dirs) {
      std::string name;
      const std::string own = within_project(dir);
      if (const auto known = names.find(own); known != names.end()) name = known->second;
      if (name.empty()) {
        std::string folder = own.empty() ? std::string() : own.substr(0, own.size() - 1);
        folder = last_segment_of_folder(folder);
        name = folder;
      }
      std::replace(name.begin(), name.end(), '-', '_');
      crate_dirs_.push_back(dir);
      // A crate name means a crate of the same project.
      if (!name.empty()) crate_by_name_.emplace(dir_project_[dir] + '\n' + name, dir);
    }
    // Longest folders first, so that a nested crate wins over its parent.
    std::sort(crate_dirs_.begin(), crate_dirs_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // `#[path = "p"] mod x;` puts the file p (beside the declaring file)
    // at module x of the declaring file's module.
    for (const uint32_t i : file_module_nodes_) {
      const Node& n = nodes_[i];
      const json* declared = n.metadata.list("modules");
      if (!declared || !declared->is_array()) continue;
      const std::optional<ModuleKey> parent = module_of_file(n.file);
      if (!parent) continue;
      const size_t slash = n.file.rfind('/');
      const std::string dir = slash == std::string::npos ? std::string() : std::string(n.file.substr(0, slash + 1));
      for (const json& m : *declared) {
        const std::string path = text(m, "path");
        const std::string name = text(m, "name");
        if (const std::string seen = text(m, "visibility"); !seen.empty() && seen != "pub" && !name.empty()) {
          private_modules_.insert(child(*parent, name));
        }
        if (path.empty() || name.empty() || path.starts_with("/")) continue;
        path_modules_[normalize(dir + path)] = child(*parent, name);
      }
    }
  }

  // "a/./b/../c" as "a/c".
  static std::string normalize(const std::string& path) {
    std::vector<std::string> kept;
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      const std::string part = path.substr(start, slash - start);
      if (part == "..") {
        if (!kept.empty()) kept.pop_back();
      } else if (part != "." && !part.empty()) {
        kept.push_back(part);
      }
      start = slash + 1;
    }
    std::string out;
    for (const std::string& part : kept) out += (out.empty() ? "" : "/") + part;
    return out;
  }

  static std::string last_segment_of_folder(const std::string& folder) {
    const size_t slash = folder.rfind('/');
    return slash == std::string::npos ? folder : folder.substr(slash + 1);
  }

  // The module of a file, when the file lies below a crate's src/.
  std::optional<ModuleKey> module_of_file(std::string_view file) const {
    if (const auto declared = path_modules_.find(std::string(file)); declared != path_modules_.end()) {
      return declared->second;
    }
    for (const std::string& dir : crate_dirs_) {
      const std::string src = dir + "src/";
      if (!file.starts_with(src)) continue;
      std::string rel(file.substr(src.size()));
      if (rel.ends_with(".rs")) rel.resize(rel.size() - 3);
      if (rel == "lib" || rel == "main") return ModuleKey{dir, ""};
      if (rel.ends_with("/mod")) rel.resize(rel.size() - 4);
      if (rel.starts_with("bin/")) return std::nullopt;
      std::string path;
      for (const char c : rel) {
        if (c == '/') {
          path += "::";
        } else {
          path.push_back(c);
        }
      }
      return ModuleKey{dir, path};
    }
    return std::nullopt;
  }

  // The module of each node's file into `file_modules`, found once per file
  // number: no text is hashed. False (nothing entered) when the nodes have
  // no numbers, or when two nodes of one number name different files (the
  // numbers come from kept facts; they are only trusted where they agree
  // with the texts).
  bool modules_by_number(std::vector<const ModuleKey*>& file_modules) {
    if (node_file_.size() != nodes_.size() || nodes_.empty()) return false;
    constexpr uint32_t kNone = 0xffffffff;
    std::vector<uint32_t> first(file_numbers_, kNone);  // by number, its first node
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const uint32_t f = node_file_[i];
      if (f >= file_numbers_) return false;
      if (first[f] == kNone) first[f] = static_cast<uint32_t>(i);
    }
    const size_t threads = threads_for(nodes_.size());
    std::vector<char> agrees(threads, 1);
    common::in_parts(nodes_.size(), threads, [&](size_t t, size_t begin, size_t end) {
      for (size_t i = begin; i < end && agrees[t]; ++i) {
        if (nodes_[i].file != nodes_[first[node_file_[i]]].file) agrees[t] = 0;
      }
    });
    if (std::find(agrees.begin(), agrees.end(), 0) != agrees.end()) return false;
    // The files' modules are found on several threads (module_of_file only
    // reads), and kept on this one.
    std::vector<std::optional<ModuleKey>> found(file_numbers_);
    common::in_parts(file_numbers_, threads_for(file_numbers_ * size_t{32}), [&](size_t, size_t begin, size_t end) {
      for (size_t f = begin; f < end; ++f) {
        if (first[f] != kNone) found[f] = module_of_file(nodes_[first[f]].file);
      }
    });
    std::vector<const ModuleKey*> by_number(file_numbers_, nullptr);
    file_module_.reserve(file_module_.size() + file_numbers_);
    for (uint32_t f = 0; f < file_numbers_; ++f) {
      if (!found[f]) continue;
      by_number[f] = &*modules_.insert(*found[f]).first;
      file_module_.try_emplace(nodes_[first[f]].file, std::move(*found[f]));
    }
    common::in_parts(nodes_.size(), threads, [&](size_t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) file_modules[i] = by_number[node_file_[i]];
    });
    modules_by_number_count.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void index_items() {
    // The module of each node's file, found once for each file; each module
    // is kept once (modules_), and nodes and item lists point at it.
    std::vector<const ModuleKey*> file_modules(nodes_.size(), nullptr);
    if (!modules_by_number(file_modules)) {
      // Hundreds of thousands of nodes share some ten thousand files: the
      // nodes are read on several threads, each part listing its files as
      // they first come (a file's nodes seldom follow one another). Each
      // file's module is then found once, the parts' lists taken in order,
      // so the files are met in the nodes' order, as one pass would meet
      // them, and the parts point their nodes at their files' modules.
      struct Part {
        std::unordered_map<std::string_view, uint32_t> index;  // by file, its place in files
        std::vector<std::string_view> files;
        std::vector<const ModuleKey*> modules;  // by place in files
      };
      const size_t threads = threads_for(nodes_.size());
      std::vector<Part> parts(threads);
      std::vector<uint32_t> file_in_part(nodes_.size());
      common::in_parts(nodes_.size(), threads, [&](size_t t, size_t begin, size_t end) {
        Part& part = parts[t];
        std::string_view last_file;
        uint32_t last = 0;
        for (size_t i = begin; i < end; ++i) {
          const std::string_view file = nodes_[i].file;
          if (i == begin || file != last_file) {
            const auto [at, added] = part.index.try_emplace(file, static_cast<uint32_t>(part.files.size()));
            if (added) part.files.push_back(file);
            last_file = file;
            last = at->second;
          }
          file_in_part[i] = last;
        }
      });
      std::unordered_map<std::string_view, const ModuleKey*> modules_of_files;
      for (Part& part : parts) {
        part.modules.reserve(part.files.size());
        for (const std::string_view file : part.files) {
          auto known = modules_of_files.find(file);
          if (known == modules_of_files.end()) {
            const std::optional<ModuleKey> found = module_of_file(file);
            const ModuleKey* kept = nullptr;
            if (found) {
              kept = &*modules_.insert(*found).first;
              file_module_.try_emplace(file, *found);
            }
            known = modules_of_files.emplace(file, kept).first;
          }
          part.modules.push_back(known->second);
        }
      }
      common::in_parts(nodes_.size(), threads, [&](size_t t, size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) file_modules[i] = parts[t].modules[file_in_part[i]];
      });
    }
    index_members(file_modules);
  }

  // What index_members enters a node in, read from the node once.
  enum MemberKind : uint8_t {
    kItem = 1,    // an item of its module (a binding or a declaration at module level)
    kGlob = 2,    // a glob binding
    kImpl = 4,    // an impl block
    kChild = 8,   // a member of its parent
    kLocal = 16,  // a local of its parent
    kCall = 32,   // a call, by its position
  };

  // The modules' items and globs, the types' impls, each module's node, the
  // members and locals of each parent and the calls by position, with each
  // node's module. The nodes are read once on several threads; each index
  // is then filled in shards by its key's hash, one thread per shard
  // reading the nodes in order, so that every list holds its nodes in node
  // order (and a call's last node wins), as one pass would fill it. The
  // few nodes that make inline modules are entered on this thread first,
  // the modules' own nodes and the impls by a part beside the shards.
  void index_members(const std::vector<const ModuleKey*>& file_modules) {
    const size_t size = nodes_.size();
    const size_t threads = threads_for(size);
    node_module_.assign(size, nullptr);
    std::vector<uint8_t> kinds(size, 0);
    std::vector<uint8_t> item_shard(size, 0), member_shard(size, 0), call_shard(size, 0);
    std::vector<std::vector<uint32_t>> inline_parts(threads);
    const auto shard_of = [threads](size_t hash) { return static_cast<uint8_t>(mix(hash) % threads); };
    children_.reset(threads);
    locals_.reset(threads);
    calls_at_.reset(threads);
    common::in_parts(size, threads, [&](size_t t, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const Node& n = nodes_[i];
        if (!file_modules[i] || n.parsed.file_module) continue;
        uint8_t kind = 0;
        if (n.type == "IMPORT_BINDING") {
          kind = kItem | (n.name == "*" ? kGlob : 0);
        } else {
          if (is_item_type(n.type) && !n.parsed.parent) kind |= kItem;
          if (n.type == "IMPL_BLOCK") kind |= kImpl;
        }
        if (n.parsed.parent) {
          if (n.type == "FUNCTION" || n.type == "TYPE_SIGNATURE" || n.type == "RECORD_FIELD") kind |= kChild;
          if (n.type == "VARIABLE" || n.type == "PARAMETER") kind |= kLocal;
          // The two maps have the same keys and as many shards.
          if (kind & (kChild | kLocal)) member_shard[i] = static_cast<uint8_t>(children_.shard_of(*n.parsed.parent));
        }
        if (n.type == "CALL") {
          kind |= kCall;
          call_shard[i] = static_cast<uint8_t>(calls_at_.shard_of({n.file, n.line, n.column}));
        }
        kinds[i] = kind;
        if (!text(n.metadata, "inlineModule").empty()) {
          inline_parts[t].push_back(static_cast<uint32_t>(i));
        } else {
          node_module_[i] = file_modules[i];
          item_shard[i] = shard_of(std::hash<const void*>()(file_modules[i]));
        }
      }
    });
    // Inside `mod a { mod b { .. } }` the module is the file's a::b.
    for (const std::vector<uint32_t>& part : inline_parts) {
      for (const uint32_t i : part) {
        ModuleKey inner = *file_modules[i];
        for (const std::string& name : split_path(text(nodes_[i].metadata, "inlineModule"))) {
          inner = child(inner, name);
          inline_modules_.insert(inner);
        }
        node_module_[i] = &*modules_.insert(std::move(inner)).first;
        item_shard[i] = shard_of(std::hash<const void*>()(node_module_[i]));
      }
    }
    struct Shard {
      std::map<ModuleKey, std::map<std::string, std::vector<size_t>>> items;
      std::map<ModuleKey, std::vector<size_t>> globs;
    };
    std::vector<Shard> shards(threads);
    // One part per shard, and one more for the modules' nodes and the
    // impls (a few percent of the nodes, listed in node order).
    common::in_parts(threads + 1, threads + 1, [&](size_t t, size_t, size_t) {
      if (t == threads) {
        for (const uint32_t i : file_module_nodes_) {
          if (file_modules[i]) module_node_[*file_modules[i]] = i;
        }
        for (const uint32_t i : trait_and_impl_nodes_) {
          if (kinds[i] & kImpl) impls_[{node_module_[i]->crate, last_segment(nodes_[i].name)}].push_back(i);
        }
        return;
      }
      Shard& shard = shards[t];
      auto& children = children_.shard(t);
      auto& locals = locals_.shard(t);
      auto& calls = calls_at_.shard(t);
      // The item lists of the module met last: a module's nodes mostly
      // follow one another.
      const ModuleKey* last = nullptr;
      std::map<std::string, std::vector<size_t>>* last_items = nullptr;
      for (size_t i = 0; i < size; ++i) {
        const uint8_t kind = kinds[i];
        if (kind == 0) continue;
        const Node& n = nodes_[i];
        if ((kind & kItem) && item_shard[i] == t) {
          const ModuleKey* module = node_module_[i];
          if (module != last) {
            last = module;
            last_items = &shard.items[*module];
          }
          (*last_items)[std::string(n.name)].push_back(i);
          if (kind & kGlob) shard.globs[*module].push_back(i);
        }
        if ((kind & kChild) && member_shard[i] == t) children[*n.parsed.parent].push_back(i);
        if ((kind & kLocal) && member_shard[i] == t) locals[*n.parsed.parent].push_back(i);
        if ((kind & kCall) && call_shard[i] == t) calls[{n.file, n.line, n.column}] = i;
      }
    });
    // The shards' modules are apart: each merge moves its entries whole.
    for (Shard& shard : shards) {
      items_.merge(shard.items);
      globs_.merge(shard.globs);
    }
  }

  std::optional<ModuleKey> parent_module(const ModuleKey& m) const {
    if (m.path.empty()) return std::nullopt;
    const size_t cut = m.path.rfind("::");
    return ModuleKey{m.crate, cut == std::string::npos ? std::string() : m.path.substr(0, cut)};
  }

  std::string project_of_crate(const std::string& dir) const {
    const auto hit = dir_project_.find(dir);
    return hit == dir_project_.end() ? std::string() : hit->second;
  }

  bool module_exists(const ModuleKey& m) {
    note_module('M', m);
    return module_node_.contains(m) || inline_modules_.contains(m);
  }

  // The module a node is declared in (an inline module's, or its file's).
  const ModuleKey* module_of(size_t node) const {
    return node < node_module_.size() ? node_module_[node] : nullptr;
  }

  ModuleKey child(const ModuleKey& m, const std::string& name) const {
    return ModuleKey{m.crate, m.path.empty() ? name : m.path + "::" + name};
  }

  // What `name` names inside module `m`: its own item (a declaration before
  // a binding), a child module, or what a glob brings in.
  std::optional<Target> lookup(const ModuleKey& m, const std::string& name, int depth) {
    if (depth > 16) return std::nullopt;
    note_module('I', m, name);
    const auto module_items = items_.find(m);
    if (module_items != items_.end()) {
      const auto hit = module_items->second.find(name);
      if (hit != module_items->second.end()) {
        std::optional<size_t> declaration;
        std::optional<size_t> binding;
        size_t declarations = 0;
        for (const size_t i : hit->second) {
          if (nodes_[i].type == "IMPORT_BINDING") {
            binding = binding ? binding : std::optional<size_t>(i);
          } else {
            ++declarations;
            // A type and a function of one name live in two namespaces: the
            // type is what a path continues through, both are candidates.
            if (!declaration || is_type_item(nodes_[i].type)) declaration = i;
          }
        }
        // Two functions of one name at module level (`#[cfg]` variants,
        // functions nested in two functions) decide nothing.
        if (declaration && declarations > 1 && !is_type_item(nodes_[*declaration].type)) return std::nullopt;
        if (declaration) return Target{std::nullopt, *declaration};
        // A module and a re-exported item of one name: the module (a `use`
        // of it brings both namespaces; paths go on through the module).
        if (binding && module_exists(child(m, name))) {
          // A call names the value: the function re-exported under the
          // module's name (`mod empty; pub use empty::empty;`, `empty()`).
          if (work().prefer_function) {
            if (std::optional<Target> item = resolve_binding(*binding, depth + 1);
                item && item->is_node() && nodes_[item->node].type == "FUNCTION") {
              return item;
            }
          }
          return Target{child(m, name)};
        }
        // A name the module re-exports from outside the workspace (`pub use
        // std::sync::Arc`) is declared there by its `use`.
        if (binding) {
          if (std::optional<Target> through = resolve_binding(*binding, depth + 1)) return through;
          return Target{std::nullopt, *binding};
        }
      }
    }
    if (module_exists(child(m, name))) return Target{child(m, name)};
    note_module('G', m);
    const auto globs = globs_.find(m);
    if (globs != globs_.end()) {
      for (const size_t glob : globs->second) {
        const std::optional<Target> source = resolve_binding(glob, depth + 1);
        if (!source || !source->module) continue;
        if (std::optional<Target> hit = lookup(*source->module, name, depth + 1)) return hit;
      }
    }
    return std::nullopt;
  }

  // lookup for one segment of a path: only the last one of a call's path
  // prefers the function of a module's name.
  std::optional<Target> lookup_segment(const ModuleKey& m, const std::string& name, int depth, bool last) {
    bool& prefer_function = work().prefer_function;
    const bool outer = prefer_function;
    prefer_function = outer && last;
    std::optional<Target> t = lookup(m, name, depth);
    prefer_function = outer;
    return t;
  }

  // The first `use` binding of `name` in module `m`.
  std::optional<size_t> binding_named(const ModuleKey& m, const std::string& name) {
    note_module('I', m, name);
    const auto module_items = items_.find(m);
    if (module_items == items_.end()) return std::nullopt;
    const auto hit = module_items->second.find(name);
    if (hit == module_items->second.end()) return std::nullopt;
    for (const size_t i : hit->second) {
      if (nodes_[i].type == "IMPORT_BINDING") return i;
    }
    return std::nullopt;
  }

  // A path from module `m`: `crate`, `self`, `super`, a workspace crate's
  // name, or a name of `m`, then modules down to the last segment.
  std::optional<Target> resolve_path(const ModuleKey& m, const std::vector<std::string>& segments, int depth) {
    if (segments.empty() || depth > 16) return std::nullopt;
    std::optional<Target> current;
    size_t i = 1;
    const std::string& first = segments[0];
    if (first == "crate") {
      current = Target{ModuleKey{m.crate, ""}};
    } else if (first == "self") {
      current = Target{m};
    } else if (first == "super") {
      std::optional<ModuleKey> up = parent_module(m);
      while (up && i < segments.size() && segments[i] == "super") {
        up = parent_module(*up);
        ++i;
      }
      if (!up) return std::nullopt;
      current = Target{*up};
    } else if (segments.size() > 1 && module_exists(child(m, first))) {
      // A path goes on through modules: `scope::Scope` names the module
      // scope even where a function scope is in view (another namespace).
      current = Target{child(m, first)};
    } else if (std::optional<Target> local = lookup_segment(m, first, depth, segments.size() == 1)) {
      current = local;
    } else if (const auto krate = crate_by_name_.find(project_of_crate(m.crate) + '\n' + first);
               krate != crate_by_name_.end()) {
      current = Target{ModuleKey{krate->second, ""}};
    } else {
      return std::nullopt;
    }
    for (; i < segments.size(); ++i) {
      if (!current->module) return std::nullopt;  // through a type: the caller handles Type::item
      if (i + 1 < segments.size() && module_exists(child(*current->module, segments[i]))) {
        current = Target{child(*current->module, segments[i])};
        continue;
      }
      const ModuleKey owner = *current->module;
      current = lookup_segment(owner, segments[i], depth + 1, i + 1 == segments.size());
      if (!current) return std::nullopt;
      // From another crate, a private module and a re-exported item of one
      // name (`mod scope; pub use self::scope::scope;`) name the item: the
      // module cannot be seen there.
      if (i + 1 == segments.size() && current->module && owner.crate != m.crate &&
          private_modules_.contains(*current->module)) {
        if (std::optional<size_t> binding = binding_named(owner, segments[i])) {
          if (std::optional<Target> item = resolve_binding(*binding, depth + 1); item && item->is_node()) current = item;
        }
      }
    }
    return current;
  }

  std::optional<Target> resolve_binding(size_t binding, int depth) {
    if (depth > 16) return std::nullopt;
    // What a binding names in a call's path may differ (the function of a
    // module's name): kept apart.
    Work& w = work();
    auto& cache = w.prefer_function ? w.function_binding_cache : w.binding_cache;
    const auto cached = cache.find(binding);
    if (cached != cache.end()) {
      reuse(cached->second.keys);
      return cached->second.value;
    }
    cache[binding] = {};  // a cycle of re-exports resolves to nothing
    open_frame();
    const Node& b = nodes_[binding];
    const ModuleKey* module = module_of(binding);
    std::optional<Target> target;
    if (module) {
      std::vector<std::string> segments = split_path(text(b.metadata, "source"));
      if (!segments.empty() && (segments.back() == "*" || segments.back() == "self")) segments.pop_back();
      if (!segments.empty()) target = resolve_path(*module, segments, depth + 1);
      if (b.name == "*" && target && !target->module) target.reset();
    }
    cache[binding] = {target, close_frame()};
    return target;
  }

  std::string_view target_id(const Target& t) {
    static const std::string_view kNone;
    if (t.is_node()) return nodes_[t.node].id;
    note_module('M', *t.module);
    const auto module = module_node_.find(*t.module);
    return module == module_node_.end() ? kNone : nodes_[module->second].id;
  }

  void emit(std::string_view src, std::string_view dst, const char* type, const char* via) {
    if (src.empty() || dst.empty() || src == dst) return;
    work().out.push_back(Emitted{std::string(src), std::string(dst), type, via});
  }

  void resolve_binding_edge(size_t binding) {
    const std::optional<Target> target = resolve_binding(binding, 0);
    if (target) emit(nodes_[binding].id, target_id(*target), "IMPORTS_FROM", "rust-use");
  }

  // The impl blocks of a type node, in its crate.
  std::vector<size_t> impls_of(size_t type_node) {
    const Node& t = nodes_[type_node];
    const auto module = file_module_.find(t.file);
    if (module == file_module_.end()) return {};
    note('H', module->second.crate, t.name);
    const auto hit = impls_.find({module->second.crate, std::string(t.name)});
    return hit == impls_.end() ? std::vector<size_t>{} : hit->second;
  }

  std::vector<size_t> members(const Node& owner, std::string_view name, const char* type) {
    std::vector<size_t> out;
    note('C', owner.plain_id);
    const auto hit = children_.find(owner.plain_id);
    if (hit == children_.end()) return out;
    for (const size_t i : hit->second) {
      if (nodes_[i].name == name && nodes_[i].type == type) out.push_back(i);
    }
    return out;
  }

  // The method `name` of a type: in its inherent impls first, then in its
  // trait impls, then a default method of a trait it implements.
  std::optional<size_t> method_of(size_t type_node, std::string_view name) {
    std::vector<size_t> inherent, traits;
    for (const size_t impl : impls_of(type_node)) {
      const bool is_trait = !text(nodes_[impl].metadata, "trait").empty();
      for (const size_t m : members(nodes_[impl], name, "FUNCTION")) (is_trait ? traits : inherent).push_back(m);
    }
    if (inherent.size() == 1) return inherent[0];
    if (!inherent.empty()) return std::nullopt;
    if (traits.size() == 1) return traits[0];
    if (!traits.empty()) return std::nullopt;
    std::vector<size_t> defaults;
    for (const size_t impl : impls_of(type_node)) {
      const std::optional<size_t> trait = trait_of_impl(impl);
      if (!trait) continue;
      for (const size_t m : members(nodes_[*trait], name, "FUNCTION")) defaults.push_back(m);
    }
    if (defaults.size() == 1) return defaults[0];
    if (nodes_[type_node].type == "TRAIT") return trait_method(type_node, name, 0);
    return std::nullopt;
  }

  // The default method `name` of a trait or, failing that, of one of its
  // supertraits (`trait A: B`): one, or none.
  std::optional<size_t> trait_method(size_t trait, std::string_view name, int depth) {
    const std::vector<size_t> own = members(nodes_[trait], name, "FUNCTION");
    if (own.size() == 1) return own[0];
    if (!own.empty() || depth > 4) return std::nullopt;
    const json* supertraits = nodes_[trait].metadata.list("supertraits");
    const ModuleKey* module = module_of(trait);
    if (!supertraits || !supertraits->is_array() || !module) return std::nullopt;
    std::optional<size_t> found;
    for (const json& written : *supertraits) {
      if (!written.is_string()) continue;
      const std::optional<Target> t = resolve_path(*module, split_path(written.get<std::string>()), 0);
      if (!t || !t->is_node() || nodes_[t->node].type != "TRAIT") continue;
      if (const std::optional<size_t> hit = trait_method(t->node, name, depth + 1)) {
        if (found && *found != *hit) return std::nullopt;
        found = hit;
      }
    }
    return found;
  }

  std::optional<size_t> trait_of_impl(size_t impl) {
    const Node& n = nodes_[impl];
    const ModuleKey* module = module_of(impl);
    if (!module) return std::nullopt;
    const std::optional<Target> trait = resolve_path(*module, split_path(text(n.metadata, "trait")), 0);
    if (!trait || !trait->is_node() || nodes_[trait->node].type != "TRAIT") return std::nullopt;
    return trait->node;
  }

  // A type written in module `m` ("Counter", "crate::a::Counter").
  std::optional<size_t> resolve_type(const ModuleKey& m, std::string_view written) {
    if (written.empty() || written.starts_with("<") || written.starts_with("impl ") || written.starts_with("dyn "))
      return std::nullopt;
    const std::optional<Target> t = resolve_path(m, split_path(written), 0);
    if (!t || !t->is_node() || !is_type_item(nodes_[t->node].type)) return std::nullopt;
    return t->node;
  }

  // The type of the impl block that encloses the function `function` (its
  // id's parent), as a type node.
  std::optional<size_t> self_type(const Node& function, const ModuleKey& m) {
    if (!function.parsed.parent) return std::nullopt;
    note('P', *function.parsed.parent);
    const auto impl = by_plain_.find(*function.parsed.parent);
    if (impl == by_plain_.end()) return std::nullopt;
    const Node& block = nodes_[impl->second];
    if (block.type == "TRAIT") return impl->second;
    if (block.type != "IMPL_BLOCK") return std::nullopt;
    return resolve_type(m, block.name);
  }

  // The type of the value a binding was made from: `T::f(..)` / `T {..}`
  // calls name T; a call to a function with a return type names that type.
  std::optional<size_t> type_from_initializer(size_t binding, const ModuleKey& m, int depth) {
    note('F', nodes_[binding].id);
    const auto inits = assigned_from_.find(binding);
    if (inits == assigned_from_.end() || depth > 4) return std::nullopt;
    for (const size_t init : inits->second) {
      const Node& i = nodes_[init];
      if (i.type != "CALL" || flag(i.metadata, "macro")) continue;
      const std::vector<std::string> segments = split_path(i.name);
      if (!flag(i.metadata, "method") && segments.size() >= 2) {
        std::vector<std::string> prefix(segments.begin(), segments.end() - 1);
        if (prefix.size() == 1 && prefix[0] == "Self") continue;
        const std::optional<Target> t = resolve_path(m, prefix, 0);
        if (t && t->is_node() && is_type_item(nodes_[t->node].type)) return t->node;
      }
      // `T(..)`: a tuple struct's constructor makes a T.
      if (!flag(i.metadata, "method") && !segments.empty() && !segments.back().empty() &&
          std::isupper(static_cast<unsigned char>(segments.back()[0]))) {
        const std::optional<Target> t = resolve_path(m, segments, 0);
        if (t && t->is_node() && nodes_[t->node].type == "STRUCT") return t->node;
      }
      if (const std::optional<size_t> t = type_returned_by(init, m)) return t;
    }
    return std::nullopt;
  }

  // The type a call returns: its callee's return type (`Self` being the
  // callee's impl type), written in the callee's module. `x.unwrap()` and
  // `x.expect(..)` give the T of the Result<T, E> or Option<T> that the
  // call x returns.
  std::optional<size_t> type_returned_by(size_t call, const ModuleKey& m, bool unwrapped = false) {
    const Node& c = nodes_[call];
    if (!unwrapped && flag(c.metadata, "method") && (c.name == "unwrap" || c.name == "expect")) {
      const json* at = c.metadata.list("receiverCallAt");
      if (!at || !at->is_array() || at->size() != 2 || !(*at)[0].is_number_integer()) return std::nullopt;
      note_call_at(c.file, (*at)[0].get<int64_t>(), (*at)[1].get<int64_t>());
      const auto inner = calls_at_.find({c.file, (*at)[0].get<int64_t>(), (*at)[1].get<int64_t>()});
      if (inner == calls_at_.end() || inner->second == call) return std::nullopt;
      return type_returned_by(inner->second, m, true);
    }
    const std::optional<size_t> callee = call_target(call, m);
    if (!callee) return std::nullopt;
    const ModuleKey* callee_module = module_of(*callee);
    if (!callee_module) return std::nullopt;
    // The analyzer writes the T of a Result<T, E> or Option<T> return type
    // as returnsWrapped.
    const std::string_view returns = text(nodes_[*callee].metadata, unwrapped ? "returnsWrapped" : "returnType");
    if (returns == "Self") return self_type(nodes_[*callee], *callee_module);
    return resolve_type(*callee_module, returns);
  }

  // The type of a method call's receiver when the file tells it.
  std::optional<size_t> receiver_type(const Node& call, const Node& function, const ModuleKey& m) {
    const std::string receiver(text(call.metadata, "receiver"));
    if (receiver == "self") return self_type(function, m);
    // `a.b.c.m()`: the base's type, then each field's declared type,
    // written in the module of the struct that declares it.
    if (const std::string chain(text(call.metadata, "receiverPath")); !chain.empty()) {
      std::vector<std::string> parts;
      for (size_t start = 0;;) {
        const size_t dot = chain.find('.', start);
        parts.push_back(chain.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
      }
      std::optional<size_t> type = parts[0] == "self" ? self_type(function, m) : binding_type(parts[0], call, function, m);
      for (size_t i = 1; type && i < parts.size(); ++i) {
        const std::vector<size_t> fields = members(nodes_[*type], parts[i], "RECORD_FIELD");
        const ModuleKey* owner_module = module_of(*type);
        if (fields.size() != 1 || !owner_module) return std::nullopt;
        type = resolve_type(*owner_module, text(nodes_[fields[0]].metadata, "typeAnnotation"));
      }
      return type;
    }
    // A receiver that is a call: the type its callee returns (`Self` being
    // the callee's impl type), written in the callee's module.
    if (const json* at = call.metadata.list("receiverCallAt");
        at && at->is_array() && at->size() == 2 && (*at)[0].is_number_integer()) {
      note_call_at(call.file, (*at)[0].get<int64_t>(), (*at)[1].get<int64_t>());
      const auto inner = calls_at_.find({call.file, (*at)[0].get<int64_t>(), (*at)[1].get<int64_t>()});
      if (inner == calls_at_.end()) return std::nullopt;
      return type_returned_by(inner->second, m);
    }
    // `self.field.m()`: the analyzer writes the field's name with selfField.
    const bool self_field = flag(call.metadata, "selfField");
    if (self_field || (receiver.starts_with("self.") && receiver.find_first_of(".(", 5) == std::string::npos)) {
      const std::optional<size_t> owner = self_type(function, m);
      if (!owner) return std::nullopt;
      const std::vector<size_t> fields =
          members(nodes_[*owner], self_field ? receiver : receiver.substr(5), "RECORD_FIELD");
      if (fields.size() != 1) return std::nullopt;
      return resolve_type(m, text(nodes_[fields[0]].metadata, "typeAnnotation"));
    }
    if (receiver.empty() || receiver.find_first_not_of(
                                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos) {
      return std::nullopt;
    }
    return binding_type(receiver, call, function, m);
  }

  // The type of the binding `receiver` that a call in `function` reads: the
  // bindings of that name in the function before the call, latest first,
  // the first whose type is known (a binding in a block that ended before
  // the call may come first; its type is unknown more often than it
  // differs).
  std::optional<size_t> binding_type(const std::string& receiver, const Node& call, const Node& function,
                                     const ModuleKey& m) {
    note('L', function.plain_id);
    const auto locals = locals_.find(function.plain_id);
    if (locals == locals_.end()) return std::nullopt;
    std::vector<size_t> bindings;
    for (const size_t i : locals->second) {
      if (nodes_[i].name == receiver && nodes_[i].line <= call.line) bindings.push_back(i);
    }
    std::stable_sort(bindings.begin(), bindings.end(),
                     [&](size_t a, size_t b) { return nodes_[a].line > nodes_[b].line; });
    for (const size_t binding : bindings) {
      const std::string_view annotation = text(nodes_[binding].metadata, "typeAnnotation");
      std::optional<size_t> type;
      if (annotation == "Self") {
        type = self_type(function, m);
      } else if (!annotation.empty()) {
        type = resolve_type(m, annotation);
      } else {
        type = type_from_initializer(binding, m, 0);
      }
      if (type || !annotation.empty()) return type;
    }
    return std::nullopt;
  }

  // Default methods of the workspace's traits by project and name, and the
  // names of methods that something other than such a trait may supply: a
  // type's own impl, or the impl of a trait from outside the workspace.
  void index_trait_methods() {
    for (const uint32_t i : trait_and_impl_nodes_) {
      const Node& n = nodes_[i];
      const auto methods = children_.find(n.plain_id);
      if (methods == children_.end()) continue;
      const bool from_workspace_trait = n.type == "IMPL_BLOCK" && !text(n.metadata, "trait").empty() &&
                                        trait_of_impl(i).has_value();
      for (const size_t f : methods->second) {
        if (nodes_[f].type != "FUNCTION") continue;
        const std::string key = std::string(n.project) + '\n' + std::string(nodes_[f].name);
        if (n.type == "TRAIT") {
          trait_defaults_[key].push_back(f);
        } else if (!from_workspace_trait) {
          other_methods_.insert(key);
        }
      }
    }
  }

  // A method call on a receiver of unknown type: the default method of the
  // one workspace trait in scope at the call (declared or imported in its
  // module, globs included) that has a method of that name, where no type's
  // own method, no outside trait's impl and no method of the standard
  // library's common types and traits could be meant instead.
  std::optional<size_t> trait_method_in_scope(const Node& call, const ModuleKey& m) {
    if (is_common_std_method(call.name)) return std::nullopt;
    const std::string key = std::string(call.project) + '\n' + std::string(call.name);
    note('T', key);
    if (other_methods_.contains(key)) return std::nullopt;
    const auto defaults = trait_defaults_.find(key);
    if (defaults == trait_defaults_.end()) return std::nullopt;
    std::optional<size_t> found;
    for (const size_t method : defaults->second) {
      note('P', *nodes_[method].parsed.parent);
      const auto trait = by_plain_.find(*nodes_[method].parsed.parent);
      if (trait == by_plain_.end()) continue;
      const std::optional<Target> seen = lookup(m, std::string(nodes_[trait->second].name), 0);
      if (!seen || !seen->is_node() || seen->node != trait->second) continue;
      if (found && *found != method) return std::nullopt;
      found = method;
    }
    return found;
  }

  // Methods of the standard library's iterators, options, results,
  // collections, strings and derivable traits: a receiver of unknown type
  // may well be one of those.
  static bool is_common_std_method(std::string_view name) {
    static const std::set<std::string, std::less<>> kNames = {
        "all", "and_then", "any", "as_mut", "as_ptr", "as_ref", "as_slice", "as_str", "borrow", "borrow_mut",
        "by_ref", "bytes", "capacity", "chain", "chars", "checked_add", "checked_sub", "chunks", "clear", "clone",
        "clone_from", "cloned", "cmp", "collect", "contains", "contains_key", "copied", "count", "cycle", "dedup",
        "default", "deref", "deref_mut", "drain", "drop", "ends_with", "entry", "enumerate", "eq", "err", "expect",
        "extend", "filter", "filter_map", "find", "find_map", "first", "flat_map", "flatten", "fmt", "fold",
        "for_each", "from", "fuse", "ge", "get", "get_mut", "gt", "hash", "insert", "inspect", "into", "into_iter",
        "is_empty", "is_err", "is_none", "is_ok", "is_some", "iter", "iter_mut", "join", "keys", "last", "le",
        "len", "lines", "load", "lock", "lt", "map", "map_err", "max", "max_by", "max_by_key", "min", "min_by",
        "min_by_key", "ne", "next", "next_back", "nth", "ok", "ok_or", "or_else", "parse", "partial_cmp",
        "partition", "peekable", "pop", "position", "product", "push", "read", "reduce", "remove", "replace",
        "reserve", "retain", "rev", "rposition", "scan", "skip", "skip_while", "sort", "sort_by", "sort_by_key",
        "split", "split_at", "starts_with", "step_by", "store", "sum", "swap", "take", "take_while", "to_owned",
        "to_string", "to_vec", "trim", "truncate", "try_fold", "try_for_each", "unwrap", "unwrap_or",
        "unwrap_or_default", "unwrap_or_else", "unzip", "values", "windows", "with_capacity", "write", "zip"};
    return kNames.contains(name);
  }

  // The function a call names, when one is decided.
  // resolve_path for the path of a call: where a module and a function
  // share the name, the function.
  std::optional<Target> resolve_function_path(const ModuleKey& m, const std::vector<std::string>& segments) {
    bool& prefer_function = work().prefer_function;
    const bool outer = prefer_function;
    prefer_function = true;
    std::optional<Target> t = resolve_path(m, segments, 0);
    prefer_function = outer;
    return t;
  }

  std::optional<size_t> call_target(size_t call, const ModuleKey& m) {
    auto& call_cache = work().call_cache;
    const auto cached = call_cache.find(call);
    if (cached != call_cache.end()) {
      reuse(cached->second.keys);
      return cached->second.value;
    }
    call_cache[call] = {};
    open_frame();
    const Node& c = nodes_[call];
    std::optional<size_t> function;
    if (c.parsed.parent) {
      note('P', *c.parsed.parent);
      const auto hit = by_plain_.find(*c.parsed.parent);
      if (hit != by_plain_.end()) function = hit->second;
    }
    std::optional<size_t> target;
    if (flag(c.metadata, "method")) {
      std::optional<size_t> type;
      if (function) type = receiver_type(c, nodes_[*function], m);
      if (type) {
        target = method_of(*type, c.name);
      } else {
        target = trait_method_in_scope(c, m);
      }
    } else {
      const std::vector<std::string> segments = split_path(c.name);
      if (segments.size() == 2 && segments[0] == "Self" && function) {
        if (const auto type = self_type(nodes_[*function], m)) target = method_of(*type, segments[1]);
      } else if (std::optional<Target> t = resolve_function_path(m, segments); t && t->is_node()) {
        if (nodes_[t->node].type == "FUNCTION") target = t->node;
      } else if (segments.size() >= 2) {
        const std::vector<std::string> prefix(segments.begin(), segments.end() - 1);
        const std::optional<Target> type = resolve_path(m, prefix, 0);
        if (type && type->is_node() && is_type_item(nodes_[type->node].type)) {
          target = method_of(type->node, segments.back());
        }
      }
    }
    call_cache[call] = {target, close_frame()};
    return target;
  }

  void resolve_call(size_t call) {
    const ModuleKey* module = module_of(call);
    if (!module) return;
    if (const std::optional<size_t> target = call_target(call, *module)) {
      emit(nodes_[call].id, nodes_[*target].id, "CALLS", "rust-resolver");
    }
  }

  void resolve_trait_impl(size_t impl) {
    const std::optional<size_t> trait = trait_of_impl(impl);
    if (!trait) return;
    const Node& block = nodes_[impl];
    const ModuleKey* module = module_of(impl);
    if (!module) return;
    if (const std::optional<size_t> type = resolve_type(*module, block.name);
        type && nodes_[*type].type != "TRAIT") {
      emit(nodes_[*type].id, nodes_[*trait].id, "IMPLEMENTS", "rust-resolver");
    }
    note('C', block.plain_id);
    const auto methods = children_.find(block.plain_id);
    if (methods == children_.end()) return;
    for (const size_t m : methods->second) {
      if (nodes_[m].type != "FUNCTION") continue;
      // The trait's signature of that name, or its default method (the
      // signatures are not streamed to resolvers).
      std::vector<size_t> declared = members(nodes_[*trait], nodes_[m].name, "TYPE_SIGNATURE");
      if (declared.empty()) declared = members(nodes_[*trait], nodes_[m].name, "FUNCTION");
      if (declared.size() == 1) emit(nodes_[m].id, nodes_[declared[0]].id, "IMPLEMENTS", "rust-resolver");
    }
  }

  StringPool& pool_;
  bool noting_ = false;
  std::optional<ResolveState> old_;  // resolve_kept's states: freed with the resolver
  ResolveState next_;
  std::thread saving_;
  std::unordered_map<std::string_view, uint64_t> file_facts_;  // digest of each file's nodes and edges
  std::deque<StringPool> pools_;  // the texts of add_nodes's other threads
  std::vector<Node> nodes_;
  PlaceIndex by_id_;
  PlaceIndex by_plain_;
  std::unordered_map<size_t, std::vector<size_t>> assigned_from_;
  std::vector<std::string> crate_dirs_;
  std::map<std::string, std::string> crate_by_name_;  // "project\nname" -> crate folder
  std::map<std::string, std::string> dir_project_;    // crate folder -> project
  std::unordered_map<std::string_view, ModuleKey> file_module_;
  std::unordered_map<std::string, ModuleKey> path_modules_;
  std::map<ModuleKey, size_t> module_node_;
  std::set<ModuleKey> inline_modules_;
  std::set<ModuleKey> private_modules_;
  std::set<ModuleKey> modules_;  // every module a node is declared in, once
  std::vector<const ModuleKey*> node_module_;  // by node; none for a file's own module node
  // Over kept facts, each node's file number (below file_numbers_), as
  // the request gave them; empty otherwise.
  std::vector<uint32_t> node_file_;
  uint32_t file_numbers_ = 0;
  std::vector<uint32_t> file_module_nodes_;     // list_kinds
  std::vector<uint32_t> trait_and_impl_nodes_;  // list_kinds
  std::map<ModuleKey, std::map<std::string, std::vector<size_t>>> items_;
  std::map<ModuleKey, std::vector<size_t>> globs_;
  ShardedMap<std::unordered_map<std::string_view, std::vector<size_t>>> children_;
  ShardedMap<std::unordered_map<std::string_view, std::vector<size_t>>> locals_;
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> impls_;
  // A call by its file and position.
  struct CallAt {
    size_t operator()(const std::tuple<std::string_view, int64_t, int64_t>& at) const {
      return std::hash<std::string_view>()(std::get<0>(at)) ^
             static_cast<size_t>(mix(static_cast<uint64_t>(std::get<1>(at)) * 0x100000001b3ULL +
                                     static_cast<uint64_t>(std::get<2>(at))));
    }
  };
  ShardedMap<std::unordered_map<std::tuple<std::string_view, int64_t, int64_t>, size_t, CallAt>> calls_at_;
  // A cached result with the keys its resolution read.
  template <class T>
  struct Cached {
    T value;
    std::vector<uint64_t> keys;
  };
  std::unordered_map<std::string, std::vector<size_t>> trait_defaults_;  // "project\nname" -> default methods
  std::set<std::string> other_methods_;                                   // "project\nname"
  // An edge as it is found; its type and "resolvedVia" are the texts above.
  struct Emitted {
    std::string src, dst;
    std::string_view type, via;
  };
  // What resolving a part of the nodes writes as it goes (each part has
  // its own, so that parts are resolved on several threads): the frames of
  // note, every key noted with its text, the cached results, whether a
  // call's path is being resolved, and the edges found, in node order.
  // One node resolved: the file state it belongs to, the keys it read and
  // the count of its part's edges once it was resolved.
  struct Resolved {
    FileState* owner = nullptr;
    std::vector<uint64_t> keys;
    size_t edges_end = 0;
  };
  struct Work {
    std::vector<Resolved> resolved;
    std::vector<std::vector<uint64_t>> frames;
    std::unordered_map<uint64_t, std::string> key_texts;
    std::unordered_map<size_t, Cached<std::optional<Target>>> binding_cache;
    std::unordered_map<size_t, Cached<std::optional<Target>>> function_binding_cache;
    std::unordered_map<size_t, Cached<std::optional<size_t>>> call_cache;
    bool prefer_function = false;
    std::vector<Emitted> out;
  };
  // The part the running thread resolves.
  static thread_local Work* current_work_;
  static Work& work() { return *current_work_; }
  std::deque<Work> works_;  // by part; their key texts live as long as the resolver
  std::vector<KeptEdge> reply_;  // the edges of the request, viewing works_ or next_
  Filing filing_;
};

}  // namespace

thread_local Resolver::Work* Resolver::current_work_ = nullptr;

std::vector<std::string> crate_dirs(const RequestRecords& request) {
  std::set<std::string> dirs;
  for (const NodeRecord& n : request.nodes) {
    if (n.type != "MODULE") continue;
    const std::string dir = crate_dir_of_root(n.file);
    if (dir != "-") dirs.insert(dir);
  }
  return {dirs.begin(), dirs.end()};
}

std::string package_name(const std::string& cargo_toml) {
  bool in_package = false;
  size_t start = 0;
  while (start < cargo_toml.size()) {
    size_t end = cargo_toml.find('\n', start);
    if (end == std::string::npos) end = cargo_toml.size();
    std::string line = cargo_toml.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    line.erase(0, first);
    if (line.starts_with("[")) {
      in_package = line.starts_with("[package]");
      continue;
    }
    if (!in_package || !line.starts_with("name")) continue;
    const size_t eq = line.find('=');
    const size_t open = line.find('"', eq == std::string::npos ? 0 : eq);
    const size_t close = open == std::string::npos ? std::string::npos : line.find('"', open + 1);
    if (eq == std::string::npos || close == std::string::npos) continue;
    if (line.substr(4, eq - 4).find_first_not_of(" \t") != std::string::npos) continue;
    return line.substr(open + 1, close - open - 1);
  }
  return {};
}

namespace {

// The last resolver: freeing its millions of small objects would hold the
// reply back, so it is left until the next resolution (or the process's
// exit, which waits only for the state it is writing).
Resolver* last_resolver = nullptr;

void finish_last_saving() {
  if (last_resolver) last_resolver->finish_saving();
}

}  // namespace

std::shared_ptr<void> prepare_kept_nodes(const RequestRecords& records, const std::atomic<bool>& dropped,
                                         std::shared_ptr<void> room) {
  return Resolver::prepare_all(records, dropped, std::static_pointer_cast<Resolver::PreparedNodes>(room));
}

std::shared_ptr<void> kept_nodes_room(size_t nodes) { return Resolver::room_for(nodes); }

namespace {

// The edges of "rust-cross-methods" over `request`, as views that live
// until the next resolution.
const std::vector<KeptEdge>& resolve_cross_methods(RequestRecords& request, const CrateNames& names,
                                                   std::vector<Node> room = {}) {
  static const bool waits_at_exit = std::atexit(finish_last_saving) == 0;
  (void)waits_at_exit;
  delete std::exchange(last_resolver, nullptr);
  const bool kept = !request.state_path.empty();
  last_resolver = new Resolver(request, names, kept, std::move(room));
  return kept ? last_resolver->resolve_kept(request.state_path, request.bucket_count, request.buckets_since)
              : last_resolver->resolve_all();
}

}  // namespace

void set_threads(size_t threads) { threads_set = threads; }

void set_part_nodes(size_t nodes) { part_nodes_set = nodes; }

uint64_t modules_found_by_number() { return modules_by_number_count.load(std::memory_order_relaxed); }

void preload_state(const std::string& path) {
  if (preloaded) return;
  auto load = std::make_unique<Preload>();
  load->path = path;
  const auto read_ahead = [load = load.get()] {
    const int fd = ::open(load->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    std::string bytes;
    struct stat st {};
    const bool read = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && common::read_to_end(fd, bytes) == 0;
    ::close(fd);
    if (!read) return;
    load->identity = st;
    load->identified = true;
    load->state = decode_state(std::make_shared<const std::string>(std::move(bytes)));
  };
  // Without a thread for it, the state is read when the request comes.
  try {
    load->reader = std::thread(read_ahead);
  } catch (const std::system_error&) {
    return;
  }
  preloaded = load.release();
}

CommandResult resolve_command(const std::string& cmd, RequestRecords& request, const CrateNames& names) {
  if (cmd == "rust-globals") return {};
  if (cmd != "rust-cross-methods") return {false, {}};
  CommandResult result;
  for (const KeptEdge& e : resolve_cross_methods(request, names)) {
    result.edges.push_back(
        Edge{std::string(e.src), std::string(e.dst), std::string(e.type), json{{"resolvedVia", e.via}}});
  }
  return result;
}

CommandResult resolve_command(const std::string& cmd, const json& nodes, const json& edges, const CrateNames& names) {
  RequestRecords request;
  const std::vector<uint8_t> bytes = json::to_msgpack(json{{"cmd", cmd}, {"nodes", nodes}, {"edges", edges}});
  if (!read_request(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), request).empty()) {
    return {false, {}};
  }
  return resolve_command(cmd, request, names);
}

namespace {

// The reply in MessagePack, written as it goes: {"status": "ok",
// "commands": [{"type": "emit_edge", "src", "dst", "edge_type",
// "metadata"}...]} or {"status": "error", "error": text}.
class ReplyWriter {
 public:
  std::string take() { return std::move(out_); }

  void map(uint32_t size) { header(size, 0x80, 0xde, 0xdf); }
  void nil() { out_.push_back(static_cast<char>(0xc0)); }
  void boolean(bool value) { out_.push_back(static_cast<char>(value ? 0xc3 : 0xc2)); }
  void unsigned_number(uint64_t value) {
    if (value < 128) {
      out_.push_back(static_cast<char>(value));
    } else {
      out_.push_back(static_cast<char>(0xcf));
      big_endian(value, 8);
    }
  }
  void array(uint32_t size) { header(size, 0x90, 0xdc, 0xdd); }
  void text(std::string_view s) {
    if (s.size() < 32) {
      out_.push_back(static_cast<char>(0xa0 | s.size()));
    } else if (s.size() <= 0xff) {
      out_.push_back(static_cast<char>(0xd9));
      out_.push_back(static_cast<char>(s.size()));
    } else if (s.size() <= 0xffff) {
      out_.push_back(static_cast<char>(0xda));
      big_endian(s.size(), 2);
    } else {
      out_.push_back(static_cast<char>(0xdb));
      big_endian(s.size(), 4);
    }
    out_.append(s);
  }

 private:
  void header(uint32_t size, uint8_t fix, uint8_t sixteen, uint8_t thirty_two) {
    if (size < 16) {
      out_.push_back(static_cast<char>(fix | size));
    } else if (size <= 0xffff) {
      out_.push_back(static_cast<char>(sixteen));
      big_endian(size, 2);
    } else {
      out_.push_back(static_cast<char>(thirty_two));
      big_endian(size, 4);
    }
  }
  void big_endian(uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  }

  std::string out_;
};

// The default nodes a request over kept facts takes, by the count its base
// names, made on a thread of its own; none for a count past kRoomNodes (a
// request naming more is resolved all the same, its list made then) or
// without a thread.
std::future<std::vector<Node>> node_room(const json& base) {
  constexpr uint64_t kRoomNodes = 4'000'000;
  const auto count = base.is_object() && base.contains("nodes") ? natural_number(base["nodes"]) : std::nullopt;
  if (!count || *count == 0 || *count > kRoomNodes) return {};
  try {
    return std::async(std::launch::async, [n = static_cast<size_t>(*count)] { return std::vector<Node>(n); });
  } catch (const std::system_error&) {
    return {};
  }
}

std::string error_reply(std::string_view message) {
  ReplyWriter w;
  w.map(2);
  w.text("status");
  w.text("error");
  w.text("error");
  w.text(message);
  return w.take();
}

}  // namespace

std::string handle_request(std::string_view payload, const std::function<std::string(const std::string&)>& read_file) {
  // The records of the last request that carried facts are left like the
  // last resolver (their texts view a payload that is gone; nothing reads
  // them again).
  static RequestRecords* last_facts = nullptr;
  auto owned = std::make_unique<RequestRecords>();
  RequestRecords& request = *owned;
  // A command that reads no facts ("rust-globals", an unknown one) is
  // answered without keeping them: they are most of the request.
  if (const std::string error = read_request(payload, request, "rust-cross-methods"); !error.empty()) {
    return error_reply("invalid request: " + error);
  }
  if (request.cmd == "rust-cross-methods") {
    delete std::exchange(last_resolver, nullptr);
    delete std::exchange(last_facts, owned.release());
  }
  if (!request.is_map) return error_reply("request is not a MessagePack map");
  // The node list of a request over kept facts (hundreds of thousands of
  // nodes, made on one thread) is made while the kept facts are applied.
  std::future<std::vector<Node>> room;
  if (request.cmd == "rust-cross-methods" && request.base) {
    room = node_room(*request.base);
    if (const std::string why = apply_base(request); !why.empty()) return error_reply("base facts unusable: " + why);
  } else if (request.cmd == "rust-cross-methods") {
    drop_preloaded_base_facts();
  }
  if (request.cmd != "rust-cross-methods") {
    const CommandResult result = resolve_command(request.cmd, request, CrateNames{});
    if (!result.known) return error_reply("unknown command '" + request.cmd + "'");
    ReplyWriter w;
    w.map(2);
    w.text("status");
    w.text("ok");
    w.text("commands");
    w.array(0);
    return w.take();
  }
  CrateNames names;
  for (const std::string& dir : crate_dirs(request)) {
    const std::string name = package_name(read_file(dir + "Cargo.toml"));
    if (!name.empty()) names[dir] = name;
  }
  std::vector<Node> made;
  if (room.valid()) {
    try {
      made = room.get();
    } catch (const std::bad_alloc&) {
    }
  }
  const std::vector<KeptEdge>& edges = resolve_cross_methods(request, names, std::move(made));
  // A bucketed reply says first how its edges are filed: [token, the
  // buckets sent or nil for all], and sends the edges of those buckets.
  const Resolver::Filing& filing = last_resolver->filing();
  std::vector<bool> sending;
  size_t sent_edges = edges.size();
  if (filing.sent) {
    sending.assign(request.bucket_count, false);
    for (const uint32_t b : *filing.sent) sending[b] = true;
    sent_edges = 0;
    for (const uint32_t b : filing.bucket_of_edge) sent_edges += sending[b] ? 1 : 0;
  }
  ReplyWriter w;
  const bool over_base = request.base.has_value();
  w.map((filing.bucketed ? 3 : 2) + (over_base ? 1 : 0));
  // A reply over kept facts says so first: an asker that sent only some
  // facts takes no reply that does not.
  if (over_base) {
    w.text("base");
    w.boolean(true);
  }
  if (filing.bucketed) {
    w.text("buckets");
    w.array(2);
    w.unsigned_number(filing.token);
    if (filing.sent) {
      w.array(static_cast<uint32_t>(filing.sent->size()));
      for (const uint32_t b : *filing.sent) w.unsigned_number(b);
    } else {
      w.nil();
    }
  }
  w.text("status");
  w.text("ok");
  w.text("commands");
  w.array(static_cast<uint32_t>(sent_edges));
  // Edges carry a few distinct metadata values: each is written out once.
  std::optional<std::string_view> last_via;
  std::string last_text;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (filing.sent && !sending[filing.bucket_of_edge[i]]) continue;
    const KeptEdge& e = edges[i];
    if (!last_via || *last_via != e.via) {
      last_via = e.via;
      last_text = json{{"resolvedVia", e.via}}.dump();
    }
    w.map(5);
    w.text("type");
    w.text("emit_edge");
    w.text("src");
    w.text(e.src);
    w.text("dst");
    w.text(e.dst);
    w.text("edge_type");
    w.text(e.type);
    w.text("metadata");
    w.text(last_text);
  }
  return w.take();
}

}  // namespace tessary::rust_resolve
