#include "exchange/topology.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "exchange/chunked.hpp"
#include "exchange/encoding/records.hpp"
#include "exchange/encoding/tile_schedule.hpp"
#include "exchange/encoding/word_format.hpp"
#include "runtime/assert.hpp"
#include "runtime/log.hpp"

namespace kelvo_exchange {

namespace wf = encoding;

namespace {

constexpr std::string_view kLogTarget = "kelvo_exchange";

// One physical tile id split into its fields (signed, as the latency formulas subtract them).
struct PhysicalTile {
  std::int32_t parity;  // bit 0: which column of a column pair
  std::int32_t pair;    // bit 1: which tile of a tile pair
  std::int32_t col;     // bits 2..5: column pair 0..15
  std::int32_t half;    // bit 5: 0 for column pairs 0..7, 1 for 8..15
  std::int32_t row;     // bits 6..10: row within the column

  explicit constexpr PhysicalTile(std::uint16_t id)
      : parity(id & 1), pair((id >> 1) & 1), col((id >> 2) & 0xF), half((id >> 5) & 1), row((id >> 6) & 0x1F) {}
};

// Column pairs counted from the nearer edge of their half of the fabric.
constexpr std::int32_t fold(std::int32_t col) { return col < 8 ? col : 15 - col; }

// Exchange position difference of receiver `s` as seen from sender `a`; its sign picks the way of the
// fabric and its magnitude adds to the latency.
constexpr std::int32_t position_difference(std::uint16_t sender_id, std::uint16_t receiver_id) {
  const PhysicalTile a(sender_id);
  const PhysicalTile s(receiver_id);
  const bool differ = s.half != s.parity;
  const std::int32_t k = s.pair != 0 ? (differ ? 4 : 2) : (differ ? 5 : 1);
  return k + 6 * (fold(s.col) - fold(a.col) - (a.parity ^ a.half));
}

constexpr std::uint32_t row_of(std::uint16_t id) { return (id >> 6) & 0x1F; }

// Cycle field of a receiver row's pointer control: the pointer lands `2 × row + 51` cycles after the
// source, less the teardown that precedes it for short counts (wrapping in the 7-bit field).
constexpr std::uint32_t pointer_cycle_field(std::uint32_t row, std::uint32_t teardown_before) {
  return (2 * row + 51 - teardown_before) & wf::kPicCycleMask;
}

// Appends words to a fixed 9-word row. The topology's row shapes never exceed it.
class RowWriter {
 public:
  RowWriter() { push(wf::kRowSyncWord); }
  void push(std::uint32_t word) {
    KELVO_ASSERT(len_ < row_.size(), "exchange row fits nine words");
    row_[len_++] = word;
  }
  ExchangeRow finish() {
    push(wf::kReturnWord);
    return row_;
  }

 private:
  ExchangeRow row_{};
  std::size_t len_ = 0;
};

// The explicit send of the first min(count, 64) items and, for longer counts, the offset send of the
// rest; the offset send continues where the explicit one stopped.
void push_sends(RowWriter& row, std::uint32_t count, std::uint32_t control) {
  row.push(wf::explicit_send(std::min(count, wf::kMaxSendItems), 0, control));
  if (count > wf::kMaxSendItems) row.push(wf::offset_send(count - wf::kMaxSendItems, control));
}

// The controls after the receive source: teardown, pointer and the closing delay. A short message
// (≤ 51 items) is torn down before its pointer lands; a longer one has its pointer first.
void push_receive_tail(RowWriter& row, std::uint32_t receiver_row, std::uint32_t count, std::uint32_t pointer_value) {
  constexpr std::uint32_t kShortMessageItems = 51;
  if (count <= kShortMessageItems) {
    row.push(wf::xpic_control(count - 1, wf::kXpicTeardownValue));
    row.push(wf::pic_control(pointer_cycle_field(receiver_row, count), pointer_value));
    row.push(wf::delay_word(count + 5));
  } else {
    row.push(wf::pic_control(pointer_cycle_field(receiver_row, 0), pointer_value));
    row.push(wf::xpic_control(count == 52 ? 0 : count - 53, wf::kXpicTeardownValue));
    row.push(wf::delay_word(57));
  }
}

constexpr bool count_in_range(std::uint32_t count) { return count >= 1 && count <= kMaxExchangeCount; }

// Receiver lists up to this long keep their latencies on the stack while a multicast is assembled.
constexpr std::size_t kKeptLatencies = 16;

// Membership of a receiver list of logical tiles: a sorted copy, inline for short lists.
class TileSet {
 public:
  explicit TileSet(std::span<const std::uint16_t> tiles) {
    if (tiles.size() <= inline_.size()) {
      std::copy(tiles.begin(), tiles.end(), inline_.begin());
      sorted_ = std::span<std::uint16_t>(inline_.data(), tiles.size());
    } else {
      heap_.assign(tiles.begin(), tiles.end());
      sorted_ = std::span<std::uint16_t>(heap_);
    }
    std::sort(sorted_.begin(), sorted_.end());
  }
  TileSet(const TileSet&) = delete;
  TileSet& operator=(const TileSet&) = delete;

  bool has_duplicate() const { return std::adjacent_find(sorted_.begin(), sorted_.end()) != sorted_.end(); }
  bool contains(std::uint16_t tile) const { return std::binary_search(sorted_.begin(), sorted_.end(), tile); }

 private:
  std::array<std::uint16_t, 32> inline_{};
  std::vector<std::uint16_t> heap_;
  std::span<std::uint16_t> sorted_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Construction and tile maps

Topology::Topology(std::vector<std::uint16_t> tiles) : tiles_(std::move(tiles)) {
  // Physical id -> lowest logical tile with that id, so that partners are found without a scan.
  const std::uint16_t max_id = tiles_.empty() ? 0 : *std::max_element(tiles_.begin(), tiles_.end());
  logical_of_.assign(static_cast<std::size_t>(max_id | kPairBit) + 1, kNoLogicalTile);
  for (std::size_t i = tiles_.size(); i-- > 0;) logical_of_[tiles_[i]] = static_cast<std::uint32_t>(i);
}

std::expected<Topology, ExchangeError> Topology::create(std::vector<std::uint16_t> tiles) {
  if (tiles.empty()) return std::unexpected(ExchangeError::receiver_set());
  std::vector<bool> seen(std::size_t{1} << 16, false);
  for (const std::uint16_t id : tiles) {
    if (seen[id]) return std::unexpected(ExchangeError::receiver_set());
    seen[id] = true;
  }
  return Topology(std::move(tiles));
}

std::uint16_t Topology::q780_physical(std::uint16_t logical) {
  // Pairs of logical tiles run up even columns and down odd columns of 23 rows.
  const std::uint32_t pair_index = logical / 2u;
  const std::uint32_t column = pair_index / 23u;
  const std::uint32_t step = pair_index % 23u;
  const std::uint32_t row = (column % 2u == 0) ? step : 22u - step;
  return static_cast<std::uint16_t>((row << 6) | ((column >> 1) << 2) | ((logical & 1u) << 1) | (column & 1u));
}

Topology Topology::q780() { return *q780_prefix(kQ780Tiles); }

std::expected<Topology, ExchangeError> Topology::q780_prefix(std::uint16_t tile_count) {
  if (tile_count == 0 || tile_count > kQ780Tiles) return std::unexpected(ExchangeError::receiver_set());
  // The table's ids are distinct, so no prefix of it needs the duplicate check of `create`.
  std::vector<std::uint16_t> tiles(tile_count);
  for (std::uint16_t l = 0; l < tile_count; ++l) tiles[l] = q780_physical(l);
  return Topology(std::move(tiles));
}

bool Topology::logs_routes() { return kelvo_runtime::log::enabled(kLogTarget, kelvo_runtime::log::Level::debug); }

std::expected<std::uint16_t, ExchangeError> Topology::paired_logical(std::uint16_t tile) const {
  if (tile >= tiles_.size()) return std::unexpected(ExchangeError::tile(tile));
  const std::uint32_t partner_id = tiles_[tile] ^ kPairBit;
  const std::uint32_t partner = partner_id < logical_of_.size() ? logical_of_[partner_id] : kNoLogicalTile;
  if (partner == kNoLogicalTile) return std::unexpected(ExchangeError::tile(tile));
  KELVO_ASSERT(partner <= std::numeric_limits<std::uint16_t>::max(), "logical tile count fits u16");
  return static_cast<std::uint16_t>(partner);
}

// ---------------------------------------------------------------------------------------------------
// Direction and latency

std::uint32_t direction(std::uint16_t sender_id, std::uint16_t receiver_id) {
  return position_difference(sender_id, receiver_id) <= 0 ? 2 : 1;
}

std::int32_t time_to_mux(std::uint16_t sender_id, std::uint16_t receiver_id) {
  const PhysicalTile a(sender_id);
  const PhysicalTile s(receiver_id);
  // Distance along the exchange within one half, or across the fold into the other half.
  const std::int32_t w = a.half == s.half ? (a.col & 7) + 1 : 16 - (a.col & 7);
  return 8 * a.half + 4 * fold(a.col) - 4 * fold(s.col) - s.col + w + 2 * (a.row - s.row) +
         std::abs(position_difference(sender_id, receiver_id)) - 31;
}

// ---------------------------------------------------------------------------------------------------
// Routes

std::expected<PointToPointRoute, ExchangeError> Topology::point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                                         std::uint32_t count) const {
  if (!count_in_range(count)) return std::unexpected(ExchangeError::count(count));
  if (receiver == sender) return std::unexpected(ExchangeError::duplicate_tile());
  if (sender >= tiles_.size()) return std::unexpected(ExchangeError::tile(sender));
  if (receiver >= tiles_.size()) return std::unexpected(ExchangeError::tile(receiver));

  const std::uint16_t a = tiles_[sender];
  const std::uint16_t s = tiles_[receiver];
  const std::int32_t h = time_to_mux(a, s);
  // The receiver's source control lasts 113 cycles; the sender starts 112 − h cycles after the sync so
  // that its first item reaches the receiver's multiplexer just as that control takes effect.
  constexpr std::int32_t kSourceSettle = 112;
  if (h > kSourceSettle) return std::unexpected(ExchangeError::schedule(ScheduleReason::SenderDelay));

  PointToPointRoute route;
  {
    RowWriter row;
    if (h != kSourceSettle) row.push(wf::delay_word(static_cast<std::uint32_t>(kSourceSettle - h)));
    push_sends(row, count, direction(a, s));
    // Every sender row lasts at least 6 cycles after the sync.
    const std::int64_t tail = static_cast<std::int64_t>(h) - count - 106;
    if (tail > 0) row.push(wf::delay_word(static_cast<std::uint32_t>(tail)));
    route.sender = row.finish();
  }
  {
    RowWriter row;
    // The receive source: written with the sender's physical id by finalize_point_receiver.
    row.push(wf::xpic_control(static_cast<std::uint32_t>(kSourceSettle), 0));
    push_receive_tail(row, row_of(s), count, 0);
    route.receiver = row.finish();
  }
  route.source_patch_index = 1;

  KELVO_LOG(kLogTarget, kelvo_runtime::log::Level::debug, "assembled point-to-point exchange",
            {"sender_logical", sender}, {"receiver_logical", receiver}, {"count", count});
  return route;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(std::uint16_t sender,
                                                                std::span<const std::uint16_t> receivers,
                                                                std::uint32_t count,
                                                                std::uint32_t schedule_offset) const {
  MulticastPlan plan;
  if (auto built = multicast(sender, receivers, count, schedule_offset, plan); !built) {
    return std::unexpected(built.error());
  }
  return plan;
}

std::expected<void, ExchangeError> Topology::multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                       std::uint32_t count, std::uint32_t schedule_offset,
                                                       MulticastPlan& plan) const {
  if (!count_in_range(count)) return std::unexpected(ExchangeError::count(count));
  if (sender >= tiles_.size()) return std::unexpected(ExchangeError::tile(sender));
  if (receivers.empty() || (receivers.size() == 1 && receivers[0] == sender)) {
    return std::unexpected(ExchangeError::receiver_set());
  }
  const std::uint16_t a = tiles_[sender];
  // One pass checks the receivers (each a tile, none repeated) and finds the receiver that the fabric
  // reaches earliest: the sender waits until it can take the first item. A short receiver list keeps
  // every latency for its rows and is checked for repeats pairwise; a longer one through a sorted copy.
  const std::size_t n = receivers.size();
  const bool short_list = n <= kKeptLatencies;
  std::array<std::int32_t, kKeptLatencies> latencies;
  std::int32_t earliest = std::numeric_limits<std::int32_t>::max();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t r = receivers[i];
    if (r >= tiles_.size()) return std::unexpected(ExchangeError::receiver_set());
    const std::int32_t h = time_to_mux(a, tiles_[r]);
    if (short_list) {
      for (std::size_t j = 0; j < i; ++j) {
        if (receivers[j] == r) return std::unexpected(ExchangeError::receiver_set());
      }
      latencies[i] = h;
    }
    earliest = std::min(earliest, h);
  }
  if (!short_list && TileSet(receivers).has_duplicate()) return std::unexpected(ExchangeError::receiver_set());
  constexpr std::uint64_t kMaxControlCycle = wf::kMaxXpicCycles - 1;
  const std::uint64_t start = static_cast<std::uint64_t>(std::max(-earliest, 0)) + schedule_offset;
  if (start > kMaxControlCycle) return std::unexpected(ExchangeError::schedule(ScheduleReason::MulticastStartCycle));
  const auto f = static_cast<std::uint32_t>(start);

  {
    RowWriter row;
    if (f != 0) row.push(wf::delay_word(f));
    const std::uint32_t control =
        receivers.size() == 1 ? direction(a, tiles_[receivers[0]]) : wf::kSendControlMulticast;
    if (std::min(count, wf::kMaxSendItems) - 1 >= wf::kMaxSendItems) {
      return std::unexpected(ExchangeError::schedule(ScheduleReason::SendInstructionOperand));
    }
    push_sends(row, count, control);
    if (f + count < 6) row.push(wf::delay_word(6 - f - count));
    plan.sender = row.finish();
  }

  plan.receivers.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint16_t s = tiles_[receivers[i]];
    const std::int32_t h = short_list ? latencies[i] : time_to_mux(a, s);
    const std::int64_t e = static_cast<std::int64_t>(h) + f;
    if (e > static_cast<std::int64_t>(kMaxControlCycle)) {
      return std::unexpected(ExchangeError::schedule(ScheduleReason::MulticastReceiveCycle));
    }
    RowWriter row;
    row.push(wf::xpic_control(static_cast<std::uint32_t>(e), a & wf::kXpicTileMask));
    push_receive_tail(row, row_of(s), count, kMulticastPointerPlaceholder);
    plan.receivers[i] = row.finish();
  }

  KELVO_LOG(kLogTarget, kelvo_runtime::log::Level::debug, "assembled multicast exchange",
            {"sender_logical", sender}, {"receiver_logical", fmt::format("[{}]", fmt::join(receivers, ", "))},
            {"count", count}, {"schedule_offset", schedule_offset});
  return {};
}

std::expected<MulticastPlan, ExchangeError> Topology::paired_multicast(std::uint16_t sender,
                                                                       std::span<const std::uint16_t> receivers,
                                                                       std::uint32_t count) const {
  MulticastPlan plan;
  if (auto built = paired_multicast(sender, receivers, count, plan); !built) return std::unexpected(built.error());
  return plan;
}

std::expected<void, ExchangeError> Topology::paired_multicast(std::uint16_t sender,
                                                              std::span<const std::uint16_t> receivers,
                                                              std::uint32_t count, MulticastPlan& plan) const {
  if (!count_in_range(count) || count < kMinPairedExchangeCount) {
    return std::unexpected(ExchangeError::count(count));
  }
  if (receivers.empty() || receivers.size() % 2 != 0) return std::unexpected(ExchangeError::receiver_set());

  const TileSet set(receivers);
  if (set.has_duplicate() || set.contains(sender)) return std::unexpected(ExchangeError::receiver_set());
  const auto sender_partner = paired_logical(sender);
  if (!sender_partner) return std::unexpected(ExchangeError::tile(sender));
  if (set.contains(*sender_partner)) return std::unexpected(ExchangeError::receiver_set());
  for (const std::uint16_t r : receivers) {
    const auto partner = paired_logical(r);
    if (!partner || !set.contains(*partner)) return std::unexpected(ExchangeError::receiver_set());
  }

  if (auto built = multicast(sender, receivers, count, 0, plan); !built) return built;

  const std::uint16_t a = tiles_[sender];
  const std::uint32_t control = receivers.size() == 2
                                    ? (wf::kSendControlPairedBit | direction(a, tiles_[receivers[0]]))
                                    : wf::kSendControlPairedMulticast;
  if (auto set_control = set_sender_control(plan.sender, control); !set_control) return set_control;

  // Both tiles of a receiving pair take items; each pair is timed by the later of its two tiles.
  KELVO_ASSERT(!receivers.empty(), "paired multicast has receivers");
  std::int32_t earliest = std::numeric_limits<std::int32_t>::max();
  for (const std::uint16_t r : receivers) {
    const std::uint16_t s = tiles_[r];
    earliest = std::min(earliest, std::max(time_to_mux(a, s), time_to_mux(a, s ^ kPairBit)));
  }

  // The ordinary receiver rows are replaced in place by the paired ones.
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    auto row = paired_receiver_row(sender, receivers[i], count, earliest);
    if (!row) return std::unexpected(row.error());
    plan.receivers[i] = *row;
  }
  return {};
}

std::expected<ExchangeRow, ExchangeError> Topology::paired_receiver_row(std::uint16_t sender, std::uint16_t receiver,
                                                                        std::uint32_t count,
                                                                        std::int32_t earliest) const {
  if (sender >= tiles_.size()) return std::unexpected(ExchangeError::tile(sender));
  if (receiver >= tiles_.size()) return std::unexpected(ExchangeError::tile(receiver));
  const std::uint16_t a = tiles_[sender];
  const std::uint16_t s = tiles_[receiver];
  const std::uint16_t partner_id = s ^ kPairBit;

  // Shift every pair of the transfer so that the earliest one starts at cycle 1 at the soonest.
  const std::int32_t own = time_to_mux(a, s);
  const std::int32_t other = time_to_mux(a, partner_id);
  const std::int64_t p =
      static_cast<std::int64_t>(std::max(own, other)) + (earliest <= 1 ? 1 - static_cast<std::int64_t>(earliest) : 0);
  if (p < 0) return std::unexpected(ExchangeError::schedule(ScheduleReason::PairedSourceTiming));

  struct TimedControl {
    std::int64_t time;
    std::uint32_t word;
    wf::ReceiveEventKind kind;
  };
  std::array<TimedControl, 5> controls{};
  std::size_t n = 0;
  // The tile whose items arrive first opens the paired receive from the sending tile of its side.
  if (own < other) {
    const std::uint32_t source = (a ^ (s & kPairBit)) & wf::kXpicTileMask;
    controls[n++] = {p, wf::xpic_control(0, wf::kXpicPairedBit | source), wf::ReceiveEventKind::PairedSource};
    controls[n++] = {p + count, wf::xpic_control(0, wf::kXpicPairedBit | wf::kXpicTeardownValue),
                     wf::ReceiveEventKind::PairedTeardown};
  }
  const std::int64_t format_start = p + 2 * static_cast<std::int64_t>(row_of(s)) + 51;
  controls[n++] = {format_start, wf::pic_control(0, wf::kPicFormatBit | direction(a, s)),
                   wf::ReceiveEventKind::PairedFormat};
  controls[n++] = {format_start + 2, wf::pic_control(0, 0), wf::ReceiveEventKind::PairedPointer};
  controls[n++] = {format_start + count, wf::pic_control(0, wf::kPicFormatBit | wf::kPairedFormatEnd),
                   wf::ReceiveEventKind::PairedFormat};

  std::stable_sort(controls.begin(), controls.begin() + n,
                   [](const TimedControl& x, const TimedControl& y) { return x.time < y.time; });
  for (std::size_t i = 1; i < n; ++i) {
    if (controls[i].time == controls[i - 1].time) {
      return std::unexpected(ExchangeError::schedule(ScheduleReason::PairedReceiveCoincidentControls));
    }
  }
  constexpr std::int64_t kLastEncodableEvent = 0xFFFFFFF8;
  if (controls[n - 1].time > kLastEncodableEvent) {
    return std::unexpected(ExchangeError::schedule(ScheduleReason::PairedReceiveHorizonOverflow));
  }

  std::array<wf::ReceiveEvent, 5> events{};
  for (std::size_t i = 0; i < n; ++i) {
    events[i] = wf::ReceiveEvent{static_cast<std::uint32_t>(controls[i].time), controls[i].word, controls[i].kind};
  }
  // The row closes 7 cycles after its last control.
  const auto horizon = static_cast<std::uint32_t>(controls[n - 1].time + 7);

  wf::WordSequence words;
  words.push(wf::kRowSyncWord);
  std::uint32_t cursor = 0;
  if (auto record = wf::append_receive_events_record(words, cursor, std::span(events.data(), n), horizon,
                                                       /*aligned=*/false, /*sink=*/nullptr);
      !record) {
    return std::unexpected(record.error());
  }
  words.push(wf::kReturnWord);

  ExchangeRow row{};
  if (words.len() > row.size()) {
    return std::unexpected(ExchangeError::schedule(ScheduleReason::PairedReceiveRowCapacity));
  }
  for (std::size_t i = 0; i < words.len(); ++i) row[i] = words[i];
  return row;
}

// ---------------------------------------------------------------------------------------------------
// Send control

std::expected<void, ExchangeError> set_sender_control(ExchangeRow& row, std::uint32_t control) {
  if (control < 1 || control > wf::kSendControlMask) {
    return std::unexpected(ExchangeError::schedule(ScheduleReason::SendControl));
  }
  // A paired send without direction bits only carries controls (a receive-only send) and keeps them.
  constexpr std::uint32_t kDirectionBits = wf::kSendControlMask & ~wf::kSendControlPairedBit;
  bool replaced = false;
  for (std::uint32_t& w : row) {
    const bool sends = wf::is_explicit_send(w) || wf::is_offset_send(w) ||
                       (wf::is_paired_send(w) && (w & kDirectionBits) != 0);
    if (sends) {
      w = wf::with_send_control(w, control);
      replaced = true;
    }
  }
  if (!replaced) return std::unexpected(ExchangeError::schedule(ScheduleReason::SenderPayload));
  return {};
}

}  // namespace kelvo_exchange
