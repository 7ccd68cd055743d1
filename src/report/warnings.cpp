/*
 * Checks the conditions of a run one after another and appends a warning for each that holds. The
 * checks are independent, so several can apply together, and their order in the code is the order
 * of the result. Warnings on spread carry their phase; the others go through a helper that leaves
 * it empty.
 */
#include "report/warnings.hpp"

#include <fmt/format.h>

namespace kelvo_report {

std::vector<Warning> collect_warnings(const WarningInputs& in) {
  std::vector<Warning> warnings;
  auto run_wide = [&warnings](std::string code, std::string message) {
    warnings.push_back({std::move(code), std::move(message), std::nullopt});
  };
  for (const PhaseSpread& p : in.phases) {
    // Strictly above the limit: a coefficient of exactly 0.05 passes, while 0.1 is reported as
    // 10.0 % against 5 %.
    if (p.coefficient_of_variation > kSpreadLimit) {
      warnings.push_back({"high-spread",
                          fmt::format("phase {}: the timed runs vary by {:.1f} % (coefficient of variation), above "
                                      "{:.0f} %; its timings are not reliable",
                                      p.phase, p.coefficient_of_variation * 100.0, kSpreadLimit * 100.0),
                          p.phase});
    }
  }
  if (in.logging_enabled) {
    run_wide("logging-enabled", "logging was switched on during the timed runs, so they include its cost");
  }
  // An exact, case-sensitive match, so RelWithDebInfo and an unset build type are reported too.
  if (in.build_type != "Release") {
    run_wide("non-release-build",
                        fmt::format("the tool was built as '{}', not Release; its timings do not stand for a "
                                    "Release build",
                                    in.build_type));
  }
  if (in.first_iteration_only) {
    run_wide("first-iteration-only",
                        "--first-iteration-only ignores later Repeat source addresses, so the schedules are unsafe "
                        "by design");
  }
  // A negative load or a CPU count of 0 means unknown and skips the check; a load of 8.00 on 8
  // CPUs does not warn.
  if (in.load_average >= 0 && in.logical_cpus > 0 && in.load_average > static_cast<double>(in.logical_cpus)) {
    run_wide("load-above-cpus",
                        fmt::format("the load average at start ({:.2f}) was above the number of logical CPUs ({}); "
                                    "the timed runs competed for the processor",
                                    in.load_average, in.logical_cpus));
  }
  if (in.concurrent_runs > 1) {
    run_wide("contended",
                        fmt::format("{} runs shared this machine, so their timings disturb each other; the schedule "
                                    "fields stay exact",
                                    in.concurrent_runs));
  }
  return warnings;
}

}  // namespace kelvo_report
