#pragma once
// The tile program self-check: decodes one tile's encoded program and requires that it lasts exactly
// the schedule's horizon, holds no unknown word, sets exactly the incoming controls of the schedule's
// receive events at their cycles, and sends exactly during the schedule's sender rows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "exchange/diagnostic/decoder.hpp"
#include "exchange/encoding/tile_schedule.hpp"
#include "exchange/error.hpp"

namespace kelvo_exchange::diagnostic {

// Checks `words` against `schedule`; `tile` (logical index) only names the tile in the mismatch log
// event. Returns the decoded program on success.
std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::size_t tile,
                                                                          const encoding::TileProgramSchedule& schedule,
                                                                          std::span<const std::uint32_t> words);

// The cycles during which a program sends payload.
struct OutgoingInterval {
  std::uint32_t start = 0;  // cycle
  std::uint32_t end = 0;    // cycle
  SendEncoding encoding = SendEncoding::Explicit;
};

// Working memory of `check_tile_program`, kept by the caller from one tile to the next so that
// checking a phase's programs allocates only while the buffers grow. Its content between calls means
// nothing.
struct SelfCheckScratch {
  std::vector<std::pair<std::uint32_t, IncomingControl>> actual;    // (cycle, control) the words set
  std::vector<std::pair<std::uint32_t, IncomingControl>> expected;  // (cycle, control) the events set
  std::vector<OutgoingInterval> outgoing;
};

// The same checks as `validate_tile_program` without keeping the decoded program: the words are read
// once, straight into the scratch's control and interval lists. When a check fails, the full
// validation runs to report it, so the error and the mismatch log event are the ones it gives.
std::expected<void, ExchangeError> check_tile_program(std::size_t tile, const encoding::TileProgramSchedule& schedule,
                                                      std::span<const std::uint32_t> words, SelfCheckScratch& scratch);

}  // namespace kelvo_exchange::diagnostic
