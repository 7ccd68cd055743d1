// exchange_schedule_bench: replays the exchange phases of a snapshot through the production scheduler
// and program generator, checks the results and prints one metrics line per phase.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <expected>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "cli.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "codegen/exchange/snapshot_json.hpp"
#include "phase_runs.hpp"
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

std::expected<ExchangeScheduleSnapshot, Report> load_snapshot(const std::filesystem::path& path) {
  const std::string shown = path.string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Report(kelvo_runtime::os_error_text(errno)).context(fmt::format("open {}", shown)));
  }

  auto parse_failure = [&](std::string message) {
    return std::unexpected(Report(std::move(message)).context(fmt::format("parse {}", shown)));
  };
  std::string text;
  char buffer[kReadBufferBytes];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      return parse_failure(kelvo_runtime::os_error_text(error));
    }
    if (got == 0) break;
    try {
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

  auto snapshot = kelvo_codegen::exchange::decode_snapshot(text);
  if (!snapshot) return parse_failure(std::move(snapshot.error()));
  return *std::move(snapshot);
}

std::expected<void, Report> run(const Arguments& arguments) {
  if (arguments.iterations == 0) return std::unexpected(Report(std::string("--iterations must be nonzero")));

  auto loaded = load_snapshot(arguments.snapshot);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  ExchangeScheduleSnapshot& snapshot = *loaded;
  if (auto valid = snapshot.validate(); !valid) return std::unexpected(Report(valid.error()));

  // Validation has seen the full address lists; from here on only the first Repeat iteration counts.
  if (arguments.first_iteration_only) {
    for (auto& problem : snapshot.phases) {
      for (auto& transfer : problem.transfers) {
        if (!transfer.source_addresses.empty()) transfer.source_addresses.resize(1);
      }
    }
  }

  const std::set<std::uint32_t> requested(arguments.phases.begin(), arguments.phases.end());
  if (requested.size() < arguments.phases.size()) {
    return std::unexpected(Report(std::string("--phase contains a duplicate phase ID")));
  }
  for (std::uint32_t id : requested) {
    bool found = false;
    for (const auto& problem : snapshot.phases) found = found || problem.phase == id;
    if (!found) return std::unexpected(Report(fmt::format("snapshot does not contain phase {}", id)));
  }
  // The selection follows the snapshot's order, never the command line's.
  std::vector<const ExchangeScheduleProblem*> selection;
  for (const auto& problem : snapshot.phases) {
    if (requested.empty() || requested.contains(problem.phase)) selection.push_back(&problem);
  }

  kelvo_runtime::standard_output::write(fmt::format(
      "snapshot={} tiles={} phases={} warmup={} iterations={} repeatAware={}\n", arguments.snapshot.string(),
      snapshot.tile_count, selection.size(), arguments.warmup, arguments.iterations, !arguments.first_iteration_only));
  auto started = std::chrono::steady_clock::now();
  return run_phases(arguments, snapshot.tile_count, selection, started);
}

}  // namespace
}  // namespace exchange_schedule_bench

int main(int argc, char** argv) {
  kelvo_runtime::standard_output::die_on_broken_pipe();
  auto parsed = exchange_schedule_bench::parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& arguments = std::get<exchange_schedule_bench::Arguments>(parsed);

  kelvo_runtime::log::init_from_environment();

  auto result = exchange_schedule_bench::run(arguments);
  auto written = kelvo_runtime::standard_output::finish();
  if (!result) {
    std::string report = result.error().render();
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
