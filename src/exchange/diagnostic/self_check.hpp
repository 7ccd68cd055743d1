#pragma once
// The tile program self-check: decodes one tile's encoded program and requires that it lasts exactly
// the schedule's horizon, holds no unknown word, sets exactly the incoming controls of the schedule's
// receive events at their cycles, and sends exactly during the schedule's sender rows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "exchange/diagnostic/decoder.hpp"
#include "exchange/encoding/tile_schedule.hpp"
#include "exchange/error.hpp"

namespace kelvo_exchange::diagnostic {

// Checks `words` against `schedule`; `tile` (logical index) only names the tile in the mismatch log
// event. Returns the decoded program on success.
std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::size_t tile,
                                                                          const encoding::TileProgramSchedule& schedule,
                                                                          std::span<const std::uint32_t> words);

}  // namespace kelvo_exchange::diagnostic
