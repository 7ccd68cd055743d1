#pragma once
// Patching of assembled exchange rows: the sender's source address and the point-to-point receiver's
// receive source are written into the row templates after assembly, and the reverse, blanking every
// address field of a program, lets rows that differ only in addresses compare equal.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "exchange/error.hpp"
#include "exchange/topology.hpp"

namespace kelvo_exchange {

// Writes the source operand of the row's explicit send for the byte address `address` (4-byte units,
// 8-byte units for a paired send control). Fails with Address when the address is not encodable; the
// row is then unchanged.
std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row, std::uint32_t address);

// A copy of the route's receiver row with the sender's physical id written into its receive source.
std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const PointToPointRoute& route,
                                                                   std::uint32_t sender_physical);

// The words with every address field cleared: send operands and Pic pointers. Same length as `words`.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words);

}  // namespace kelvo_exchange
