/*
 * Times the scheduler and program generator on the selected phases and prints what they produced.
 * run_phases takes the phases in order; for each, run_phase prepares a state, makes the untimed
 * warm-up runs and then the timed ones, all through one_run. Every result is validated, the first
 * timed one becomes the baseline that later ones must equal, and the last one supplies the metrics
 * and the optional analysis. The recipe cache lives in the per-phase state and is shared by that
 * phase's runs. Dumps, explanations and printing happen outside the spans measured per run.
 */
#include "phase_runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/invariants.hpp"
#include "common/siphash.hpp"
#include "exchange/diagnostic/decoder.hpp"
#include "report/explain_lines.hpp"
#include "report/timeline_files.hpp"
#include "runtime/standard_output.hpp"
#include "report_page.hpp"
#include "what_if_run.hpp"

namespace exchange_schedule_bench {

namespace ce = kelvo_codegen::exchange;
using kelvo_runtime::Report;

namespace {

using Clock = std::chrono::steady_clock;

Report report(const ce::ExchangeLoweringError& error) { return Report(error.message()); }

// The fields of a phase result that identical runs must reproduce exactly.
struct Baseline {
  std::vector<bool> active;
  std::vector<std::vector<std::uint32_t>> programs;
  std::vector<std::uint32_t> incoming_bases;
  std::vector<std::uint32_t> tile_horizons;
  std::vector<std::vector<ce::ExchangeActivity>> activities;
  std::vector<std::vector<ce::ExchangeRowPatch>> repeat_patches;
  std::uint32_t phase = 0;
  std::uint32_t horizon = 0;

  // Copies the fields, since the run they come from is gone by the next iteration. The initialiser
  // follows declaration order, so a new field has to be added there, here and in matches().
  static Baseline of(const ce::PhysicalExchangePhase& p) {
    return Baseline{p.active,     p.programs,       p.incoming_bases, p.tile_horizons,
                    p.activities, p.repeat_patches, p.phase,          p.horizon};
  }

  // Fields outside this list, such as `reused`, do not count: two runs that differ only there
  // still match.
  bool matches(const ce::PhysicalExchangePhase& p) const {
    return active == p.active && programs == p.programs && incoming_bases == p.incoming_bases &&
           tile_horizons == p.tile_horizons && activities == p.activities && repeat_patches == p.repeat_patches &&
           phase == p.phase && horizon == p.horizon;
  }
};

// Report lines and log events go through the same stream buffer, so they keep the order written.
void print_line(const std::string& line) { kelvo_runtime::standard_output::write(line); }

// The activity lines and the decoded program of one tile, printed in the phase's first timed run.
std::expected<void, Report> dump_tile(const ce::PhysicalExchangePhase& result, std::uint64_t tile) {
  // Both lists are indexed below, so both sizes are tested, with the tile still in its full 64-bit
  // form. With four programs, tile 4 is already refused.
  if (tile >= result.programs.size() || tile >= result.activities.size()) {
    return std::unexpected(Report(fmt::format("logical tile {} is out of range", tile)));
  }
  for (const ce::ExchangeActivity& a : result.activities[tile]) {
    print_line(fmt::format("phase={} logicalTile={} transfer={} {} cycles={}..{} memoryEnd={} address=0x{:x} "
                           "words={}\n",
                           result.phase, tile, a.transfer, ce::activity_kind_name(a.kind), a.start, a.end, a.memory_end,
                           a.address, a.words));
  }
  // Decoding follows the activity lines, so those have been printed even when the program cannot
  // be decoded.
  auto decoded = kelvo_exchange::diagnostic::diagnose_plan_program(result.programs[tile], std::nullopt);
  if (!decoded) return std::unexpected(Report(decoded.error().message()));
  print_line(fmt::format("phase={} logicalTile={}\n{}\n", result.phase, tile, decoded->render()));
  return {};
}

// A copy of the problem with every source address, then every destination address, of each transfer
// moved up by `offset` bytes.
std::expected<ce::ExchangeScheduleProblem, Report> relocated_problem(const ce::ExchangeScheduleProblem& problem,
                                                                     std::uint32_t offset) {
  // Works on a full copy, so the selected problem keeps its addresses, and a copy left half moved
  // by an overflow is discarded.
  ce::ExchangeScheduleProblem copy = problem;
  auto move = [offset](std::uint32_t& address) {
    // Written as a subtraction so that the test itself cannot wrap. With an offset of 16 the
    // highest accepted address is 4294967279, which moves to exactly 4294967295.
    if (address > UINT32_MAX - offset) return false;
    address += offset;
    return true;
  };
  for (ce::ExchangeScheduleTransfer& t : copy.transfers) {
    for (std::uint32_t& address : t.source_addresses) {
      if (!move(address)) return std::unexpected(Report("relocated address overflow"));
    }
    for (ce::ExchangeScheduleDestination& d : t.destinations) {
      if (!move(d.address)) return std::unexpected(Report("relocated address overflow"));
    }
  }
  return copy;
}

std::chrono::nanoseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

// Both duration lists must be sorted ascending and hold at least one entry, because minimum,
// maximum and percentiles are read by position. The counts and cycles come from the one result
// passed in.
kelvo_report::PhaseMetrics phase_metrics(const ce::ExchangeScheduleProblem& scheduled,
                                         const ce::PhysicalExchangePhase& result,
                                         const std::vector<std::chrono::nanoseconds>& schedule_sorted,
                                         const std::vector<std::chrono::nanoseconds>& validation_sorted) {
  kelvo_report::PhaseMetrics m;
  m.phase = scheduled.phase;
  m.transfers = scheduled.transfers.size();
  for (const auto& t : scheduled.transfers) m.destinations += t.destinations.size();
  for (const auto& program : result.programs) {
    m.row_words += program.size();
    // The type is spelled out because size() and the 64-bit field need not have the same type on
    // every platform, and std::max requires them to agree.
    m.maximum_row_words = std::max<std::uint64_t>(m.maximum_row_words, program.size());
  }
  m.initial_horizon_cycles = result.initial_horizon;
  m.horizon_cycles = result.horizon;
  m.endpoint_lower_bound_cycles = result.endpoint_lower_bound;
  // The values are unsigned, so the comparison guards the subtraction: a horizon of 120 over a
  // bound of 100 gives 20, and a horizon at or below the bound gives 0 instead of wrapping.
  m.lower_bound_gap_cycles = result.horizon > result.endpoint_lower_bound ? result.horizon - result.endpoint_lower_bound : 0;
  m.neighborhood_improvements = result.neighborhood_improvements;
  const std::size_t n = schedule_sorted.size();
  m.schedule_min = schedule_sorted.front();
  m.schedule_median = schedule_sorted[percentile_index(n, 50)];
  m.schedule_p95 = schedule_sorted[percentile_index(n, 95)];
  m.schedule_max = schedule_sorted.back();
  m.validation_median = validation_sorted[percentile_index(validation_sorted.size(), 50)];
  m.reused = result.reused;
  m.row_fingerprint = row_fingerprint(result.programs);
  return m;
}

// What the explanation of a phase's first timed run adds to the output.
struct Explained {
  std::string lines;  // the explain block, empty without --explain
  std::optional<kelvo_report::ExplainRecord> record;  // for the JSON report: --explain with --report-json
};

// The explanation of a run's result, read after the run's validation.
std::expected<kelvo_analysis::PhaseExplanation, Report> explained_result(std::uint16_t tile_count, const PhaseRun& run) {
  auto explanation = kelvo_analysis::explain_phase(tile_count, run.scheduled(), run.phase);
  if (!explanation) {
    return std::unexpected(
        Report(explanation.error().message()).context(fmt::format("explain phase {}", run.phase.phase)));
  }
  return std::move(*explanation);
}

// The explanation of the first timed run's result: its explain block and report record (when asked
// for) and its timeline files. Runs after the run's validation, outside every measured span, and
// only reads the result. The explanation is kept in `kept` for the analysis after the last run.
std::expected<Explained, Report> explain_run(const Arguments& arguments, std::uint16_t tile_count,
                                             const PhaseRun& run,
                                             std::optional<kelvo_analysis::PhaseExplanation>& kept) {
  auto explanation = explained_result(tile_count, run);
  if (!explanation) return std::unexpected(std::move(explanation.error()));
  // The explanation moves into the caller's optional and `e` refers to it there, so analyse_phase
  // can reuse it after the last run without computing it again.
  const kelvo_analysis::PhaseExplanation& e = kept.emplace(std::move(*explanation));
  if (arguments.timeline) {
    if (auto written = kelvo_report::write_timeline_files(*arguments.timeline, e, run.phase); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  Explained explained;
  // With `--timeline` alone the files are written but the block stays empty and no record is made;
  // the caller can print the empty text without a test.
  if (!arguments.explain) return explained;
  explained.lines = kelvo_report::explain_lines(e, run.scheduled());
  if (arguments.report_json) explained.record = kelvo_report::explain_record(e, run.scheduled());
  return explained;
}

// The untimed analysis after a phase's last timed run, on that run's result (identical to the first
// one's): the whatif lines and the phase's part of the HTML page. Nothing when neither is asked for.
// `explanation` is the first run's when it was made; otherwise it is made here.
std::expected<void, Report> analyse_phase(const Arguments& arguments, std::uint16_t tile_count, const PhaseRun& run,
                                          const std::string& metrics,
                                          std::optional<kelvo_analysis::PhaseExplanation>& explanation,
                                          std::vector<kelvo_report::HtmlPhase>& pages) {
  if (!arguments.what_if && !arguments.report_html) return {};
  // Neither `--explain` nor `--timeline` was given in this case, so no earlier run left an
  // explanation behind.
  if (!explanation) {
    auto made = explained_result(tile_count, run);
    if (!made) return std::unexpected(std::move(made.error()));
    explanation = std::move(*made);
  }
  std::optional<WhatIfReport> what_ifs;
  if (arguments.what_if) {
    auto measured = what_if_report(arguments, tile_count, run, *explanation);
    if (!measured) return std::unexpected(std::move(measured.error()));
    // The lines are printed before the measurement is moved into the optional that the HTML page
    // takes over. Without `--what-if` the page gets an empty optional.
    print_line(measured->lines);
    what_ifs = std::move(*measured);
  }
  if (arguments.report_html) pages.push_back(page_phase(run, metrics, *explanation, std::move(what_ifs)));
  return {};
}

// Carries one phase from preparation to its printed metrics. Any failed run, failed validation or
// changed output returns at once, which also ends the phases that would follow.
std::expected<void, Report> run_phase(const Arguments& arguments, std::uint16_t tile_count,
                                      const ce::ExchangeScheduleProblem& selected, std::size_t phase_index,
                                      RunExtras& extras, std::vector<kelvo_report::HtmlPhase>& pages) {
  kelvo_report::ProgressLine& progress = *extras.progress;
  // The state is made anew for each phase, so no recipe passes from one phase to the next.
  auto state = prepare_phase(arguments, tile_count, selected);
  if (!state) return std::unexpected(std::move(state.error()));

  // Warm-up runs take the same path as timed ones and are validated too, but their durations are
  // not kept and their results are not compared with the baseline.
  for (std::uint64_t i = 0; i < arguments.warmup; ++i) {
    progress.run_starting(phase_index, selected.phase, kelvo_report::RunKind::warmup, i + 1, arguments.warmup);
    auto run = one_run(arguments, tile_count, *state);
    if (!run) return std::unexpected(std::move(run.error()));
    if (auto valid = ce::validate_exchange_schedule(tile_count, run->scheduled(), run->phase); !valid) {
      return std::unexpected(report(valid.error()));
    }
  }

  // Room for the usual iteration counts up front; any larger count grows the sequences as it runs
  // rather than asking for its whole size at once.
  constexpr std::uint64_t kReservedDurations = 1 << 16;
  std::vector<std::chrono::nanoseconds> schedule_durations;
  std::vector<std::chrono::nanoseconds> validation_durations;
  // For 1000 iterations this reserves 1000 entries; for a million it reserves 65536 and the rest
  // is added by growth.
  schedule_durations.reserve(std::min(arguments.iterations, kReservedDurations));
  validation_durations.reserve(std::min(arguments.iterations, kReservedDurations));
  std::optional<Baseline> baseline;
  Explained explained;
  std::optional<kelvo_analysis::PhaseExplanation> explanation;
  for (std::uint64_t i = 0; i < arguments.iterations; ++i) {
    // The progress update stays ahead of the first clock reading, so drawing it is not measured.
    progress.run_starting(phase_index, selected.phase, kelvo_report::RunKind::timed, i + 1, arguments.iterations);
    const auto schedule_start = Clock::now();
    auto run = one_run(arguments, tile_count, *state);
    // The duration is taken directly after the call, before the error check, so the span holds the
    // scheduling work alone. The entry of a failed run is never used, because the next line
    // returns.
    schedule_durations.push_back(since(schedule_start));
    if (!run) return std::unexpected(std::move(run.error()));

    // Validation has its own span and list, which keeps its cost out of the scheduling figures.
    const auto validation_start = Clock::now();
    auto valid = ce::validate_exchange_schedule(tile_count, run->scheduled(), run->phase);
    validation_durations.push_back(since(validation_start));
    if (!valid) return std::unexpected(report(valid.error()));

    // True in the first timed run only, so the dump and the explanation are made once however many
    // iterations follow.
    if (!baseline) {
      baseline = Baseline::of(run->phase);
      if (arguments.dump_tile) {
        // Removes the progress line before results are printed, so that the two do not mix on a
        // terminal.
        progress.clear();
        if (auto dumped = dump_tile(run->phase, *arguments.dump_tile); !dumped) return dumped;
      }
      if (arguments.explain || arguments.timeline) {
        auto made = explain_run(arguments, tile_count, *run, explanation);
        if (!made) return std::unexpected(std::move(made.error()));
        explained = std::move(*made);
      }
    } else if (!baseline->matches(run->phase)) {
      return std::unexpected(
          Report(fmt::format("phase {} scheduler/codegen output changed between identical runs", run->scheduled().phase)));
    }

    // The final work sits inside the loop because it needs the last `run`, which ends with this
    // pass. With a single iteration the same pass sets the baseline and prints the metrics.
    if (i + 1 == arguments.iterations) {
      // The report keeps the durations in run order, so it copies them before they are sorted.
      std::vector<std::chrono::nanoseconds> schedule_in_order;
      std::vector<std::chrono::nanoseconds> validation_in_order;
      if (extras.records != nullptr) {
        schedule_in_order = schedule_durations;
        validation_in_order = validation_durations;
      }
      std::sort(schedule_durations.begin(), schedule_durations.end());
      std::sort(validation_durations.begin(), validation_durations.end());
      // The timings summarise all timed runs, while the other figures describe the last one, which
      // has been shown equal to the first in every compared field.
      const auto metrics = phase_metrics(run->scheduled(), run->phase, schedule_durations, validation_durations);
      const std::string line = kelvo_report::metrics_line(metrics);
      progress.clear();
      print_line(line);
      print_line(explained.lines);
      if (extras.records != nullptr) {
        extras.records->push_back(
            kelvo_report::make_phase_record(metrics, std::move(schedule_in_order), std::move(validation_in_order)));
        // The record was made in the first timed run and waited until now for its phase record to
        // exist. Moving it is fine because this block runs once per phase.
        extras.records->back().explain = std::move(explained.record);
      }
      // Comes last, so the lines it prints follow the metrics and the explain block of the same
      // phase.
      if (auto analysed = analyse_phase(arguments, tile_count, *run, line, explanation, pages); !analysed) {
        return analysed;
      }
    }
  }
  return {};
}

}  // namespace

// The order is what makes a relocated replay possible: the cache is filled with the original
// addresses first, and only then are the addresses moved, so the later runs meet the recorded
// recipe with different ones.
std::expected<PhaseState, Report> prepare_phase(const Arguments& arguments, std::uint16_t tile_count,
                                                const ce::ExchangeScheduleProblem& selected) {
  // The state keeps a pointer to the selected problem, which therefore has to outlive it.
  PhaseState state{&selected, std::nullopt, {}};
  if (arguments.replay_cache) {
    // The populating run is untimed; it records the recipe that every later run may replay.
    auto populated = state.cache.schedule_problem(tile_count, selected);
    if (!populated) return std::unexpected(report(populated.error()));
    // The populating result is checked like any other, so a recipe whose first result is invalid
    // stops the phase before anything is timed.
    if (auto valid = ce::validate_exchange_schedule(tile_count, populated->problem, populated->phase); !valid) {
      return std::unexpected(report(valid.error()));
    }
  }
  // An offset of 0 needs no copy; the runs then use the selected problem itself.
  if (arguments.relocate_by != 0) {
    auto moved = relocated_problem(selected, arguments.relocate_by);
    if (!moved) return std::unexpected(std::move(moved.error()));
    state.replacement = std::move(*moved);
  }
  return state;
}

// Makes one run by one of two routes: through the recipe cache with `--select-widths`, or straight
// through the scheduler. The result keeps a pointer to the problem in use, so the state must stay
// alive and in place while the run is read. In timed runs all work done here, clearing the cache
// included, counts towards the duration.
std::expected<PhaseRun, Report> one_run(const Arguments& arguments, std::uint16_t tile_count, PhaseState& state) {
  const ce::ExchangeScheduleProblem& problem = state.in_use();
  if (arguments.select_widths) {
    // Without a replay every run starts from an empty cache, so each one compares both widths.
    if (!arguments.replay_cache) state.cache.clear();
    auto run = state.cache.schedule_problem(tile_count, problem);
    if (!run) return std::unexpected(report(run.error()));
    // The cache returns a problem along with the phase. It travels with the run so that
    // validation, metrics and explanation use the problem that belongs to this result.
    return PhaseRun{std::move(run->phase), &problem, std::move(run->problem)};
  }
  auto phase = ce::schedule_exchange_problem(tile_count, problem);
  if (!phase) return std::unexpected(report(phase.error()));
  return PhaseRun{std::move(*phase), &problem, std::nullopt};
}

// Nearest-rank percentile as a zero-based index into a sorted list; `n` must be at least 1.
std::size_t percentile_index(std::size_t n, std::uint64_t p) {
  // Adding 99 rounds the division up. For ten durations the median is rank (500 + 99) / 100 = 5,
  // index 4, and the 95th percentile is rank (950 + 99) / 100 = 10, index 9, the slowest run.
  const std::uint64_t rank = (static_cast<std::uint64_t>(n) * p + 99) / 100;
  // The clamp gives a percentile of 0 the first rank, so that subtracting one cannot wrap.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(rank, 1, n) - 1);
}

// Condenses all programs into one number, so that the output of two runs of the tool can be
// compared by a single field.
std::uint64_t row_fingerprint(const std::vector<std::vector<std::uint32_t>>& programs) {
  kelvo_common::SipHasher hasher;
  hasher.write_u64(programs.size());
  for (const auto& program : programs) {
    // Each length goes in before its words. Without it, the programs {1, 2}, {3} and {1}, {2, 3}
    // would feed the same words in the same order and give the same value.
    hasher.write_u64(program.size());
    for (std::uint32_t word : program) hasher.write_u32(word);
  }
  return hasher.finish();
}

std::expected<void, Report> run_phases(const Arguments& arguments, std::uint16_t tile_count,
                                       const std::vector<const ce::ExchangeScheduleProblem*>& selection,
                                       std::chrono::steady_clock::time_point started,
                                       RunExtras& extras) {
  std::vector<kelvo_report::HtmlPhase> pages;
  for (std::size_t i = 0; i < selection.size(); ++i) {
    // The first phase that fails ends the loop, and then no total is set or printed; lines of
    // earlier phases have already been written.
    if (auto done = run_phase(arguments, tile_count, *selection[i], i, extras, pages); !done) return done;
  }
  // The total covers warm-up, validation, dumps and analysis as well as the timed spans. It is
  // taken before the HTML page is written, since that page shows it.
  extras.total = since(started);
  extras.progress->clear();
  const std::string total_ms = kelvo_report::format_ms(extras.total);
  print_line(fmt::format("totalMs={}\n", total_ms));
  if (arguments.report_html) return write_report_page(arguments, tile_count, selection.size(), total_ms, std::move(pages));
  return {};
}

}  // namespace exchange_schedule_bench
