#include "codegen/exchange/materialize.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/checked.hpp"
#include "exchange/encoding/word_format.hpp"
#include "exchange/patching.hpp"
#include "exchange/row_timing.hpp"
#include "runtime/assert.hpp"

namespace kelvo_codegen::exchange {

namespace {

using kelvo_exchange::ExchangeError;
using kelvo_exchange::ExchangeRow;
using kelvo_exchange::MulticastPlan;

// The validation budget never falls below this many work units, so that small phases can always
// afford to re-encode a few tile tails.
constexpr std::uint64_t kMinValidationBudget = std::uint64_t{1} << 29;

// Work-unit arithmetic of the validation budget saturates rather than wraps: a budget that would not
// fit is as good as unlimited.
using kelvo_common::saturating_add;
using kelvo_common::saturating_mul;

// Cycle arithmetic of the placement search is checked: a cycle past 2^32 - 1 is an Overflow.
std::expected<std::uint32_t, ExchangeLoweringError> checked_cycle_add(std::uint32_t a, std::uint32_t b) {
  const auto sum = kelvo_common::checked_add(a, b);
  if (!sum) return std::unexpected(ExchangeLoweringError::overflow());
  return *sum;
}

// Endpoint counts of one tile over the whole phase.
struct TileEndpoints {
  std::uint64_t sends = 0;     // transfers sourced on the tile
  std::uint64_t partners = 0;  // paired transfers whose partner is the tile
  std::uint64_t receives = 0;  // destination entries on the tile
};

std::vector<TileEndpoints> tile_endpoints(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  std::vector<TileEndpoints> counts(tile_count);
  for (const PendingTransfer& t : transfers) {
    KELVO_ASSERT(t.source < tile_count, "transfer source is a tile of the schedule");
    counts[t.source].sends += 1;
    if (t.paired_source) {
      KELVO_ASSERT(*t.paired_source < tile_count, "transfer partner is a tile of the schedule");
      counts[*t.paired_source].partners += 1;
    }
    for (const PendingDestination& d : t.destinations) {
      KELVO_ASSERT(d.tile < tile_count, "transfer destination is a tile of the schedule");
      counts[d.tile].receives += 1;
    }
  }
  return counts;
}

// Total work of the phase's incremental re-encodings: every tile contributes the square-like product
// of its endpoint counts (s sends, r receives), because each placement onto a tile may re-encode a
// tail that grows with what the tile already holds.
std::uint64_t validation_budget(std::span<const TileEndpoints> counts) {
  std::uint64_t total = 0;
  for (const TileEndpoints& c : counts) {
    const std::uint64_t s = c.sends;
    const std::uint64_t r = c.receives;
    const std::uint64_t endpoints = saturating_add(s, r);
    const std::uint64_t weight = saturating_add(saturating_add(s, saturating_mul(r, std::uint64_t{3})), 1);
    total = saturating_add(total, saturating_mul(endpoints, weight));
  }
  return std::max(saturating_mul(total, std::uint64_t{4}), kMinValidationBudget);
}

// True when the run shares an element with a sorted, repeat-free element list.
bool run_meets_sorted(const MemoryElementRun& run, std::span<const ExchangeMemoryElement> sorted) {
  if (run.empty()) return false;
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), run.first());
  return it != sorted.end() && *it < run.past_last();
}

std::uint16_t destination_count_of(const PendingTransfer& t) {
  KELVO_ASSERT(t.destinations.size() <= std::numeric_limits<std::uint16_t>::max(), "receivers fit tile count");
  return static_cast<std::uint16_t>(t.destinations.size());
}

}  // namespace

// One-word instructions are scanned for a pointer control; a two-word paired send carries its
// pointer in its second word unless its first word marks the Pic value as a paired format marker.
std::expected<void, ExchangeError> patch_receiver_address(ExchangeRow& row, std::uint32_t address) {
  namespace wf = kelvo_exchange::encoding;
  // The pointer field holds a word address, so the highest byte address it reaches is 4 times its mask.
  constexpr std::uint32_t kMaxReceiverAddress = wf::kPicPointerMask * 4;
  if (address % 4 != 0 || address > kMaxReceiverAddress) return std::unexpected(ExchangeError::address(address));
  const std::uint32_t word_address = address / 4;
  std::size_t j = 0;
  while (j < row.size()) {
    const std::uint32_t word = row[j];
    if (!wf::is_paired_send(word)) {
      if (wf::is_pic_pointer_control(word)) {
        row[j] = wf::pic_control(wf::pic_cycle_field(word), word_address);
        return {};
      }
      j += 1;
    } else if (!wf::paired_send_pic_is_pointer(word)) {
      j += 2;
    } else {
      if (j == row.size() - 1) {
        return std::unexpected(ExchangeError::schedule(kelvo_exchange::ScheduleReason::TruncatedSendpicpPayload));
      }
      row[j + 1] = wf::clear_pic_pointer(row[j + 1]) | word_address;
      return {};
    }
  }
  return std::unexpected(ExchangeError::address(address));
}

std::string_view activity_kind_name(ExchangeActivityKind kind) {
  switch (kind) {
    case ExchangeActivityKind::Send:
      return "Send";
    case ExchangeActivityKind::Receive:
      return "Receive";
    case ExchangeActivityKind::PartnerBusy:
      return "PartnerBusy";
  }
  return "Send";
}

MaterializedSchedule MaterializedSchedule::create(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  const std::vector<TileEndpoints> counts = tile_endpoints(tile_count, transfers);
  MaterializedSchedule schedule;
  schedule.builder = kelvo_exchange::PhaseProgramBuilder::create(tile_count).with_validation_budget(
      validation_budget(counts));
  schedule.tile_free.assign(tile_count, TileFree{});
  schedule.tile_memory.assign(tile_count, hazards::TileMemorySchedule{});
  // Every tile's records are sized once: a placement then never reallocates them.
  schedule.activities.resize(tile_count);
  schedule.sent_origins.resize(tile_count);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    const TileEndpoints& c = counts[tile];
    schedule.activities[tile].reserve(c.sends + c.partners + c.receives);
    schedule.sent_origins[tile].reserve(c.sends);
  }
  schedule.order.reserve(transfers.size());
  schedule.placements.assign(transfers.size(), std::nullopt);
  schedule.horizon = 0;
  return schedule;
}

namespace {

// The tile whose free cycle bound a transfer's start, and the transfer that last used that side of it.
struct Anchor {
  std::uint16_t tile = 0;
  std::optional<std::uint32_t> predecessor;
};

// The endpoint side that becomes free last bound the start (smaller tile on a tie). When every side is
// free before the lower bound, the lower bound itself bound it, and the source stands for the
// transfer. The predecessor follows the anchor tile's send side when the anchor is the source or its
// partner, even when the source won as a loopback destination.
Anchor anchor_of(const PendingTransfer& t, std::span<const TileFree> tile_free, std::uint32_t lower_bound,
                 std::span<const TileLastUse> last_use) {
  const std::uint16_t source = t.source;
  std::uint16_t anchor = source;
  std::uint32_t anchor_free = tile_free[source].send_free;
  const auto consider = [&](std::uint16_t tile, std::uint32_t free) {
    if (free > anchor_free || (free == anchor_free && tile < anchor)) {
      anchor = tile;
      anchor_free = free;
    }
  };
  if (t.paired_source) consider(*t.paired_source, tile_free[*t.paired_source].send_free);
  for (const PendingDestination& d : t.destinations) consider(d.tile, tile_free[d.tile].receive_free);
  if (anchor_free < lower_bound) anchor = source;
  const bool anchor_sends = anchor == source || (t.paired_source && anchor == *t.paired_source);
  return Anchor{anchor, anchor_sends ? last_use[anchor].last_send : last_use[anchor].last_receive};
}

// The transfer's item count: its words, or pairs of words for Paired64. The payload must be a
// nonempty whole number of items, and the source may receive its own multicast only into memory it
// does not read from.
std::expected<std::uint32_t, ExchangeLoweringError> payload_items(const PendingTransfer& t) {
  const std::uint32_t words = t.words;
  if (t.source_elements.empty() || words == 0) return std::unexpected(ExchangeLoweringError::unaligned_payload());
  for (const PendingDestination& d : t.destinations) {
    if (d.tile != t.source) continue;
    const bool allowed = t.width == ExchangeItemWidth::Word32 && t.destinations.size() > 1 &&
                         !run_meets_sorted(MemoryElementRun::of_span(d.address, words), t.source_elements);
    if (!allowed) {
      return std::unexpected(ExchangeLoweringError::invariant(
          "multicast loopback requires separate source and destination memory elements"));
    }
  }
  const bool paired = t.width == ExchangeItemWidth::Paired64;
  if (paired && words % 2 != 0) return std::unexpected(ExchangeLoweringError::unaligned_payload());
  return paired ? words / 2 : words;
}

}  // namespace

std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::append(
    const kelvo_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ReceiveConfiguration& receive, std::size_t transfer, std::uint32_t lower_bound,
    bool incremental_validation, std::span<TileLastUse> last_use) {
  KELVO_ASSERT(transfer < transfers.size() && transfer < placements.size(), "transfer index is in the phase");
  const PendingTransfer& t = transfers[transfer];
  const std::size_t tile_count = tile_free.size();
  KELVO_ASSERT(t.source < tile_count && last_use.size() == tile_count, "transfer source is a tile of the schedule");
  KELVO_ASSERT(!t.paired_source || *t.paired_source < tile_count, "transfer partner is a tile of the schedule");
  KELVO_ASSERT(receive.receive_counts.size() == tile_count && receive.incoming_bases.size() == tile_count,
               "receive configuration covers every tile");
  for (const PendingDestination& d : t.destinations) {
    KELVO_ASSERT(d.tile < tile_count, "transfer destination is a tile of the schedule");
  }

  const Anchor anchor = anchor_of(t, tile_free, lower_bound, last_use);
  auto items = payload_items(t);
  if (!items) return std::unexpected(items.error());
  destination_tiles_.clear();
  for (const PendingDestination& d : t.destinations) destination_tiles_.push_back(d.tile);
  if (auto routed = route_and_patch(topology, transfers, transfer, receive, *items); !routed) {
    return std::unexpected(routed.error());
  }
  auto offset = hazard_free_offset(t, *items, lower_bound, incremental_validation);
  if (!offset) return std::unexpected(offset.error());
  if (auto placed = builder.append_transfer_at(t.source, extra_senders_, destination_tiles_, prepared_, *offset,
                                               *items, scratch_);
      !placed) {
    return std::unexpected(placed.error());
  }
  return record(t, transfer, anchor.tile, anchor.predecessor, last_use);
}

namespace {

using kelvo_exchange::PreparedTransfer;
using kelvo_exchange::ReceiveRowTiming;

// Routes of one phase's Word32 transfers, kept from one materialisation of the phase to the next: the
// greedy run, its validated rerun and every candidate order place each transfer again, and its rows
// and their timing depend only on the transfer, the fabric and how its receiver receives. Each kept
// route carries everything it was built from and is taken only when all of it matches, so a route is
// never taken for a different transfer, fabric or receive configuration. The cache belongs to the
// thread and holds the routes of the last phase it saw (the transfer sequence it was filled from).
// Kept routes live in flat per-phase lists, so keeping one allocates nothing once they have grown; at
// most kMaxKeptReceivers receivers are kept, so a wide phase keeps only part of its routes.
class RouteCache {
 public:
  static constexpr std::size_t kMaxKeptReceivers = std::size_t{1} << 17;

  // The receiver row timing of a kept route without its event list, which lies in the phase's list.
  struct KeptTiming {
    std::optional<std::uint32_t> teardown;
    std::optional<std::uint32_t> source;
    std::optional<std::uint32_t> paired_start;
    std::optional<std::uint32_t> paired_end;
    std::optional<std::uint32_t> pointer;
    std::optional<std::uint32_t> address;
    std::uint32_t horizon = 0;
    std::uint32_t first_event = 0;
    std::uint32_t event_count = 0;
    bool paired = false;
  };

  struct Route {
    bool kept = false;
    bool point_to_point = false;
    std::uint16_t source = 0;
    std::uint16_t source_physical = 0;
    std::uint32_t words = 0;
    std::uint32_t source_address = 0;
    std::uint32_t send_start = 0;
    std::uint32_t send_end = 0;
    std::uint32_t row_end = 0;
    ExchangeRow sender{};
    std::uint32_t first_receiver = 0;  // index into the phase's receiver lists
    std::uint32_t receiver_count = 0;
  };

  // The routes of the phase whose transfers these are; a new sequence drops the routes of the last.
  static RouteCache& of_phase(std::span<const PendingTransfer> transfers) {
    RouteCache& cache = of_thread();
    if (cache.phase_ != transfers.data() || cache.routes_.size() != transfers.size()) cache.reset(transfers);
    return cache;
  }
  // Drops every kept route of the thread; the lists keep their storage for the next phase.
  static void forget() { of_thread().reset({}); }

  // Loads the kept route of `transfer` into the working plan and timing and returns true when one
  // was kept for exactly this transfer, fabric and receive choice. Receiver timings beyond the route's
  // are parked in `spare` and taken back from there, as the plan's own timing does.
  bool load(std::size_t transfer, const kelvo_exchange::Topology& topology, const PendingTransfer& t, bool p2p,
            MulticastPlan& plan, PreparedTransfer& prepared, std::vector<ReceiveRowTiming>& spare) const {
    const Route& route = routes_[transfer];
    if (!route.kept || route.point_to_point != p2p || route.source != t.source || route.words != t.words ||
        route.source_address != t.source_addresses.front() || route.receiver_count != t.destinations.size()) {
      return false;
    }
    const std::vector<std::uint16_t>& tiles = topology.tiles();
    if (t.source >= tiles.size() || tiles[t.source] != route.source_physical) return false;
    const std::size_t n = route.receiver_count;
    const std::size_t first = route.first_receiver;
    for (std::size_t k = 0; k < n; ++k) {
      const PendingDestination& d = t.destinations[k];
      if (d != destinations_[first + k] || d.tile >= tiles.size() || tiles[d.tile] != physical_[first + k]) {
        return false;
      }
    }

    plan.sender = route.sender;
    plan.receivers.assign(rows_.begin() + static_cast<std::ptrdiff_t>(first),
                          rows_.begin() + static_cast<std::ptrdiff_t>(first + n));
    prepared.plan = &plan;
    prepared.send_start = route.send_start;
    prepared.send_end = route.send_end;
    prepared.row_end = route.row_end;
    while (prepared.receivers.size() > n) {
      spare.push_back(std::move(prepared.receivers.back()));
      prepared.receivers.pop_back();
    }
    prepared.receivers.reserve(n);
    while (prepared.receivers.size() < n) {
      if (spare.empty()) {
        prepared.receivers.emplace_back();
      } else {
        prepared.receivers.push_back(std::move(spare.back()));
        spare.pop_back();
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      const KeptTiming& kept = timings_[first + k];
      ReceiveRowTiming& timing = prepared.receivers[k];
      const auto events = events_.begin() + kept.first_event;
      timing.events.assign(events, events + kept.event_count);
      timing.teardown = kept.teardown;
      timing.source = kept.source;
      timing.paired_start = kept.paired_start;
      timing.paired_end = kept.paired_end;
      timing.pointer = kept.pointer;
      timing.address = kept.address;
      timing.horizon = kept.horizon;
      timing.paired = kept.paired;
    }
    return true;
  }

  // Keeps the route just built for `t` when the receiver budget allows.
  void keep(std::size_t transfer, const kelvo_exchange::Topology& topology, const PendingTransfer& t, bool p2p,
            const MulticastPlan& plan, const PreparedTransfer& prepared) {
    Route& route = routes_[transfer];
    const std::size_t n = t.destinations.size();
    if (route.kept || plan.receivers.size() != n || prepared.receivers.size() != n ||
        rows_.size() + n > kMaxKeptReceivers) {
      return;
    }
    route.point_to_point = p2p;
    route.source = t.source;
    route.source_physical = topology.tiles()[t.source];
    route.words = t.words;
    route.source_address = t.source_addresses.front();
    route.send_start = prepared.send_start;
    route.send_end = prepared.send_end;
    route.row_end = prepared.row_end;
    route.sender = plan.sender;
    route.first_receiver = static_cast<std::uint32_t>(rows_.size());
    route.receiver_count = static_cast<std::uint32_t>(n);
    for (std::size_t k = 0; k < n; ++k) {
      const PendingDestination& d = t.destinations[k];
      const ReceiveRowTiming& timing = prepared.receivers[k];
      destinations_.push_back(d);
      physical_.push_back(topology.tiles()[d.tile]);
      rows_.push_back(plan.receivers[k]);
      timings_.push_back(KeptTiming{timing.teardown, timing.source, timing.paired_start, timing.paired_end,
                                    timing.pointer, timing.address, timing.horizon,
                                    static_cast<std::uint32_t>(events_.size()),
                                    static_cast<std::uint32_t>(timing.events.size()), timing.paired});
      events_.insert(events_.end(), timing.events.begin(), timing.events.end());
    }
    route.kept = true;
  }

 private:
  static RouteCache& of_thread() {
    thread_local RouteCache cache;
    return cache;
  }
  void reset(std::span<const PendingTransfer> transfers) {
    phase_ = transfers.data();
    routes_.assign(transfers.size(), Route{});
    destinations_.clear();
    physical_.clear();
    rows_.clear();
    timings_.clear();
    events_.clear();
    // Every receiver the phase can keep, counted up front: the flat lists are sized once per phase
    // instead of growing by copies while the greedy run fills them.
    std::size_t receivers = 0;
    for (const PendingTransfer& t : transfers) {
      if (t.width == ExchangeItemWidth::Word32 && !t.source_addresses.empty()) receivers += t.destinations.size();
    }
    receivers = std::min(receivers, kMaxKeptReceivers);
    destinations_.reserve(receivers);
    physical_.reserve(receivers);
    rows_.reserve(receivers);
    timings_.reserve(receivers);
  }

  const PendingTransfer* phase_ = nullptr;
  std::vector<Route> routes_;  // one per transfer of the phase
  // Per kept receiver, route after route: what the route was built for and its row and timing.
  std::vector<PendingDestination> destinations_;
  std::vector<std::uint16_t> physical_;  // the physical id of the receiving tile
  std::vector<ExchangeRow> rows_;
  std::vector<KeptTiming> timings_;
  std::vector<kelvo_exchange::encoding::ReceiveEvent> events_;  // every kept timing's events, in order
};

}  // namespace

void forget_kept_routes() { RouteCache::forget(); }

// A tile that receives exactly this one single-destination transfer at its incoming base gets a
// point-to-point route: its receive mux is set up for the sender alone and the data lands at the base,
// so no per-receiver address is needed. While the topology logs its routes every route is built
// afresh, so that every placement writes its route's event.
std::expected<void, ExchangeLoweringError> MaterializedSchedule::route_and_patch(
    const kelvo_exchange::Topology& topology, std::span<const PendingTransfer> transfers, std::size_t transfer,
    const ReceiveConfiguration& receive, std::uint32_t items) {
  const PendingTransfer& t = transfers[transfer];
  const bool point_to_point = t.width == ExchangeItemWidth::Word32 && t.destinations.size() == 1 &&
                              receive.receive_counts[t.destinations[0].tile] == 1 &&
                              receive.incoming_bases[t.destinations[0].tile] == t.destinations[0].address;
  if (t.width != ExchangeItemWidth::Word32 || t.source_addresses.empty() || kelvo_exchange::Topology::logs_routes()) {
    return build_route(topology, t, point_to_point, items);
  }
  RouteCache& cache = RouteCache::of_phase(transfers);
  if (cache.load(transfer, topology, t, point_to_point, plan_, prepared_, spare_timings_)) {
    extra_senders_.clear();
    return {};
  }
  if (auto built = build_route(topology, t, point_to_point, items); !built) return built;
  cache.keep(transfer, topology, t, point_to_point, plan_, prepared_);
  return {};
}

// The transfer's rows into plan_ and their timing into prepared_. The sender reads from the first
// iteration's source address; every multicast or paired receiver writes at its own destination
// address.
std::expected<void, ExchangeLoweringError> MaterializedSchedule::build_route(const kelvo_exchange::Topology& topology,
                                                                             const PendingTransfer& t,
                                                                             bool point_to_point, std::uint32_t items) {
  const std::uint16_t source = t.source;
  extra_senders_.clear();
  MulticastPlan& plan = plan_;
  bool patch_receivers = true;
  if (t.width == ExchangeItemWidth::Paired64) {
    auto partner = topology.paired_logical(source);
    if (!partner) return std::unexpected(partner.error());
    extra_senders_.push_back(*partner);
    if (auto route = topology.paired_multicast(source, destination_tiles_, items, plan); !route) {
      return std::unexpected(route.error());
    }
  } else if (point_to_point) {
    auto route = topology.point_to_point(source, t.destinations[0].tile, t.words);
    if (!route) return std::unexpected(route.error());
    if (source >= topology.tiles().size()) return std::unexpected(ExchangeError::tile(source));
    auto receiver = kelvo_exchange::finalize_point_receiver(*route, topology.tiles()[source]);
    if (!receiver) return std::unexpected(receiver.error());
    plan.sender = route->sender;
    plan.receivers.assign(1, *receiver);
    patch_receivers = false;
  } else {
    if (auto route = topology.multicast(source, destination_tiles_, items, 0, plan); !route) {
      return std::unexpected(route.error());
    }
  }

  KELVO_ASSERT(!t.source_addresses.empty(), "transfer has a source address");
  if (auto patched = kelvo_exchange::patch_sender_address(plan.sender, t.source_addresses.front()); !patched) {
    return std::unexpected(patched.error());
  }
  if (patch_receivers) {
    const std::size_t patched_rows = std::min(plan.receivers.size(), t.destinations.size());
    for (std::size_t k = 0; k < patched_rows; ++k) {
      if (auto patched = patch_receiver_address(plan.receivers[k], t.destinations[k].address); !patched) {
        return std::unexpected(patched.error());
      }
    }
  }
  if (auto timed = plan.prepare(prepared_, spare_timings_); !timed) return std::unexpected(timed.error());
  return {};
}

// The builder's earliest offset is legal for the fabric but may let a send read an element while a
// receive writes it; the hazard shift moves the candidate past the colliding window, and the fabric
// timing is re-derived there because windows need not all move alike. Each round with a shift moves
// the bound past the offset it found, so the loop ends once an offset is both legal and hazard-free.
// That offset is kept as it is: searching again from it would return it again (the fitting passes stop
// where nothing moves, and the validated search finds its staging there) with the same timing and the
// same zero shift. The builder's scratch carries the receive windows from the search to the timing and
// the placement at the offset found, so each is placed once per candidate offset.
std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::hazard_free_offset(
    const PendingTransfer& t, std::uint32_t items, std::uint32_t lower_bound, bool incremental_validation) {
  const std::uint16_t source = t.source;
  const kelvo_exchange::PreparedTransfer& prepared = prepared_;
  scratch_.forget();
  std::uint32_t bound = lower_bound;
  while (true) {
    auto offset = incremental_validation
                      ? builder.earliest_transfer_offset(source, extra_senders_, destination_tiles_, prepared, items,
                                                         bound, scratch_)
                      : builder.earliest_transfer_offset_deferred(source, extra_senders_, destination_tiles_,
                                                                  prepared, items, bound, scratch_);
    if (!offset) return std::unexpected(offset.error());
    if (auto timed = builder.transfer_timing_at(source, destination_tiles_, prepared, *offset, items, scratch_);
        !timed) {
      return std::unexpected(timed.error());
    }
    const kelvo_exchange::PhaseTransferTiming& timing = scratch_.timing();
    const std::uint32_t shift = hazards::memory_safe_transfer_offset(
        tile_memory, t, timing.send_start, timing.sender_end, timing.receive_pointers, timing.receive_ends);
    if (shift == 0) return *offset;
    auto next = checked_cycle_add(*offset, shift);
    if (!next) return std::unexpected(next.error());
    bound = *next;
  }
}

// Records the placed transfer (its timing is the scratch's): memory histories, origins, the activity
// of every endpoint, the free cycles and last uses of its tiles, the order and its placement. Returns
// its completion cycle, the latest of the sender's and every receiver's bus end.
std::expected<std::uint32_t, ExchangeLoweringError> MaterializedSchedule::record(
    const PendingTransfer& t, std::size_t transfer, std::uint16_t anchor, std::optional<std::uint32_t> predecessor,
    std::span<TileLastUse> last_use) {
  const std::uint16_t source = t.source;
  const std::uint32_t words = t.words;
  const std::uint32_t first_source_address = t.source_addresses.front();
  const kelvo_exchange::PhaseTransferTiming& timing = scratch_.timing();
  const std::size_t receivers = std::min(t.destinations.size(), timing.receive_pointers.size());
  std::uint32_t end = timing.send_end;
  for (std::size_t k = 0; k < receivers; ++k) end = std::max(end, timing.receive_payload_ends[k]);

  hazards::record_transfer_placement(tile_memory, t, timing.send_start, timing.sender_end, timing.receive_pointers,
                                     timing.receive_ends);
  sent_origins[source].push_back(t.origin);
  if (transfer > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeLoweringError::overflow());
  }
  const auto index = static_cast<std::uint32_t>(transfer);
  const std::uint16_t destination_count = destination_count_of(t);
  activities[source].push_back(ExchangeActivity{index, timing.send_start, timing.send_end, timing.sender_end,
                                                first_source_address, words, destination_count,
                                                ExchangeActivityKind::Send, t.width});
  if (t.paired_source) {
    activities[*t.paired_source].push_back(ExchangeActivity{index, timing.send_start, timing.sender_end,
                                                            timing.sender_end, first_source_address, words,
                                                            destination_count, ExchangeActivityKind::PartnerBusy,
                                                            t.width});
  }
  for (std::size_t k = 0; k < receivers; ++k) {
    const PendingDestination& d = t.destinations[k];
    activities[d.tile].push_back(ExchangeActivity{index, timing.receive_pointers[k], timing.receive_payload_ends[k],
                                                  timing.receive_ends[k], d.address, words, destination_count,
                                                  ExchangeActivityKind::Receive, t.width});
  }
  tile_free[source].send_free = timing.send_end;
  if (t.paired_source) {
    // The pair occupies the partner's send side for the sender's whole row.
    tile_free[*t.paired_source].send_free = timing.sender_end;
    last_use[*t.paired_source].last_send = index;
  }
  for (std::size_t k = 0; k < receivers; ++k) {
    tile_free[t.destinations[k].tile].receive_free = timing.receive_payload_ends[k];
  }
  last_use[source].last_send = index;
  for (const PendingDestination& d : t.destinations) last_use[d.tile].last_receive = index;
  order.push_back(index);
  placements[transfer] = TransferPlacement{predecessor, timing.send_start, end, anchor};
  return end;
}

}  // namespace kelvo_codegen::exchange
