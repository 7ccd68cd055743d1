#pragma once
// Topology: the model of the exchange fabric. It maps logical tiles (0..N-1) to physical tile ids
// and assembles the fixed-shape exchange rows of one transfer: a sender row for the source tile and
// one receiver row per destination tile, each a small program timed from the phase-entry sync.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "exchange/encoding/exchange_row.hpp"
#include "exchange/error.hpp"

namespace kelvo_exchange {

// The rows this model assembles have the encoding's row shape.
using encoding::ExchangeRow;

struct PreparedTransfer;
struct ReceiveRowTiming;

// The rows of a point-to-point transfer. `source_patch_index` is the index in the receiver row of the
// word that takes the sender's physical id (always 1).
struct PointToPointRoute {
  ExchangeRow sender{};
  std::uint32_t source_patch_index = 1;
  ExchangeRow receiver{};
};

// The rows of one transfer: one receiver row per receiver in receiver-list order, and the sender row.
struct MulticastPlan {
  std::vector<ExchangeRow> receivers;
  ExchangeRow sender{};

  // Times the sender row and every receiver row (base 0); defined with the row timing.
  std::expected<PreparedTransfer, ExchangeError> prepare() const;
  // The same into `out`, reusing the storage it holds: receiver timings it has beyond this plan's
  // receivers are parked in `spare`, and taken back from there when a later plan has more.
  std::expected<void, ExchangeError> prepare(PreparedTransfer& out, std::vector<ReceiveRowTiming>& spare) const;
};

// Bit 1 of a physical tile id, the pair bit: a tile's partner has the id that differs only in it.
inline constexpr std::uint16_t kPairBit = 0x2;

inline constexpr std::uint32_t kMinPairedExchangeCount = 64;
inline constexpr std::uint16_t kQ780Tiles = 1472;
// Pointer value of a multicast receiver row until the scheduler writes the destination address ÷ 4.
inline constexpr std::uint32_t kMulticastPointerPlaceholder = 0x14000;

class Topology {
 public:
  // `Topology::new`: fails with ReceiverSet on an empty sequence or a duplicate id.
  static std::expected<Topology, ExchangeError> create(std::vector<std::uint16_t> tiles);
  // The fixed table of the Q780 processor (1472 entries).
  static Topology q780();
  // The fabric of a phase on `tile_count` tiles: the first `tile_count` entries of the Q780 table.
  // Fails with ReceiverSet when `tile_count` is 0 or more than the table holds.
  static std::expected<Topology, ExchangeError> q780_prefix(std::uint16_t tile_count);
  // The Q780 physical id of a logical tile (0..1471), by formula.
  static std::uint16_t q780_physical(std::uint16_t logical);

  // True when the routes this model assembles are written to the debug log (one event per route).
  static bool logs_routes();

  const std::vector<std::uint16_t>& tiles() const { return tiles_; }
  std::uint16_t tile_count() const { return static_cast<std::uint16_t>(tiles_.size()); }

  std::expected<std::uint16_t, ExchangeError> paired_logical(std::uint16_t tile) const;
  std::expected<PointToPointRoute, ExchangeError> point_to_point(std::uint16_t sender, std::uint16_t receiver,
                                                                 std::uint32_t count) const;
  // `schedule_offset` is a cycle count (the scheduler passes 0).
  std::expected<MulticastPlan, ExchangeError> multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                        std::uint32_t count, std::uint32_t schedule_offset) const;
  // The same rows into `out`, reusing its storage; `out` is unspecified after an error.
  std::expected<void, ExchangeError> multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                               std::uint32_t count, std::uint32_t schedule_offset,
                                               MulticastPlan& out) const;
  // `count` is the number of 64-bit items.
  std::expected<MulticastPlan, ExchangeError> paired_multicast(std::uint16_t sender,
                                                               std::span<const std::uint16_t> receivers,
                                                               std::uint32_t count) const;
  std::expected<void, ExchangeError> paired_multicast(std::uint16_t sender, std::span<const std::uint16_t> receivers,
                                                      std::uint32_t count, MulticastPlan& out) const;
  std::expected<ExchangeRow, ExchangeError> paired_receiver_row(std::uint16_t sender, std::uint16_t receiver,
                                                                std::uint32_t count, std::int32_t earliest) const;

 private:
  static constexpr std::uint32_t kNoLogicalTile = 0xFFFFFFFF;

  explicit Topology(std::vector<std::uint16_t> tiles);
  std::vector<std::uint16_t> tiles_;
  // Physical id -> lowest logical tile with that id (kNoLogicalTile for ids not in `tiles_`).
  std::vector<std::uint32_t> logical_of_;
};

// Send-control direction (1 or 2) of a transfer between two physical ids.
std::uint32_t direction(std::uint16_t sender_id, std::uint16_t receiver_id);
// Signed latency in cycles between two physical ids (in -78..=112 over the Q780 table).
std::int32_t time_to_mux(std::uint16_t sender_id, std::uint16_t receiver_id);
// Writes the 3-bit send control into the send words of a sender row in place.
std::expected<void, ExchangeError> set_sender_control(ExchangeRow& row, std::uint32_t control);

}  // namespace kelvo_exchange
