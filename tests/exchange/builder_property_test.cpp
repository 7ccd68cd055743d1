// Seeded random phases of point-to-point, multicast and paired transfers placed at their earliest
// offsets, with and without validation, then finished.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "exchange/builder.hpp"
#include "exchange/builder_routes.hpp"
#include "exchange/diagnostic/decoder.hpp"

namespace kelvo_exchange {
namespace {

using testing::Transfer;

constexpr std::uint16_t kTiles = 24;

class RandomPhase {
 public:
  explicit RandomPhase(std::uint64_t seed) : rng_(seed), next_address_(kTiles, 0x1000) {
    std::vector<std::uint16_t> ids;
    for (std::uint16_t i = 0; i < kTiles; ++i) ids.push_back(Topology::q780_physical(i));
    topology_ = Topology::create(std::move(ids)).value();
  }

  Transfer next() {
    switch (pick(0, 2)) {
      case 0: {
        const auto s = tile();
        auto r = tile();
        while (r == s) r = tile();
        return testing::point_to_point(topology_, s, r, pick(1, 300), source_address(4));
      }
      case 1: {
        const auto s = tile();
        std::vector<std::uint16_t> receivers;
        const std::uint32_t wanted = pick(1, 4);
        while (receivers.size() < wanted) {
          const auto r = tile();
          const bool loopback_allowed = wanted > 1 && pick(0, 5) == 0;
          if ((r != s || loopback_allowed) && std::ranges::find(receivers, r) == receivers.end()) receivers.push_back(r);
        }
        const std::uint32_t words = pick(1, 400);
        return testing::multicast(topology_, s, receivers, words, destination(receivers, words, 4),
                                  source_address(4));
      }
      default: {
        const auto s = tile();
        std::vector<std::uint16_t> receivers;
        const std::uint32_t pairs = pick(1, 2);
        while (receivers.size() < 2 * pairs) {
          const auto even = static_cast<std::uint16_t>(2 * pick(0, kTiles / 2 - 1));
          if (even / 2 == s / 2 || std::ranges::find(receivers, even) != receivers.end()) continue;
          receivers.push_back(even);
          receivers.push_back(even + 1);
        }
        const std::uint32_t items = pick(64, 200);
        // Some receiver pairs cannot share one paired route (coincident controls): draw again.
        if (!topology_.paired_multicast(s, receivers, items)) return next();
        return testing::paired(topology_, s, receivers, items, destination(receivers, items, 8), source_address(8));
      }
    }
  }

  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_); }

 private:
  std::uint16_t tile() { return static_cast<std::uint16_t>(pick(0, kTiles - 1)); }
  std::uint32_t source_address(std::uint32_t unit) { return unit * pick(0, 0x1000); }
  // Half of the time the data lands right after the first receiver's previous data, so that streams
  // continue; otherwise somewhere else.
  std::uint32_t destination(const std::vector<std::uint16_t>& receivers, std::uint32_t items, std::uint32_t unit) {
    std::uint32_t address = pick(0, 1) == 0 ? next_address_[receivers[0]] : unit * pick(0x400, 0x8000);
    if (address + unit * items > 0xFFFFC) address = 0x1000;
    for (auto r : receivers) next_address_[r] = address + unit * items;
    return address;
  }

  std::mt19937_64 rng_;
  Topology topology_ = Topology::q780();
  std::vector<std::uint32_t> next_address_;
};

bool touches(const Transfer& t, std::uint16_t tile) {
  return tile == t.sender || std::ranges::find(t.receivers, tile) != t.receivers.end() ||
         std::ranges::find(t.extra_senders, tile) != t.extra_senders.end();
}

void expect_programs_decode_to_horizons(const PhaseProgramBuilder& builder, const FinishedPrograms& finished) {
  for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile) {
    const auto& program = finished.programs[tile];
    ASSERT_EQ(program.has_value(), builder.tile(tile).horizon != 0) << "tile " << tile;
    EXPECT_EQ(finished.horizons[tile], builder.tile(tile).horizon);
    if (!program) continue;
    auto decoded = diagnostic::diagnose_plan_program(*program);
    ASSERT_TRUE(decoded.has_value()) << "tile " << tile;
    EXPECT_EQ(decoded->horizon, builder.tile(tile).horizon) << "tile " << tile;
  }
  EXPECT_EQ(finished.horizon, builder.event_cycles());
}

TEST(BuilderProperty, RandomPhasesPlaceAtTheirEarliestOffsetsAndFinish) {
  std::map<std::string, int> refused;  // validated searches that found no encodable offset, by error
  int deferred_unencodable = 0;
  int later = 0;  // validated offsets after the deferred one (alignment retries)
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomPhase phase(seed);
    PhaseProgramBuilder validated = PhaseProgramBuilder::create(kTiles).with_validation_budget(std::uint64_t{1} << 40);
    PhaseProgramBuilder deferred = PhaseProgramBuilder::create(kTiles);

    for (int step = 0; step < 300; ++step) {
      const Transfer t = phase.next();
      const std::uint32_t lower_bound = phase.pick(0, 1) == 0 ? 0 : phase.pick(0, validated.event_cycles());

      // Validated: never earlier than the deferred search on the same state.
      const PhaseProgramBuilder before = validated;
      auto plain = testing::earliest_deferred(validated, t, lower_bound);
      ASSERT_TRUE(plain.has_value()) << plain.error().message();
      auto offset = testing::earliest(validated, t, lower_bound);
      if (!offset) {
        ++refused[offset.error().message()];
        EXPECT_EQ(offset.error(), ExchangeError::schedule("unencodable initial send control"));
        testing::expect_same_tiles(validated, before);
        continue;
      }
      EXPECT_GE(*offset, *plain);
      if (*offset > *plain) ++later;
      EXPECT_GE(*offset, lower_bound);

      // A placement that fails leaves every tile as it was: on a copy, overlap the sender's last message.
      const auto& rows = validated.tile(t.sender).sender_rows;
      if (rows.len() != 0 && rows.back().start >= t.prepared.send_start) {
        PhaseProgramBuilder trial = validated;
        auto clash = testing::append(trial, t, rows.back().start - t.prepared.send_start);
        ASSERT_FALSE(clash.has_value());
        testing::expect_same_tiles(trial, before);
      }

      auto timing = validated.transfer_timing_at(t.sender, t.receivers, t.prepared, *offset, t.count);
      ASSERT_TRUE(timing.has_value());
      auto placed = testing::append(validated, t, *offset);
      ASSERT_TRUE(placed.has_value()) << placed.error().message();
      EXPECT_EQ(*placed, *timing);
      for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
        if (touches(t, tile)) continue;
        EXPECT_TRUE(validated.tile(tile).receive_events.len() == 0 ||
                    validated.tile(tile).receive_events.shares_chunk_with(before.tile(tile).receive_events, 0))
            << "untouched tile " << tile << " was copied";
      }

      // Deferred: placed wherever the search says, checked only by finish.
      auto late = testing::earliest_deferred(deferred, t, lower_bound);
      ASSERT_TRUE(late.has_value()) << late.error().message();
      ASSERT_TRUE(testing::append(deferred, t, *late).has_value());
    }

    auto finished = validated.finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
    expect_programs_decode_to_horizons(validated, *finished);

    auto deferred_finished = deferred.finish();
    if (deferred_finished) {
      expect_programs_decode_to_horizons(deferred, *deferred_finished);
    } else {
      ++deferred_unencodable;
      EXPECT_EQ(deferred_finished.error().kind(), ExchangeError::Kind::Schedule);
    }
  }
  for (const auto& [message, count] : refused) std::printf("validated search refused %d: %s\n", count, message.c_str());
  std::printf("deferred phases not encodable: %d of 100; validated offsets moved by alignment: %d\n",
              deferred_unencodable, later);
}

}  // namespace
}  // namespace kelvo_exchange
