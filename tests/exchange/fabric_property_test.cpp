// Properties of the fabric model over the whole Q780 table and over a seeded sample of routes: every
// route that assembles also prepares, its rows decode to the cycle totals its timing reports, and
// address normalisation forgets exactly the addresses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "exchange/diagnostic/decoder.hpp"
#include "exchange/encoding/word_format.hpp"
#include "exchange/patching.hpp"
#include "exchange/row_timing.hpp"
#include "exchange/topology.hpp"

namespace {

using kelvo_exchange::ExchangeRow;
using kelvo_exchange::MulticastPlan;
using kelvo_exchange::Topology;
namespace wf = kelvo_exchange::encoding;

// Built on first use and then shared by all the tests here, which only read it.
const Topology& q780() {
  static const Topology topology = Topology::q780();
  return topology;
}

TEST(FabricProperty, Q780TableIsAPermutationWithPartnersInThePairBit) {
  const auto& tiles = q780().tiles();
  // Sorting a copy keeps the table in logical order; the sorted ids must then be 0, 1, 2 and so
  // on, with no gap or repeat.
  std::vector<std::uint16_t> sorted = tiles;
  std::sort(sorted.begin(), sorted.end());
  for (std::uint16_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);

  for (std::uint16_t l = 0; l < tiles.size(); ++l) {
    const auto partner = q780().paired_logical(l);
    ASSERT_TRUE(partner.has_value()) << l;
    // Partners are neighbours in logical numbering (6 with 7), while their physical ids differ in
    // bit 1 alone.
    EXPECT_EQ(*partner, l ^ 1);
    EXPECT_EQ(tiles[l] ^ tiles[*partner], 0x2) << l;
  }
}

TEST(FabricProperty, LatencyRangeOverAllPairs) {
  const auto& tiles = q780().tiles();
  // Starting from 0 is harmless, because the expected extremes lie on either side of it. The loops
  // also cover a tile paired with itself.
  std::int32_t low = 0;
  std::int32_t high = 0;
  for (const std::uint16_t a : tiles) {
    for (const std::uint16_t s : tiles) {
      const std::int32_t t = kelvo_exchange::time_to_mux(a, s);
      low = std::min(low, t);
      high = std::max(high, t);
      const std::uint32_t d = kelvo_exchange::direction(a, s);
      ASSERT_TRUE(d == 1 || d == 2);
    }
  }
  EXPECT_EQ(low, -78);
  EXPECT_EQ(high, 112);
}

// Decodes one row and returns its cycle total and the items its sends move.
struct Decoded {
  std::uint32_t cycles = 0;
  std::uint32_t items = 0;
};
// Uses EXPECT because ASSERT can't be used in a function that returns a value. A row that fails to
// decode yields zeros, so the caller's comparisons run on without touching a missing program.
Decoded decode(const ExchangeRow& row) {
  const auto program = kelvo_exchange::diagnostic::diagnose_plan_program(row);
  EXPECT_TRUE(program.has_value());
  if (!program) return {};
  Decoded d{program->horizon, 0};
  for (const auto& instruction : program->instructions) {
    if (const auto* send = std::get_if<kelvo_exchange::diagnostic::PlanOperation::Send>(&instruction.operation.value)) {
      d.items += send->words;
    }
  }
  return d;
}

// The addresses the scheduler writes into a plan: the sender's source and every receive pointer.
MulticastPlan with_addresses(MulticastPlan plan, std::uint32_t source, std::uint32_t destination) {
  // The plan is taken by value, so the caller's plan keeps its own addresses.
  EXPECT_TRUE(kelvo_exchange::patch_sender_address(plan.sender, source).has_value());
  for (ExchangeRow& row : plan.receivers) {
    for (std::uint32_t& w : row) {
      // The pointer counts 4-byte units: 0x2000 is written as 0x800. The old pointer is cleared
      // first, since OR alone would mix the two addresses.
      if (wf::is_pic_pointer_control(w)) w = wf::clear_pic_pointer(w) | (destination / 4);
    }
  }
  return plan;
}

std::vector<std::uint32_t> plan_words(const MulticastPlan& plan) {
  std::vector<std::uint32_t> words(plan.sender.begin(), plan.sender.end());
  for (const ExchangeRow& row : plan.receivers) words.insert(words.end(), row.begin(), row.end());
  return words;
}

// Prepares the plan and checks every row against its decoding; then checks that two copies that
// differ only in their addresses normalise to the same words.
void check_plan(const MulticastPlan& plan, std::uint32_t count, std::uint32_t seed) {
  const auto prepared = plan.prepare();
  ASSERT_TRUE(prepared.has_value()) << "seed " << seed << ": " << prepared.error().message();
  ASSERT_EQ(prepared->receivers.size(), plan.receivers.size());

  const Decoded sender = decode(plan.sender);
  // The decoder and the timing code reach the cycle total separately, so a disagreement shows an
  // error in one of them.
  EXPECT_EQ(sender.cycles, prepared->row_end) << "seed " << seed;
  EXPECT_EQ(sender.items, count) << "seed " << seed;
  EXPECT_EQ(prepared->send_end - prepared->send_start, count) << "seed " << seed;
  for (std::size_t i = 0; i < plan.receivers.size(); ++i) {
    EXPECT_EQ(decode(plan.receivers[i]).cycles, prepared->receivers[i].horizon) << "seed " << seed << " row " << i;
    EXPECT_TRUE(prepared->receivers[i].pointer.has_value());
  }

  const MulticastPlan a = with_addresses(plan, 0x1000, 0x2000);
  const MulticastPlan b = with_addresses(plan, 0x7FF8, 0x40000);
  // Makes sure the two copies really differ; otherwise the comparison after it would pass without
  // testing anything. Both source addresses are multiples of 8, which paired send controls need.
  EXPECT_NE(plan_words(a), plan_words(b));
  EXPECT_EQ(kelvo_exchange::normalized_exchange_address_words(plan_words(a)),
            kelvo_exchange::normalized_exchange_address_words(plan_words(b)))
      << "seed " << seed;
}

TEST(FabricProperty, SampledRoutesPrepareAndDecodeToTheirTiming) {
  // The counts sit around limits: 64 is the longest explicit send, 4096 the longest offset send,
  // and 4148 the highest count accepted.
  constexpr std::uint32_t kCounts[] = {1, 51, 52, 53, 64, 65, 128, 4096, 4148};
  const auto& tiles = q780().tiles();
  const auto tile_count = static_cast<std::uint16_t>(tiles.size());
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<std::uint16_t> any_tile(0, tile_count - 1);
  std::uniform_int_distribution<std::uint16_t> any_pair(0, tile_count / 2 - 1);
  std::uniform_int_distribution<std::size_t> any_count(0, std::size(kCounts) - 1);
  std::uniform_int_distribution<int> fanout(1, 4);

  int paired_assembled = 0;
  constexpr int kSamples = 300;
  for (int sample = 0; sample < kSamples; ++sample) {
    // This is the sample's index, printed in failures, and not a generator seed. All samples draw
    // from one generator, so reaching sample 200 again means running the ones before it.
    const auto seed = static_cast<std::uint32_t>(sample);
    const std::uint32_t count = kCounts[any_count(rng)];
    const std::uint16_t sender = any_tile(rng);

    // Point-to-point, finished the way the scheduler finishes it.
    std::uint16_t receiver = any_tile(rng);
    while (receiver == sender) receiver = any_tile(rng);
    const auto route = q780().point_to_point(sender, receiver, count);
    ASSERT_TRUE(route.has_value()) << "seed " << seed << ": " << route.error().message();
    MulticastPlan point;
    point.sender = route->sender;
    // The receiver row still lacks its source. It takes the physical id from the table, not the
    // logical number of the sender.
    point.receivers.push_back(kelvo_exchange::finalize_point_receiver(*route, tiles[sender]).value());
    check_plan(point, count, seed);

    // Multicast to 1..4 distinct receivers.
    std::set<std::uint16_t> chosen;
    const int n = fanout(rng);
    while (static_cast<int>(chosen.size()) < n) {
      const std::uint16_t r = any_tile(rng);
      if (r != sender) chosen.insert(r);
    }
    std::vector<std::uint16_t> receivers(chosen.begin(), chosen.end());
    // The set hands out its tiles in ascending order; shuffling tests receivers in other orders
    // too.
    std::shuffle(receivers.begin(), receivers.end(), rng);
    const auto multicast = q780().multicast(sender, receivers, count, 0);
    ASSERT_TRUE(multicast.has_value()) << "seed " << seed << ": " << multicast.error().message();
    check_plan(*multicast, count, seed);

    // Paired multicast to 1 or 2 whole pairs other than the sender's own.
    if (count < kelvo_exchange::kMinPairedExchangeCount) continue;
    std::set<std::uint16_t> pairs;
    // An odd fan-out gives two pairs and an even one gives one.
    const int pair_count = 1 + n % 2;
    while (static_cast<int>(pairs.size()) < pair_count) {
      const std::uint16_t p = any_pair(rng);
      // Pair p holds logical tiles 2p and 2p + 1, so sender / 2 is the sender's own pair.
      if (p != sender / 2) pairs.insert(p);
    }
    std::vector<std::uint16_t> paired_receivers;
    for (const std::uint16_t p : pairs) {
      // The odd tile goes first, so pair 3 is passed as 7, 6 and not in ascending order.
      paired_receivers.push_back(static_cast<std::uint16_t>(2 * p + 1));
      paired_receivers.push_back(static_cast<std::uint16_t>(2 * p));
    }
    const auto paired = q780().paired_multicast(sender, paired_receivers, count);
    if (!paired) continue;  // e.g. coinciding controls for some row and count
    ++paired_assembled;
    check_plan(*paired, count, seed);
    const auto prepared = paired->prepare();
    ASSERT_TRUE(prepared.has_value());
    for (const auto& timing : prepared->receivers) EXPECT_TRUE(timing.paired) << "seed " << seed;
  }
  // Paired routes may be refused and short counts are skipped, so without this floor the paired
  // checks could quietly stop running. At least 76 of the 300 samples must assemble.
  EXPECT_GT(paired_assembled, kSamples / 4);
}

}  // namespace
