#pragma once
// ExchangeRow: the fixed-shape program of one transfer on one tile, the unit the fabric model
// assembles and the encoder lays out in a tile's program.

#include <array>
#include <cstdint>

namespace kelvo_exchange::encoding {

// A complete tile program for one transfer, in 32-bit words: Sync 3 first, the return word last,
// zeros after it.
using ExchangeRow = std::array<std::uint32_t, 9>;

}  // namespace kelvo_exchange::encoding
