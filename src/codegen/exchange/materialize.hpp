#pragma once
// MaterializedSchedule: a phase schedule under construction. Transfers are placed one at a time, each
// at the earliest cycle offset that the exchange fabric allows and that is free of memory hazards,
// and the schedule records for every tile what the tile does when. Every ordering strategy ends
// here: strategies differ only in the order in which they call `append` and in the lower bound they
// pass.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codegen/exchange/error.hpp"
#include "codegen/exchange/hazards/memory_history.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "exchange/builder.hpp"
#include "exchange/topology.hpp"

namespace kelvo_codegen::exchange {

// The role a tile plays in a placed transfer.
enum class ExchangeActivityKind : std::uint8_t {
  Send = 0,         // the source tile
  Receive = 1,      // a destination tile
  PartnerBusy = 2,  // the partner of a Paired64 source, whose send side the pair occupies
};

// "Send", "Receive" or "PartnerBusy".
std::string_view activity_kind_name(ExchangeActivityKind kind);

// What one tile does for one placed transfer, in one role. Cycles are counted from the phase-entry
// synchronisation; intervals are half-open: [start, end) for the bus, [start, memory_end) for memory.
struct ExchangeActivity {
  std::uint32_t transfer = 0;
  std::uint32_t start = 0;       // cycle: first cycle of the tile's window
  std::uint32_t end = 0;         // cycle: the tile's bus (send or receive side) is free again
  std::uint32_t memory_end = 0;  // cycle: end of the tile's memory access
  // Byte address: the first source address for Send and PartnerBusy, the destination address for
  // Receive.
  std::uint32_t address = 0;
  std::uint32_t words = 0;  // the transfer's payload in 32-bit words
  std::uint16_t destination_count = 0;
  ExchangeActivityKind kind = ExchangeActivityKind::Send;
  ExchangeItemWidth width = ExchangeItemWidth::Word32;

  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

// One patch of an encoded tile program row (the repeat patches of a phase result). A standalone
// phase never has any.
struct ExchangeRowPatch {
  std::uint32_t position = 0;
  std::vector<std::uint32_t> words;  // replacement words

  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

// The record of one placed transfer, from which the critical path can be walked backwards.
struct TransferPlacement {
  // The transfer that last used the binding side of the anchor tile before this one was placed: the
  // one whose completion most likely fixed this transfer's start.
  std::optional<std::uint32_t> predecessor;
  std::uint32_t start = 0;  // cycle at which the sender's window starts
  std::uint32_t end = 0;    // completion cycle: latest of the sender's and every receiver's bus end
  std::uint16_t anchor = 0;  // the tile whose free cycle bound the start

  friend bool operator==(const TransferPlacement&, const TransferPlacement&) = default;
};

// First cycle at which a tile's send side, resp. receive side, is free again.
struct TileFree {
  std::uint32_t send_free = 0;     // cycle
  std::uint32_t receive_free = 0;  // cycle

  friend bool operator==(const TileFree&, const TileFree&) = default;
};

// Per tile, kept by the caller of `append` for one materialisation: the last transfer placed so far
// that used the tile's send side (as source or partner), resp. its receive side.
struct TileLastUse {
  std::optional<std::uint32_t> last_send;
  std::optional<std::uint32_t> last_receive;

  friend bool operator==(const TileLastUse&, const TileLastUse&) = default;
};

// How each tile of a phase receives, computed once per phase. Both sequences have one entry per tile.
struct ReceiveConfiguration {
  // Number of destination entries on the tile over all transfers of the phase.
  std::vector<std::uint64_t> receive_counts;
  // Byte address of the tile's only incoming transfer when the tile has exactly one destination entry
  // and that transfer has a single destination; 0 otherwise. Such a Word32 transfer is routed
  // point-to-point and lands at this base without a per-receiver address.
  std::vector<std::uint32_t> incoming_bases;

  friend bool operator==(const ReceiveConfiguration&, const ReceiveConfiguration&) = default;
};

// Writes a destination byte address into the pointer control of a multicast or paired receiver row:
// the first one-word pointer control, or the pointer word of the first two-word paired send that
// carries one, gets the word address (address / 4) in its low 18 bits. Fails with Address for an
// address that is unaligned, above 0xFFFFC or finds no pointer control, and with Schedule
// "truncated SENDPICP payload" for a two-word send that starts at the row's last word.
std::expected<void, kelvo_exchange::ExchangeError> patch_receiver_address(kelvo_exchange::ExchangeRow& row,
                                                                          std::uint32_t address);

// Drops the routes the calling thread kept from earlier materialisations. Each scheduling of a phase
// starts with it, so that a repeated run of the same phase does the same work as the first and no
// route outlives the scheduling that built it.
void forget_kept_routes();

// A phase schedule under construction (T tiles, n transfers).
struct MaterializedSchedule {
  kelvo_exchange::PhaseProgramBuilder builder;  // the per-tile exchange programs built so far
  std::vector<TileFree> tile_free;              // T entries, all 0 initially
  std::vector<hazards::TileMemorySchedule> tile_memory;  // T entries, memory hazard state per tile
  std::vector<std::vector<ExchangeActivity>> activities;  // T lists, in placement order
  std::vector<std::vector<TransferOrigin>> sent_origins;  // T lists: origin of every transfer sent
  std::vector<std::uint32_t> order;                       // transfers in placement order
  std::vector<std::optional<TransferPlacement>> placements;  // n entries, absent until placed
  // Cycles: the builder's greatest tile horizon after the last placement, set by the materialisers.
  std::uint32_t horizon = 0;

  // An empty schedule for a phase of `tile_count` tiles and these transfers. The builder's validation
  // budget grows with the square of the per-tile endpoint counts, with a floor of 2^29 work units.
  static MaterializedSchedule create(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);

  // Places `transfer` at the earliest offset at or after `lower_bound` (cycle) that the builder
  // accepts and that is free of memory hazards, records it and returns its completion cycle.
  // `incremental_validation` selects the builder's validated offset search. `last_use` has one entry
  // per tile and is updated. After an error the schedule is partly updated and must be dropped.
  std::expected<std::uint32_t, ExchangeLoweringError> append(const kelvo_exchange::Topology& topology,
                                                             std::span<const PendingTransfer> transfers,
                                                             const ReceiveConfiguration& receive,
                                                             std::size_t transfer, std::uint32_t lower_bound,
                                                             bool incremental_validation,
                                                             std::span<TileLastUse> last_use);

 private:
  // The seams of `append`: the transfer's rows routed and patched into plan_ and timed into prepared_
  // (destination_tiles_ filled first); the earliest offset that the builder accepts and that is free of
  // memory hazards, timed into the builder's scratch; the records of the placement at that timing.
  // A route already built for the same transfer in an earlier materialisation of the phase is taken
  // from the phase's route cache, unless the topology's routes are being logged.
  std::expected<void, ExchangeLoweringError> route_and_patch(const kelvo_exchange::Topology& topology,
                                                             std::span<const PendingTransfer> transfers,
                                                             std::size_t transfer,
                                                             const ReceiveConfiguration& receive, std::uint32_t items);
  std::expected<void, ExchangeLoweringError> build_route(const kelvo_exchange::Topology& topology,
                                                         const PendingTransfer& t, bool point_to_point,
                                                         std::uint32_t items);
  std::expected<std::uint32_t, ExchangeLoweringError> hazard_free_offset(const PendingTransfer& t, std::uint32_t items,
                                                                         std::uint32_t lower_bound,
                                                                         bool incremental_validation);
  std::expected<std::uint32_t, ExchangeLoweringError> record(const PendingTransfer& t, std::size_t transfer,
                                                             std::uint16_t anchor,
                                                             std::optional<std::uint32_t> predecessor,
                                                             std::span<TileLastUse> last_use);

  // Per-call working buffers, kept so that placing a transfer allocates nothing once they have grown:
  // the transfer's rows and their timing are built into the storage of the previous transfer's.
  std::vector<std::uint16_t> destination_tiles_;
  std::vector<std::uint16_t> extra_senders_;
  kelvo_exchange::MulticastPlan plan_;
  kelvo_exchange::PreparedTransfer prepared_;
  std::vector<kelvo_exchange::ReceiveRowTiming> spare_timings_;
  kelvo_exchange::PhaseProgramBuilder::Scratch scratch_;
};

}  // namespace kelvo_codegen::exchange
