#pragma once
// A reference computation of a phase's receive configuration, for the scheduler tests that set up a
// schedule without the pipeline.

#include <cstdint>
#include <vector>

#include "codegen/exchange/materialize.hpp"
#include "codegen/exchange/pending.hpp"

namespace kelvo_test {

// Receive counts per tile, and the base address of tiles that receive one single-destination
// transfer, computed directly from the rule.
inline kelvo_codegen::exchange::ReceiveConfiguration reference_receive_configuration(
    const std::vector<kelvo_codegen::exchange::PendingTransfer>& transfers, std::uint16_t tile_count) {
  kelvo_codegen::exchange::ReceiveConfiguration config{std::vector<std::uint64_t>(tile_count, 0),
                                                       std::vector<std::uint32_t>(tile_count, 0)};
  for (const auto& t : transfers) {
    for (const auto& d : t.destinations) ++config.receive_counts[d.tile];
  }
  for (const auto& t : transfers) {
    if (t.destinations.size() == 1 && config.receive_counts[t.destinations[0].tile] == 1) {
      config.incoming_bases[t.destinations[0].tile] = t.destinations[0].address;
    }
  }
  return config;
}

}  // namespace kelvo_test
