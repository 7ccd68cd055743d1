#pragma once
// The records that describe one tile's exchange schedule (its placed sender rows and timed receive
// events) and its encoding (the program words with the checkpoints the incremental encoder resumes
// from). A copy of a TileProgramSchedule shares every chunk and the cached encoding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "exchange/chunked.hpp"
#include "exchange/encoding/exchange_row.hpp"
#include "exchange/encoding/word_format.hpp"
#include "exchange/error.hpp"
#include "runtime/assert.hpp"

namespace kelvo_exchange::encoding {

// One incoming control of a tile: the Pic or Xpic control word `word` takes effect at cycle `time`.
// The word's cycle field is ignored by the encoder (it recomputes it from the time).
struct ReceiveEvent {
  std::uint32_t time = 0;  // cycle at which the control takes effect
  std::uint32_t word = 0;  // Pic (0x60000000..0x63FFFFFF) or Xpic (0x64000000..0x67FFFFFF) control word
  ReceiveEventKind kind = ReceiveEventKind::Source;

  friend bool operator==(const ReceiveEvent&, const ReceiveEvent&) = default;
};

// One placed outgoing message of a tile: its sender row (address and control patched) and the cycles
// at which its payload starts and at which its last item is sent.
struct ScheduledSenderRow {
  ExchangeRow row{};
  std::uint32_t start = 0;  // cycle
  std::uint32_t end = 0;    // cycle

  friend bool operator==(const ScheduledSenderRow&, const ScheduledSenderRow&) = default;
};

// The state of the tile's last scheduled receive, which the next receive must continue or respect.
struct TileReceiveState {
  bool paired_format_open = false;            // the last receive opened a paired format
  std::uint32_t paired_format_value = 0;      // 1 or 2: that format start's value (0 when none)
  std::optional<std::uint32_t> paired_end;    // cycle of the last receive's paired format end
  std::optional<std::uint32_t> address_end;   // byte address after the last receive's payload
  std::uint32_t data_end = 0;                 // cycle: the last receive's source cycle + count
  std::uint32_t payload_end = 0;              // cycle: the last receive's pointer cycle + count
  bool paired = false;                        // the last receive row was paired

  friend bool operator==(const TileReceiveState&, const TileReceiveState&) = default;
};

// A point at which an encoding can be resumed: everything before it depends only on the first
// `sender_rows_done` rows and `receive_events_done` events.
// The counts are 32-bit so that a checkpoint takes 24 bytes: every resumed encoding copies the kept
// checkpoints of the last chunk.
struct Checkpoint {
  bool paired = false;                     // the group just encoded was a pair of simultaneous controls
  std::uint32_t limit = 0;                 // cycle: the last cycle before the next event, or the horizon
  std::uint32_t sender_rows_done = 0;      // sender rows fully encoded
  std::uint32_t receive_events_done = 0;   // receive events encoded (index into the tile's event list)
  std::uint32_t word_count = 0;            // words emitted
  std::uint32_t time = 0;                  // cycle reached

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;

  // A row, event or word count as stored in a checkpoint.
  static std::uint32_t count(std::size_t value) {
    KELVO_ASSERT(value <= UINT32_MAX, "checkpoint count fits 32 bits");
    return static_cast<std::uint32_t>(value);
  }
};

// One tile's encoded program: words from the phase-entry synchronisation to the return word, with the
// resume checkpoints. Immutable once built and shared by reference count.
struct EncodedSchedule {
  chunked::Chunked<Checkpoint> checkpoints;
  chunked::Chunked<std::uint32_t> words;

  friend bool operator==(const EncodedSchedule&, const EncodedSchedule&) = default;
};

// A once-initialised slot for the shared encoding of one state of a tile. Copying the slot shares the
// encoding it holds; only the program builder empties it, when it edits the tile.
class EncodedCell {
 public:
  bool has_value() const { return value_ != nullptr; }
  const std::shared_ptr<const EncodedSchedule>& get() const { return value_; }
  void set(std::shared_ptr<const EncodedSchedule> value) { value_ = std::move(value); }
  // Empties the slot and returns what it held.
  std::shared_ptr<const EncodedSchedule> take() { return std::exchange(value_, nullptr); }

 private:
  std::shared_ptr<const EncodedSchedule> value_;
};

// The schedule of one tile's exchange program within a phase.
struct TileProgramSchedule {
  chunked::Chunked<ScheduledSenderRow> sender_rows;  // ordered by start
  chunked::Chunked<ReceiveEvent> receive_events;     // ordered by time, stable for equal times
  mutable EncodedCell encoded_cell;                  // the encoding of the current state, once computed
  // The last encoding of an earlier state, kept only until the current state is encoded: encoding
  // lets go of it (while its chunks are still in cache) so that a tile never holds two encodings.
  mutable std::shared_ptr<const EncodedSchedule> previous;
  std::size_t reusable_sender_rows = 0;     // leading sender rows unchanged since `previous`
  std::size_t reusable_receive_events = 0;  // leading receive events unchanged since `previous`
  std::optional<TileReceiveState> receive_state;  // present once the tile has received something
  std::uint32_t busy_until = 0;  // cycle until which a partner's paired send takes the send side
  std::uint32_t horizon = 0;     // cycle at which the tile's program must end

  // The shared encoding of the current state, computed on first use from `previous` and the reusable
  // counts. A failure is returned and not cached, so the next call computes again.
  std::expected<std::shared_ptr<const EncodedSchedule>, ExchangeError> encoded() const;
  // The same computation for a caller that only needs to know that the current state encodes: it
  // leaves the encoding cached without handing out a reference to it.
  std::expected<void, ExchangeError> encode() const;

  // Call before editing the tile: a cached encoding becomes `previous`, the reusable counts become the
  // current lengths and the cell is emptied. Without a cached encoding nothing changes.
  void begin_edit() {
    if (!encoded_cell.has_value()) return;
    previous = encoded_cell.take();
    reusable_sender_rows = sender_rows.len();
    reusable_receive_events = receive_events.len();
  }
  // Records that the sender rows from `index` on changed (lowers the reusable count).
  void sender_rows_changed_from(std::size_t index) {
    if (index < reusable_sender_rows) reusable_sender_rows = index;
  }
  // Records that the receive events from `index` on changed (lowers the reusable count).
  void receive_events_changed_from(std::size_t index) {
    if (index < reusable_receive_events) reusable_receive_events = index;
  }
};

}  // namespace kelvo_exchange::encoding
