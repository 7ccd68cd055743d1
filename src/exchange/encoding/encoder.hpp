#pragma once
// The tile program encoder: turns one tile's schedule (sender rows and receive events) into its
// exchange program, resuming from the last still-valid checkpoint of a previous encoding so that a
// re-encoding after an edit near the end replays only the tail.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "exchange/chunked.hpp"
#include "exchange/encoding/tile_schedule.hpp"
#include "exchange/error.hpp"

namespace kelvo_exchange::encoding {

// An earlier encoding of the tile and how much of the current schedule is unchanged since it.
struct PreviousEncoding {
  const EncodedSchedule* encoding = nullptr;
  std::size_t reusable_sender_rows = 0;     // leading sender rows unchanged
  std::size_t reusable_receive_events = 0;  // leading receive events unchanged
};

// Encodes the tile program of `sender_rows` (ordered by start) and `events` (ordered by time) ending
// at cycle `horizon`, resuming from `previous` where it still holds.
std::expected<EncodedSchedule, ExchangeError> build_scheduled_program(
    const chunked::Chunked<ScheduledSenderRow>& sender_rows, const chunked::Chunked<ReceiveEvent>& events,
    std::uint32_t horizon, const std::optional<PreviousEncoding>& previous);

}  // namespace kelvo_exchange::encoding
