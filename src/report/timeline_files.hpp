#pragma once
// The files of `--timeline DIR`: DIR/phase-P.trace.json and DIR/phase-P.svg. DIR is created when it
// is missing; a file of the same name is replaced.

#include <expected>
#include <filesystem>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "runtime/report.hpp"

namespace kelvo_report {

std::expected<void, kelvo_runtime::Report> write_timeline_files(
    const std::filesystem::path& directory, const kelvo_analysis::PhaseExplanation& explanation,
    const kelvo_codegen::exchange::PhysicalExchangePhase& result);

}  // namespace kelvo_report
