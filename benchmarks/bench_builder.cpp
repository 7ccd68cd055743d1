// Program builder throughput on the full Q780 topology: placing mixed transfers at their earliest
// deferred offsets, finishing the phase, and the cost of one placement as other tiles fill up.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "exchange/builder.hpp"
#include "exchange/patching.hpp"
#include "exchange/row_timing.hpp"
#include "exchange/topology.hpp"
#include "runtime/assert.hpp"

namespace {

using namespace kelvo_exchange;

struct Placement {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> extra_senders;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count = 0;  // items
  std::unique_ptr<MulticastPlan> plan;
  PreparedTransfer prepared;
};

void patch_receivers(MulticastPlan& plan, std::uint32_t address) {
  for (auto& row : plan.receivers) {
    for (auto& word : row) {
      if ((word & 0xFC040000u) == 0x60000000u) {
        word = (word & 0x63F80000u) | (address / 4);
        break;
      }
    }
  }
}

// Mixed transfers (point-to-point, multicast to 1..4 tiles, paired to 1..2 tile pairs) whose tiles all
// lie in [first_tile, end_tile).
std::vector<Placement> make_transfers(std::size_t n, std::uint16_t first_tile, std::uint16_t end_tile,
                                      std::uint64_t seed) {
  static const Topology topology = Topology::q780();
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng); };
  auto tile = [&] { return static_cast<std::uint16_t>(pick(first_tile, end_tile - 1)); };
  std::vector<Placement> out;
  out.reserve(n);
  while (out.size() < n) {
    Placement p;
    p.sender = tile();
    MulticastPlan plan;
    const std::uint32_t kind = pick(0, 9);
    if (kind < 5) {
      auto r = tile();
      if (r == p.sender) continue;
      p.count = pick(1, 300);
      auto route = topology.point_to_point(p.sender, r, p.count);
      if (!route) continue;
      plan = MulticastPlan{{finalize_point_receiver(*route, topology.tiles()[p.sender]).value()}, route->sender};
      p.receivers = {r};
    } else if (kind < 8) {
      const std::uint32_t wanted = pick(1, 4);
      while (p.receivers.size() < wanted) {
        auto r = tile();
        if (r != p.sender && std::ranges::find(p.receivers, r) == p.receivers.end()) p.receivers.push_back(r);
      }
      p.count = pick(1, 400);
      auto routed = topology.multicast(p.sender, p.receivers, p.count, 0);
      if (!routed) continue;
      plan = std::move(*routed);
      patch_receivers(plan, 4 * pick(0x400, 0x20000));
    } else {
      const std::uint32_t pairs = pick(1, 2);
      while (p.receivers.size() < 2 * pairs) {
        auto even = static_cast<std::uint16_t>(tile() & ~1u);
        if (even < first_tile || even / 2 == p.sender / 2 || std::ranges::find(p.receivers, even) != p.receivers.end()) {
          continue;
        }
        p.receivers.push_back(even);
        p.receivers.push_back(even + 1);
      }
      p.count = pick(64, 200);
      auto routed = topology.paired_multicast(p.sender, p.receivers, p.count);
      if (!routed) continue;
      plan = std::move(*routed);
      patch_receivers(plan, 8 * pick(0x400, 0x10000));
      p.extra_senders = {topology.paired_logical(p.sender).value()};
    }
    if (!patch_sender_address(plan.sender, 0x100)) continue;
    p.plan = std::make_unique<MulticastPlan>(std::move(plan));
    auto prepared = p.plan->prepare();
    if (!prepared) continue;
    p.prepared = std::move(*prepared);
    out.push_back(std::move(p));
  }
  return out;
}

// One scratch kept across placements, as the scheduler keeps one per schedule.
PhaseProgramBuilder::Scratch& scratch() {
  static PhaseProgramBuilder::Scratch kept;
  return kept;
}

void place(PhaseProgramBuilder& builder, const Placement& p) {
  auto offset = builder.earliest_transfer_offset_deferred(p.sender, p.extra_senders, p.receivers, p.prepared,
                                                          p.count, 0, scratch());
  KELVO_ASSERT(offset.has_value(), "benchmark transfer has an offset");
  auto placed =
      builder.append_transfer_at(p.sender, p.extra_senders, p.receivers, p.prepared, *offset, p.count, scratch());
  KELVO_ASSERT(placed.has_value(), "benchmark transfer is placed");
}

constexpr std::size_t kTransfers = 10000;

const std::vector<Placement>& phase_transfers() {
  static const std::vector<Placement> transfers = make_transfers(kTransfers, 0, kQ780Tiles, 7);
  return transfers;
}

// 10 000 deferred placements into an empty builder of 1472 tiles.
void BM_PlaceDeferred(benchmark::State& state) {
  const auto& transfers = phase_transfers();
  for (auto _ : state) {
    PhaseProgramBuilder builder = PhaseProgramBuilder::create(kQ780Tiles);
    for (const auto& p : transfers) place(builder, p);
    benchmark::DoNotOptimize(builder.greatest_tile_horizon());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * transfers.size()));
  state.counters["per_placement"] = benchmark::Counter(static_cast<double>(state.iterations() * transfers.size()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::kIs1000);
}
BENCHMARK(BM_PlaceDeferred)->Unit(benchmark::kMillisecond);

// The same placements with the validated search: every candidate re-encodes the touched tiles from
// their last valid checkpoint, and appending commits the staged preparation.
void BM_PlaceValidated(benchmark::State& state) {
  const auto& transfers = phase_transfers();
  std::size_t refused = 0;
  for (auto _ : state) {
    PhaseProgramBuilder builder =
        PhaseProgramBuilder::create(kQ780Tiles).with_validation_budget(std::uint64_t{1} << 50);
    refused = 0;
    for (const auto& p : transfers) {
      auto offset =
          builder.earliest_transfer_offset(p.sender, p.extra_senders, p.receivers, p.prepared, p.count, 0, scratch());
      if (!offset) {
        ++refused;
        continue;
      }
      auto placed =
          builder.append_transfer_at(p.sender, p.extra_senders, p.receivers, p.prepared, *offset, p.count, scratch());
      KELVO_ASSERT(placed.has_value(), "validated transfer is placed");
    }
    benchmark::DoNotOptimize(builder.greatest_tile_horizon());
  }
  state.counters["per_placement"] = benchmark::Counter(static_cast<double>(state.iterations() * transfers.size()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_PlaceValidated)->Unit(benchmark::kMillisecond);

// The phase of `phase_transfers` placed with the deferred search, leaving out the few transfers after
// which a touched tile would not encode (deferred placement does not check alignment), so that it
// finishes.
const PhaseProgramBuilder& encodable_phase() {
  static const PhaseProgramBuilder phase = [] {
    PhaseProgramBuilder builder = PhaseProgramBuilder::create(kQ780Tiles);
    for (const auto& p : phase_transfers()) {
      const PhaseProgramBuilder before = builder;
      place(builder, p);
      auto encodes = [&](std::uint16_t tile) {
        encoding::TileProgramSchedule trial = builder.tile(tile);  // keeps the builder's cells empty
        return trial.encoded().has_value();
      };
      const bool ok = encodes(p.sender) && std::ranges::all_of(p.receivers, encodes) &&
                      std::ranges::all_of(p.extra_senders, encodes);
      if (!ok) builder = before;
    }
    return builder;
  }();
  return phase;
}

// Encoding and self-checking every tile of the placed phase, every encoding from scratch.
void BM_Finish(benchmark::State& state) {
  const PhaseProgramBuilder& placed = encodable_phase();
  for (auto _ : state) {
    state.PauseTiming();
    auto builder = std::make_unique<PhaseProgramBuilder>(placed);  // deferred placement cached no encoding
    state.ResumeTiming();
    auto finished = builder->finish();
    KELVO_ASSERT(finished.has_value(), "benchmark phase finishes");
    benchmark::DoNotOptimize(finished->horizon);
    state.PauseTiming();  // releasing the copy and its encodings is not part of finishing
    builder.reset();
    finished = {};
    state.ResumeTiming();
  }
  std::size_t rows = 0;
  for (std::uint16_t tile = 0; tile < kQ780Tiles; ++tile) rows += placed.tile(tile).sender_rows.len();
  state.counters["transfers"] = static_cast<double>(rows);
  state.counters["event_cycles"] = placed.greatest_tile_horizon();
}
BENCHMARK(BM_Finish)->Unit(benchmark::kMillisecond);

// The cost of placing 200 transfers on tiles 1272..1471 after `range(0)` transfers were placed on
// tiles 0..1271: flat when a placement touches only its own tiles.
void BM_PlaceAfterOthers(benchmark::State& state) {
  static const std::vector<Placement> elsewhere = make_transfers(kTransfers, 0, 1272, 11);
  static const std::vector<Placement> batch = make_transfers(200, 1272, kQ780Tiles, 13);
  PhaseProgramBuilder prefilled = PhaseProgramBuilder::create(kQ780Tiles);
  for (std::int64_t i = 0; i < state.range(0); ++i) place(prefilled, elsewhere[static_cast<std::size_t>(i)]);
  // Copying the whole builder warms the caches with the other tiles; sweeping a buffer larger than
  // the last-level cache afterwards starts every run equally cold.
  std::vector<std::uint64_t> sweep(8u << 20);
  for (auto _ : state) {
    state.PauseTiming();
    auto builder = std::make_unique<PhaseProgramBuilder>(prefilled);
    for (auto& word : sweep) word += 1;
    benchmark::DoNotOptimize(sweep.data());
    state.ResumeTiming();
    for (const auto& p : batch) place(*builder, p);
    benchmark::DoNotOptimize(builder->greatest_tile_horizon());
    state.PauseTiming();  // releasing the copy of the whole builder is not part of placing
    builder.reset();
    state.ResumeTiming();
  }
  state.counters["per_placement"] = benchmark::Counter(static_cast<double>(state.iterations() * batch.size()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                      benchmark::Counter::kIs1000);
}
BENCHMARK(BM_PlaceAfterOthers)->Arg(0)->Arg(1000)->Arg(4000)->Arg(10000)->Iterations(40)->Unit(benchmark::kMicrosecond);

}  // namespace
