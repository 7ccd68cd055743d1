#pragma once
// The timeline picture of a phase: a self-contained SVG Gantt chart of at most 64 tiles (the bound
// tiles, the tiles of the critical chain, then the busiest tiles), each row a send lane above a
// receive lane, one colour per activity kind, the lower bound and the horizon as vertical lines and
// the critical chain drawn over the bars. Activities that fall into the same pixel columns of a lane
// merge into one bar, so the file stays small however many transfers the phase has.

#include <cstddef>
#include <string>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/pipeline.hpp"

namespace kelvo_report {

// Colours of the picture, fixed so that a screenshot can be checked by sampling pixels.
inline constexpr const char* kSendColour = "#1f77b4";
inline constexpr const char* kReceiveColour = "#2ca02c";
inline constexpr const char* kPartnerColour = "#ff7f0e";
inline constexpr const char* kChainColour = "#d62728";
// The marker band left of each row alternates between these two colours, row by row.
inline constexpr const char* kRowMarkColours[2] = {"#b0b0b0", "#606060"};
inline constexpr std::size_t kMaxTimelineRows = 64;

std::string timeline_svg(const kelvo_analysis::PhaseExplanation& explanation,
                         const kelvo_codegen::exchange::PhysicalExchangePhase& result);

}  // namespace kelvo_report
