#pragma once
// PhaseProgramBuilder: the per-tile exchange programs of one phase under construction. The scheduler
// asks it for the earliest legal cycle offset of a transfer, for the timing of the transfer at an
// offset, and then appends the transfer; at the end of the phase `finish` encodes and self-checks the
// program of every tile.
//
// A placement changes only the tiles it touches and nothing before every check has passed, so a failed
// placement leaves every tile as it was. Validated preparations work on copies of the touched tiles
// and are committed as they are; tile schedules share chunks and cached encodings copy-on-write, so
// such a copy, or a copy of the whole builder, costs one reference per chunk.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "exchange/encoding/tile_schedule.hpp"
#include "exchange/error.hpp"
#include "exchange/row_timing.hpp"
#include "exchange/topology.hpp"

namespace kelvo_exchange {

// The receive events of one receiver row moved to a candidate offset and reconciled with the tile's
// previous receive. All members except `address` are cycles.
struct ScheduledReceiverWindow {
  std::vector<encoding::ReceiveEvent> events;  // after merging, sorted by time
  std::optional<std::uint32_t> address;        // destination byte address of the row's pointer
  std::uint32_t source = 0;                    // source cycle (the paired format start without a source)
  std::uint32_t data_end = 0;                  // source + item count
  std::uint32_t pointer = 0;                   // pointer cycle
  std::uint32_t payload_end = 0;               // pointer + item count
  std::uint32_t end = 0;                       // greatest of the row horizon, data_end and payload_end
  bool continues_paired_format = false;

  friend bool operator==(const ScheduledReceiverWindow&, const ScheduledReceiverWindow&) = default;
};

// The cycle timing of one transfer at one offset. The receive vectors have one entry per receiver,
// in receiver order.
struct PhaseTransferTiming {
  std::vector<std::uint32_t> receive_pointers;      // window pointer cycle
  std::vector<std::uint32_t> receive_payload_ends;  // pointer cycle + item count
  std::vector<std::uint32_t> receive_ends;          // window end cycle
  std::uint32_t send_start = 0;                     // offset + the prepared send start
  std::uint32_t send_end = 0;                       // offset + the prepared send end
  std::uint32_t sender_end = 0;                     // offset + the prepared sender row end
  std::uint32_t end = 0;                            // greatest of sender_end and every receive end

  friend bool operator==(const PhaseTransferTiming&, const PhaseTransferTiming&) = default;
};

// A validated preparation kept by the builder so that appending the same transfer at the same offset
// commits it without preparing again. Staged without a scratch it holds a copy of the prepared
// transfer's content, so it never refers to the caller's plan. Staged through a caller's scratch it is
// known by identity instead: `token` names that staging, and only an append with the same scratch,
// prepared transfer and receiver list matches it (the content fields then stay empty).
struct StagedTransfer {
  std::vector<std::pair<std::uint16_t, encoding::TileProgramSchedule>> prepared;  // sender first
  std::vector<std::uint16_t> receivers;
  std::vector<ReceiveRowTiming> receiver_timings;
  std::vector<ExchangeRow> receiver_rows;
  ExchangeRow sender_row{};
  std::uint32_t send_start = 0;  // cycles from the row base
  std::uint32_t send_end = 0;
  std::uint32_t row_end = 0;
  std::uint32_t offset = 0;  // cycle offset of the placement
  std::uint32_t count = 0;   // items
  std::uint16_t sender = 0;
  std::uint64_t token = 0;  // non-zero when staged by identity
  const PreparedTransfer* staged_from = nullptr;                 // identity: the prepared transfer
  std::span<const std::uint16_t> staged_receivers;               // identity: the caller's receiver list
};

// The encoded programs of a finished phase.
struct FinishedPrograms {
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;  // words per tile; absent at horizon 0
  std::vector<std::uint32_t> horizons;                              // cycles, per tile
  std::uint32_t horizon = 0;                                        // greatest tile horizon, cycles
};

class PhaseProgramBuilder {
 public:
  class Scratch;

  // Every tile empty, nothing staged, no validation budget.
  static PhaseProgramBuilder create(std::uint16_t tile_count);

  // Replaces the budget with a new counter holding `budget` work units, shared by every later copy.
  PhaseProgramBuilder with_validation_budget(std::uint64_t budget) &&;
  PhaseProgramBuilder& with_validation_budget(std::uint64_t budget) &;

  // The greatest tile horizon in cycles (0 without tiles).
  std::uint32_t greatest_tile_horizon() const;

  // The timing of the transfer at `offset` for `count` items; changes nothing.
  std::expected<PhaseTransferTiming, ExchangeError> transfer_timing_at(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const PreparedTransfer& prepared,
                                                                       std::uint32_t offset,
                                                                       std::uint32_t count) const;
  // The same timing into `scratch.timing()`, reading the receive windows that the last search or timing
  // with this scratch placed when they were placed for this transfer at this offset on this state.
  std::expected<void, ExchangeError> transfer_timing_at(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                        const PreparedTransfer& prepared, std::uint32_t offset,
                                                        std::uint32_t count, Scratch& scratch) const;

  // The receive window of a receiver row at `offset` for `count` items after the tile's previous
  // receive `previous`.
  static std::expected<ScheduledReceiverWindow, ExchangeError> scheduled_receive_window(
      const ReceiveRowTiming& timing, std::uint32_t offset, std::uint32_t count,
      const std::optional<encoding::TileReceiveState>& previous);

  // Places the transfer at `offset`. `extra_senders` are the tiles whose send side the transfer also
  // occupies (the partner of a paired sender). On an error every tile is unchanged and the staged
  // transfer is gone.
  std::expected<PhaseTransferTiming, ExchangeError> append_transfer_at(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> extra_senders,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const PreparedTransfer& prepared,
                                                                       std::uint32_t offset, std::uint32_t count);
  // The same placement with the caller's scratch: its timing goes to `scratch.timing()`, receive windows
  // the scratch holds for this offset are placed as they are, and a transfer staged through this
  // scratch is committed when it is the same prepared transfer.
  std::expected<void, ExchangeError> append_transfer_at(std::uint16_t sender,
                                                        std::span<const std::uint16_t> extra_senders,
                                                        std::span<const std::uint16_t> receivers,
                                                        const PreparedTransfer& prepared, std::uint32_t offset,
                                                        std::uint32_t count, Scratch& scratch);

  // The earliest offset at or after `lower_bound` at which the transfer fits and encodes; stages the
  // validated placement and draws its encoding work from the validation budget.
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> extra_senders,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const PreparedTransfer& prepared,
                                                                       std::uint32_t count,
                                                                       std::uint32_t lower_bound);

  // The same search with the caller's scratch; the staging is known by identity (see StagedTransfer) and
  // the scratch keeps the receive windows at the offset found.
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> extra_senders,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       const PreparedTransfer& prepared,
                                                                       std::uint32_t count, std::uint32_t lower_bound,
                                                                       Scratch& scratch);

  // The same search without the encodability check and without staging.
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      std::uint16_t sender, std::span<const std::uint16_t> extra_senders, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound) const;
  std::expected<std::uint32_t, ExchangeError> earliest_transfer_offset_deferred(
      std::uint16_t sender, std::span<const std::uint16_t> extra_senders, std::span<const std::uint16_t> receivers,
      const PreparedTransfer& prepared, std::uint32_t count, std::uint32_t lower_bound, Scratch& scratch) const;

  // Encodes every tile with a non-zero horizon and self-checks its program.
  std::expected<FinishedPrograms, ExchangeError> finish() &&;
  std::expected<FinishedPrograms, ExchangeError> finish() const&;

  std::uint16_t tile_count() const { return static_cast<std::uint16_t>(tiles_.size()); }
  const encoding::TileProgramSchedule& tile(std::uint16_t logical_tile) const { return tiles_[logical_tile]; }
  const std::optional<StagedTransfer>& staged() const { return staged_; }
  // Remaining work units of the shared validation budget; absent without a budget.
  std::optional<std::uint64_t> validation_budget() const;

 private:
  using PreparedTiles = std::vector<std::pair<std::uint16_t, encoding::TileProgramSchedule>>;

  // The cycles of a receive window; its events go to a caller-owned buffer so that the offset search
  // reuses one buffer for every candidate. They are appended after what the buffer holds, at
  // [first_event, end_event).
  struct WindowCycles {
    std::optional<std::uint32_t> address;  // destination byte address
    std::uint32_t source = 0;
    std::uint32_t data_end = 0;
    std::uint32_t pointer = 0;
    std::uint32_t payload_end = 0;
    std::uint32_t end = 0;
    std::uint32_t last_cycle = 0;    // the row's greatest cycle at the window's offset
    std::uint32_t format_value = 0;  // low 18 bits of the row's format start, 0 without one
    std::uint32_t first_event = 0;   // index into the event buffer
    std::uint32_t end_event = 0;     // index into the event buffer
    bool continues_paired_format = false;
  };
  // What a set of receive windows in a scratch was placed for: one builder state, one prepared
  // transfer with its receiver list, one offset and item count.
  struct WindowsKey {
    std::uint64_t state = 0;
    const PreparedTransfer* prepared = nullptr;
    const std::uint16_t* receivers = nullptr;
    std::size_t receiver_count = 0;
    std::uint32_t offset = 0;  // cycle
    std::uint32_t count = 0;   // items
    std::uint16_t sender = 0;
    friend bool operator==(const WindowsKey&, const WindowsKey&) = default;
  };
  // Events of the tile's previous receive that placing a window removes (the merge supersedes them).
  struct Superseded {
    std::optional<std::uint32_t> format_end;  // cycle of the previous paired format end
    std::optional<std::uint32_t> teardown;    // cycle of the previous teardown
    encoding::ReceiveEventKind teardown_kind = encoding::ReceiveEventKind::Teardown;
  };

  static std::expected<WindowCycles, ExchangeError> place_window(const ReceiveRowTiming& timing,
                                                                 std::uint32_t offset, std::uint32_t count,
                                                                 const encoding::TileReceiveState* previous,
                                                                 std::vector<encoding::ReceiveEvent>& events);
  // Moves `window`, placed by `place_window` at `from` with its events in `events`, to `offset` in
  // place: every cycle moves alike unless the merge with `previous` may differ there (a paired format
  // that continues at one of the two offsets). False, with nothing changed, when it may differ; else
  // the error that placing at `offset` would give, or true.
  static std::expected<bool, ExchangeError> move_window(const ReceiveRowTiming& timing, std::uint32_t from,
                                                        std::uint32_t offset,
                                                        const encoding::TileReceiveState* previous,
                                                        WindowCycles& window,
                                                        std::vector<encoding::ReceiveEvent>& events);
  // True when no cycle holds more than the one pair of controls that may share it.
  static bool simultaneous_controls_compatible(std::span<const encoding::ReceiveEvent> events);
  // Binary searches over a tile's chunked lists, and the one pair of controls that may share a cycle
  // (a pointer with a source or a teardown).
  static std::size_t first_event_at_or_after(const chunked::Chunked<encoding::ReceiveEvent>& events,
                                             std::uint32_t cycle);
  static std::size_t first_row_starting_at_or_after(const chunked::Chunked<encoding::ScheduledSenderRow>& rows,
                                                    std::uint32_t cycle);
  static std::size_t first_row_ending_after(const chunked::Chunked<encoding::ScheduledSenderRow>& rows,
                                            std::uint32_t cycle);
  // The first search for a cycle that mostly lies at or a few events before the tile's last control
  // (a window or a send placed after the tile's latest receive), galloping back from the end.
  static std::size_t first_event_at_or_after_near_end(const chunked::Chunked<encoding::ReceiveEvent>& events,
                                                      std::uint32_t cycle);
  // The same searches resumed at `from`, for cycles that only grow: every element before `from` must
  // already lie before `cycle`.
  static std::size_t first_event_at_or_after(const chunked::Chunked<encoding::ReceiveEvent>& events,
                                             std::size_t from, std::uint32_t cycle);
  static std::size_t first_row_starting_at_or_after(const chunked::Chunked<encoding::ScheduledSenderRow>& rows,
                                                    std::size_t from, std::uint32_t cycle);
  static std::size_t first_row_ending_after(const chunked::Chunked<encoding::ScheduledSenderRow>& rows,
                                            std::size_t from, std::uint32_t cycle);
  static bool compatible_controls(encoding::ReceiveEventKind a, encoding::ReceiveEventKind b);
  static Superseded superseded_events(const encoding::TileReceiveState& previous, const ReceiveRowTiming& timing,
                                      const WindowCycles& window);

  // Passes of the offset search (sender, extra senders, receivers) until the offset is stable. The last
  // pass places every receive window at the offset returned; they stay in the scratch.
  std::expected<std::uint32_t, ExchangeError> fitting_offset(std::uint16_t sender,
                                                             std::span<const std::uint16_t> extra_senders,
                                                             std::span<const std::uint16_t> receivers,
                                                             const PreparedTransfer& prepared, std::uint32_t count,
                                                             std::uint32_t offset, Scratch& scratch) const;
  // The checks of one pass of the offset search (the sender, its partners, each receiver), each giving
  // the earliest offset from a candidate at which it holds; defined with the search.
  struct FitChecks;
  // The validated search; `by_identity` stages through the scratch instead of by a copy of the content.
  std::expected<std::uint32_t, ExchangeError> validated_offset(std::uint16_t sender,
                                                               std::span<const std::uint16_t> extra_senders,
                                                               std::span<const std::uint16_t> receivers,
                                                               const PreparedTransfer& prepared, std::uint32_t count,
                                                               std::uint32_t lower_bound, Scratch& scratch,
                                                               bool by_identity);
  WindowsKey windows_key(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                         const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count) const;
  // The events that placing `window` wrote into the scratch.
  static std::span<const encoding::ReceiveEvent> window_events(const Scratch& scratch, const WindowCycles& window);
  // Places every receive window of the transfer at `offset` into the scratch, unless it holds them.
  std::expected<void, ExchangeError> place_windows(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                   const PreparedTransfer& prepared, std::uint32_t offset,
                                                   std::uint32_t count, Scratch& scratch) const;
  std::expected<FinishedPrograms, ExchangeError> finish_tiles() const;

  // One placement step as a check that reads a tile and an edit that cannot fail any more.
  struct SendSlot {
    std::uint32_t start = 0;    // cycle of the new message's first item
    std::uint32_t end = 0;      // cycle after its last item
    std::uint32_t row_end = 0;  // cycle at which its sender row ends
    std::size_t index = 0;      // position of the new row among the tile's sender rows
  };
  struct ReceiveSlot {
    WindowCycles window;
    std::optional<std::uint32_t> address_end;  // byte address after the new data
  };
  static std::expected<SendSlot, ExchangeError> check_send(const encoding::TileProgramSchedule& tile,
                                                           const PreparedTransfer& prepared, std::uint32_t offset);
  static void edit_send(encoding::TileProgramSchedule& tile, const ExchangeRow& row, const SendSlot& slot);
  // Checks a receive window placed on the tile's current receive state.
  static std::expected<ReceiveSlot, ExchangeError> check_receive(const encoding::TileProgramSchedule& tile,
                                                                 const ReceiveRowTiming& row, std::uint32_t count,
                                                                 const WindowCycles& window);
  static void edit_receive(encoding::TileProgramSchedule& tile, const ReceiveRowTiming& row, std::uint32_t offset,
                           const ReceiveSlot& slot, std::span<const encoding::ReceiveEvent> events);
  static void edit_extra_sender(encoding::TileProgramSchedule& tile, std::uint32_t sender_end);
  std::expected<void, ExchangeError> check_extra_senders(std::uint16_t sender,
                                                         std::span<const std::uint16_t> receivers,
                                                         std::span<const std::uint16_t> extra_senders) const;

  // The validated preparation: copies of the touched tiles, each encoded after its edit. The scratch
  // holds the receive windows at `offset`.
  std::expected<PreparedTiles, ExchangeError> prepare_validated(std::uint16_t sender,
                                                                std::span<const std::uint16_t> receivers,
                                                                const PreparedTransfer& prepared,
                                                                std::uint32_t offset, std::uint32_t count,
                                                                Scratch& scratch);
  // The placement without validation: every check on the committed tiles, then the edits in place. The
  // scratch holds the receive windows at `offset`.
  std::expected<void, ExchangeError> place_in_place(std::uint16_t sender, std::span<const std::uint16_t> extra_senders,
                                                    std::span<const std::uint16_t> receivers,
                                                    const PreparedTransfer& prepared, std::uint32_t offset,
                                                    std::uint32_t count, std::uint32_t sender_end, Scratch& scratch);
  bool staged_matches(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                      const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count,
                      const Scratch& scratch) const;
  void stage(PreparedTiles prepared_tiles, std::uint16_t sender, std::span<const std::uint16_t> receivers,
             const PreparedTransfer& prepared, std::uint32_t offset, std::uint32_t count, Scratch* by_identity);
  // The tiles changed: receive windows placed before no longer apply.
  void tiles_changed();

  std::vector<encoding::TileProgramSchedule> tiles_;
  std::optional<StagedTransfer> staged_;
  // Names the current content of the tiles: drawn afresh from a process-wide counter at creation and
  // at every placement, so that two builders share a state only when one is a copy of the other.
  std::uint64_t state_ = 0;
  // Remaining re-encoding work that validated preparations may spend, shared by every copy of the
  // builder. It bounds the total incremental encoding work of a phase: without it a long phase whose
  // placements keep failing alignment could re-encode the same tile tails without end.
  std::shared_ptr<std::atomic<std::uint64_t>> validation_budget_;
};

// Working memory of placing transfers, owned by the caller and reused from one placement to the next,
// so that the offset search, the timing and the placement allocate nothing once it has grown. It also
// carries the receive windows that the last search or timing placed, so that the timing and the
// placement at the offset a search returned read them instead of placing every window again. Those
// are reused only for the same builder state, prepared transfer (which must not change in between),
// receiver list, offset and item count.
class PhaseProgramBuilder::Scratch {
 public:
  // The timing of the last timing or placement that took this scratch.
  const PhaseTransferTiming& timing() const { return timing_; }
  // Drops the receive windows and the staging this scratch knows of, keeping the buffers.
  void forget() {
    windows_for_.reset();
    staged_token_ = 0;
  }

 private:
  friend class PhaseProgramBuilder;

  std::vector<WindowCycles> windows_;           // the first one per receiver, in receiver order
  std::vector<std::uint32_t> window_offsets_;   // per receiver: its window's offset in the current search
  std::vector<encoding::ReceiveEvent> events_;  // every window's events, window after window
  std::vector<std::optional<std::uint32_t>> address_ends_;  // per receiver: byte address after its data
  std::optional<WindowsKey> windows_for_;       // absent while windows_ are no complete set
  PhaseTransferTiming timing_;
  std::vector<std::uint32_t> stamps_;  // per tile: the duplicate check that last saw it
  std::uint32_t stamp_ = 0;
  std::uint64_t staged_token_ = 0;  // the staging made through this scratch, 0 for none
  PreparedTiles spare_tiles_;       // the emptied list of a committed or dropped staging, for the next
};

}  // namespace kelvo_exchange
