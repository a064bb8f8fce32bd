/*
 * Computes a layout by simulated annealing and hands its progress to a receiver on another thread.
 * A run copies the wanted nodes and edges out of the database, builds the problem from them, then
 * tries random swaps and moves in batches while the temperature falls. Between batches it checks
 * the stop flag and publishes if a report is due. The channel keeps only the latest report, and
 * the sender is closed on every way out, as the receiver waits for that.
 */
#include "http/live_layout.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "http/container_hierarchy.h"
#include "http/file_to_nodes.h"
#include "http/read_view.h"
#include "http/sa_layout.h"
#include "log/log.h"

namespace quor::http {
namespace {

namespace ch = container_hierarchy;
using sa_layout::Cell;
using sa_layout::SaLayout;

constexpr std::chrono::milliseconds kReportInterval{500};
// A run whose proposals are rarely possible (few groups with two members
// among many) could take practically forever to evaluate its quota; it ends
// after this many attempts per allowed proposal.
constexpr uint64_t kAttemptsPerProposal = 64;

class Rng {
 public:
  // The state stays with the caller and advances there, so the same starting state gives the same
  // sequence of draws.
  explicit Rng(uint32_t& state) : state_(state) {}
  double next() {
    state_ += 0x6D2B79F5u;
    const uint32_t a = state_;
    uint32_t t = (a ^ (a >> 15)) * (a | 1u);
    t = t ^ (((t ^ (t >> 7)) + t) * (t | 61u));
    const uint32_t r = t ^ (t >> 14);
    // Dividing by 2^32 gives a value from 0 up to but not including 1.
    return static_cast<double>(r) / 4294967296.0;
  }
  uint64_t below(uint64_t m) {
    // m must not be 0. A draw of 0.75 with m 6 gives 4.5, so 4.
    return static_cast<uint64_t>(std::floor(next() * static_cast<double>(m))) % m;
  }

 private:
  uint32_t& state_;
};

struct Loaded {
  std::vector<IndexedNode> nodes;
  std::vector<sa_layout::SaEdge> edges;
};

GraphResult<Loaded> load(const graph::GraphStore& store, const std::optional<std::vector<std::string>>& packages,
                         uint64_t max_nodes) {
  Loaded loaded;
  if (max_nodes == 0) return loaded;
  TRY_ASSIGN(const auto ids, store.find_by_attr(graph::AttrQuery{}));
  std::unordered_map<u128, uint32_t, common::U128Hash> index_of;
  constexpr size_t kSlice = 8192;
  for (size_t begin = 0; begin < ids.size() && loaded.nodes.size() < max_nodes; begin += kSlice) {
    const std::vector<u128> slice(ids.begin() + static_cast<ptrdiff_t>(begin),
                                  ids.begin() + static_cast<ptrdiff_t>(std::min(ids.size(), begin + kSlice)));
    TRY_ASSIGN(auto nodes, fetch_nodes(store, slice));
    for (size_t i = 0; i < slice.size() && loaded.nodes.size() < max_nodes; ++i) {
      // Ids without a node are skipped and take no index, so an index is always the node's place
      // in loaded.nodes.
      if (!nodes[i]) continue;
      graph::EngineNode& node = *nodes[i];
      std::string file = node.file.value_or("");
      if (packages && std::none_of(packages->begin(), packages->end(),
                                   [&](const std::string& p) { return file.starts_with(p); }))
        continue;
      const auto index = static_cast<uint32_t>(loaded.nodes.size());
      index_of.emplace(slice[i], index);
      loaded.nodes.push_back(IndexedNode{slice[i], node.node_type.value_or("UNKNOWN"), std::move(file),
                                         node.name.value_or(""), std::move(node.metadata), index});
    }
  }
  if (loaded.nodes.empty()) return loaded;
  // All edges are read, but only those with both ends among the loaded nodes are kept, their ids
  // turned into indices.
  TRY_ASSIGN(const auto edges, store.get_all_edges());
  for (const graph::EngineEdge& e : edges) {
    const auto src = index_of.find(e.src);
    const auto dst = index_of.find(e.dst);
    if (src == index_of.end() || dst == index_of.end()) continue;
    loaded.edges.push_back(sa_layout::SaEdge{e.edge_type.value_or("UNKNOWN"), src->second, dst->second});
  }
  return loaded;
}

LiveLayoutReport report_of(const SaLayout& L, bool settled) {
  LiveLayoutReport report;
  report.positions.reserve(L.positions.size());
  for (uint32_t i = 0; i < L.positions.size(); ++i)
    report.positions.push_back(pack_position(i, L.positions[i].q, L.positions[i].r));
  report.cost = L.total_cost();
  report.iteration = L.iteration;
  report.temperature = L.temperature;
  report.settled = settled;
  return report;
}

bool accept(int64_t delta, double temperature, Rng& rng) {
  if (delta < 0) return true;
  // Worse results pass with a chance that falls with the temperature: delta 5 at temperature 10
  // passes about 61% of the time. A delta of 0 always passes at a positive temperature, as the
  // draw is below 1.
  return rng.next() < std::exp(-static_cast<double>(delta) / temperature);
}

void attempt_swap(SaLayout& L, Rng& rng) {
  const auto& members = L.groups[rng.below(L.group_names.size())];
  // Attempts that cannot be carried out return before the iteration count, so they use up none of
  // the quota.
  if (members.size() < 2) return;
  const uint64_t i = rng.below(members.size());
  const uint64_t j = rng.below(members.size());
  if (i == j) return;
  const uint32_t a = members[i], b = members[j];
  const int64_t before = L.item_cost(a) + L.item_cost(b);
  // Both items belong to one group, so cell_group stays right. cell_item is written only on
  // acceptance, and a refusal just swaps the positions back.
  std::swap(L.positions[a], L.positions[b]);
  const int64_t after = L.item_cost(a) + L.item_cost(b);
  if (accept(after - before, L.temperature, rng)) {
    L.cell_item[L.positions[a]] = a;
    L.cell_item[L.positions[b]] = b;
  } else {
    std::swap(L.positions[a], L.positions[b]);
  }
  ++L.iteration;
}

void attempt_move(SaLayout& L, Rng& rng) {
  const uint32_t item = L.item_indices[rng.below(L.item_count)];
  const sa_layout::GroupId group = L.group_of[item];
  const Cell source = L.positions[item];
  Cell candidates[6];
  size_t count = 0;
  for (int d = 0; d < 6; ++d) {
    const Cell c = sa_layout::neighbour(source, d);
    // Only free cells qualify; an item with all six neighbours taken cannot move.
    if (!L.cell_group.contains(c)) candidates[count++] = c;
  }
  if (count == 0) return;
  const Cell target = candidates[rng.below(count)];
  bool touches_own = false, touches_other = false;
  for (int d = 0; d < 6; ++d) {
    const Cell c = sa_layout::neighbour(target, d);
    // The source is about to be vacated, so it must not count as contact with the item's own
    // group.
    if (c == source) continue;
    const auto it = L.cell_group.find(c);
    if (it == L.cell_group.end()) continue;
    (it->second == group ? touches_own : touches_other) = true;
  }
  // The target must touch the item's own group and no other, which keeps groups from coming into
  // contact through a move.
  if (!touches_own || touches_other) return;
  // Leaving the source must not split the group around it.
  bool marked[6];
  int marks = 0;
  for (int d = 0; d < 6; ++d) {
    const auto it = L.cell_group.find(sa_layout::neighbour(source, d));
    marked[d] = it != L.cell_group.end() && it->second == group;
    marks += marked[d] ? 1 : 0;
  }
  int runs = 0;
  // Counts the ends of runs of own-group neighbours around the source, wrapping from 5 to 0.
  // Neighbours at 0, 1 and 3 make two runs, so the move is refused; 5 and 0 make one. This relies
  // on the directions going round the cell in order.
  for (int d = 0; d < 6; ++d) runs += marked[d] && !marked[(d + 1) % 6] ? 1 : 0;
  if (marks >= 2 && runs >= 2) return;
  const int64_t old_cost = L.item_cost(item);
  L.positions[item] = target;
  L.cell_group.erase(source);
  L.cell_group[target] = group;
  L.cell_item.erase(source);
  L.cell_item[target] = item;
  const int64_t new_cost = L.item_cost(item);
  if (!accept(new_cost - old_cost, L.temperature, rng)) {
    // A refusal must restore the position and both maps together, or later moves would see wrong
    // occupancy.
    L.positions[item] = source;
    L.cell_group.erase(target);
    L.cell_item.erase(target);
    L.cell_group[source] = group;
    L.cell_item[source] = item;
  }
  // Counts evaluated proposals, whether accepted or not.
  ++L.iteration;
}

// Whether any proposal can ever be evaluated: a swap needs a group of two,
// and a move needs a member of its own group next to its target, which a
// group of one never has.
bool proposals_possible(const SaLayout& L) {
  for (const auto& members : L.groups)
    if (members.size() >= 2) return true;
  return false;
}

void anneal(const std::vector<IndexedNode>& nodes, const std::vector<sa_layout::SaEdge>& edges,
            ReportChannel& reports, const std::atomic<bool>& stop) {
  const std::vector<ch::ContainerLevel> levels = {
      {ch::PathPrefix{2}, "package"},
      {ch::Directory{}, "directory"},
      {ch::NodeTypes{{"MODULE"}}, "file"},
      {ch::NodeTypes{{"FUNCTION", "CLASS", "METHOD", "VARIABLE", "INTERFACE"}}, "symbol"}};
  const ch::ContainerHierarchy hierarchy = ch::build(levels, nodes);
  std::vector<sa_layout::SaItem> items;
  items.reserve(nodes.size());
  for (const IndexedNode& node : nodes)
    items.push_back(sa_layout::SaItem{hierarchy.container_of(node.index, hierarchy.default_level), node.index, 0});
  SaLayout L = SaLayout::build(items, edges, hierarchy);

  // 500 items allow 1,500,000 proposals; from 667 items on the cap of 2,000,000 applies.
  const uint64_t max_iters = std::min<uint64_t>(L.item_count * 3000, 2'000'000);
  const uint64_t batch = std::max<uint64_t>(5 * nodes.size(), 10'000);
  log::area(fmt::format("[http] layout-live: {} nodes, {} edges, {} max iters", nodes.size(), edges.size(), max_iters));
  // Shows the starting layout before any annealing, and for an empty graph as well.
  reports.publish(report_of(L, false));
  auto last_report = std::chrono::steady_clock::now();

  Rng rng(L.rng_state);
  const uint64_t max_attempts = kAttemptsPerProposal * max_iters;
  uint64_t attempts = 0;
  const bool possible = proposals_possible(L);
  // Checked only between batches, so a stop takes effect after the current batch and the quota may
  // be overshot within one.
  while (possible && L.iteration < max_iters && attempts < max_attempts && !stop.load()) {
    for (uint64_t k = 0; k < batch; ++k) {
      // Cooling is applied per attempt, including attempts that are never evaluated.
      L.temperature *= L.cooling;
      if (rng.next() < 0.5) {
        attempt_swap(L, rng);
      } else {
        attempt_move(L, rng);
      }
    }
    attempts += batch;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report >= kReportInterval || L.iteration >= max_iters) {
      // A failed publish means the receiver is gone, so further work would be wasted.
      if (!reports.publish(report_of(L, L.iteration >= max_iters))) break;
      last_report = now;
    }
  }
  // Covers the exits that sent no settled report, such as the attempt limit. After a full quota it
  // repeats the one from the loop, and with the receiver gone it stores nothing.
  reports.publish(report_of(L, true));
}

}  // namespace

uint64_t pack_position(uint32_t index, int32_t q, int32_t r) {
  // Going through uint16_t keeps a negative value's low 16 bits without spreading its sign over
  // the higher fields: -1 becomes 0xFFFF. Coordinates must fit in 16 signed bits to survive.
  return static_cast<uint64_t>(index) | (static_cast<uint64_t>(static_cast<uint16_t>(q)) << 32) |
         (static_cast<uint64_t>(static_cast<uint16_t>(r)) << 48);
}

bool ReportChannel::publish(LiveLayoutReport report) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (receiver_gone_) return false;
    slot_ = std::move(report);
    ++version_;
    wake = std::move(wake_);
    // A moved-from std::function has an unspecified state, so it is cleared to make sure the wake
    // fires only once.
    wake_ = nullptr;
  }
  // Called after unlocking, because a wake that used the channel would otherwise deadlock on the
  // mutex.
  if (wake) wake();
  return true;
}

void ReportChannel::close_sender() {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sender_gone_ = true;
    wake = std::move(wake_);
    wake_ = nullptr;
  }
  if (wake) wake();
}

void ReportChannel::close_receiver() {
  std::lock_guard<std::mutex> lock(mutex_);
  receiver_gone_ = true;
  // Dropped without being called: the receiver no longer wants it.
  wake_ = nullptr;
}

bool ReportChannel::receiver_gone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receiver_gone_;
}

ReportChannel::Poll ReportChannel::poll(uint64_t seen) const {
  std::lock_guard<std::mutex> lock(mutex_);
  Poll p;
  p.version = version_;
  if (version_ > seen) {
    p.report = slot_;
  } else {
    // Set only when there is no newer report, so a receiver must take the last report and poll
    // again to learn of the closing.
    p.closed = sender_gone_;
  }
  return p;
}

bool ReportChannel::wake_on_change(uint64_t seen, std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked under the same lock that stores the wake, so no publish can slip in between and go
  // unnoticed. A later registration replaces an earlier one.
  if (version_ > seen || sender_gone_) return false;
  wake_ = std::move(wake);
  return true;
}

void run_live_layout(const std::optional<std::vector<std::string>>& packages, const graph::DatabaseManager& manager,
                     ReportChannel& reports, uint64_t max_nodes, const std::atomic<bool>& stop) {
  Loaded loaded;
  {
    auto view = open_default_view(manager);
    if (!view.ok()) {
      log::area(fmt::format("[http] layout-live failed: {}", view.error()));
      // Without this the session would wait for a report that never comes.
      reports.close_sender();
      return;
    }
    auto read = load(view->store(), packages, max_nodes);
    if (!read.ok()) {
      log::area(fmt::format("[http] layout-live failed: {}", read.error().message()));
      reports.close_sender();
      return;
    }
    loaded = std::move(read).value();
  }  // the view (and any lock it held) is gone before the annealing starts
  anneal(loaded.nodes, loaded.edges, reports, stop);
  reports.close_sender();
}

}  // namespace quor::http
