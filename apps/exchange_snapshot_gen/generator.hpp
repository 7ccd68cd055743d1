#pragma once
// Synthetic exchange-schedule snapshots: phases made of the traffic patterns that compiled programs
// produce (permutations, shifts, rings, all-to-all groups, gathers, multicasts and broadcasts,
// paired-eligible multicasts, Repeat transfers, conflicting byte ranges, loopback destinations),
// deterministic for a given seed.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/exchange/snapshot.hpp"

namespace exchange_snapshot_gen {

enum class Pattern : std::uint8_t {
  Permutation,  // every tile sends one single-destination transfer; every tile receives exactly one
  Shift,        // tile i sends to (i + k) mod n for a random k
  Ring,         // tile i sends to (i + 1) mod n
  AllToAll,     // every tile of a group of 2..8 sends to every other
  Gather,       // 2..32 senders into one tile at distinct addresses
  Multicast,    // one source, 2..16 receivers
  Broadcast,    // one source, 64 receivers (fewer on small tile counts)
  Paired,       // Word32, even word count >= 128, 8-aligned, destinations in partner pairs at one address
  Repeat,       // 2..4 source addresses (Repeat iterations)
  Conflict,     // reads bytes that an earlier transfer of the phase writes, so precedence edges exist
  Loopback,     // a multicast that also delivers to its own source tile, in another memory element
};

inline constexpr std::size_t kPatternCount = 11;
inline constexpr std::array<std::string_view, kPatternCount> kPatternNames = {
    "permutation", "shift", "ring", "alltoall", "gather", "multicast",
    "broadcast",   "paired", "repeat", "conflict", "loopback"};

struct GeneratorOptions {
  std::uint64_t seed = 1;
  std::uint16_t tiles = kelvo_exchange::kQ780Tiles;
  std::uint32_t phases = 1;
  std::uint32_t first_phase = 1;
  std::uint32_t transfers = 1000;   // per phase
  std::uint32_t max_words = 512;    // upper bound of the ordinary word-count draw
  std::array<std::uint32_t, kPatternCount> weights = {2, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1};
};

// Parses "name=weight,name=weight" into the weights (names not given get weight 0).
std::expected<std::array<std::uint32_t, kPatternCount>, std::string> parse_mix(std::string_view text);

// Builds the snapshot; the result always passes ExchangeScheduleSnapshot::validate.
std::expected<kelvo_codegen::exchange::ExchangeScheduleSnapshot, std::string> generate(const GeneratorOptions& options);

// The snapshot as JSON (schema version 3), one transfer per line.
std::string to_json(const kelvo_codegen::exchange::ExchangeScheduleSnapshot& snapshot);

}  // namespace exchange_snapshot_gen
