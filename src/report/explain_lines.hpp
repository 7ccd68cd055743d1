#pragma once
// The explain block of a phase: the lines `--explain` prints after the phase's metrics line. Every
// line starts with `phase=P explain ` and a record name, followed by key=value fields, so that one
// kind of record is found with a plain grep (`grep ' explain link '`).

#include <string>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/snapshot.hpp"

namespace kelvo_report {

// The whole block, each line ending in a newline. `problem` is the problem the phase was scheduled
// from; it names each chain link's source, destinations and width.
std::string explain_lines(const kelvo_analysis::PhaseExplanation& explanation,
                          const kelvo_codegen::exchange::ExchangeScheduleProblem& problem);

}  // namespace kelvo_report
