#pragma once
// The critical chain of a finished phase: from an activity that ends at the horizon back to cycle 0,
// each link joined to the previous one by the constraint that kept it from starting earlier. The
// binding constraint of every link is recovered from the finished schedule: the activities per tile,
// the precedence edges, the memory elements the windows touch, and the row timing of each transfer's
// route (re-derived from the topology, exactly as the scheduler derived it).

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/materialize.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/problem.hpp"
#include "exchange/topology.hpp"

namespace kelvo_analysis {

// The links in time order. `activities` is the result's per-tile activity lists (placement order),
// `horizon` its horizon; empty when no activity ends at a nonzero horizon.
std::expected<std::vector<ChainLink>, AnalysisError> critical_chain(
    const kelvo_exchange::Topology& topology, std::span<const kelvo_codegen::exchange::PendingTransfer> transfers,
    const kelvo_codegen::exchange::ReceiveConfiguration& receive,
    const kelvo_codegen::exchange::SchedulingProblem& problem,
    const std::vector<std::vector<kelvo_codegen::exchange::ExchangeActivity>>& activities, std::uint32_t horizon);

// The bytes behind a precedence edge from `earlier` to `later`: the first shared byte range on any
// tile, read after write before write after write before write after read; absent when the two
// transfers share no bytes.
std::optional<EdgeConflict> edge_conflict(const kelvo_codegen::exchange::PendingTransfer& earlier,
                                          const kelvo_codegen::exchange::PendingTransfer& later);

}  // namespace kelvo_analysis
