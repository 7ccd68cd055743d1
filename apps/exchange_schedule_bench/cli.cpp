/*
 * Turns argv into an Arguments value, or into an exit status when the run ends at the command
 * line. CLI11 writes switches straight into the Arguments fields, except the two progress
 * switches, while numbers and paths land in local strings first. Validators judge the numeric text
 * during app.parse, and to_unsigned converts it only after the parse has succeeded. Rules between
 * options are declared with needs and excludes before the parse, so a bad combination is rejected
 * there too. Fields of optional type are filled by asking whether the option occurred, not by
 * looking at its value.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <string>

namespace exchange_schedule_bench {
namespace {

constexpr const char* kCommandName = kPackageName;
constexpr const char* kVersion = kPackageVersion;
// Most threads --what-if-jobs accepts.
constexpr std::uint64_t kMaxWhatIfJobs = 1024;
constexpr const char* kDescription = "Replay and validate production exchange scheduling without KELVO hardware";

// Values are plain decimal digits. The parser's own integer conversion would accept base prefixes
// (`0x10`, and `010` as octal) and let `-1` wrap into an unsigned option, so every numeric option is
// taken as text, checked here, and converted with base 10 only.
CLI::Validator decimal_between(std::uint64_t minimum, std::uint64_t maximum) {
  // The bounds are captured by value because the validator runs during the parse, after this call
  // has returned. CLI11 takes an empty returned string as acceptance and any other string as the
  // error message.
  return CLI::Validator(
      [minimum, maximum](std::string& value) -> std::string {
        // Empty text needs its own test, since find_first_not_of finds nothing in it and would let
        // it through. Signs and spaces fail here as well, so `+5` and `-1` never reach the
        // conversion.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
          return fmt::format("'{}' is not a decimal integer", value);
        }
        std::uint64_t parsed = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed, 10);
        // On overflow from_chars leaves parsed at 0, which a minimum of 0 would accept, so the
        // error code must be tested too. With the 64-bit maximum, 18446744073709551616 is one too
        // large and is rejected through that code, while `010` is simply 10.
        if (error != std::errc() || end != value.data() + value.size() || parsed < minimum || parsed > maximum) {
          return fmt::format("{} is outside {}..={}", value, minimum, maximum);
        }
        return {};
      },
      "", "decimal");
}

CLI::Validator decimal_up_to(std::uint64_t maximum) { return decimal_between(0, maximum); }

// A path value must name something: `what` is how the message names it.
CLI::Validator nonempty(std::string what) {
  return CLI::Validator(
      [what](std::string& value) { return value.empty() ? fmt::format("{} is empty", what) : std::string(); }, "",
      "nonempty");
}

// Converts text that has passed a decimal validator, or one of the decimal defaults. The
// from_chars result is not looked at, so the validator's maximum must fit T: 4294967296 read into
// 32 bits would quietly yield 0.
template <typename T>
T to_unsigned(const std::string& checked) {
  T value = 0;
  std::from_chars(checked.data(), checked.data() + checked.size(), value, 10);
  return value;
}

}  // namespace

std::variant<Arguments, int> parse_command_line(int argc, const char* const* argv) {
  // Each limit matches the width of the Arguments field that the option ends in. Widening a check
  // without widening its field would break the precondition of to_unsigned.
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();

  CLI::App app(kDescription, kCommandName);
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", fmt::format("{} {}\n{}", kCommandName, kVersion, kDescription),
                       "Print version");

  Arguments arguments;
  // CLI11 keeps references to these locals and writes to them during app.parse, so they must stay
  // alive until then. The preset texts are the defaults and are converted like typed values;
  // dump_tile has none and is converted only when its option occurred.
  std::string snapshot;
  std::vector<std::string> phases;
  std::string warmup = "0";
  std::string iterations = "1";
  std::string relocate_by = "0";
  std::string dump_tile;

  app.add_option("snapshot", snapshot, "JSON snapshot written by kelvo-trivial-test --export-exchange-schedule")
      ->required()
      ->type_name("SNAPSHOT");
  // One value per occurrence keeps the option from swallowing the snapshot path that may follow
  // it, and TakeAll collects the repeats: `--phase 7 --phase 3 snap.json` gives phases 7 and 3, in
  // that order. Duplicates pass here and are refused in run().
  app.add_option("--phase", phases, "Restrict the benchmark to these physical exchange phase IDs")
      ->type_name("PHASES")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(decimal_up_to(kU32));
  // Makes a repeated option a usage error instead of letting one occurrence win. It returns the
  // option, so the calls that set its type name, default and check can be chained on.
  auto single = [](CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::Throw); };
  single(app.add_option("--warmup", warmup, "Untimed scheduler/codegen runs before measurement"))
      ->type_name("WARMUP")
      ->default_str("0")
      ->check(decimal_up_to(kU64));
  single(app.add_option("--iterations", iterations, "Timed scheduler/codegen runs per selected phase"))
      ->type_name("ITERATIONS")
      ->default_str("1")
      ->check(decimal_up_to(kU64));
  single(app.add_flag("--first-iteration-only", arguments.first_iteration_only,
                      "Ignore sender addresses after the first Repeat iteration. This reproduces the unsafe "
                      "scheduler behavior used before Repeat-aware memory-element hazard checking"));
  auto* select_widths = single(app.add_flag("--select-widths", arguments.select_widths,
                                            "Include the production comparison of ordinary and paired transfers"));
  auto* replay_cache = single(app.add_flag("--replay-cache", arguments.replay_cache,
                                           "Populate the production recipe cache before timing, then measure replay"));
  auto* relocate = single(app.add_option("--relocate-by", relocate_by,
                                         "Relocate every source/destination by this many bytes after cache warmup"))
                       ->type_name("RELOCATE_BY")
                       ->default_str("0")
                       ->check(decimal_up_to(kU32));
  // The pointer is kept for its count after the parse: 0 is a valid tile, so the value alone could
  // not tell whether the option was given.
  auto* dump = single(app.add_option("--dump-tile", dump_tile,
                                     "Decode the generated exchange program for this logical tile"))
                   ->type_name("DUMP_TILE")
                   ->check(decimal_up_to(kU64));
  std::string report_json;
  std::string csv;
  std::string concurrent_runs = "1";
  // Two switches feed one three-way ProgressMode, so they cannot be bound to the field directly.
  // With neither given, the mode stays automatic.
  bool progress = false;
  bool no_progress = false;
  auto* report = single(app.add_option("--report-json", report_json,
                                       "Write a JSON report of the run (context, metrics, raw durations, warnings) "
                                       "to this file"))
                     ->type_name("FILE");
  single(app.add_option("--csv", csv, "Write the metrics lines as a CSV table to this file"))->type_name("FILE");
  auto* progress_on = single(app.add_flag("--progress", progress,
                                          "Show a progress line on standard error even when it is not a terminal"));
  auto* progress_off = single(app.add_flag("--no-progress", no_progress, "Never show the progress line"));
  single(app.add_flag("--single-thread", arguments.single_thread,
                      "Schedule on one thread (default: on phases of 32768 transfers or more, the validated greedy "
                      "rerun and the local repair start on a second thread, in case they are needed)"));
  auto* concurrent = single(app.add_option("--concurrent-runs", concurrent_runs,
                                           "Number of runs sharing this machine; above 1 the JSON report warns "
                                           "that the timings are contended"))
                         ->type_name("RUNS")
                         ->default_str("1")
                         ->check(decimal_up_to(kU64));
  single(app.add_flag("--explain", arguments.explain,
                      "After each metrics line, explain the horizon: bound tiles, critical chain, busiest tiles"));
  std::string timeline;
  auto* timeline_option =
      single(app.add_option("--timeline", timeline,
                            "Write DIR/phase-P.trace.json (trace-event format) and DIR/phase-P.svg for each phase"))
          ->type_name("DIR")
          ->check(nonempty("the directory"));
  std::string what_if;
  std::string what_if_dir;
  std::string what_if_jobs;
  auto* what_if_option =
      single(app.add_option("--what-if", what_if,
                            "After each phase, measure what-if changes for the first N critical-chain links"))
          ->type_name("N")
          ->check(decimal_up_to(kU32));
  auto* what_if_dir_option =
      single(app.add_option("--what-if-dir", what_if_dir, "Write each changed snapshot of --what-if into DIR"))
          ->type_name("DIR")
          ->check(nonempty("the directory"));
  // The minimum is 1 because 0 in Arguments means one thread per core, a state reached only by
  // leaving the option out.
  auto* what_if_jobs_option =
      single(app.add_option("--what-if-jobs", what_if_jobs, "Threads measuring the --what-if changes (default: one per core)"))
          ->type_name("N")
          ->check(decimal_between(1, kMaxWhatIfJobs));
  std::string report_html;
  auto* report_html_option =
      single(app.add_option("--report-html", report_html,
                            "Write one self-contained HTML page of the run: phases, explanations, timelines, what-ifs"))
          ->type_name("FILE")
          ->check(nonempty("the file name"));
  what_if_dir_option->needs(what_if_option);
  what_if_jobs_option->needs(what_if_option);
  // These two links form a chain: `--relocate-by 16` requires --replay-cache, which in turn
  // requires --select-widths, so all three must be given together.
  replay_cache->needs(select_widths);
  relocate->needs(replay_cache);
  progress_on->excludes(progress_off);
  concurrent->needs(report);

  try {
    // Help and version requests also leave parse as a ParseError, so the handler serves them as
    // well as real errors.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the text and returns 0 for help or version. CLI11 has a different nonzero
    // code for each kind of error, and they are folded into one status here.
    int status = app.exit(error);
    return status == 0 ? 0 : kUsageErrorStatus;
  }

  arguments.snapshot = snapshot;
  for (const auto& phase : phases) arguments.phases.push_back(to_unsigned<std::uint32_t>(phase));
  arguments.warmup = to_unsigned<std::uint64_t>(warmup);
  arguments.iterations = to_unsigned<std::uint64_t>(iterations);
  arguments.relocate_by = to_unsigned<std::uint32_t>(relocate_by);
  if (dump->count() > 0) arguments.dump_tile = to_unsigned<std::uint64_t>(dump_tile);
  if (report->count() > 0) arguments.report_json = report_json;
  if (app.count("--csv") > 0) arguments.csv = csv;
  // The order of these two tests does not matter, because the parser has already refused a command
  // line with both switches.
  if (progress) arguments.progress = ProgressMode::on;
  if (no_progress) arguments.progress = ProgressMode::off;
  arguments.concurrent_runs = to_unsigned<std::uint64_t>(concurrent_runs);
  if (timeline_option->count() > 0) arguments.timeline = timeline;
  // `--what-if 0` still sets the field, to 0, which differs from leaving the option out.
  if (what_if_option->count() > 0) arguments.what_if = to_unsigned<std::uint32_t>(what_if);
  if (what_if_dir_option->count() > 0) arguments.what_if_dir = what_if_dir;
  if (report_html_option->count() > 0) arguments.report_html = report_html;
  if (what_if_jobs_option->count() > 0) arguments.what_if_jobs = to_unsigned<unsigned>(what_if_jobs);
  return arguments;
}

}  // namespace exchange_schedule_bench
