/*
 * Writes the trace and the picture of one phase side by side, stopping at the first step that
 * fails.
 */
#include "report/timeline_files.hpp"

#include <fmt/format.h>

#include <string>

#include "report/text_file.hpp"
#include "report/timeline_svg.hpp"
#include "report/trace_events.hpp"

namespace kelvo_report {

std::expected<void, kelvo_runtime::Report> write_timeline_files(
    const std::filesystem::path& directory, const kelvo_analysis::PhaseExplanation& explanation,
    const kelvo_codegen::exchange::PhysicalExchangePhase& result) {
  if (auto made = ensure_directory(directory); !made) return made;
  const std::string stem = fmt::format("phase-{}", explanation.phase);
  // The extension is part of the string, so phase 3 gives phase-3.trace.json; if the picture fails
  // afterwards, this file stays on disk.
  if (auto done = write_text_file(directory / (stem + ".trace.json"), trace_event_json(explanation, result)); !done) {
    return done;
  }
  return write_text_file(directory / (stem + ".svg"), timeline_svg(explanation, result));
}

}  // namespace kelvo_report
