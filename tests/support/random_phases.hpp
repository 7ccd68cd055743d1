#pragma once
// Seeded random phases for property tests of the scheduler: point-to-point, multicast and paired
// transfers whose buffers overlap often enough to create memory dependencies and hazards. Every
// generated problem passes the per-transfer checks of the snapshot model.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "exchange/topology.hpp"

namespace kelvo_test {

inline kelvo_codegen::exchange::ExchangeScheduleProblem random_phase(std::uint32_t seed, std::uint16_t tile_count,
                                                                     std::size_t transfers) {
  using namespace kelvo_codegen::exchange;
  const auto topology = kelvo_exchange::Topology::q780_prefix(tile_count).value();
  auto routable = [&](const ExchangeScheduleTransfer& t) {
    if (t.width != ExchangeItemWidth::Paired64) return true;
    std::vector<std::uint16_t> receivers;
    for (const auto& d : t.destinations) receivers.push_back(d.tile);
    return topology.paired_multicast(t.source, receivers, t.words / 2).has_value();
  };
  std::mt19937 rng(seed);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  ExchangeScheduleProblem problem;
  problem.phase = seed;
  while (problem.transfers.size() < transfers) {
    ExchangeScheduleTransfer t;
    // A few buffers per tile, 1 KiB apart, so transfers share bytes and memory elements.
    auto buffer = [&] { return 0x10000 + 0x400 * below(12); };
    if (below(6) == 0 && tile_count >= 6) {
      // Paired: the source pair sends to one or two other whole pairs.
      const std::uint32_t pairs = tile_count / 2;
      const std::uint32_t source_pair = below(pairs);
      t.source = static_cast<std::uint16_t>(2 * source_pair + below(2));
      t.width = ExchangeItemWidth::Paired64;
      t.words = 128 + 2 * below(64);
      const std::uint32_t fanout = 1 + below(std::min<std::uint32_t>(2, pairs - 1));
      std::vector<std::uint32_t> chosen;
      while (chosen.size() < fanout) {
        const std::uint32_t p = below(pairs);
        if (p != source_pair && std::find(chosen.begin(), chosen.end(), p) == chosen.end()) chosen.push_back(p);
      }
      const std::uint32_t address = buffer() & ~7U;
      for (std::uint32_t p : chosen) {
        t.destinations.push_back({static_cast<std::uint16_t>(2 * p), address});
        t.destinations.push_back({static_cast<std::uint16_t>(2 * p + 1), address});
      }
      t.source_addresses = {buffer() & ~7U};
    } else {
      t.source = static_cast<std::uint16_t>(below(tile_count));
      t.words = 1 + below(200);
      const std::uint32_t fanout = below(4) == 0 ? 2 + below(3) : 1;
      while (t.destinations.size() < fanout) {
        const auto d = static_cast<std::uint16_t>(below(tile_count));
        const bool taken = std::any_of(t.destinations.begin(), t.destinations.end(),
                                       [&](const ExchangeScheduleDestination& e) { return e.tile == d; });
        if (d != t.source && !taken) t.destinations.push_back({d, buffer()});
      }
      t.source_addresses = {buffer()};
      if (below(5) == 0) t.source_addresses.push_back(buffer());  // a second Repeat iteration
    }
    ExchangeScheduleProblem one{problem.phase, {t}};
    if (pending_from_problem(one, tile_count) && routable(t)) problem.transfers.push_back(std::move(t));
  }
  return problem;
}

}  // namespace kelvo_test
