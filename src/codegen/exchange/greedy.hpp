#pragma once
// The two materialisers that turn a scheduling problem into a placed schedule: the greedy list
// scheduler, which decides the order itself (always placing next the ready transfer that can start
// earliest, preferring transfers whose tiles still carry the most work), and the materialiser of an
// order chosen by the caller.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/error.hpp"
#include "codegen/exchange/materialize.hpp"
#include "codegen/exchange/problem.hpp"
#include "exchange/topology.hpp"

namespace kelvo_codegen::exchange {

// The priority key of one ready transfer. Fields in comparison order; the first difference decides.
// The key is a total order (the transfer index is unique), so the greedy schedule never depends on
// the queue's internal layout.
struct ReadyTransfer {
  std::uint32_t ready = 0;  // cycle: earliest start as last computed; smaller is more urgent
  std::uint64_t work = 0;   // items: remaining endpoint work over the transfer's tiles; larger first
  std::uint16_t destination_count = 0;  // larger first
  std::uint32_t items = 0;              // the transfer's item count; larger first
  std::uint16_t source = 0;             // smaller first
  std::uint32_t transfer = 0;           // smaller first

  friend bool operator==(const ReadyTransfer&, const ReadyTransfer&) = default;
};

// True when `a` is taken before `b`: smaller ready, then larger work, more destinations, more items,
// smaller source, smaller index.
inline bool higher_priority(const ReadyTransfer& a, const ReadyTransfer& b) {
  if (a.ready != b.ready) return a.ready < b.ready;
  if (a.work != b.work) return a.work > b.work;
  if (a.destination_count != b.destination_count) return a.destination_count > b.destination_count;
  if (a.items != b.items) return a.items > b.items;
  if (a.source != b.source) return a.source < b.source;
  return a.transfer < b.transfer;
}

// The part of a greedy run that depends only on the problem (greedy_queue.hpp), built once and
// shared by the runs over one problem.
class GreedySetup;

// The greedy list schedule of the problem, with its horizon set. Does not finish the builder.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    bool incremental_validation);
// The same from a set-up already built for the problem. A run given `abandon` stops at the first
// placement after the flag is set, failing with an Invariant error that its caller discards: how a
// run started in case it is needed is given up once it is not.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const kelvo_exchange::Topology& topology, const GreedySetup& setup, const ReceiveConfiguration& receive,
    bool incremental_validation, const std::atomic<bool>* abandon = nullptr);

// Places the transfers in the given order, each no earlier than the latest completion of its
// predecessors, then finishes a copy of the builder to check that the programs encode. A wrong-length
// order fails with Overflow; a repeated, out-of-range or precedence-violating entry with Invariant.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::span<const std::uint32_t> order, bool incremental_validation);

// The placement part of materialize_schedule_order, with the same errors, without the encodability
// check: for a caller that first decides from the horizon whether the schedule is worth finishing.
std::expected<MaterializedSchedule, ExchangeLoweringError> place_schedule_order(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::span<const std::uint32_t> order, bool incremental_validation);

// place_schedule_order for a candidate that counts only when its horizon ends strictly below
// `horizon_limit`: nothing as soon as a tile that a placed transfer used reaches the limit. A tile's
// horizon never falls as transfers are appended, so such a candidate could only end at or above the
// limit. The same errors as place_schedule_order for the transfers it places before it stops; without
// a limit, the whole order is placed.
std::expected<std::optional<MaterializedSchedule>, ExchangeLoweringError> place_schedule_order_below(
    const kelvo_exchange::Topology& topology, const SchedulingProblem& problem, const ReceiveConfiguration& receive,
    std::span<const std::uint32_t> order, bool incremental_validation, std::optional<std::uint32_t> horizon_limit);

}  // namespace kelvo_codegen::exchange
