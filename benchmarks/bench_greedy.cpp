// Scaling of the greedy list schedule on generated phases of 1 000, 10 000 and 50 000 transfers over
// the full Q780 tile count. The phase, its scheduling problem and its receive configuration are built
// once per size; each iteration materialises the greedy schedule from scratch, as the first schedule
// of every phase does. The `per_transfer` counter is the time per placed transfer.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/problem.hpp"

namespace {

using namespace kelvo_codegen::exchange;
using kelvo_exchange::Topology;

constexpr std::uint16_t kTiles = kQ780TileCount;

// Mostly single-destination blocks, a quarter small multicasts and a few paired transfers; buffers
// are drawn from 1 KiB slots so that some transfers share bytes (edges) and elements (hazards).
ExchangeScheduleProblem generated_phase(std::size_t transfers) {
  std::mt19937 rng(static_cast<std::uint32_t>(transfers) * 2654435761u);
  const auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  const auto slot = [&] { return 0x10000 + 0x400 * below(384); };
  ExchangeScheduleProblem problem{static_cast<std::uint32_t>(transfers), {}};
  while (problem.transfers.size() < transfers) {
    ExchangeScheduleTransfer t;
    if (below(20) == 0) {
      // Paired: a pair sends to another whole pair.
      const std::uint32_t source_pair = below(kTiles / 2);
      const std::uint32_t pair = below(kTiles / 2);
      if (pair == source_pair) continue;
      t.source = static_cast<std::uint16_t>(2 * source_pair);
      t.width = ExchangeItemWidth::Paired64;
      t.words = 196 + 2 * below(60);
      const std::uint32_t address = slot();
      t.destinations = {{static_cast<std::uint16_t>(2 * pair), address},
                        {static_cast<std::uint16_t>(2 * pair + 1), address}};
    } else {
      t.source = static_cast<std::uint16_t>(below(kTiles));
      t.words = 16 + below(241);
      const std::uint32_t fanout = below(4) == 0 ? 2 + below(3) : 1;
      while (t.destinations.size() < fanout) {
        const auto d = static_cast<std::uint16_t>(below(kTiles));
        bool taken = d == t.source;
        for (const auto& e : t.destinations) taken = taken || e.tile == d;
        if (!taken) t.destinations.push_back({d, slot()});
      }
    }
    t.source_addresses = {slot()};
    problem.transfers.push_back(std::move(t));
  }
  return problem;
}

// Everything the greedy run reads, built once per size.
struct Prepared {
  explicit Prepared(std::size_t transfers)
      : topology(Topology::q780()),
        pending(*pending_from_problem(generated_phase(transfers), kTiles)),
        receive(*receive_configuration(pending, kTiles)),
        problem(SchedulingProblem::create(pending, kTiles)) {}

  Topology topology;
  std::vector<PendingTransfer> pending;
  ReceiveConfiguration receive;
  SchedulingProblem problem;
};

const Prepared& prepared(std::size_t transfers) {
  static std::map<std::size_t, std::unique_ptr<Prepared>> cache;
  auto& entry = cache[transfers];
  if (!entry) entry = std::make_unique<Prepared>(transfers);
  return *entry;
}

void BM_GreedySchedule(benchmark::State& state) {
  const auto transfers = static_cast<std::size_t>(state.range(0));
  const Prepared& phase = prepared(transfers);
  std::uint32_t horizon = 0;
  for (auto _ : state) {
    auto schedule = materialize_greedy_schedule_impl(phase.topology, phase.problem, phase.receive, false);
    if (!schedule) {
      state.SkipWithError(schedule.error().message().c_str());
      return;
    }
    horizon = schedule->horizon;
    benchmark::DoNotOptimize(horizon);
  }
  state.counters["per_transfer"] = benchmark::Counter(static_cast<double>(transfers),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
  state.counters["horizon"] = horizon;
}

BENCHMARK(BM_GreedySchedule)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
