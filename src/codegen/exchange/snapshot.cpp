/*
 * Decides whether a capture can be scheduled and builds the topology for its tile count. The range
 * check is shared by validate and phase_topology, so both accept the same counts, and failures
 * come back as error values.
 */
#include "codegen/exchange/snapshot.hpp"

#include "codegen/exchange/pending.hpp"

#include <fmt/format.h>

#include <unordered_set>

namespace kelvo_codegen::exchange {

std::expected<void, ExchangeLoweringError> validate_tile_count(std::uint16_t tile_count) {
  if (tile_count == 0 || tile_count > kelvo_exchange::kQ780Tiles) {
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("tile count {} is outside the Q780 topology", tile_count)));
  }
  return {};
}

std::expected<kelvo_exchange::Topology, ExchangeLoweringError> phase_topology(std::uint16_t tile_count) {
  // Checked first so that q780_prefix is asked only for counts from 1 to kQ780Tiles.
  if (auto valid = validate_tile_count(tile_count); !valid) return std::unexpected(std::move(valid.error()));
  auto topology = kelvo_exchange::Topology::q780_prefix(tile_count);
  if (!topology) return std::unexpected(ExchangeLoweringError(topology.error()));
  return std::move(*topology);
}

std::expected<void, ExchangeLoweringError> ExchangeScheduleSnapshot::validate() const {
  if (schema_version != kSnapshotSchemaVersion) {
    return std::unexpected(ExchangeLoweringError::invalid_snapshot(
        fmt::format("unsupported schema version {} (expected {})", schema_version, kSnapshotSchemaVersion)));
  }
  // Comes before the loop because each problem's transfers are checked against this count.
  if (auto valid = validate_tile_count(tile_count); !valid) return std::unexpected(std::move(valid.error()));
  // Problem by problem, so that a problem's transfer errors come before a later problem's duplicate id.
  std::unordered_set<ExchangePhaseId> seen;
  seen.reserve(phases.size());
  for (const auto& problem : phases) {
    // For phase ids 4, 7, 4 the third problem fails here, after the transfers of the first two
    // have passed. Without phases the loop does nothing and validation succeeds.
    if (!seen.insert(problem.phase).second) {
      return std::unexpected(ExchangeLoweringError::invalid_snapshot(fmt::format("duplicate phase {}", problem.phase)));
    }
    // The per-transfer checks; the converted transfers are not needed here.
    if (auto pending = pending_from_problem(problem, tile_count); !pending) {
      return std::unexpected(std::move(pending.error()));
    }
  }
  return {};
}

}  // namespace kelvo_codegen::exchange
