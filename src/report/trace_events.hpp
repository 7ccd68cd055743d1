#pragma once
// The trace-event file of a phase: the JSON object format that trace viewers open. One cycle is shown
// as one microsecond. Every active tile is one process track named by its logical and physical id,
// with two threads, its send side (Send and PartnerBusy slices) and its receive side (Receive slices),
// because a tile sends and receives at the same time and the slices of one thread must nest. The
// critical chain's activities carry the category "critical" instead of their kind's, and flow arrows
// lead from each link to the next.

#include <string>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/pipeline.hpp"

namespace kelvo_report {

std::string trace_event_json(const kelvo_analysis::PhaseExplanation& explanation,
                             const kelvo_codegen::exchange::PhysicalExchangePhase& result);

}  // namespace kelvo_report
