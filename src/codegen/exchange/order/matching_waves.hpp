#pragma once
// Matching-wave ordering: an alternative transfer order for phases in which every transfer goes from
// one tile to exactly one other tile. The order is a sequence of waves; each wave is a maximum
// matching between sending and receiving tiles over the transfers that are ready, so within a wave no
// tile sends twice and no tile receives twice. Ties follow a reference order (the greedy schedule's),
// so the result stays close to it wherever the matching leaves freedom. Knows nothing of cycles.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/problem.hpp"

namespace kelvo_codegen::exchange::order {

// Layer of a sending tile that the current layering of the matching has not reached.
inline constexpr std::size_t kUnreachedLayer = std::numeric_limits<std::size_t>::max();

// Proposes a wave order for the problem, ties broken by position in `reference_order` (a permutation
// of all transfer indices). Declines (no order) for fewer than 2 transfers, a transfer with other than
// one destination, a phase dominated by one busy tile, a transfer of 0 words or of an odd paired word
// count, or when no transfer is ready although some remain. A returned order holds every transfer
// exactly once and places each after all of its predecessors.
std::optional<std::vector<std::uint32_t>> point_to_point_matching_wave_order(
    const SchedulingProblem& problem, std::span<const std::uint32_t> reference_order);

// One augmenting-path search of the layered matching, from the free sending tile `sender`.
// `adjacency` holds per sending tile its candidate transfers (indices into `transfers`, whose first
// destination names the receiving tile), best first; `sender_match` maps a sending tile to its matched
// transfer, `receiver_match` a receiving tile to its matched sending tile, and `dist` holds each
// sending tile's layer. On success the matching grows by one along a path starting at `sender` and
// true is returned; otherwise `sender` is marked unreached and false is returned.
bool augment_ready_matching(std::uint16_t sender, std::span<const PendingTransfer> transfers,
                            std::span<const std::vector<std::uint32_t>> adjacency,
                            std::span<std::optional<std::uint32_t>> sender_match,
                            std::span<std::optional<std::uint16_t>> receiver_match, std::span<std::size_t> dist);

}  // namespace kelvo_codegen::exchange::order
