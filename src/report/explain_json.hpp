#pragma once
// The `explain` member of a phase in the JSON report (--report-json with --explain): the analysis
// the explain lines print, with JSON types. It holds one member per explain record, named as the
// record (`summary`, `boundTile`, `link`, `chain`, `busyTile`, `busyHistogram`); a record that
// repeats is an array. Inside, every field carries the explain line's key; a `START..END` pair is
// an object {start, end}, a tile list an array and a percentage the same one-decimal number.
// docs/report.schema.json describes it.

#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "report/explain_fields.hpp"

namespace kelvo_report {

// An explanation together with what it needs from the problem it was scheduled from, so that the
// report can be written after the problem (a run's own copy under width selection) is gone.
struct ExplainRecord {
  kelvo_analysis::PhaseExplanation explanation;
  std::vector<LinkTransfer> link_transfers;  // one per chain link, in chain order
};

ExplainRecord explain_record(kelvo_analysis::PhaseExplanation explanation,
                             const kelvo_codegen::exchange::ExchangeScheduleProblem& problem);

// The member's value. Builds plain values only, so nothing in it throws short of memory running out.
nlohmann::ordered_json explain_json(const ExplainRecord& record);

}  // namespace kelvo_report
