#pragma once
// Row timing: reads an assembled exchange row, without running it, into the cycles at which it sends
// (a sender row) or at which its receive controls take effect (a receiver row). All times are cycles
// counted from the row's base, the phase-entry synchronisation of the row (0 for a fresh row).

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "exchange/encoding/tile_schedule.hpp"
#include "exchange/error.hpp"
#include "exchange/topology.hpp"

namespace kelvo_exchange {

// When a sender row sends: all three are cycles from the row's base.
struct SenderRowTiming {
  std::uint32_t send_start = 0;  // cycle at which the first explicit or offset send word starts
  std::uint32_t send_end = 0;    // cycle at which the last explicit or offset send word ends
  std::uint32_t row_end = 0;     // cycle at which the last word before the return ends

  friend bool operator==(const SenderRowTiming&, const SenderRowTiming&) = default;
};

// The timed receive controls of a receiver row and their summary. Every optional is a cycle from the
// row's base, except `address`, a byte address present together with `pointer`.
struct ReceiveRowTiming {
  std::vector<encoding::ReceiveEvent> events;  // in row order, kinds classified
  std::optional<std::uint32_t> teardown;
  std::optional<std::uint32_t> source;
  std::optional<std::uint32_t> paired_start;
  std::optional<std::uint32_t> paired_end;
  std::optional<std::uint32_t> pointer;
  std::optional<std::uint32_t> address;  // destination byte address of the pointer
  std::uint32_t horizon = 0;             // cycle at which the last word before the return ends
  bool paired = false;                   // the row opens and closes a paired receive format

  friend bool operator==(const ReceiveRowTiming&, const ReceiveRowTiming&) = default;
};

// The timed form of one transfer that the program builder places: every receiver row timed (same
// order as the plan's receivers) and the sender row timing. `plan` points at the MulticastPlan this
// was prepared from; that plan must outlive the PreparedTransfer.
struct PreparedTransfer {
  std::vector<ReceiveRowTiming> receivers;
  const MulticastPlan* plan = nullptr;
  std::uint32_t send_start = 0;  // cycle
  std::uint32_t send_end = 0;    // cycle
  std::uint32_t row_end = 0;     // cycle
};

// Times a sender row from `base` (cycle).
std::expected<SenderRowTiming, ExchangeError> sender_row_timing(const ExchangeRow& row, std::uint32_t base);
// Times a receiver row from `base` (cycle) and classifies its receive events.
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const ExchangeRow& row, std::uint32_t base);
// The same into `out`, reusing its event storage; `out` is unspecified after an error.
std::expected<void, ExchangeError> receive_row_timing(const ExchangeRow& row, std::uint32_t base,
                                                      ReceiveRowTiming& out);

}  // namespace kelvo_exchange
