#include "base_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/byte_record.h"
#include "common/in_parts.h"
#include "common/read_file.h"

namespace tessary::rust_resolve {

namespace {

using nlohmann::json;

constexpr char kFactsMagic[4] = {'T', 'S', 'F', 'X'};
constexpr uint32_t kFactsVersion = 1;

// The bytes of the kept facts file at `path`, mapped rather than copied:
// the file is over a hundred megabytes in a large project. Its pages are
// mapped all at once here (MAP_POPULATE; the last run wrote the file, so
// they are mostly in the page cache), and the readers of its records on
// their own threads then take no faults. The file is only ever replaced
// by a rename (written aside, then renamed over), never truncated or
// written in place, so the mapping keeps the bytes it was made of: a file
// cut short under it would fault its readers. An empty file, or one that
// cannot be mapped, is read.
std::optional<common::FileBytes> read_facts_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<common::FileBytes> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out = common::map_or_read(fd);
  ::close(fd);
  return out;
}

// The facts read ahead. Only the thread that answers requests starts and
// takes them.
struct FactsPreload {
  std::string path;
  std::thread reader;
  std::unique_ptr<BaseFacts> facts;
  // Set when the facts are dropped unused: the reader stops preparing.
  std::atomic<bool> dropped{false};
};
FactsPreload* facts_preloaded = nullptr;

std::unique_ptr<BaseFacts> take_base_facts(const std::string& path, uint64_t generation) {
  if (facts_preloaded && facts_preloaded->path == path) {
    const std::unique_ptr<FactsPreload> taken(std::exchange(facts_preloaded, nullptr));
    taken->reader.join();
    if (taken->facts && taken->facts->generation == generation) return std::move(taken->facts);
  }
  std::unique_ptr<BaseFacts> facts;
  if (std::optional<common::FileBytes> read = read_facts_file(path)) facts = read_base_facts(std::move(read->owner), read->bytes);
  if (facts && facts->generation != generation) facts.reset();
  return facts;
}

// A list of places, each below `total` and after the one before.
std::optional<std::vector<uint64_t>> places(const json& base, const char* key, uint64_t total) {
  const auto hit = base.find(key);
  if (hit == base.end() || !hit->is_array()) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(hit->size());
  for (const json& place : *hit) {
    const std::optional<uint64_t> at = natural_number(place);
    if (!at || *at >= total || (!out.empty() && *at <= out.back())) return std::nullopt;
    out.push_back(*at);
  }
  return out;
}

std::optional<uint64_t> base_number(const json& base, const char* key) {
  const auto hit = base.find(key);
  if (hit == base.end()) return std::nullopt;
  return natural_number(*hit);
}

// `sent` (the request's own records) at `at` among `total`, the kept ones
// whose file is not replaced in the other places, in order; false when
// the kept ones left are not exactly the other places' number. Made in the
// kept list itself, which is used once: its replaced records are closed up,
// then the sent ones are merged in from the back (each record moves only
// towards the end, past places already taken), so that the tens of
// megabytes of kept records are neither copied nor faulted in again.
template <class Record>
bool interleave(std::vector<Record>& sent, const std::vector<uint64_t>& at, uint64_t total, std::vector<Record>& kept,
                const std::vector<uint32_t>& kept_file, const std::vector<bool>& replaced) {
  if (sent.size() != at.size() || kept_file.size() != kept.size()) return false;
  size_t left = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (!replaced[kept_file[k]]) kept[left++] = kept[k];
  }
  if (left + sent.size() != total) return false;
  kept.resize(total);
  size_t k = left;
  size_t s = sent.size();
  for (size_t place = total; place > 0; --place) {
    if (s > 0 && at[s - 1] == place - 1) {
      kept[place - 1] = sent[--s];
    } else {
      // Places the sent records leave out of order (or twice) would take
      // more kept ones than there are.
      if (k == 0) return false;
      kept[place - 1] = kept[--k];
    }
  }
  sent = std::move(kept);
  return true;
}

// Metadata entries per node that the whole list is first made for: the
// nodes of a Rust workspace have four or five.
constexpr size_t kMetaGuess = 5;

// `records`' node list made again, of `nodes` default records.
void make_node_list(RequestRecords& records, size_t nodes) {
  records.nodes = {};
  records.nodes.resize(nodes);
}

// `records`' metadata list made again, of `meta` default entries, with room
// for the metadata of the nodes a request sends beside them (a few files'
// in a run of a few changed files), which apply_base appends: the kept
// list, tens of megabytes, is not moved for them.
void make_meta_list(RequestRecords& records, size_t meta) {
  records.meta = {};
  records.meta.reserve(meta + meta / 16 + 4096);
  records.meta.resize(meta);
}

}  // namespace

std::unique_ptr<BaseFacts> read_base_facts(std::shared_ptr<const std::string> bytes, size_t threads) {
  const std::string_view view(*bytes);
  return read_base_facts(std::move(bytes), view, threads);
}

std::unique_ptr<BaseFacts> read_base_facts(std::shared_ptr<const void> owner, std::string_view bytes,
                                           size_t threads, const std::function<void(uint64_t nodes)>& on_count) {
  auto facts = std::make_unique<BaseFacts>();
  common::ByteReader r(bytes);
  char magic[4];
  uint32_t version = 0;
  std::string_view key;
  uint32_t files = 0;
  if (!r.get(magic) || std::memcmp(magic, kFactsMagic, sizeof kFactsMagic) != 0 || !r.get(version) || version != kFactsVersion ||
      !r.get(facts->generation) || !r.text(key) || !r.count(files, 4)) {
    return nullptr;
  }
  facts->files.resize(files);
  for (std::string_view& file : facts->files) {
    if (!r.text(file)) return nullptr;
  }
  struct Sizes {
    uint32_t a = 0, b = 0, c = 0;
  };
  uint64_t nodes = 0;
  if (!r.get(nodes) || nodes > r.left() / 14) return nullptr;
  if (on_count) on_count(nodes);
  std::vector<Sizes> node_sizes(nodes);
  facts->node_file.resize(nodes);
  for (uint64_t i = 0; i < nodes; ++i) {
    uint16_t rank = 0;
    if (!r.get(node_sizes[i].a) || !r.get(node_sizes[i].b) || !r.get(facts->node_file[i]) || !r.get(rank) ||
        facts->node_file[i] >= files) {
      return nullptr;
    }
  }
  uint64_t edges = 0;
  if (!r.get(edges) || edges > r.left() / 16) return nullptr;
  std::vector<Sizes> edge_sizes(edges);
  facts->edge_file.resize(edges);
  for (uint64_t i = 0; i < edges; ++i) {
    if (!r.get(edge_sizes[i].a) || !r.get(edge_sizes[i].b) || !r.get(edge_sizes[i].c) || !r.get(facts->edge_file[i]) ||
        facts->edge_file[i] >= files) {
      return nullptr;
    }
  }
  uint64_t arena = 0;
  if (!r.get(arena) || r.left() != arena) return nullptr;
  const std::string_view text = bytes;
  size_t at = r.at();
  const auto take = [&](uint64_t size) -> std::optional<std::string_view> {
    if (size > text.size() - at) return std::nullopt;
    const std::string_view out = text.substr(at, size);
    at += size;
    return out;
  };
  // The nodes' objects, found one after another, are read on several
  // threads for many (most of the resolver's wait for its facts), each
  // into a part of its own whose lists the metadata entries point into.
  std::vector<std::string_view> objects(nodes);
  for (uint64_t i = 0; i < nodes; ++i) {
    const std::optional<std::string_view> id = take(node_sizes[i].a);
    const std::optional<std::string_view> object = take(node_sizes[i].b);
    if (!id || !object) return nullptr;
    objects[i] = *object;
  }
  if (threads == 0) threads = nodes < 20'000 ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  threads = std::clamp<size_t>(threads, 1, std::max<uint64_t>(nodes, 1));
  facts->parts.resize(threads);
  RequestRecords& records = facts->records;
  // The whole lists are made while the parts are read, each on a thread of
  // its own: made after them on one thread, their tens of megabytes took a
  // page fault per page written, about as long as the reading itself. The
  // node list holds one record per node; the metadata list is made for a
  // guess of its size, and made again below when that was short.
  std::optional<std::jthread> making_nodes, making_meta;
  if (threads > 1) {
    try {
      making_nodes.emplace([&records, nodes] { make_node_list(records, nodes); });
      making_meta.emplace([&records, nodes] { make_meta_list(records, nodes * kMetaGuess); });
    } catch (const std::system_error&) {
    }
  }
  std::vector<char> read(threads, 0);
  const auto read_part = [&](size_t t, size_t begin, size_t end) {
    facts->parts[t] = std::make_unique<RequestRecords>();
    RequestRecords& part = *facts->parts[t];
    part.nodes.reserve(end - begin);
    part.meta.reserve((end - begin) * 4);
    for (size_t i = begin; i < end; ++i) {
      if (!read_node_record(objects[i], part)) return;
    }
    read[t] = 1;
  };
  common::in_parts(nodes, threads, read_part);
  making_nodes.reset();  // joins
  making_meta.reset();
  if (std::find(read.begin(), read.end(), 0) != read.end()) return nullptr;
  size_t meta = 0;
  for (const std::unique_ptr<RequestRecords>& part : facts->parts) meta += part->meta.size();
  if (records.nodes.size() != nodes) make_node_list(records, nodes);
  if (records.meta.size() < meta) make_meta_list(records, meta);
  // Each part's nodes and metadata go to their places in the whole lists
  // on the thread that read them: the lists are as large as the facts.
  std::vector<size_t> node_from(threads + 1, 0), meta_from(threads + 1, 0);
  for (size_t t = 0; t < threads; ++t) {
    node_from[t + 1] = node_from[t] + facts->parts[t]->nodes.size();
    meta_from[t + 1] = meta_from[t] + facts->parts[t]->meta.size();
  }
  records.nodes.resize(node_from[threads]);
  records.meta.resize(meta);
  common::in_parts(threads, threads, [&](size_t t, size_t, size_t) {
    RequestRecords& part = *facts->parts[t];
    const auto offset = static_cast<uint32_t>(meta_from[t]);
    NodeRecord* out = records.nodes.data() + node_from[t];
    for (NodeRecord n : part.nodes) {
      n.meta_begin += offset;
      *out++ = n;
    }
    std::copy(part.meta.begin(), part.meta.end(), records.meta.begin() + static_cast<ptrdiff_t>(meta_from[t]));
    part.nodes = {};
    part.meta = {};
  });
  records.edges.reserve(edges);
  for (const Sizes& s : edge_sizes) {
    const std::optional<std::string_view> ends = take(uint64_t{s.a} + s.b);
    const std::optional<std::string_view> object = take(s.c);
    if (!ends || !object || !read_edge_record(*object, records)) return nullptr;
  }
  // A record the reader passed over (not a map) is none: the places would
  // no longer be the kept form's.
  if (records.nodes.size() != nodes || records.edges.size() != edges) return nullptr;
  records.held.push_back(std::move(owner));
  return facts;
}

void preload_base_facts(const std::string& path) {
  if (facts_preloaded) return;
  auto load = std::make_unique<FactsPreload>();
  load->path = path;
  const auto read_ahead = [load = load.get()] {
    if (std::optional<common::FileBytes> read = read_facts_file(load->path)) {
      // The room for the prepared nodes is made while the facts are read.
      std::future<std::shared_ptr<void>> room;
      const auto make_room = [&room](uint64_t nodes) {
        try {
          room = std::async(std::launch::async, [nodes] { return kept_nodes_room(nodes); });
        } catch (const std::system_error&) {
        }
      };
      load->facts = read_base_facts(std::move(read->owner), read->bytes, 0, make_room);
      std::shared_ptr<void> made = room.valid() ? room.get() : nullptr;
      if (load->facts) load->facts->prepared = prepare_kept_nodes(load->facts->records, load->dropped, std::move(made));
    }
  };
  // Without a thread for it, the facts are read when the request comes.
  try {
    load->reader = std::thread(read_ahead);
  } catch (const std::system_error&) {
    return;
  }
  facts_preloaded = load.release();
}

void drop_preloaded_base_facts() {
  const std::unique_ptr<FactsPreload> taken(std::exchange(facts_preloaded, nullptr));
  if (!taken) return;
  taken->dropped.store(true, std::memory_order_relaxed);
  taken->reader.join();
}

bool base_facts_preloaded() { return facts_preloaded != nullptr; }

std::string apply_base(RequestRecords& request) {
  const json& base = *request.base;
  if (!base.is_object()) return "base is not a map";
  const auto path = base.find("path");
  const std::optional<uint64_t> generation = base_number(base, "generation");
  const std::optional<uint64_t> nodes = base_number(base, "nodes");
  const std::optional<uint64_t> edges = base_number(base, "edges");
  const auto replaced_files = base.find("replaced");
  if (path == base.end() || !path->is_string() || !generation || !nodes || !edges ||
      replaced_files == base.end() || !replaced_files->is_array()) {
    return "base lacks its path, generation, counts or replaced files";
  }
  const std::optional<std::vector<uint64_t>> node_at = places(base, "node_at", *nodes);
  const std::optional<std::vector<uint64_t>> edge_at = places(base, "edge_at", *edges);
  if (!node_at || !edge_at) return "base places out of order or range";
  std::shared_ptr<BaseFacts> facts = take_base_facts(path->get<std::string>(), *generation);
  if (!facts) return "kept facts of that generation not readable";
  std::unordered_set<std::string_view> names;
  for (const json& file : *replaced_files) {
    if (!file.is_string()) return "replaced file is not a text";
    names.insert(file.get_ref<const std::string&>());
  }
  std::vector<bool> replaced(facts->files.size(), false);
  for (size_t f = 0; f < facts->files.size(); ++f) replaced[f] = names.contains(facts->files[f]);
  // The request's own metadata (a few files') follows the kept nodes' in
  // one list, which the kept facts give up: they are used once.
  RequestRecords& kept = facts->records;
  const auto offset = static_cast<uint32_t>(kept.meta.size());
  for (NodeRecord& n : request.nodes) n.meta_begin += offset;
  kept.meta.insert(kept.meta.end(), request.meta.begin(), request.meta.end());
  request.meta = std::move(kept.meta);
  // Each node's file by number: the kept files' own numbers, and numbers
  // after them for the files only the request carries (a few).
  std::vector<uint32_t> file_of;
  {
    std::unordered_map<std::string_view, uint32_t> sent_files;
    for (const NodeRecord& n : request.nodes) {
      const auto [at, added] =
          sent_files.try_emplace(n.file, static_cast<uint32_t>(facts->files.size() + sent_files.size()));
      file_of.push_back(at->second);
    }
    request.file_numbers = static_cast<uint32_t>(facts->files.size() + sent_files.size());
  }
  // The lists are interleaved on threads of their own: each is a pass over
  // every kept node (or edge), and none reads another's (the node counts
  // are taken first: the record lists change while the others are made).
  // kept_of: which kept node each place holds, for the nodes prepared ahead.
  std::vector<uint32_t> kept_of;
  const size_t sent_nodes = request.nodes.size();
  const size_t kept_nodes = kept.nodes.size();
  std::array<char, 4> filled = {1, 1, 1, 1};
  common::in_parts(filled.size(), filled.size(), [&](size_t list, size_t, size_t) {
    switch (list) {
      case 0:
        if (facts->prepared) {
          std::vector<uint32_t> kept_places(kept_nodes);
          for (size_t i = 0; i < kept_places.size(); ++i) kept_places[i] = static_cast<uint32_t>(i);
          kept_of.assign(sent_nodes, RequestRecords::kSentNode);
          filled[list] = interleave(kept_of, *node_at, *nodes, kept_places, facts->node_file, replaced);
        }
        break;
      case 1: {
        std::vector<uint32_t> kept_files = facts->node_file;
        filled[list] = interleave(file_of, *node_at, *nodes, kept_files, facts->node_file, replaced);
        break;
      }
      case 2:
        filled[list] = interleave(request.nodes, *node_at, *nodes, kept.nodes, facts->node_file, replaced);
        break;
      default:
        filled[list] = interleave(request.edges, *edge_at, *edges, kept.edges, facts->edge_file, replaced);
        break;
    }
  });
  if (std::find(filled.begin(), filled.end(), 0) != filled.end()) return "kept facts do not fill the base's places";
  if (facts->prepared) {
    request.prepared_nodes = facts->prepared;
    request.kept_node_of = std::move(kept_of);
  }
  request.file_of_node = std::move(file_of);
  request.held.push_back(std::move(facts));
  return {};
}

}  // namespace tessary::rust_resolve
