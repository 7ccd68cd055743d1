#pragma once
// Measured what-if changes for the critical chain of a finished phase. Each change addresses the
// binding constraint of one chain link with a choice the compiler or the scheduler could make
// differently, and is measured with the exact scheduler on a changed copy of the problem:
//   relocate  a write-after-write or write-after-read edge (a buffer reused while an earlier transfer
//             still writes or reads it): the later transfer's conflicting destination moves to the
//             first free aligned range of its tile, which removes that edge and nothing else; the
//             changed capture runs through the caller's scheduler, the one the phase's own runs use;
//   order     a sender, partner or receiver tile busy with another transfer: the kept placement order
//             with the waiting transfer moved directly ahead of the one it waited for, materialised
//             as given;
//   paired    a Word32 transfer of the chain that qualifies for paired items: its paired alternative,
//             built as width selection builds it; the changed problem (its widths fixed) runs through
//             the scheduling pipeline.
// A read-after-write edge is a true dependence: it is listed with no change. Nothing here touches
// the phase's own result; every change works on a copy.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/snapshot.hpp"

namespace kelvo_analysis {

enum class WhatIfChange : std::uint8_t {
  Relocate,        // a destination moved to a free range
  Order,           // the waiting transfer placed directly ahead of the one it waited for
  Paired,          // the transfer's paired alternative
  TrueDependence,  // a read-after-write edge: nothing to change
};

// "relocate", "order", "paired", "none".
std::string_view what_if_change_name(WhatIfChange change);

// A destination that a relocation moves.
struct Relocation {
  std::size_t destination = 0;  // index in the transfer's destinations
  std::uint16_t tile = 0;
  std::uint32_t address = 0;      // byte address before the move
  std::uint32_t new_address = 0;  // byte address after it
};

// One change and, once measured, its outcome.
struct WhatIf {
  std::size_t link = 0;  // index of the chain link the change addresses
  WhatIfChange change = WhatIfChange::TrueDependence;
  std::uint32_t transfer = 0;  // the transfer the change moves, relocates or pairs
  BindingKind binding = BindingKind::PhaseStart;
  std::optional<std::uint32_t> other_transfer;  // what the link waited for
  std::uint16_t binding_tile = 0;
  std::optional<EdgeConflict> edge;
  std::optional<Relocation> relocation;  // Relocate only

  // What --what-if-dir writes. For Relocate: the changed capture (the problem as the phase's runs
  // receive it); for Paired: the changed problem as scheduled, with its widths. For Order: the
  // changed placement order.
  std::optional<kelvo_codegen::exchange::ExchangeScheduleProblem> problem;
  std::vector<std::uint32_t> order;

  // The outcome: the changed schedule's horizon (cycles), or why the change could not be built or
  // scheduled. Neither for a true dependence.
  std::optional<std::uint32_t> horizon;
  std::optional<std::string> error;

  // Cycles the change saves against `baseline` (negative when the horizon grows); 0 unmeasured.
  std::int64_t saved_cycles(std::uint32_t baseline) const {
    return horizon ? std::int64_t{baseline} - std::int64_t{*horizon} : 0;
  }
};

// The changes for the first `links` chain links whose binding constraint a change addresses (a
// link counts when it gives at least one line: a relocation, an order change, a true dependence or
// a paired alternative of its transfer), in chain order, each change at most once. `captured` is
// the problem the phase's runs receive, `problem` the problem as scheduled (the same one, or the
// run's copy with the widths width selection chose; transfer indices and destination tiles agree),
// `result` its phase result and `explanation` the explanation made from the two. Fails only when the
// problem does not convert.
std::expected<std::vector<WhatIf>, AnalysisError> plan_what_ifs(
    std::uint16_t tile_count, const kelvo_codegen::exchange::ExchangeScheduleProblem& captured,
    const kelvo_codegen::exchange::ExchangeScheduleProblem& problem,
    const kelvo_codegen::exchange::PhysicalExchangePhase& result, const PhaseExplanation& explanation,
    std::size_t links);

// Schedules a changed capture the way the phase's own runs schedule theirs, returning its horizon
// (cycles) or the error's text. Called from several threads at once.
using CaptureScheduler =
    std::function<std::expected<std::uint32_t, std::string>(const kelvo_codegen::exchange::ExchangeScheduleProblem&)>;

// The plain pipeline as a CaptureScheduler: what the phase's runs use without width selection.
CaptureScheduler pipeline_scheduler(std::uint16_t tile_count);

// Measures every planned change on up to `threads` threads (the changes are independent; the
// outcome does not depend on the thread count), then ranks them: measured changes by cycles saved,
// most first, then failed changes, then true dependences; ties keep chain order. `problem` is the
// problem as scheduled, as given to plan_what_ifs.
void measure_what_ifs(std::uint16_t tile_count, const kelvo_codegen::exchange::ExchangeScheduleProblem& problem,
                      const CaptureScheduler& schedule_capture, std::uint32_t baseline_horizon,
                      std::vector<WhatIf>& changes, unsigned threads);

// The first free range of `bytes` bytes, aligned to 8, on `tile` that no transfer of `transfers`
// reads or writes (sources on the source tile and a paired partner, destinations on theirs): in the memory region that holds `near` (below or above 0x80000) where one exists,
// otherwise in the other region. Nothing when the tile has no such range.
std::optional<std::uint32_t> free_tile_range(std::span<const kelvo_codegen::exchange::PendingTransfer> transfers,
                                             std::uint16_t tile, std::uint32_t bytes, std::uint32_t near);

}  // namespace kelvo_analysis
