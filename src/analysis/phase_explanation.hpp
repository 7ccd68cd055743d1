#pragma once
// The explanation of one finished phase: why its horizon is as long as it is. It names the tiles
// whose endpoint work sets the lower bound, the critical chain of transfers and waits that ends at
// the horizon (each link with the constraint that kept it from starting earlier), and how busy every
// tile was. Everything is read from the finished result and the problem it was scheduled from; the
// schedule itself is never changed.

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/exchange/materialize.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/snapshot.hpp"

namespace kelvo_analysis {

// Why an explanation could not be made. Callers branch on the reason; the message is for people.
class AnalysisError {
 public:
  enum class Reason : std::uint8_t {
    Problem,       // the problem does not convert into pending transfers or routes
    Inconsistent,  // the phase result does not belong to the problem (missing or extra activities)
  };
  AnalysisError(Reason reason, std::string message) : reason_(reason), message_(std::move(message)) {}
  Reason reason() const { return reason_; }
  const std::string& message() const { return message_; }

 private:
  Reason reason_;
  std::string message_;
};

// What kept a chain link from starting earlier.
enum class BindingKind : std::uint8_t {
  PhaseStart,    // nothing: the link is the first of the chain and starts after cycle 0
  Precedence,    // a precedence edge: the link's offset waited for the other transfer's completion
  SenderBusy,    // the source tile's send side was busy with the other transfer (its send or its pair)
  PartnerBusy,   // the partner tile of a paired source was busy with the other transfer
  ReceiverBusy,  // a destination tile was still receiving the other transfer's payload
  ReceiveWindow, // a destination tile's incoming stream from the other transfer had not drained
  MemoryHazard,  // a memory element of the tile was read (written) by the other transfer's window
};

// "phaseStart", "precedence", "senderBusy", "partnerBusy", "receiverBusy", "receiveWindow",
// "memoryHazard".
std::string_view binding_kind_name(BindingKind kind);

// The kind of a precedence edge, from the bytes the two transfers share.
enum class EdgeKind : std::uint8_t { ReadAfterWrite, WriteAfterWrite, WriteAfterRead };

// "RAW", "WAW", "WAR".
std::string_view edge_kind_name(EdgeKind kind);

// The memory conflict behind a precedence edge: on `tile`, the bytes [start, end) that the earlier
// transfer writes (reads) and the later one reads or writes.
struct EdgeConflict {
  EdgeKind kind = EdgeKind::ReadAfterWrite;
  std::uint16_t tile = 0;
  std::uint64_t start = 0;  // byte address
  std::uint64_t end = 0;    // one past the last byte
  friend bool operator==(const EdgeConflict&, const EdgeConflict&) = default;
};

// One link of the critical chain. The links tile [0, horizon) without overlap: a link covers
// [start, end), its `start` is the previous link's `end` (0 for the first link) and the last link
// ends at the horizon. Within [start, end):
//   [start, entry)  the wait after what the link waited for had ended: 0 cycles when the binding
//                   constraint is tight, otherwise encoding slack (or idle, see below);
//   [entry, end)    the transfer's own time until the point the next link waited for: `work` cycles
//                   of the exit activity's bus window, the rest `latency` (the row's lead-in before
//                   the tile's window, and its tail after it).
struct ChainLink {
  std::uint32_t transfer = 0;
  // The exit activity: the tile and role whose end (bus end, memory end or an internal cycle of its
  // receive stream) the next link waited for; for the last link the activity that ends at the horizon.
  std::uint16_t tile = 0;
  kelvo_codegen::exchange::ExchangeActivityKind activity_kind = kelvo_codegen::exchange::ExchangeActivityKind::Send;
  std::uint32_t activity_start = 0;  // cycle
  std::uint32_t activity_end = 0;    // cycle: bus end
  std::uint32_t activity_memory_end = 0;  // cycle

  BindingKind binding = BindingKind::PhaseStart;
  std::optional<std::uint32_t> other_transfer;  // the transfer waited for (absent for PhaseStart)
  std::uint16_t binding_tile = 0;               // the tile on which the constraint was met
  std::optional<EdgeConflict> edge;             // for Precedence: the bytes behind the edge

  std::uint32_t start = 0;  // cycle: where the previous link ended
  std::uint32_t entry = 0;  // cycle: the point of this transfer that the constraint held back
  std::uint32_t end = 0;    // cycle: where the next link takes over (the horizon for the last)

  std::uint32_t work = 0;            // cycles
  std::uint32_t latency = 0;         // cycles
  std::uint32_t encoding_slack = 0;  // cycles
  std::uint32_t idle = 0;            // cycles
};

// Per-kind totals of a chain: cycles and link counts. The cycle split work + latency +
// encoding_slack + idle equals the horizon, and so does the sum of `binding_cycles`.
struct ChainSplit {
  std::uint64_t work = 0;
  std::uint64_t latency = 0;
  std::uint64_t encoding_slack = 0;
  std::uint64_t idle = 0;
  // Indexed by BindingKind: the cycles of the links entered through that kind, and their number.
  std::array<std::uint64_t, 7> binding_cycles{};
  std::array<std::uint64_t, 7> binding_links{};
};

// Cycles a tile's windows occupy, by role. The send side carries Send and PartnerBusy windows, the
// receive side Receive windows; the two sides run at the same time.
struct TileLoad {
  std::uint16_t tile = 0;
  std::uint16_t physical = 0;  // physical tile id
  std::uint64_t send_cycles = 0;
  std::uint64_t receive_cycles = 0;
  std::uint64_t partner_cycles = 0;
  std::uint64_t send_items = 0;     // endpoint work of the send side (source and partner), items
  std::uint64_t receive_items = 0;  // endpoint work of the receive side, items
  // The busier side: max(send + partner, receive) cycles.
  std::uint64_t busy_cycles() const { return std::max(send_cycles + partner_cycles, receive_cycles); }
};

// The order of the busiest tiles: more busy cycles first, then the smaller tile.
inline bool busier(const TileLoad& a, const TileLoad& b) {
  return a.busy_cycles() != b.busy_cycles() ? a.busy_cycles() > b.busy_cycles() : a.tile < b.tile;
}

struct PhaseExplanation {
  std::uint32_t phase = 0;
  std::uint64_t transfers = 0;
  std::uint32_t horizon = 0;      // cycles
  std::uint32_t lower_bound = 0;  // cycles: the endpoint-work lower bound
  std::uint32_t gap = 0;          // cycles: horizon - lower bound, 0 when the bound is larger

  // Tiles whose endpoint work (the larger side, in items) equals a nonzero lower bound, ascending.
  std::vector<TileLoad> bound_tiles;
  // From cycle 0 to the horizon; empty for a phase without activities.
  std::vector<ChainLink> chain;
  ChainSplit split;
  // Up to ten active tiles, busiest first (ties: smaller tile first).
  std::vector<TileLoad> busiest;
  // Every active tile (one with at least one activity), ascending; the source of the histogram.
  std::vector<TileLoad> active_tiles;
  // Active tiles by busy share of the horizon in 10 % bins: bin i holds shares in [10 i, 10 i + 10) %,
  // bin 9 also 100 %.
  std::array<std::uint64_t, 10> busy_histogram{};
};

// Share of the horizon, in percent, that `cycles` are; 0 for a zero horizon.
double horizon_share(std::uint64_t cycles, std::uint32_t horizon);

// Explains a finished phase. `problem` is the problem the phase was scheduled from (the run's own
// copy under width selection) and `tile_count` the phase's tile count.
std::expected<PhaseExplanation, AnalysisError> explain_phase(
    std::uint16_t tile_count, const kelvo_codegen::exchange::ExchangeScheduleProblem& problem,
    const kelvo_codegen::exchange::PhysicalExchangePhase& result);

}  // namespace kelvo_analysis
