/*
 * Checks the matching-wave order, which arranges point-to-point transfers in waves where a tile
 * sends at most once and receives at most once. A case goes from transfers to a scheduling problem
 * with dependencies, and the order is then computed against a reference order that settles
 * priorities. Hand-written cases fix exact orders and the inputs that are declined with nullopt.
 * Random phases check that results are repeatable and respect dependencies, and a second, plainly
 * written version of the algorithm must agree with the tested one, declines included.
 */
#include "codegen/exchange/order/matching_waves.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codegen/exchange/problem.hpp"
#include "codegen/order/order_fixtures.hpp"

namespace {

using kelvo_codegen::exchange::ExchangeItemWidth;
using kelvo_codegen::exchange::PendingDestination;
using kelvo_codegen::exchange::PendingTransfer;
using kelvo_codegen::exchange::SchedulingProblem;
using kelvo_codegen::exchange::order::point_to_point_matching_wave_order;
using kelvo_test::identity;
using kelvo_test::is_topological_permutation;
using kelvo_test::Order;
using kelvo_test::random_topological;
using kelvo_test::with_edges;

// Short form of a transfer for the case table. The defaults let a case name only its tiles, so {0,
// {1}} is four Word32 words from tile 0 to tile 1.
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
    // Transfer 3 reads at 0x300 and writes at 0x8c000. Several destinations of one transfer share
    // the address, but on different tiles.
    t.source_addresses = {0x100 * i};
    for (std::uint16_t d : routes[i].destinations) t.destinations.push_back({d, 0x80000 + 0x4000 * i});
    t.words = routes[i].words;
    t.width = routes[i].width;
    // Flipping the lowest bit pairs tile 4 with 5 and tile 5 with 4.
    if (t.width == ExchangeItemWidth::Paired64) t.paired_source = static_cast<std::uint16_t>(t.source ^ 1);
    transfers.push_back(std::move(t));
  }
  return transfers;
}

// Tile 0 sends to tiles 1..fan_out; eight further transfers join distinct pairs (21, 22), (23, 24), ...
std::vector<Route> one_busy_sender(std::uint16_t fan_out) {
  // The busy sender takes the indices 0 to fan_out - 1 and the eight pairs follow. fan_out must
  // stay at 20 or less, or its receivers would run into the tiles of the pairs.
  std::vector<Route> routes;
  for (std::uint16_t d = 1; d <= fan_out; ++d) routes.push_back({0, {d}});
  for (std::uint16_t k = 0; k < 8; ++k)
    routes.push_back({static_cast<std::uint16_t>(21 + 2 * k), {static_cast<std::uint16_t>(22 + 2 * k)}});
  return routes;
}

// An edge (a, b) makes transfer b wait for transfer a. An empty expected value means that the
// order must be declined.
struct WaveCase {
  std::string name;
  std::vector<Route> routes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  Order reference;
  std::optional<Order> expected;
};

TEST(MatchingWaveOrder, CasesFollowTheWavesAndTheReferenceOrder) {
  // An expected order is the waves written one after another, with the members of a wave in
  // reference order. In the case of the same pair used twice, the waves are {1, 2} and {0}.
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
    // 40 tiles cover the highest tile of the table, 36, which is the receiver of the last pair in
    // one_busy_sender.
    const SchedulingProblem problem = with_edges(transfers, 40, c.edges);
    EXPECT_EQ(point_to_point_matching_wave_order(problem, c.reference), c.expected);
  }
}

// Single-destination phases with shared buffers, so that the problem has memory dependencies.
std::vector<PendingTransfer> random_point_to_point(std::mt19937& rng, std::uint16_t tile_count, std::size_t n) {
  auto below = [&](std::uint32_t k) { return static_cast<std::uint32_t>(rng() % k); };
  std::vector<PendingTransfer> transfers;
  // Rejected draws add nothing, so the loop ends with exactly n transfers. It needs at least two
  // tiles, as with one tile the source and the destination would be equal on each draw.
  while (transfers.size() < n) {
    PendingTransfer t;
    t.source = static_cast<std::uint16_t>(below(tile_count));
    const auto d = static_cast<std::uint16_t>(below(tile_count));
    if (d == t.source) continue;
    // Between 1 and 64 words, never 0, because a single transfer without words makes the whole
    // order decline.
    t.words = 1 + below(64);
    // Reads and writes draw from the same six base addresses, so transfers on a tile often meet in
    // one buffer and depend on each other.
    t.source_addresses = {0x400 * below(6)};
    t.destinations = {{d, 0x400 * below(6)}};
    transfers.push_back(std::move(t));
  }
  return transfers;
}

TEST(MatchingWaveOrder, RandomPhasesGiveDeterministicTopologicalPermutations) {
  std::size_t built = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Tile counts run from 4 to 32 and transfer counts from 2 to 301, all drawn from the seed so
    // that a failure can be repeated.
    const auto tile_count = static_cast<std::uint16_t>(4 + seed % 29);
    const std::vector<PendingTransfer> transfers = random_point_to_point(rng, tile_count, 2 + rng() % 300);
    const SchedulingProblem problem = SchedulingProblem::create(transfers, tile_count);
    const Order reference = random_topological(problem, rng);
    const std::optional<Order> order = point_to_point_matching_wave_order(problem, reference);
    // Compared before the check for a declined order, so that declining must be repeatable too.
    EXPECT_EQ(order, point_to_point_matching_wave_order(problem, reference));
    if (!order) continue;
    ++built;
    EXPECT_TRUE(is_topological_permutation(problem, *order));
  }
  // Declined seeds skip the permutation check, so more than 40 of the 60 have to yield an order.
  EXPECT_GT(built, 40U);
}

// The wave ordering written plainly with ordered maps and sets, a FIFO queue and fresh per-wave
// tables: the packed per-pair heaps and the reused tables must give exactly the same orders.
std::optional<Order> plain_wave_order(const SchedulingProblem& problem, const Order& reference) {
  const auto& transfers = problem.transfers();
  const std::size_t n = transfers.size();
  const std::size_t tiles = problem.tile_count;
  const auto receiver = [&](std::uint32_t t) { return transfers[t].destinations.front().tile; };
  if (n < 2) return std::nullopt;
  for (const PendingTransfer& t : transfers) {
    if (t.destinations.size() != 1) return std::nullopt;
  }
  // Counts how often each tile sends and receives; these loads decide whether waves are worth
  // building.
  std::vector<std::uint64_t> sends(tiles, 0), receives(tiles, 0);
  for (std::uint32_t t = 0; t < n; ++t) ++sends[transfers[t].source], ++receives[receiver(t)];
  const auto nonzero = [](const std::vector<std::uint64_t>& v) {
    return static_cast<std::uint64_t>(std::count_if(v.begin(), v.end(), [](std::uint64_t c) { return c != 0; }));
  };
  // A wave holds at most m transfers, since it needs a different sender and a different receiver
  // for each. The lower limit of 1 keeps the division below defined.
  const std::uint64_t m = std::max<std::uint64_t>(1, std::min(nonzero(sends), nonzero(receives)));
  // The busiest tile needs d waves, as it takes part once per wave in each direction, while full
  // waves would need only n / m rounded up. More than twice that is declined: n = 10 and m = 4
  // give 3 full waves, so d = 6 is accepted and d = 7 is not.
  const std::uint64_t d = std::max(*std::max_element(sends.begin(), sends.end()),
                                   *std::max_element(receives.begin(), receives.end()));
  if (d > 2 * ((n + m - 1) / m)) return std::nullopt;

  // Inverts the reference: the order 1, 0, 2 gives transfer 1 rank 0 and transfer 0 rank 1. A
  // transfer absent from the reference keeps the largest rank and so comes last.
  std::vector<std::uint32_t> rank(n, std::numeric_limits<std::uint32_t>::max());
  for (std::uint32_t i = 0; i < reference.size(); ++i) rank[reference[i]] = i;
  std::vector<std::size_t> remaining(n);
  // For each sender and receiver, the transfers whose predecessors have all been placed, sorted by
  // rank and then by index. A stored set is never empty, which lets the candidate search read its
  // first element unchecked.
  std::vector<std::map<std::uint16_t, std::set<std::pair<std::uint32_t, std::uint32_t>>>> ready(tiles);
  for (std::uint32_t t = 0; t < n; ++t) {
    const PendingTransfer& transfer = transfers[t];
    if (transfer.words == 0 || (transfer.width == ExchangeItemWidth::Paired64 && transfer.words % 2 != 0)) {
      return std::nullopt;
    }
    remaining[t] = problem.predecessors[t].size();
    if (remaining[t] == 0) ready[transfer.source][receiver(t)].insert({rank[t], t});
  }
  // Marks a sender that the current search has not reached or has given up on.
  constexpr std::size_t kUnreached = std::numeric_limits<std::size_t>::max();
  Order result;
  // Each pass builds one wave from the transfers that are ready at its start.
  while (result.size() < n) {
    std::vector<Order> adjacency(tiles);
    std::vector<std::uint16_t> senders;
    for (std::uint16_t s = 0; s < tiles; ++s) {
      // Only the earliest transfer of a pair is a candidate, because a wave can use that pair just
      // once.
      for (const auto& [r, set] : ready[s]) adjacency[s].push_back(set.begin()->second);
      std::stable_sort(adjacency[s].begin(), adjacency[s].end(),
                       [&](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
      if (!adjacency[s].empty()) senders.push_back(s);
    }
    // Senders are tried in the rank order of their best candidate, so the earlier one gets a
    // contested receiver. Reading element 0 is valid because senders without candidates were left
    // out.
    std::stable_sort(senders.begin(), senders.end(),
                     [&](std::uint16_t a, std::uint16_t b) { return rank[adjacency[a][0]] < rank[adjacency[b][0]]; });
    // The two tables describe one matching from both sides, by transfer for senders and by sender
    // for receivers, and must be updated together.
    std::vector<std::optional<std::uint32_t>> sender_match(tiles);
    std::vector<std::optional<std::uint16_t>> receiver_match(tiles);
    std::vector<std::size_t> dist(tiles, kUnreached);
    // Takes a free receiver, or one whose holder lies in the next layer and can move elsewhere.
    // With 0 -> 2, 1 -> 2 and 0 -> 3, sender 0 first takes receiver 2; in the next round sender 1
    // reaches 2, sender 0 moves to 3, and both are matched. It is a std::function so that it can
    // call itself.
    const std::function<bool(std::uint16_t)> augment = [&](std::uint16_t s) {
      for (const std::uint32_t t : adjacency[s]) {
        const std::uint16_t r = receiver(t);
        if (!receiver_match[r] || (dist[*receiver_match[r]] == dist[s] + 1 && augment(*receiver_match[r]))) {
          sender_match[s] = t;
          receiver_match[r] = s;
          return true;
        }
      }
      // A sender that failed is not tried again through another path in this round.
      dist[s] = kUnreached;
      return false;
    };
    // This is the Hopcroft-Karp scheme: each round layers the senders breadth first, then augments
    // along those layers.
    while (true) {
      std::deque<std::uint16_t> queue;
      for (const std::uint16_t s : senders) {
        // The search starts from unmatched senders in layer 0; matched ones get a layer only when
        // a receiver they hold is reached.
        dist[s] = sender_match[s] ? kUnreached : 0;
        if (!sender_match[s]) queue.push_back(s);
      }
      bool free_receiver = false;
      while (!queue.empty()) {
        const std::uint16_t s = queue.front();
        queue.pop_front();
        for (const std::uint32_t t : adjacency[s]) {
          const auto holder = receiver_match[receiver(t)];
          if (!holder) {
            free_receiver = true;
          } else if (dist[*holder] == kUnreached) {
            dist[*holder] = dist[s] + 1;
            queue.push_back(*holder);
          }
        }
      }
      // If no free receiver can be reached, the matching is already maximum and the wave is
      // settled.
      if (!free_receiver || senders.empty()) break;
      bool augmented = false;
      for (const std::uint16_t s : senders) {
        if (!sender_match[s] && augment(s)) augmented = true;
      }
      if (!augmented) break;
    }
    Order wave;
    for (std::uint16_t s = 0; s < tiles; ++s) {
      if (sender_match[s]) wave.push_back(*sender_match[s]);
    }
    // Transfers remain but none is ready, as with a cycle in the dependencies. Declining here
    // prevents an endless loop.
    if (wave.empty()) return std::nullopt;
    // The wave was collected by tile number, so it is sorted back into reference order before it
    // is appended.
    std::stable_sort(wave.begin(), wave.end(), [&](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
    // Successors are released only after the wave is fixed, so they join the next wave at the
    // earliest, even if their tiles were idle in this one.
    for (const std::uint32_t t : wave) {
      auto& pair_set = ready[transfers[t].source];
      pair_set[receiver(t)].erase({rank[t], t});
      // Dropping the emptied entry keeps the rule that stored sets have a first element.
      if (pair_set[receiver(t)].empty()) pair_set.erase(receiver(t));
      result.push_back(t);
      // The count reaches zero once, when the last predecessor is placed, so a transfer becomes
      // ready exactly once.
      for (const std::uint32_t j : problem.successors[t]) {
        if (--remaining[j] == 0) ready[transfers[j].source][receiver(j)].insert({rank[j], j});
      }
    }
  }
  return result;
}

// Few tiles and long chains of shared buffers: many ready transfers per pair, successors released
// into the pair a wave member just left, matchings that need augmenting paths.
TEST(MatchingWaveOrder, SameOrdersAsThePlainOrderedContainerForm) {
  std::size_t built = 0;
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    // Tile counts run from 3 to 15 for up to 121 transfers, which crowds many transfers onto the
    // same pairs.
    const auto tile_count = static_cast<std::uint16_t>(3 + seed % 13);
    std::vector<PendingTransfer> transfers = random_point_to_point(rng, tile_count, 2 + rng() % 120);
    for (PendingTransfer& t : transfers) {
      // Fewer buffers make denser dependencies.
      if (seed % 3 == 0) {
        // Every third seed uses two base addresses in place of six.
        t.source_addresses = {static_cast<std::uint32_t>(0x400 * (rng() % 2))};
        t.destinations[0].address = static_cast<std::uint32_t>(0x400 * (rng() % 2));
      }
    }
    const SchedulingProblem problem = SchedulingProblem::create(transfers, tile_count);
    // Every fifth seed takes plain index order as its reference, the others a random order that
    // respects the dependencies.
    const Order reference = seed % 5 == 0 ? identity(transfers.size()) : random_topological(problem, rng);
    const std::optional<Order> expected = plain_wave_order(problem, reference);
    // Comparing the optionals also requires both versions to decline the same inputs.
    EXPECT_EQ(point_to_point_matching_wave_order(problem, reference), expected);
    built += expected ? 1 : 0;
  }
  // Two declined results count as equal, so more than 200 of the 300 seeds must give a real order
  // to compare.
  EXPECT_GT(built, 200U);
}

}  // namespace
