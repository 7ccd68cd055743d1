#include "codegen/exchange/invariants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "codegen/exchange/pending.hpp"
#include "exchange/diagnostic/decoder.hpp"
#include "exchange/topology.hpp"

namespace kelvo_codegen::exchange {

namespace {

using Failure = std::unexpected<ExchangeLoweringError>;

template <typename... Args>
Failure violation(fmt::format_string<Args...> text, Args&&... args) {
  return Failure(ExchangeLoweringError::invariant(fmt::format(text, std::forward<Args>(args)...)));
}

// The partner of a paired source, from the full Q780 table; built on first use so that a phase
// without paired transfers needs no topology at all.
class PartnerLookup {
 public:
  std::expected<std::uint16_t, kelvo_exchange::ExchangeError> partner_of(std::uint16_t tile) {
    if (!topology_) topology_ = kelvo_exchange::Topology::q780();
    return topology_->paired_logical(tile);
  }

 private:
  std::optional<kelvo_exchange::Topology> topology_;
};

// Interval pairs of one kind must follow each other without overlap; touching is fine.
bool bus_intervals_overlap(std::vector<std::pair<std::uint32_t, std::uint32_t>>& intervals) {
  std::sort(intervals.begin(), intervals.end());
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (intervals[i].first < intervals[i - 1].second) return true;
  }
  return false;
}

using Check = std::expected<void, ExchangeLoweringError>;

// Record completeness: one entry per tile in every per-tile list, no repeat patches in a standalone
// phase, and the phase horizon is the greatest tile horizon.
Check check_phase_records(std::uint16_t tile_count, std::uint32_t id, const PhysicalExchangePhase& phase) {
  if (phase.phase != id) return violation("phase id {} differs from snapshot phase {}", phase.phase, id);

  const std::pair<const char*, std::size_t> lengths[] = {
      {"active", phase.active.size()},
      {"programs", phase.programs.size()},
      {"incoming bases", phase.incoming_bases.size()},
      {"tile horizons", phase.tile_horizons.size()},
      {"activities", phase.activities.size()},
      {"repeat patches", phase.repeat_patches.size()},
  };
  for (const auto& [label, length] : lengths) {
    if (length != tile_count) return violation("phase {} has {} {} entries for {} tiles", id, length, label, tile_count);
  }

  for (const auto& patches : phase.repeat_patches) {
    if (!patches.empty()) return violation("standalone phase {} unexpectedly contains repeat patches", id);
  }

  const std::uint32_t maximum_tile_horizon =
      phase.tile_horizons.empty() ? 0 : *std::max_element(phase.tile_horizons.begin(), phase.tile_horizons.end());
  if (phase.horizon != maximum_tile_horizon) {
    return violation("phase {} horizon {} differs from maximum tile horizon {}", id, phase.horizon,
                     maximum_tile_horizon);
  }
  return {};
}

// The partner tiles of every paired source: they are active although they may hold no activity.
std::expected<std::set<std::uint16_t>, ExchangeLoweringError> partner_tiles_of(
    std::span<const ExchangeScheduleTransfer> transfers, PartnerLookup& partners) {
  std::set<std::uint16_t> partner_tiles;
  for (const auto& transfer : transfers) {
    if (transfer.width != ExchangeItemWidth::Paired64) continue;
    auto partner = partners.partner_of(transfer.source);
    if (!partner) return std::unexpected(ExchangeLoweringError(partner.error()));
    partner_tiles.insert(*partner);
  }
  return partner_tiles;
}

// Activities counted per transfer, and per destination through offsets into one flat table.
struct ActivityCounts {
  std::vector<std::uint64_t> sends;         // per transfer
  std::vector<std::uint64_t> partner_busy;  // per transfer
  std::vector<std::size_t> receive_offset;  // n + 1 entries: transfer t's destinations start here
  std::vector<std::uint64_t> receives;      // per destination entry

  explicit ActivityCounts(std::span<const ExchangeScheduleTransfer> transfers)
      : sends(transfers.size(), 0), partner_busy(transfers.size(), 0), receive_offset(transfers.size() + 1, 0) {
    for (std::size_t t = 0; t < transfers.size(); ++t) {
      receive_offset[t + 1] = receive_offset[t] + transfers[t].destinations.size();
    }
    receives.assign(receive_offset[transfers.size()], 0);
  }
};

// The tile's program decodes to its horizon, and the tile is active exactly when it has an activity or
// lends its send side to a partner, which is exactly when its horizon is not 0.
Check check_tile_program(std::uint32_t id, std::uint16_t tile, const PhysicalExchangePhase& phase,
                         const std::set<std::uint16_t>& partner_tiles) {
  const std::uint32_t tile_horizon = phase.tile_horizons[tile];
  auto decoded = kelvo_exchange::diagnostic::diagnose_plan_program(phase.programs[tile], std::nullopt);
  if (!decoded) return std::unexpected(ExchangeLoweringError(decoded.error()));
  if (decoded->horizon != tile_horizon) {
    return violation("phase {} tile {} decoded horizon {} differs from {}", id, tile, decoded->horizon, tile_horizon);
  }

  const bool expected_active = !phase.activities[tile].empty() || partner_tiles.contains(tile);
  const bool active = phase.active[tile];
  if (active != expected_active || active != (tile_horizon != 0)) {
    return violation("phase {} tile {} has inconsistent active state", id, tile);
  }
  return {};
}

// Every activity of the tile lies within its horizon and matches its transfer in its role; each is
// counted for the completeness check.
Check count_tile_activities(std::uint32_t id, std::uint16_t tile, std::uint32_t tile_horizon,
                            std::span<const ExchangeActivity> activities,
                            std::span<const ExchangeScheduleTransfer> transfers, PartnerLookup& partners,
                            ActivityCounts& counts) {
  const std::size_t n = transfers.size();
  for (const ExchangeActivity& a : activities) {
    if (!(a.start <= a.end && a.end <= a.memory_end && a.memory_end <= tile_horizon)) {
      return violation("phase {} tile {} transfer {} has invalid cycle interval", id, tile, a.transfer);
    }
    if (a.transfer >= n) return violation("phase {} tile {} references missing transfer {}", id, tile, a.transfer);
    const ExchangeScheduleTransfer& transfer = transfers[a.transfer];
    if (a.words != transfer.words) {
      return violation("phase {} tile {} transfer {} has wrong word count", id, tile, a.transfer);
    }
    const bool at_first_source = !transfer.source_addresses.empty() && a.address == transfer.source_addresses.front();
    switch (a.kind) {
      case ExchangeActivityKind::Send:
        if (tile != transfer.source || !at_first_source) {
          return violation("phase {} transfer {} has a mismatched send activity", id, a.transfer);
        }
        ++counts.sends[a.transfer];
        break;
      case ExchangeActivityKind::Receive: {
        const auto& destinations = transfer.destinations;
        auto match = std::find_if(destinations.begin(), destinations.end(),
                                  [&](const auto& d) { return d.tile == tile && d.address == a.address; });
        if (match == destinations.end()) {
          return violation("phase {} transfer {} has an unexpected receive activity on tile {}", id, a.transfer,
                           tile);
        }
        ++counts.receives[counts.receive_offset[a.transfer] + static_cast<std::size_t>(match - destinations.begin())];
        break;
      }
      case ExchangeActivityKind::PartnerBusy: {
        bool matches = transfer.width == ExchangeItemWidth::Paired64;
        if (matches) {
          auto partner = partners.partner_of(transfer.source);
          if (!partner) return std::unexpected(ExchangeLoweringError(partner.error()));
          matches = *partner == tile && at_first_source;
        }
        if (!matches) return violation("phase {} transfer {} has a mismatched partner-busy activity", id, a.transfer);
        ++counts.partner_busy[a.transfer];
        break;
      }
    }
  }
  return {};
}

// The tile's send bus, and its receive bus, carry one transfer at a time. `bus` is working memory.
Check check_bus_exclusive(std::uint32_t id, std::uint16_t tile, std::span<const ExchangeActivity> activities,
                          std::vector<std::pair<std::uint32_t, std::uint32_t>>& bus) {
  for (const auto kind : {ExchangeActivityKind::Send, ExchangeActivityKind::Receive}) {
    bus.clear();
    for (const ExchangeActivity& a : activities) {
      if (a.kind == kind) bus.emplace_back(a.start, a.end);
    }
    if (bus_intervals_overlap(bus)) {
      return violation("phase {} tile {} has overlapping {} bus intervals", id, tile, activity_kind_name(kind));
    }
  }
  return {};
}

// A tile may not read a memory element for a send while a receive writes that element; every Repeat
// iteration's source address counts.
Check check_memory_exclusive(std::uint32_t id, std::uint16_t tile, std::span<const ExchangeActivity> activities,
                             std::span<const ExchangeScheduleTransfer> transfers) {
  for (const ExchangeActivity& s : activities) {
    if (s.kind != ExchangeActivityKind::Send) continue;
    for (const ExchangeActivity& r : activities) {
      if (r.kind != ExchangeActivityKind::Receive) continue;
      if (!(s.start < r.memory_end && r.start < s.memory_end)) continue;
      for (std::uint32_t source_address : transfers[s.transfer].source_addresses) {
        if (spans_share_effective_memory_element(source_address, s.words, r.address, r.words)) {
          return violation("phase {} tile {} overlaps send/receive access to one SRAM element", id, tile);
        }
      }
    }
  }
  return {};
}

// While a tile lends its send side to its paired partner it may not transmit for itself.
Check check_borrowed_transmit(std::uint32_t id, std::uint16_t tile, std::span<const ExchangeActivity> activities) {
  for (const ExchangeActivity& p : activities) {
    if (p.kind != ExchangeActivityKind::PartnerBusy) continue;
    for (const ExchangeActivity& q : activities) {
      if (q.transfer != p.transfer && q.kind != ExchangeActivityKind::Receive && q.start < p.end && p.start < q.end) {
        return violation("phase {} tile {} overlaps borrowed and local transmit intervals", id, tile);
      }
    }
  }
  return {};
}

// Every transfer has exactly one send, one partner-busy activity when paired and none otherwise, and
// one receive per destination.
Check check_activity_counts(std::uint32_t id, std::span<const ExchangeScheduleTransfer> transfers,
                            const ActivityCounts& counts) {
  const std::size_t n = transfers.size();
  for (std::size_t t = 0; t < n; ++t) {
    if (counts.sends[t] != 1) return violation("phase {} transfer {} has {} send activities", id, t, counts.sends[t]);
  }
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t expected = transfers[t].width == ExchangeItemWidth::Paired64 ? 1 : 0;
    if (counts.partner_busy[t] != expected) {
      return violation("phase {} transfer {} has {} partner-busy activities, expected {}", id, t,
                       counts.partner_busy[t], expected);
    }
  }
  for (std::size_t t = 0; t < n; ++t) {
    for (std::size_t k = counts.receive_offset[t]; k < counts.receive_offset[t + 1]; ++k) {
      if (counts.receives[k] != 1) {
        return violation("phase {} transfer {} does not have exactly one activity per destination", id, t);
      }
    }
  }
  return {};
}

}  // namespace

std::expected<void, ExchangeLoweringError> validate_exchange_schedule(std::uint16_t tile_count,
                                                                      const ExchangeScheduleProblem& problem,
                                                                      const PhysicalExchangePhase& phase) {
  const std::uint32_t id = problem.phase;
  const std::span<const ExchangeScheduleTransfer> transfers = problem.transfers;
  if (auto records = check_phase_records(tile_count, id, phase); !records) return records;

  PartnerLookup partners;
  auto partner_tiles = partner_tiles_of(transfers, partners);
  if (!partner_tiles) return std::unexpected(partner_tiles.error());

  ActivityCounts counts(transfers);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bus;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const std::span<const ExchangeActivity> activities = phase.activities[tile];
    if (auto program = check_tile_program(id, tile, phase, *partner_tiles); !program) return program;
    if (auto counted = count_tile_activities(id, tile, phase.tile_horizons[tile], activities, transfers, partners,
                                             counts);
        !counted) {
      return counted;
    }
    if (auto exclusive = check_bus_exclusive(id, tile, activities, bus); !exclusive) return exclusive;
    if (auto exclusive = check_memory_exclusive(id, tile, activities, transfers); !exclusive) return exclusive;
    if (auto borrowed = check_borrowed_transmit(id, tile, activities); !borrowed) return borrowed;
  }
  return check_activity_counts(id, transfers, counts);
}

}  // namespace kelvo_codegen::exchange
