// The cost of --what-if 10 against scheduling runs, on the generated phase of 16 000 transfers over
// 1472 tiles (exchange_snapshot_gen --tiles 1472 --transfers 16000 --seed 7): the explanation of the
// finished phase, the plan and the measurement of the changes of the first ten chain links, on 1, 8
// and one-per-core threads. Wall time counts, since the measurement runs on several threads; the
// aim is that it stays within three scheduling runs on a machine with 8 or more free cores.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "analysis/phase_explanation.hpp"
#include "analysis/what_if.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "common/parallel.hpp"
#include "exchange_snapshot_gen/generator.hpp"

namespace {

using namespace kelvo_codegen::exchange;

constexpr std::uint16_t kTiles = kelvo_exchange::kQ780Tiles;
constexpr std::size_t kLinks = 10;

struct Phase {
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase result;
};

const Phase& phase() {
  static const Phase made = [] {
    exchange_snapshot_gen::GeneratorOptions options;
    options.seed = 7;
    options.tiles = kTiles;
    options.transfers = 16000;
    auto snapshot = exchange_snapshot_gen::generate(options);
    if (!snapshot) std::abort();
    auto result = schedule_exchange_problem(kTiles, snapshot->phases.front());
    if (!result) std::abort();
    return Phase{std::move(snapshot->phases.front()), std::move(*result)};
  }();
  return made;
}

void BM_ScheduleOnce(benchmark::State& state) {
  const Phase& p = phase();
  for (auto _ : state) {
    auto result = schedule_exchange_problem(kTiles, p.problem);
    if (!result) state.SkipWithError("scheduling failed");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ScheduleOnce)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument: the number of threads; 0 for one per core.
void BM_WhatIfTenLinks(benchmark::State& state) {
  const Phase& p = phase();
  const auto threads = static_cast<unsigned>(state.range(0));
  std::size_t changes = 0;
  for (auto _ : state) {
    auto explanation = kelvo_analysis::explain_phase(kTiles, p.problem, p.result);
    if (!explanation) {
      state.SkipWithError("analysis failed");
      break;
    }
    auto planned = kelvo_analysis::plan_what_ifs(kTiles, p.problem, p.problem, p.result, *explanation, kLinks);
    if (!planned) {
      state.SkipWithError("planning failed");
      break;
    }
    kelvo_analysis::measure_what_ifs(kTiles, p.problem, kelvo_analysis::pipeline_scheduler(kTiles), p.result.horizon,
                                     *planned,
                                     threads == 0 ? kelvo_common::default_thread_count() : threads);
    changes = planned->size();
    benchmark::DoNotOptimize(planned->data());
  }
  state.counters["changes"] = static_cast<double>(changes);
}
BENCHMARK(BM_WhatIfTenLinks)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
