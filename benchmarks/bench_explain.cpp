// The cost of --explain and --timeline against one scheduling run, on the generated phase of 64 000
// transfers over 1472 tiles that the README's generator command makes (seed 7): the analysis of the
// finished phase, then the explain lines, the trace-event file and the SVG (built in memory; writing
// them out is one write per file). The counters give the sizes of the two files.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "exchange_snapshot_gen/generator.hpp"
#include "report/explain_lines.hpp"
#include "report/timeline_svg.hpp"
#include "report/trace_events.hpp"

namespace {

using namespace kelvo_codegen::exchange;

constexpr std::uint16_t kTiles = kQ780TileCount;

const ExchangeScheduleProblem& generated_phase() {
  static const ExchangeScheduleProblem problem = [] {
    exchange_snapshot_gen::GeneratorOptions options;
    options.seed = 7;
    options.tiles = kTiles;
    options.transfers = 64000;
    auto snapshot = exchange_snapshot_gen::generate(options);
    if (!snapshot) std::abort();
    return snapshot->phases.front();
  }();
  return problem;
}

const PhysicalExchangePhase& scheduled_phase() {
  static const PhysicalExchangePhase result = [] {
    auto phase = schedule_exchange_problem(kTiles, generated_phase());
    if (!phase) std::abort();
    return std::move(*phase);
  }();
  return result;
}

void BM_ScheduleOnce(benchmark::State& state) {
  const ExchangeScheduleProblem& problem = generated_phase();
  for (auto _ : state) {
    auto phase = schedule_exchange_problem(kTiles, problem);
    if (!phase) state.SkipWithError("scheduling failed");
    benchmark::DoNotOptimize(phase);
  }
}
BENCHMARK(BM_ScheduleOnce)->Unit(benchmark::kMillisecond);

void BM_ExplainAndTimeline(benchmark::State& state) {
  const ExchangeScheduleProblem& problem = generated_phase();
  const PhysicalExchangePhase& result = scheduled_phase();
  std::size_t svg_bytes = 0;
  std::size_t trace_bytes = 0;
  std::size_t links = 0;
  for (auto _ : state) {
    auto explanation = kelvo_analysis::explain_phase(kTiles, problem, result);
    if (!explanation) {
      state.SkipWithError("analysis failed");
      break;
    }
    const std::string lines = kelvo_report::explain_lines(*explanation, problem);
    const std::string trace = kelvo_report::trace_event_json(*explanation, result);
    const std::string svg = kelvo_report::timeline_svg(*explanation, result);
    benchmark::DoNotOptimize(lines.data());
    svg_bytes = svg.size();
    trace_bytes = trace.size();
    links = explanation->chain.size();
  }
  state.counters["svg_bytes"] = static_cast<double>(svg_bytes);
  state.counters["trace_bytes"] = static_cast<double>(trace_bytes);
  state.counters["chain_links"] = static_cast<double>(links);
}
BENCHMARK(BM_ExplainAndTimeline)->Unit(benchmark::kMillisecond);

}  // namespace
