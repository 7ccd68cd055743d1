/*
 * Tries out changed versions of a finished phase's problem and reports the horizons they reach.
 * what_if_report plans the changes from the run and its explanation, measures them through a
 * callback built on one_run, writes the changed problems as snapshot files if a directory is
 * given, and last formats the text lines from the results. A failure in planning, directory
 * creation or file writing ends the step with an error instead of a partial report.
 */
#include "what_if_run.hpp"

#include <fmt/format.h>

#include "common/parallel.hpp"
#include "report/snapshot_file.hpp"
#include "report/text_file.hpp"
#include "report/what_if_lines.hpp"

namespace exchange_schedule_bench {

namespace ka = kelvo_analysis;
using kelvo_runtime::Report;

std::expected<WhatIfReport, Report> what_if_report(const Arguments& arguments, std::uint16_t tile_count,
                                                   const PhaseRun& run, const ka::PhaseExplanation& explanation) {
  const std::uint32_t phase = run.phase.phase;
  auto planned =
      ka::plan_what_ifs(tile_count, *run.problem_in_use, run.scheduled(), run.phase, explanation, *arguments.what_if);
  if (!planned) return std::unexpected(Report(planned.error().message()).context(fmt::format("what-if phase {}", phase)));
  WhatIfReport out;
  out.changes = std::move(*planned);
  const unsigned threads = arguments.what_if_jobs != 0 ? arguments.what_if_jobs : kelvo_common::default_thread_count();
  // A changed capture goes through the function of the timed runs, with a state of its own: under
  // --select-widths an empty recipe cache, so that widths are selected afresh for it.
  const ka::CaptureScheduler as_timed = [&](const kelvo_codegen::exchange::ExchangeScheduleProblem& changed)
      -> std::expected<std::uint32_t, std::string> {
    // The state only points at the changed problem, and with no replacement in_use() returns
    // exactly that one. A fresh state per call also keeps calls on different threads from sharing
    // a cache.
    PhaseState state{&changed, std::nullopt, {}};
    auto scheduled = one_run(arguments, tile_count, state);
    if (!scheduled) return std::unexpected(scheduled.error().chain().back());
    return scheduled->phase.horizon;
  };
  ka::measure_what_ifs(tile_count, run.scheduled(), as_timed, run.phase.horizon, out.changes, threads);

  // Entries match changes by index, so changes must keep its order from here on.
  out.snapshots.resize(out.changes.size());
  if (arguments.what_if_dir) {
    bool made = false;
    for (std::size_t i = 0; i < out.changes.size(); ++i) {
      const ka::WhatIf& w = out.changes[i];
      if (!w.problem) continue;
      // Created at the first change that has a problem, so a phase with none leaves no empty
      // directory behind.
      if (!made) {
        if (auto done = kelvo_report::ensure_directory(*arguments.what_if_dir); !done) {
          return std::unexpected(std::move(done.error()));
        }
        made = true;
      }
      const auto path = *arguments.what_if_dir /
                        fmt::format("phase-{}-link-{}-{}.json", phase, w.link, ka::what_if_change_name(w.change));
      if (auto done = kelvo_report::write_snapshot_file(path, tile_count, *w.problem); !done) {
        return std::unexpected(std::move(done.error()));
      }
      out.snapshots[i] = path.string();
    }
  }
  out.lines = kelvo_report::what_if_lines(phase, run.phase.horizon, out.changes, out.snapshots);
  return out;
}

}  // namespace exchange_schedule_bench
