// Scaling of the greedy list schedule on generated phases of 1 000, 10 000 and 50 000 transfers over
// the full Q780 tile count. The phase, its scheduling problem and its receive configuration are built
// once per size; each iteration materialises the greedy schedule from scratch, as the first schedule
// of every phase does. The `per_transfer` counter is the time per placed transfer; BM_GreedyBreakdown
// splits that time between the ready queue and the placements.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/greedy_queue.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/problem.hpp"

namespace {

using namespace kelvo_codegen::exchange;
using kelvo_exchange::Topology;

constexpr std::uint16_t kTiles = kelvo_exchange::kQ780Tiles;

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

// The same greedy run, driven step by step so that its time splits into queue work (taking a transfer,
// with every stale head refreshed on the way, and pushing its successors) and placement (`append`).
// The clock reads make it slower than BM_GreedySchedule; its counters are for comparing sizes:
// `stale_per_transfer` and `mean_queue` come from the refresh rule alone, `queue_ns_per_op` is the
// queue time per take or refresh, `place_ns_per_transfer` the placement time per transfer.
void BM_GreedyBreakdown(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const auto transfers = static_cast<std::size_t>(state.range(0));
  const Prepared& phase = prepared(transfers);
  const SchedulingProblem& problem = phase.problem;
  Clock::duration queue_time{};
  Clock::duration place_time{};
  TransferScheduler::Counters totals;
  const GreedySetup setup(problem);
  for (auto _ : state) {
    MaterializedSchedule schedule = MaterializedSchedule::create(problem.tile_count, problem.transfers());
    TransferScheduler scheduler(setup);
    std::vector<TileLastUse> last_use(problem.tile_count);
    while (!scheduler.empty()) {
      const Clock::time_point taking = Clock::now();
      const std::uint32_t t = scheduler.take();
      const Clock::time_point placing = Clock::now();
      auto end = schedule.append(phase.topology, problem.transfers(), phase.receive, t, scheduler.release(t), false,
                                 last_use);
      const Clock::time_point completing = Clock::now();
      if (!end) {
        state.SkipWithError(end.error().message().c_str());
        return;
      }
      scheduler.complete(t, *end, schedule);
      queue_time += (placing - taking) + (Clock::now() - completing);
      place_time += completing - placing;
    }
    const TransferScheduler::Counters& run = scheduler.counters();
    totals.selections += run.selections;
    totals.stale_heads += run.stale_heads;
    totals.rebuilds += run.rebuilds;
    totals.queued += run.queued;
    benchmark::DoNotOptimize(schedule.horizon);
  }
  const auto ns = [](Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); };
  const auto selections = static_cast<double>(totals.selections);
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["stale_per_transfer"] = static_cast<double>(totals.stale_heads) / selections;
  state.counters["mean_queue"] = static_cast<double>(totals.queued) / selections;
  state.counters["rebuilds"] = static_cast<double>(totals.rebuilds) / iterations;
  state.counters["queue_ns_per_op"] = ns(queue_time) / (selections + static_cast<double>(totals.stale_heads));
  state.counters["place_ns_per_transfer"] = ns(place_time) / selections;
}

BENCHMARK(BM_GreedyBreakdown)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace
