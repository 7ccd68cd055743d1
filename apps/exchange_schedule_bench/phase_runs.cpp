#include "phase_runs.hpp"

#include <fmt/format.h>

namespace exchange_schedule_bench {

std::string format_ms(std::chrono::nanoseconds duration) {
  auto count = duration.count();
  double seconds = static_cast<double>(count / 1'000'000'000);
  double nanos = static_cast<double>(count % 1'000'000'000);
  return fmt::format("{:.3f}", (seconds + nanos / 1e9) * 1000.0);
}

std::expected<void, kelvo_runtime::Report> run_phases(
    const Arguments& /*arguments*/, std::uint16_t /*tile_count*/,
    const std::vector<const kelvo_codegen::exchange::ExchangeScheduleProblem*>& /*selection*/,
    std::chrono::steady_clock::time_point started, std::FILE* out) {
  auto elapsed = std::chrono::steady_clock::now() - started;
  fmt::print(out, "totalMs={}\n", format_ms(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  return {};
}

}  // namespace exchange_schedule_bench
