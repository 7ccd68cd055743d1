// Scaling of the phase pipeline on generated phases of 1 000, 10 000 and 50 000 transfers over the
// full Q780 tile count: the whole schedule_exchange_problem call, and a breakdown of one run into
// the greedy schedule (with its rerun under per-placement encodability checks when the unchecked one
// fails on instruction alignment), the alternative orderings, the candidate materialisations and
// finishing.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <random>
#include <utility>

#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/greedy_queue.hpp"
#include "codegen/exchange/optimize.hpp"
#include "codegen/exchange/order/matching_waves.hpp"
#include "codegen/exchange/order/repair.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/problem.hpp"

namespace {

using namespace kelvo_codegen::exchange;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTiles = kelvo_exchange::kQ780Tiles;

// A phase shaped like compiled traffic: mostly point-to-point blocks, a quarter small multicasts,
// buffers drawn from 1 KiB slots so that some transfers conflict in memory and depend on each other.
const ExchangeScheduleProblem& generated_phase(std::size_t transfers) {
  static std::map<std::size_t, ExchangeScheduleProblem> cache;
  auto [it, inserted] = cache.try_emplace(transfers);
  if (!inserted) return it->second;
  std::mt19937 rng(static_cast<std::uint32_t>(transfers));
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  ExchangeScheduleProblem& problem = it->second;
  problem.phase = static_cast<std::uint32_t>(transfers);
  while (problem.transfers.size() < transfers) {
    ExchangeScheduleTransfer t;
    t.source = static_cast<std::uint16_t>(below(kTiles));
    t.words = 16 + below(241);
    const std::uint32_t fanout = below(4) == 0 ? 2 + below(3) : 1;
    while (t.destinations.size() < fanout) {
      const auto d = static_cast<std::uint16_t>(below(kTiles));
      bool taken = d == t.source;
      for (const auto& e : t.destinations) taken = taken || e.tile == d;
      if (!taken) t.destinations.push_back({d, 0x10000 + 0x400 * below(384)});
    }
    t.source_addresses = {0x10000 + 0x400 * below(384)};
    problem.transfers.push_back(std::move(t));
  }
  return problem;
}

void BM_ScheduleExchangeProblem(benchmark::State& state) {
  const auto& problem = generated_phase(static_cast<std::size_t>(state.range(0)));
  PhysicalExchangePhase last;
  for (auto _ : state) {
    auto result = schedule_exchange_problem(kTiles, problem);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    last = std::move(*result);
  }
  state.counters["repairs"] = static_cast<double>(last.neighborhood_improvements);
  state.counters["initial_horizon"] = last.initial_horizon;
  state.counters["horizon"] = last.horizon;
  state.counters["lower_bound"] = last.endpoint_lower_bound;
}

// The same work as one pipeline run, step by step, with the time of each kind of step summed.
void BM_PipelineBreakdown(benchmark::State& state) {
  const auto& problem = generated_phase(static_cast<std::size_t>(state.range(0)));
  double greedy = 0, proposals = 0, candidates = 0, finish = 0, total = 0;
  double materialisations = 0, repairs = 0, reruns = 0;
  auto seconds = [](Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); };
  for (auto _ : state) {
    const auto run_start = Clock::now();
    auto topology = kelvo_exchange::Topology::q780_prefix(kTiles).value();
    auto pending = *pending_from_problem(problem, kTiles);
    auto receive = *receive_configuration(pending, kTiles);
    const SchedulingProblem scheduling = SchedulingProblem::create(pending, kTiles);

    auto step = Clock::now();
    const GreedySetup setup(scheduling);
    auto kept = *materialize_greedy_schedule_impl(topology, setup, receive, false);
    greedy += seconds(step);
    step = Clock::now();
    auto checked = kept.builder.finish();
    finish += seconds(step);
    if (!checked && checked.error().is_schedule(kelvo_exchange::ScheduleReason::SendpicpInstructionAlignment)) {
      // As the driver does: rebuild the greedy schedule with per-placement encodability checks, from
      // the same set-up.
      step = Clock::now();
      kept = *materialize_greedy_schedule_impl(topology, setup, receive, true);
      greedy += seconds(step);
      ++reruns;
    }

    auto try_order = [&](const std::vector<std::uint32_t>& order) {
      const auto at = Clock::now();
      auto candidate = materialize_schedule_order(topology, scheduling, receive, order, false);
      candidates += seconds(at);
      ++materialisations;
      if (!candidate || candidate->horizon >= kept.horizon) return false;
      kept = std::move(*candidate);
      return true;
    };
    step = Clock::now();
    auto waves = order::point_to_point_matching_wave_order(scheduling, kept.order);
    proposals += seconds(step);
    if (waves) try_order(*waves);
    for (;;) {
      step = Clock::now();
      const auto proposal = order::critical_neighborhood_proposal(scheduling, kept.order, kept.placements);
      proposals += seconds(step);
      if (proposal == kept.order || !try_order(proposal)) break;
      ++repairs;
    }

    step = Clock::now();
    ScheduledPending scheduled{std::move(kept), ScheduleStrategy::FullDuplex, 0, 0, 0};
    benchmark::DoNotOptimize(finish_exchange_run(kTiles, problem.phase, std::move(receive.incoming_bases),
                                                 std::move(scheduled)));
    finish += seconds(step);
    total += seconds(run_start);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["greedy_share"] = greedy / total;
  state.counters["proposal_share"] = proposals / total;
  state.counters["candidate_share"] = candidates / total;
  state.counters["finish_share"] = finish / total;
  state.counters["materialisations"] = materialisations / runs;
  state.counters["repairs"] = repairs / runs;
  state.counters["alignment_reruns"] = reruns / runs;
}

BENCHMARK(BM_ScheduleExchangeProblem)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_PipelineBreakdown)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
