// exchange_schedule_bench: replays the exchange phases of a snapshot through the production scheduler
// and program generator, checks the results and prints one metrics line per phase.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <limits>
#include <new>
#include <optional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "cli.hpp"
#include "codegen/exchange/alongside.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "codegen/exchange/snapshot_json.hpp"
#include "phase_runs.hpp"
#include "report/csv_report.hpp"
#include "report/json_report.hpp"
#include "report/output_file.hpp"
#include "report/progress.hpp"
#include "report/run_context.hpp"
#include "report/warnings.hpp"
#include "runtime/log.hpp"
#include "runtime/report.hpp"
#include "runtime/standard_output.hpp"

namespace exchange_schedule_bench {
namespace {

using kelvo_codegen::exchange::ExchangeScheduleProblem;
using kelvo_codegen::exchange::ExchangeScheduleSnapshot;
using kelvo_runtime::Report;

// Size of each read from the snapshot file.
constexpr std::size_t kReadBufferBytes = 8192;

// A loaded snapshot with its size and, when asked for, the SHA-256 of the bytes that were decoded.
struct LoadedSnapshot {
  ExchangeScheduleSnapshot snapshot;
  // Counted from the bytes read, not taken from the file system, so it matches the text that was
  // decoded.
  std::uint64_t size_bytes = 0;
  // Stays empty unless the caller asked for the digest.
  std::string sha256;
};

// Reads the whole file into memory, hashes the raw text if asked, then decodes it. The descriptor
// is a plain int, so each way out of the read loop has to close it.
std::expected<LoadedSnapshot, Report> load_snapshot(const std::filesystem::path& path, bool with_digest) {
  const std::string shown = path.string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Report(kelvo_runtime::os_error_text(errno)).context(fmt::format("open {}", shown)));
  }

  // Read and memory failures go through here too, so they carry the `parse` context; only a failed
  // open is reported as `open`.
  auto parse_failure = [&](std::string message) {
    return std::unexpected(Report(std::move(message)).context(fmt::format("parse {}", shown)));
  };
  std::string text;
  char buffer[kReadBufferBytes];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure, and the same read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved first because close may overwrite it.
      int error = errno;
      ::close(fd);
      return parse_failure(kelvo_runtime::os_error_text(error));
    }
    if (got == 0) break;
    try {
      // A read may return fewer bytes than the buffer holds, so only the count received is
      // appended.
      text.append(buffer, static_cast<std::size_t>(got));
    } catch (const std::bad_alloc&) {
      ::close(fd);
      return parse_failure("snapshot is too large to load into memory");
    } catch (const std::length_error&) {
      ::close(fd);
      return parse_failure("snapshot is too large to load into memory");
    }
  }
  ::close(fd);

  LoadedSnapshot loaded;
  loaded.size_bytes = text.size();
  if (with_digest) {
    // The digest is taken over the bytes as read, before decoding, so it identifies the file and
    // not the decoded structure.
    auto digest = kelvo_report::sha256_hex(text);
    if (!digest) return std::unexpected(std::move(digest.error()));
    loaded.sha256 = std::move(*digest);
  }
  auto snapshot = kelvo_codegen::exchange::decode_snapshot(text);
  if (!snapshot) return parse_failure(std::move(snapshot.error()));
  loaded.snapshot = *std::move(snapshot);
  return loaded;
}

// Every option with the value in force, defaults included, in help order.
std::vector<kelvo_report::OptionSetting> option_settings(const Arguments& a) {
  using kelvo_report::OptionValue;
  // A path option that was not given becomes a default-constructed OptionValue.
  auto path = [](const std::optional<std::filesystem::path>& p) { return p ? OptionValue(p->string()) : OptionValue(); };
  // The progress mode is spread over its two switches again: automatic gives false for both, just
  // as a command line with neither. The 32-bit values are widened to 64 bits for OptionValue.
  return {
      {"phase", std::vector<std::uint64_t>(a.phases.begin(), a.phases.end())},
      {"warmup", a.warmup},
      {"iterations", a.iterations},
      {"first-iteration-only", a.first_iteration_only},
      {"select-widths", a.select_widths},
      {"replay-cache", a.replay_cache},
      {"relocate-by", std::uint64_t{a.relocate_by}},
      {"dump-tile", a.dump_tile ? OptionValue(*a.dump_tile) : OptionValue()},
      {"report-json", path(a.report_json)},
      {"csv", path(a.csv)},
      {"progress", a.progress == ProgressMode::on},
      {"no-progress", a.progress == ProgressMode::off},
      {"concurrent-runs", a.concurrent_runs},
      {"explain", a.explain},
      {"timeline", path(a.timeline)},
  };
}

// Keeps three outcomes apart: an error when creation failed, an empty optional when no path was
// given, and an open file otherwise. Callers must therefore test the expected first and the
// optional inside it second.
std::expected<std::optional<kelvo_report::OutputFile>, Report> create_output(
    const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto file = kelvo_report::OutputFile::create(*path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::optional<kelvo_report::OutputFile>(std::move(*file));
}

// True when both paths name one existing file (or are spelled the same).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  // equivalent reports an error for paths it cannot resolve, for instance when the output does not
  // exist yet. The error_code overload turns that into false instead of an exception, and the
  // plain comparison still catches two equal spellings.
  std::error_code ignored;
  return a == b || std::filesystem::equivalent(a, b, ignored);
}

// An output file must not replace the snapshot it reports on, nor the other output file.
std::expected<void, Report> check_output_paths(const Arguments& arguments) {
  for (const auto& [option, path] : {std::pair{"--report-json", arguments.report_json}, std::pair{"--csv", arguments.csv}}) {
    if (path && same_file(*path, arguments.snapshot)) {
      return std::unexpected(Report(fmt::format("{} names the snapshot file", option)));
    }
  }
  if (arguments.report_json && arguments.csv && same_file(*arguments.report_json, *arguments.csv)) {
    return std::unexpected(Report(std::string("--report-json and --csv name the same file")));
  }
  return {};
}

// The switch has no default label, so a compiler can point out a mode added later without a case.
// Only automatic reaches the terminal test.
bool progress_shown(ProgressMode mode) {
  switch (mode) {
    case ProgressMode::on:
      return true;
    case ProgressMode::off:
      return false;
    case ProgressMode::automatic:
      break;
  }
  return ::isatty(STDERR_FILENO) == 1;
}

kelvo_report::RunReport run_report(kelvo_report::RunContext context, std::vector<kelvo_report::PhaseRecord> records,
                                   std::chrono::nanoseconds total, const Arguments& arguments) {
  kelvo_report::WarningInputs inputs;
  inputs.build_type = context.build_type;
  inputs.logging_enabled = context.logging_enabled;
  inputs.first_iteration_only = arguments.first_iteration_only;
  // A negative value marks a missing load average, since a real one cannot be below zero.
  inputs.load_average = context.host.load_average ? (*context.host.load_average)[0] : -1.0;
  inputs.logical_cpus = context.host.logical_cpus;
  inputs.concurrent_runs = arguments.concurrent_runs;
  for (const auto& record : records) {
    inputs.phases.push_back({record.metrics.phase, record.schedule_statistics.coefficient_of_variation});
  }
  // The warnings must be collected before the return statement moves the context and the records
  // away.
  auto warnings = kelvo_report::collect_warnings(inputs);
  return {std::move(context), std::move(records), total, std::move(warnings)};
}

// Works in the order load, validate, select, create outputs, run, write. Anything wrong with the
// input or the selection is thus reported before an output file is created or a phase is run.
std::expected<void, Report> run(const Arguments& arguments) {
  // The parser accepts 0 here, so this ends as a failed run with status 1, not as a usage error.
  if (arguments.iterations == 0) return std::unexpected(Report(std::string("--iterations must be nonzero")));

  // The context records the host and the time as they were at the start.
  std::optional<kelvo_report::RunContext> context;
  if (arguments.report_json) {
    context = kelvo_report::start_context(kToolName, kPackageName, kPackageVersion);
    context->options = option_settings(arguments);
    // Only the presence of the variable counts, whatever level it names.
    context->logging_enabled = std::getenv("SPDLOG_LEVEL") != nullptr;
  }

  // The digest is needed only for the JSON report, so its cost is paid only when a context exists.
  auto loaded = load_snapshot(arguments.snapshot, context.has_value());
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  ExchangeScheduleSnapshot& snapshot = loaded->snapshot;
  if (context) context->snapshot = {arguments.snapshot.string(), loaded->size_bytes, loaded->sha256};
  if (auto valid = snapshot.validate(); !valid) return std::unexpected(Report(valid.error()));

  // Validation has seen the full address lists; from here on only the first Repeat iteration counts.
  if (arguments.first_iteration_only) {
    for (auto& problem : snapshot.phases) {
      for (auto& transfer : problem.transfers) {
        // An empty list is left alone, because resize(1) would invent a source address of 0 for
        // it.
        if (!transfer.source_addresses.empty()) transfer.source_addresses.resize(1);
      }
    }
  }

  const std::set<std::uint32_t> requested(arguments.phases.begin(), arguments.phases.end());
  // The set drops repeats, so `--phase 3 --phase 3` leaves one element against two in the vector.
  if (requested.size() < arguments.phases.size()) {
    return std::unexpected(Report(std::string("--phase contains a duplicate phase ID")));
  }
  // The set is walked in ascending order, so with 9 and 4 both absent the message names 4,
  // whatever order they were typed in.
  for (std::uint32_t id : requested) {
    bool found = false;
    for (const auto& problem : snapshot.phases) found = found || problem.phase == id;
    if (!found) return std::unexpected(Report(fmt::format("snapshot does not contain phase {}", id)));
  }
  // The selection follows the snapshot's order, never the command line's.
  std::vector<const ExchangeScheduleProblem*> selection;
  // The selection points into snapshot.phases, so that vector must not grow, shrink or be moved
  // from while the phases run. With no phase requested, all of them are taken.
  for (const auto& problem : snapshot.phases) {
    if (requested.empty() || requested.contains(problem.phase)) selection.push_back(&problem);
  }

  // Output files are created before the runs, so that a path that cannot be written fails at once.
  if (auto distinct = check_output_paths(arguments); !distinct) return distinct;
  // The path check has to come first: once an output is created, a clash with the snapshot or the
  // other output would be noticed too late.
  auto report_file = create_output(arguments.report_json);
  if (!report_file) return std::unexpected(std::move(report_file.error()));
  auto csv_file = create_output(arguments.csv);
  if (!csv_file) return std::unexpected(std::move(csv_file.error()));

  const std::uint64_t runs_per_phase =
      arguments.warmup > std::numeric_limits<std::uint64_t>::max() - arguments.iterations
          ? std::numeric_limits<std::uint64_t>::max()
          : arguments.warmup + arguments.iterations;
  // A null stream stands for a hidden progress line, so run_phases is handed a valid pointer
  // either way.
  kelvo_report::ProgressLine progress(progress_shown(arguments.progress) ? stderr : nullptr, selection.size(),
                                      runs_per_phase);
  std::vector<kelvo_report::PhaseRecord> records;
  // Records are kept only if a JSON or CSV file will use them. Both pointers refer to locals of
  // this function, which outlive the run_phases call.
  RunExtras extras{&progress, (arguments.report_json || arguments.csv) ? &records : nullptr};

  kelvo_runtime::standard_output::write(fmt::format(
      "snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}\n", arguments.snapshot.string(),
      snapshot.tile_count, selection.size(), arguments.warmup, arguments.iterations, !arguments.first_iteration_only));
  // The clock is read after the header has been written, so the total does not include that
  // output.
  auto started = std::chrono::steady_clock::now();
  if (auto done = run_phases(arguments, snapshot.tile_count, selection, started, extras); !done) return done;

  // The outer expected was checked above; this dereference tests the optional inside, which is
  // empty without --csv.
  if (*csv_file) {
    std::vector<kelvo_report::PhaseMetrics> metrics;
    // The metrics are copied, not moved, because the JSON report below still needs the complete
    // records.
    for (const auto& record : records) metrics.push_back(record.metrics);
    if (auto written = (*csv_file)->write_and_close(kelvo_report::render_csv(metrics)); !written) return written;
  }
  if (*report_file) {
    // The context has a value here because it and the report file both depend on report_json.
    // Context and records are given away, so this has to remain their last use.
    const auto report = run_report(std::move(*context), std::move(records), extras.total, arguments);
    if (auto written = (*report_file)->write_and_close(kelvo_report::render_json_report(report)); !written) {
      return written;
    }
  }
  return {};
}

}  // namespace
}  // namespace exchange_schedule_bench

int main(int argc, char** argv) {
  // Set up before the parser, which may itself print to standard output for help or version.
  kelvo_runtime::standard_output::die_on_broken_pipe();
  auto parsed = exchange_schedule_bench::parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& arguments = std::get<exchange_schedule_bench::Arguments>(parsed);

  kelvo_runtime::log::init_from_environment();
  // The option is phrased as a ban and this call as a permission, hence the negation. It is made
  // before run() so that it covers every phase.
  kelvo_codegen::exchange::allow_work_alongside(!arguments.single_thread);

  auto result = exchange_schedule_bench::run(arguments);
  // Output is finished before the result is looked at, so a failed run still delivers the lines it
  // printed. If both went wrong, the error of the run is the one shown.
  auto written = kelvo_runtime::standard_output::finish();
  if (!result) {
    std::string report = result.error().render();
    // Written by length to standard error, which keeps the message out of the metrics lines.
    std::fwrite(report.data(), 1, report.size(), stderr);
    return 1;
  }
  // The report lines are the tool's result: losing them is a failure, and a reader that has gone
  // away (with SIGPIPE blocked) ends the run quietly, as the signal would have.
  if (!written) {
    written.error().print();
    return 1;
  }
  return 0;
}
