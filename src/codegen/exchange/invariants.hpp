#pragma once
// The independent check of a finished phase. It works only from the snapshot problem and the phase
// result (partner tiles are recomputed from the topology, programs are decoded from their words), so
// a fault anywhere in the scheduler or the encoder shows up here rather than being trusted.

#include <cstdint>
#include <expected>

#include "codegen/exchange/error.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/snapshot.hpp"

namespace kelvo_codegen::exchange {

// Checks record completeness, per-transfer activities, bus and memory exclusivity on every tile,
// borrowed-transmit exclusivity on partner tiles and the decoded horizon of every program. The first
// violation is returned as Invariant; topology and decoder errors as Exchange.
std::expected<void, ExchangeLoweringError> validate_exchange_schedule(std::uint16_t tile_count,
                                                                      const ExchangeScheduleProblem& problem,
                                                                      const PhysicalExchangePhase& phase);

}  // namespace kelvo_codegen::exchange
