#pragma once
// Transfer width selection: a Word32 transfer whose destinations come in partner-tile pairs at one
// address can move the same bytes as 64-bit items sent together with the source's partner tile. It
// halves the item count but occupies the partner as well, so whether it pays off depends on the whole
// phase: the phase is scheduled as captured and with every paired alternative, and the shorter wins.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/error.hpp"
#include "codegen/exchange/optimize.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "exchange/topology.hpp"

namespace kelvo_codegen::exchange {

// One optimised phase that owns what it scheduled: the transfers (with the widths actually used),
// their receive configuration and the optimisation result. The caller reports and caches from it.
struct OwnedPendingSchedule {
  std::vector<PendingTransfer> transfers;
  ReceiveConfiguration receive;
  ScheduledPending scheduled;
};

// Computes the receive configuration of `transfers` and optimises them; the record keeps both. On an
// error the transfers are dropped.
std::expected<OwnedPendingSchedule, ExchangeLoweringError> optimize_owned_pending(
    const kelvo_exchange::Topology& topology, std::vector<PendingTransfer> transfers, std::uint16_t tile_count);

// One entry per transfer, in phase order: its paired (Paired64) alternative, or nothing when the
// transfer does not qualify. Fails only for a source tile outside the topology or a destination tile
// outside the topology's tile table.
std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const kelvo_exchange::Topology& topology, std::uint16_t tile_count);

// Schedules the phase with its captured widths and, when any transfer has a paired alternative, once
// more with every alternative substituted; returns the strictly shorter schedule (ordinary on a tie).
// A run that fails is dropped while the other succeeds; when both fail, the ordinary error is
// returned. `phase` only names the phase in log events.
std::expected<OwnedPendingSchedule, ExchangeLoweringError> select_transfer_widths(
    ExchangePhaseId phase, const kelvo_exchange::Topology& topology, std::vector<PendingTransfer> transfers,
    std::uint16_t tile_count);

}  // namespace kelvo_codegen::exchange
