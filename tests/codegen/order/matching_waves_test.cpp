#include "codegen/exchange/order/matching_waves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codegen/exchange/problem.hpp"

namespace {

using kelvo_codegen::exchange::ExchangeItemWidth;
using kelvo_codegen::exchange::PendingDestination;
using kelvo_codegen::exchange::PendingTransfer;
using kelvo_codegen::exchange::SchedulingProblem;
using kelvo_codegen::exchange::order::point_to_point_matching_wave_order;
using Order = std::vector<std::uint32_t>;

struct Route {
  std::uint16_t source;
  std::vector<std::uint16_t> destinations;
  std::uint32_t words = 4;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
};

// Transfers whose buffers never overlap (reads below 0x80000, each write its own range above), so the
// only dependencies are the ones a case lists.
std::vector<PendingTransfer> make_transfers(const std::vector<Route>& routes) {
  std::vector<PendingTransfer> transfers;
  for (std::uint32_t i = 0; i < routes.size(); ++i) {
    PendingTransfer t;
    t.source = routes[i].source;
    t.source_addresses = {0x100 * i};
    for (std::uint16_t d : routes[i].destinations) t.destinations.push_back({d, 0x80000 + 0x4000 * i});
    t.words = routes[i].words;
    t.width = routes[i].width;
    if (t.width == ExchangeItemWidth::Paired64) t.paired_source = static_cast<std::uint16_t>(t.source ^ 1);
    transfers.push_back(std::move(t));
  }
  return transfers;
}

SchedulingProblem with_edges(const std::vector<PendingTransfer>& transfers, std::uint16_t tile_count,
                             const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
  SchedulingProblem problem = SchedulingProblem::create(transfers, tile_count);
  for (const auto& [from, to] : edges) {
    problem.successors[from].push_back(to);
    problem.predecessors[to].push_back(from);
  }
  return problem;
}

// Tile 0 sends to tiles 1..fan_out; eight further transfers join distinct pairs (21, 22), (23, 24), ...
std::vector<Route> one_busy_sender(std::uint16_t fan_out) {
  std::vector<Route> routes;
  for (std::uint16_t d = 1; d <= fan_out; ++d) routes.push_back({0, {d}});
  for (std::uint16_t k = 0; k < 8; ++k)
    routes.push_back({static_cast<std::uint16_t>(21 + 2 * k), {static_cast<std::uint16_t>(22 + 2 * k)}});
  return routes;
}

Order identity(std::size_t n) {
  Order order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

struct WaveCase {
  std::string name;
  std::vector<Route> routes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  Order reference;
  std::optional<Order> expected;
};

TEST(MatchingWaveOrder, CasesFollowTheWavesAndTheReferenceOrder) {
  const std::vector<WaveCase> cases = {
      {"single transfer", {{0, {1}}}, {}, {0}, std::nullopt},
      {"a transfer with two destinations", {{0, {1}}, {2, {3, 4}}}, {}, {0, 1}, std::nullopt},
      {"a transfer without words", {{0, {1}}, {2, {3}, 0}}, {}, {0, 1}, std::nullopt},
      {"an odd paired payload", {{0, {2}}, {4, {6}, 129, ExchangeItemWidth::Paired64}}, {}, {0, 1}, std::nullopt},
      // A <-> B, independent: one wave, in reference order either way.
      {"both directions, reference 1 0", {{0, {1}}, {1, {0}}}, {}, {1, 0}, Order{1, 0}},
      {"both directions, reference 0 1", {{0, {1}}, {1, {0}}}, {}, {0, 1}, Order{0, 1}},
      // n = 12, m = min(9 senders, 12 receivers) = 9, D = 4 = 2 x ceil(12 / 9): built. Tile 0 sends once
      // per wave, its first candidate joins the eight other pairs.
      {"degree balance at its bound",
       one_busy_sender(4),
       {},
       identity(12),
       Order{0, 4, 5, 6, 7, 8, 9, 10, 11, 1, 2, 3}},
      // n = 13: D = 5 > 4.
      {"degree balance exceeded", one_busy_sender(5), {}, identity(13), std::nullopt},
      // The pair (0, 1) holds two ready transfers: the one earlier in the reference goes first.
      {"same pair twice", {{0, {1}}, {0, {1}}, {2, {3}}}, {}, {1, 0, 2}, Order{1, 2, 0}},
      // A chain waits one wave per link, even where its pair is free; the independent transfer joins
      // the first wave.
      {"chain of three", {{0, {1}}, {2, {3}}, {4, {5}}, {6, {7}}}, {{0, 1}, {1, 2}}, {0, 1, 2, 3}, Order{0, 3, 1, 2}},
      // Senders 0 and 1 compete for receiver 2; sender 0 can also reach 3. The matching is maximum:
      // 1 -> 2 and 0 -> 3 form the first wave although 0 -> 2 comes first in the reference.
      {"maximum matching", {{0, {2}}, {1, {2}}, {0, {3}}}, {}, {0, 1, 2}, Order{1, 2, 0}},
      // With only one receiver the sender whose candidate comes first in the reference wins it.
      {"competing senders, reference 1 0", {{0, {2}}, {1, {2}}}, {}, {1, 0}, Order{1, 0}},
      {"competing senders, reference 0 1", {{0, {2}}, {1, {2}}}, {}, {0, 1}, Order{0, 1}},
  };
  for (const WaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PendingTransfer> transfers = make_transfers(c.routes);
    const SchedulingProblem problem = with_edges(transfers, 40, c.edges);
    EXPECT_EQ(point_to_point_matching_wave_order(problem, c.reference), c.expected);
  }
}

// Single-destination phases with shared buffers, so that the problem has memory dependencies.
std::vector<PendingTransfer> random_point_to_point(std::mt19937& rng, std::uint16_t tile_count, std::size_t n) {
  auto below = [&](std::uint32_t k) { return static_cast<std::uint32_t>(rng() % k); };
  std::vector<PendingTransfer> transfers;
  while (transfers.size() < n) {
    PendingTransfer t;
    t.source = static_cast<std::uint16_t>(below(tile_count));
    const auto d = static_cast<std::uint16_t>(below(tile_count));
    if (d == t.source) continue;
    t.words = 1 + below(64);
    t.source_addresses = {0x400 * below(6)};
    t.destinations = {{d, 0x400 * below(6)}};
    transfers.push_back(std::move(t));
  }
  return transfers;
}

// A random topological order: repeatedly take a random ready transfer.
Order random_topological(const SchedulingProblem& problem, std::mt19937& rng) {
  const std::size_t n = problem.transfer_count();
  std::vector<std::size_t> waiting(n);
  Order ready;
  for (std::uint32_t t = 0; t < n; ++t) {
    waiting[t] = problem.predecessors[t].size();
    if (waiting[t] == 0) ready.push_back(t);
  }
  Order order;
  while (!ready.empty()) {
    std::swap(ready[rng() % ready.size()], ready.back());
    const std::uint32_t t = ready.back();
    ready.pop_back();
    order.push_back(t);
    for (std::uint32_t s : problem.successors[t]) {
      if (--waiting[s] == 0) ready.push_back(s);
    }
  }
  return order;
}

bool is_topological_permutation(const SchedulingProblem& problem, const Order& order) {
  const std::size_t n = problem.transfer_count();
  if (order.size() != n) return false;
  std::vector<std::size_t> position(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] >= n || position[order[i]] != n) return false;
    position[order[i]] = i;
  }
  for (std::uint32_t t = 0; t < n; ++t) {
    for (std::uint32_t p : problem.predecessors[t]) {
      if (position[p] > position[t]) return false;
    }
  }
  return true;
}

TEST(MatchingWaveOrder, RandomPhasesGiveDeterministicTopologicalPermutations) {
  std::size_t built = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const auto tile_count = static_cast<std::uint16_t>(4 + seed % 29);
    const std::vector<PendingTransfer> transfers = random_point_to_point(rng, tile_count, 2 + rng() % 300);
    const SchedulingProblem problem = SchedulingProblem::create(transfers, tile_count);
    const Order reference = random_topological(problem, rng);
    const std::optional<Order> order = point_to_point_matching_wave_order(problem, reference);
    EXPECT_EQ(order, point_to_point_matching_wave_order(problem, reference));
    if (!order) continue;
    ++built;
    EXPECT_TRUE(is_topological_permutation(problem, *order));
  }
  EXPECT_GT(built, 40U);
}

}  // namespace
