#include "report/timeline_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "report/timeline_svg.hpp"
#include "report/trace_events.hpp"

namespace kelvo_report {

namespace {

using kelvo_runtime::Report;

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

std::expected<void, Report> write_file(const std::filesystem::path& path, const std::string& text) {
  const std::string shown = path.string();
  std::FILE* file = std::fopen(shown.c_str(), "wb");
  if (file == nullptr) return std::unexpected(Report(os_error(errno)).context(fmt::format("create {}", shown)));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return std::unexpected(Report(os_error(written ? errno : write_error)).context(fmt::format("write {}", shown)));
  }
  return {};
}

}  // namespace

std::expected<void, Report> write_timeline_files(const std::filesystem::path& directory,
                                                 const kelvo_analysis::PhaseExplanation& explanation,
                                                 const kelvo_codegen::exchange::PhysicalExchangePhase& result) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    return std::unexpected(
        Report(os_error(error.value())).context(fmt::format("create directory {}", directory.string())));
  }
  const std::string stem = fmt::format("phase-{}", explanation.phase);
  if (auto done = write_file(directory / (stem + ".trace.json"), trace_event_json(explanation, result)); !done) {
    return done;
  }
  return write_file(directory / (stem + ".svg"), timeline_svg(explanation, result));
}

}  // namespace kelvo_report
