#pragma once
// The snapshot records: what a snapshot file decodes into, one ExchangeScheduleProblem per physical
// exchange phase. Field order is declaration order, which is also the element order of the JSON
// array form of each record.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/exchange/error.hpp"
#include "exchange/topology.hpp"

namespace kelvo_codegen::exchange {

using ExchangePhaseId = std::uint32_t;

inline constexpr std::uint32_t kSnapshotSchemaVersion = 3;

enum class ExchangeItemWidth : std::uint8_t { Word32, Paired64 };

struct ExchangeScheduleDestination {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;  // byte address in the destination tile's memory
  friend bool operator==(const ExchangeScheduleDestination&, const ExchangeScheduleDestination&) = default;
};

struct ExchangeScheduleTransfer {
  std::uint16_t source = 0;
  std::vector<std::uint32_t> source_addresses;  // byte addresses, one per Repeat iteration
  std::vector<ExchangeScheduleDestination> destinations;
  std::uint32_t words = 0;  // payload length in 32-bit words
  ExchangeItemWidth width = ExchangeItemWidth::Word32;
  friend bool operator==(const ExchangeScheduleTransfer&, const ExchangeScheduleTransfer&) = default;
};

struct ExchangeScheduleProblem {
  ExchangePhaseId phase = 0;
  std::vector<ExchangeScheduleTransfer> transfers;
  friend bool operator==(const ExchangeScheduleProblem&, const ExchangeScheduleProblem&) = default;
};

struct ExchangeScheduleSnapshot {
  std::uint32_t schema_version = 0;
  std::uint16_t tile_count = 0;
  std::vector<ExchangeScheduleProblem> phases;

  // Checks the schema version, the tile count, unique phase ids and every transfer of every phase;
  // the first failing check decides the error.
  std::expected<void, ExchangeLoweringError> validate() const;
};

// A snapshot's or a phase run's tile count: 1 to kelvo_exchange::kQ780Tiles, or InvalidSnapshot.
std::expected<void, ExchangeLoweringError> validate_tile_count(std::uint16_t tile_count);

// The fabric of a phase on `tile_count` tiles: the first `tile_count` entries of the Q780 table, for a
// tile count that validate_tile_count accepts.
std::expected<kelvo_exchange::Topology, ExchangeLoweringError> phase_topology(std::uint16_t tile_count);

}  // namespace kelvo_codegen::exchange
