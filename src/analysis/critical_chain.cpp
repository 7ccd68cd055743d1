#include "analysis/critical_chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "exchange/patching.hpp"
#include "exchange/row_timing.hpp"

namespace kelvo_analysis {

namespace ce = kelvo_codegen::exchange;
using ce::ExchangeActivity;
using ce::ExchangeActivityKind;
using ce::PendingTransfer;

namespace {

struct ActivityRef {
  std::uint16_t tile = 0;
  std::uint32_t index = 0;  // position in the tile's activity list
};

// Where a transfer's activities sit: its send, its partner's window and one receive per destination
// (destination order).
struct TransferActivities {
  std::optional<ActivityRef> send;
  std::optional<ActivityRef> partner;
  std::vector<std::optional<ActivityRef>> receives;
};

// The cycles of a transfer's rows relative to its offset: what the offset search compares against
// the tiles' earlier windows.
struct RowCycles {
  std::uint32_t send_start = 0;
  struct Receiver {
    std::optional<std::uint32_t> source;        // the receive source, or the paired format start
    std::optional<std::uint32_t> paired_start;  // the paired format start
    bool paired = false;
  };
  std::vector<Receiver> receivers;  // destination order
};

// The route the scheduler gives a transfer, timed. A tile that receives this one single-destination
// transfer at its incoming base gets a point-to-point route; paired transfers a paired multicast;
// everything else a multicast. Addresses are patched in as the scheduler does, so the rows are the
// ones it timed.
std::expected<RowCycles, kelvo_exchange::ExchangeError> route_cycles(const kelvo_exchange::Topology& topology,
                                                                     const PendingTransfer& t,
                                                                     const ce::ReceiveConfiguration& receive) {
  std::vector<std::uint16_t> tiles;
  for (const ce::PendingDestination& d : t.destinations) tiles.push_back(d.tile);
  kelvo_exchange::MulticastPlan plan;
  bool patch_receivers = true;
  if (t.width == ce::ExchangeItemWidth::Paired64) {
    auto route = topology.paired_multicast(t.source, tiles, t.words / 2);
    if (!route) return std::unexpected(route.error());
    plan = std::move(*route);
  } else if (t.destinations.size() == 1 && receive.receive_counts[tiles[0]] == 1 &&
             receive.incoming_bases[tiles[0]] == t.destinations[0].address) {
    auto route = topology.point_to_point(t.source, tiles[0], t.words);
    if (!route) return std::unexpected(route.error());
    auto receiver = kelvo_exchange::finalize_point_receiver(*route, topology.tiles()[t.source]);
    if (!receiver) return std::unexpected(receiver.error());
    plan.sender = route->sender;
    plan.receivers.assign(1, *receiver);
    patch_receivers = false;
  } else {
    auto route = topology.multicast(t.source, tiles, t.words, 0);
    if (!route) return std::unexpected(route.error());
    plan = std::move(*route);
  }
  if (patch_receivers) {
    for (std::size_t k = 0; k < std::min(plan.receivers.size(), t.destinations.size()); ++k) {
      if (auto patched = ce::patch_receiver_address(plan.receivers[k], t.destinations[k].address); !patched) {
        return std::unexpected(patched.error());
      }
    }
  }
  auto prepared = plan.prepare();
  if (!prepared) return std::unexpected(prepared.error());
  RowCycles cycles;
  cycles.send_start = prepared->send_start;
  for (const kelvo_exchange::ReceiveRowTiming& row : prepared->receivers) {
    cycles.receivers.push_back({row.source ? row.source : row.paired_start, row.paired_start, row.paired});
  }
  return cycles;
}

// True when the span (address, words) shares a memory element with a sorted element list.
bool span_meets(std::uint32_t address, std::uint32_t words, std::span<const ce::ExchangeMemoryElement> sorted) {
  for (const ce::ExchangeMemoryElement element : ce::MemoryElementRun::of_span(address, words)) {
    if (std::binary_search(sorted.begin(), sorted.end(), element)) return true;
  }
  return false;
}

bool sends_on(ExchangeActivityKind kind) { return kind != ExchangeActivityKind::Receive; }

// A constraint that held for a transfer's placement: the cycle `bound` at which what it waited for
// ended, and the cycle `entry` of the transfer's own point that the constraint compares with it. The
// constraint is tight when the two are equal.
struct Candidate {
  BindingKind kind = BindingKind::PhaseStart;
  std::uint32_t bound = 0;
  std::uint32_t entry = 0;
  std::optional<std::uint32_t> other;
  std::uint16_t tile = 0;
  std::optional<ActivityRef> exit;  // the other transfer's activity whose end (or inner cycle) is `bound`
};

// Among equally tight constraints, the one named first here wins; the phase start only when nothing
// else explains the start.
int priority(BindingKind kind) {
  switch (kind) {
    case BindingKind::Precedence:
      return 0;
    case BindingKind::SenderBusy:
      return 1;
    case BindingKind::PartnerBusy:
      return 2;
    case BindingKind::ReceiverBusy:
      return 3;
    case BindingKind::ReceiveWindow:
      return 4;
    case BindingKind::MemoryHazard:
      return 5;
    case BindingKind::PhaseStart:
      return 6;
  }
  return 6;
}

class ChainWalk {
 public:
  ChainWalk(const kelvo_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
            const ce::ReceiveConfiguration& receive, const ce::SchedulingProblem& problem,
            const std::vector<std::vector<ExchangeActivity>>& activities)
      : topology_(topology),
        transfers_(transfers),
        receive_(receive),
        problem_(problem),
        activities_(activities),
        where_(transfers.size()),
        cycles_(transfers.size()),
        on_chain_(transfers.size(), false) {}

  std::expected<std::vector<ChainLink>, AnalysisError> walk(std::uint32_t horizon) {
    if (auto indexed = index_activities(); !indexed) return std::unexpected(indexed.error());
    std::optional<ActivityRef> last;
    for (std::size_t tile = 0; tile < activities_.size() && !last; ++tile) {
      for (std::size_t i = 0; i < activities_[tile].size(); ++i) {
        if (activities_[tile][i].memory_end == horizon) {
          last = ActivityRef{static_cast<std::uint16_t>(tile), static_cast<std::uint32_t>(i)};
          break;
        }
      }
    }
    std::vector<ChainLink> links;
    if (horizon == 0) return links;
    if (!last) {
      return std::unexpected(
          AnalysisError(AnalysisError::Reason::Inconsistent, fmt::format("no activity ends at horizon {}", horizon)));
    }
    ActivityRef exit = *last;
    std::uint32_t exit_cycle = horizon;
    for (;;) {
      auto link = link_of(exit, exit_cycle);
      if (!link) return std::unexpected(link.error());
      links.push_back(link->first);
      if (!link->second) break;
      exit = link->second->first;
      exit_cycle = link->second->second;
    }
    std::reverse(links.begin(), links.end());
    return links;
  }

 private:
  const ExchangeActivity& at(ActivityRef ref) const { return activities_[ref.tile][ref.index]; }

  std::expected<void, AnalysisError> index_activities() {
    for (std::size_t t = 0; t < transfers_.size(); ++t) where_[t].receives.resize(transfers_[t].destinations.size());
    for (std::size_t tile = 0; tile < activities_.size(); ++tile) {
      for (std::size_t i = 0; i < activities_[tile].size(); ++i) {
        const ExchangeActivity& a = activities_[tile][i];
        const ActivityRef ref{static_cast<std::uint16_t>(tile), static_cast<std::uint32_t>(i)};
        if (a.transfer >= transfers_.size()) return inconsistent(fmt::format("activity of unknown transfer {}", a.transfer));
        TransferActivities& w = where_[a.transfer];
        if (a.kind == ExchangeActivityKind::Send) {
          w.send = ref;
        } else if (a.kind == ExchangeActivityKind::PartnerBusy) {
          w.partner = ref;
        } else {
          const auto& destinations = transfers_[a.transfer].destinations;
          for (std::size_t k = 0; k < destinations.size(); ++k) {
            if (destinations[k].tile == tile) w.receives[k] = ref;
          }
        }
      }
    }
    for (std::size_t t = 0; t < transfers_.size(); ++t) {
      const TransferActivities& w = where_[t];
      const bool complete = w.send && (w.partner.has_value() == transfers_[t].paired_source.has_value()) &&
                            std::all_of(w.receives.begin(), w.receives.end(), [](const auto& r) { return r.has_value(); });
      if (!complete) return inconsistent(fmt::format("transfer {} is not fully placed in the phase result", t));
    }
    return {};
  }

  static std::unexpected<AnalysisError> inconsistent(std::string message) {
    return std::unexpected(AnalysisError(AnalysisError::Reason::Inconsistent, std::move(message)));
  }

  std::expected<const RowCycles*, AnalysisError> cycles_of(std::uint32_t t) {
    if (!cycles_[t]) {
      auto cycles = route_cycles(topology_, transfers_[t], receive_);
      if (!cycles) {
        return std::unexpected(AnalysisError(AnalysisError::Reason::Problem,
                                             fmt::format("transfer {}: {}", t, cycles.error().message())));
      }
      cycles_[t] = std::move(*cycles);
    }
    return &*cycles_[t];
  }

  // The transfer's completion (its latest bus end over sender and receivers) and the activity there.
  std::pair<std::uint32_t, ActivityRef> completion(std::uint32_t t) const {
    const TransferActivities& w = where_[t];
    ActivityRef best = *w.send;
    for (const auto& r : w.receives) {
      if (at(*r).end > at(best).end) best = *r;
    }
    return {at(best).end, best};
  }

  std::uint32_t offset_of(std::uint32_t t, const RowCycles& cycles) const {
    return at(*where_[t].send).start - cycles.send_start;
  }

  // The link of the transfer of `exit`, whose next link waited until `exit_cycle`, and the exit of the
  // link before it (absent at the phase start).
  using Exit = std::optional<std::pair<ActivityRef, std::uint32_t>>;
  std::expected<std::pair<ChainLink, Exit>, AnalysisError> link_of(ActivityRef exit, std::uint32_t exit_cycle) {
    const ExchangeActivity& exit_activity = at(exit);
    const std::uint32_t t = exit_activity.transfer;
    on_chain_[t] = true;
    const PendingTransfer& transfer = transfers_[t];
    auto own = cycles_of(t);
    if (!own) return std::unexpected(own.error());
    const RowCycles& cycles = **own;
    const TransferActivities& w = where_[t];
    const std::uint32_t f = offset_of(t, cycles);
    const ExchangeActivity& send = at(*w.send);

    std::vector<Candidate> candidates;
    candidates.push_back({BindingKind::PhaseStart, 0, f, std::nullopt, transfer.source, std::nullopt});
    const auto offer = [&](Candidate c) {
      if (c.bound <= c.entry && c.bound <= exit_cycle && !(c.other && on_chain_[*c.other])) candidates.push_back(c);
    };

    for (std::uint32_t x : problem_.predecessors[t]) {
      const auto [end, ref] = completion(x);
      offer({BindingKind::Precedence, end, f, x, ref.tile, ref});
    }
    // The source's send side: its own earlier messages and the pairs that used it as partner.
    const auto latest_send_side = [&](std::uint16_t tile, std::uint32_t limit, BindingKind kind, std::uint32_t entry) {
      const auto& list = activities_[tile];
      for (std::size_t i = 0; i < list.size(); ++i) {
        const ExchangeActivity& a = list[i];
        if (a.transfer == t || !sends_on(a.kind) || a.end > limit) continue;
        offer({kind, a.end, entry, a.transfer, tile, ActivityRef{tile, static_cast<std::uint32_t>(i)}});
      }
    };
    latest_send_side(transfer.source, send.start, BindingKind::SenderBusy, send.start);
    if (transfer.paired_source) latest_send_side(*transfer.paired_source, f, BindingKind::PartnerBusy, f);

    // Memory elements the send reads while an earlier receive into the source tile writes them.
    {
      const auto& list = activities_[transfer.source];
      for (std::size_t i = 0; i < list.size(); ++i) {
        const ExchangeActivity& a = list[i];
        if (a.transfer == t || a.kind != ExchangeActivityKind::Receive || a.memory_end > send.start) continue;
        if (!span_meets(a.address, a.words, transfer.source_elements)) continue;
        offer({BindingKind::MemoryHazard, a.memory_end, send.start, a.transfer, transfer.source,
               ActivityRef{transfer.source, static_cast<std::uint32_t>(i)}});
      }
    }

    for (std::size_t k = 0; k < transfer.destinations.size(); ++k) {
      const ce::PendingDestination& d = transfer.destinations[k];
      const ActivityRef mine = *w.receives[k];
      const ExchangeActivity& receive = at(mine);
      const auto& list = activities_[d.tile];
      // The previous receive on the tile in placement order is the receive state the search met.
      for (std::size_t i = mine.index; i-- > 0;) {
        const ExchangeActivity& prev = list[i];
        if (prev.kind != ExchangeActivityKind::Receive) continue;
        const ActivityRef prev_ref{d.tile, static_cast<std::uint32_t>(i)};
        offer({BindingKind::ReceiverBusy, prev.end, receive.start, prev.transfer, d.tile, prev_ref});
        auto theirs = cycles_of(prev.transfer);
        if (!theirs) return std::unexpected(theirs.error());
        const PendingTransfer& other = transfers_[prev.transfer];
        std::size_t j = 0;
        while (j < other.destinations.size() && other.destinations[j].tile != d.tile) ++j;
        const RowCycles::Receiver& row = cycles.receivers[k];
        if (j < (*theirs)->receivers.size() && row.source && (*theirs)->receivers[j].source) {
          const std::uint64_t drained = std::uint64_t{offset_of(prev.transfer, **theirs)} +
                                        *(*theirs)->receivers[j].source + other.item_count();
          const std::uint64_t entry = std::uint64_t{f} + *row.source;
          if (drained <= std::numeric_limits<std::uint32_t>::max() && entry <= std::numeric_limits<std::uint32_t>::max()) {
            offer({BindingKind::ReceiveWindow, static_cast<std::uint32_t>(drained), static_cast<std::uint32_t>(entry),
                   prev.transfer, d.tile, prev_ref});
          }
          if (j < (*theirs)->receivers.size() && !(*theirs)->receivers[j].paired && row.paired_start) {
            offer({BindingKind::ReceiveWindow, prev.end, f + *row.paired_start, prev.transfer, d.tile, prev_ref});
          }
        }
        break;
      }
      // Memory elements this receive writes while an earlier send of the tile reads them.
      for (std::size_t i = 0; i < list.size(); ++i) {
        const ExchangeActivity& a = list[i];
        if (a.transfer == t || a.kind != ExchangeActivityKind::Send || a.memory_end > receive.start) continue;
        if (!span_meets(d.address, transfer.words, transfers_[a.transfer].source_elements)) continue;
        offer({BindingKind::MemoryHazard, a.memory_end, receive.start, a.transfer, d.tile,
               ActivityRef{d.tile, static_cast<std::uint32_t>(i)}});
      }
    }

    const Candidate& chosen = *std::min_element(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      const std::uint32_t sa = a.entry - a.bound;
      const std::uint32_t sb = b.entry - b.bound;
      if (sa != sb) return sa < sb;
      if (priority(a.kind) != priority(b.kind)) return priority(a.kind) < priority(b.kind);
      return a.bound > b.bound;
    });

    ChainLink link;
    link.transfer = t;
    link.tile = exit.tile;
    link.activity_kind = exit_activity.kind;
    link.activity_start = exit_activity.start;
    link.activity_end = exit_activity.end;
    link.activity_memory_end = exit_activity.memory_end;
    link.binding = chosen.kind;
    link.other_transfer = chosen.other;
    link.binding_tile = chosen.tile;
    if (chosen.kind == BindingKind::Precedence) link.edge = edge_conflict(transfers_[*chosen.other], transfer);
    link.start = chosen.bound;
    link.entry = std::min(chosen.entry, exit_cycle);
    link.end = exit_cycle;
    const std::uint32_t busy_from = std::max(link.entry, exit_activity.start);
    const std::uint32_t busy_to = std::min(link.end, exit_activity.end);
    link.work = busy_to > busy_from ? busy_to - busy_from : 0;
    link.latency = link.end - link.entry - link.work;
    // The offset search moves a placement one cycle at a time only for instruction-encoding reasons
    // (a control on a message's first two cycles, clashing controls, paired-send alignment); every
    // other constraint is one of the candidates above. Such a clash needs another transfer's window on
    // one of the transfer's tiles; without any, the cycles are idle.
    const std::uint32_t slack = link.entry - link.start;
    if (shares_a_tile(t)) {
      link.encoding_slack = slack;
    } else {
      link.idle = slack;
    }
    Exit before;
    if (chosen.exit) before = std::make_pair(*chosen.exit, chosen.bound);
    return std::make_pair(link, before);
  }

  bool shares_a_tile(std::uint32_t t) const {
    bool shared = false;
    transfers_[t].for_each_tile([&](std::uint16_t tile) {
      for (const ExchangeActivity& a : activities_[tile]) shared = shared || a.transfer != t;
    });
    return shared;
  }

  const kelvo_exchange::Topology& topology_;
  std::span<const PendingTransfer> transfers_;
  const ce::ReceiveConfiguration& receive_;
  const ce::SchedulingProblem& problem_;
  const std::vector<std::vector<ExchangeActivity>>& activities_;
  std::vector<TransferActivities> where_;
  std::vector<std::optional<RowCycles>> cycles_;  // filled on first use
  std::vector<bool> on_chain_;                     // a transfer already on the chain is never revisited
};

struct Access {
  std::uint16_t tile = 0;
  std::uint64_t start = 0;  // byte address
  std::uint64_t end = 0;
  bool write = false;
};

std::vector<Access> accesses(const PendingTransfer& t) {
  std::vector<Access> out;
  const std::uint64_t bytes = std::uint64_t{4} * t.words;
  for (std::uint32_t s : t.source_addresses) out.push_back({t.source, s, s + bytes, false});
  for (const ce::PendingDestination& d : t.destinations) out.push_back({d.tile, d.address, d.address + bytes, true});
  return out;
}

}  // namespace

std::optional<EdgeConflict> edge_conflict(const PendingTransfer& earlier, const PendingTransfer& later) {
  const std::vector<Access> a = accesses(earlier);
  const std::vector<Access> b = accesses(later);
  const std::pair<bool, bool> order[] = {{true, false}, {true, true}, {false, true}};
  const EdgeKind kinds[] = {EdgeKind::ReadAfterWrite, EdgeKind::WriteAfterWrite, EdgeKind::WriteAfterRead};
  for (std::size_t k = 0; k < 3; ++k) {
    for (const Access& x : a) {
      if (x.write != order[k].first) continue;
      for (const Access& y : b) {
        if (y.write != order[k].second || y.tile != x.tile) continue;
        const std::uint64_t start = std::max(x.start, y.start);
        const std::uint64_t end = std::min(x.end, y.end);
        if (start < end) return EdgeConflict{kinds[k], x.tile, start, end};
      }
    }
  }
  return std::nullopt;
}

std::expected<std::vector<ChainLink>, AnalysisError> critical_chain(
    const kelvo_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    const ce::ReceiveConfiguration& receive, const ce::SchedulingProblem& problem,
    const std::vector<std::vector<ExchangeActivity>>& activities, std::uint32_t horizon) {
  ChainWalk walk(topology, transfers, receive, problem, activities);
  return walk.walk(horizon);
}

}  // namespace kelvo_analysis
