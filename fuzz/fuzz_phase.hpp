#pragma once
// What the scheduling targets share: the buffers their transfers use, the phase's fabric, the phase
// printed as a snapshot file when a check fails, and the scheduling errors that a valid phase can meet.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fuzz_bytes.hpp"
#include "codegen/exchange/error.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "exchange/topology.hpp"

namespace kelvo_fuzz {

// A few buffers per tile, 1 KiB apart (so 8-aligned) inside two 16 KiB memory elements, so that
// transfers share bytes and elements; a loopback destination uses a third element, away from every
// source buffer.
inline std::uint32_t buffer(Bytes& in) { return 0x10000 + 0x400 * in.below(12); }
inline constexpr std::uint32_t kLoopbackBuffer = 0x20000;

// The snapshot of one phase, in the schema the tool reads, so that a finding replays with it.
inline std::string snapshot_text(std::uint16_t tiles, const kelvo_codegen::exchange::ExchangeScheduleProblem& problem) {
  using kelvo_codegen::exchange::ExchangeItemWidth;
  std::string text = fmt::format(
      "{{\"schema_version\": 3, \"tile_count\": {}, \"phases\": [{{\"phase\": {}, \"transfers\": [\n", tiles,
      problem.phase);
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    const auto& t = problem.transfers[i];
    std::string destinations;
    for (const auto& d : t.destinations) {
      destinations += fmt::format("{}{{\"tile\": {}, \"address\": {}}}", destinations.empty() ? "" : ", ", d.tile,
                                  d.address);
    }
    text += fmt::format("  {{\"source\": {}, \"source_addresses\": [{}], \"destinations\": [{}], \"words\": {}, "
                        "\"width\": \"{}\"}}{}\n",
                        t.source, fmt::join(t.source_addresses, ", "), destinations, t.words,
                        t.width == ExchangeItemWidth::Word32 ? "Word32" : "Paired64",
                        i + 1 < problem.transfers.size() ? "," : "");
  }
  return text + "]}]}\n";
}

// Prints what went wrong and the phase it went wrong on, then aborts (libFuzzer keeps the input).
[[noreturn]] inline void finding(std::uint16_t tiles, const kelvo_codegen::exchange::ExchangeScheduleProblem& problem,
                                 const std::string& what) {
  std::fprintf(stderr, "%s\n%s", what.c_str(), snapshot_text(tiles, problem).c_str());
  std::abort();
}

// The fabric of a phase on `tiles` tiles: the first tiles of the Q780 table, as the pipeline builds it.
inline kelvo_exchange::Topology phase_topology(std::uint16_t tiles) {
  auto topology = kelvo_exchange::Topology::q780_prefix(tiles);
  if (!topology) finding(tiles, {}, "topology: " + topology.error().message());
  return std::move(*topology);
}

// A phase of up to 12 transfers drawn by `draw` from the bytes (until they run out), each kept when
// the pipeline's input checks pass for it alone and `keep` accepts it. The phase as a whole must pass
// the snapshot validation too.
template <typename Draw, typename Keep>
kelvo_codegen::exchange::ExchangeScheduleProblem small_phase(Bytes& in, std::uint16_t tiles, Draw draw, Keep keep) {
  using kelvo_codegen::exchange::ExchangeScheduleProblem;
  ExchangeScheduleProblem problem{in.below(1000), {}};
  for (std::uint32_t n = 1 + in.below(12); n > 0 && !in.empty(); --n) {
    auto t = draw(in);
    const ExchangeScheduleProblem one{problem.phase, {t}};
    if (kelvo_codegen::exchange::pending_from_problem(one, tiles) && keep(t)) problem.transfers.push_back(std::move(t));
  }
  const kelvo_codegen::exchange::ExchangeScheduleSnapshot snapshot{kelvo_codegen::exchange::kSnapshotSchemaVersion,
                                                                   tiles, {problem}};
  if (auto valid = snapshot.validate(); !valid) finding(tiles, problem, "validation: " + valid.error().message());
  return problem;
}

// A loopback multicast receives on its own sending tile; when that receive's teardown falls on the
// send's first cycles the program format cannot express the placement.
inline bool has_loopback(const kelvo_codegen::exchange::ExchangeScheduleProblem& problem) {
  return std::any_of(problem.transfers.begin(), problem.transfers.end(), [](const auto& t) {
    return std::any_of(t.destinations.begin(), t.destinations.end(), [&](const auto& d) { return d.tile == t.source; });
  });
}

// The scheduling errors a valid phase may end in: a loopback placement the program format cannot
// express, or the incremental-encoding work budget running out.
inline bool reachable_on_valid_input(const kelvo_codegen::exchange::ExchangeScheduleProblem& problem,
                                     const kelvo_codegen::exchange::ExchangeLoweringError& error) {
  using kelvo_codegen::exchange::ExchangeLoweringError;
  return (error.is_exchange_schedule(kelvo_exchange::ScheduleReason::UnencodableInitialSendControl) && has_loopback(problem)) ||
         (error.kind() == ExchangeLoweringError::Kind::Exchange &&
          error.exchange().kind() == kelvo_exchange::ExchangeError::Kind::ValidationBudgetExceeded);
}

}  // namespace kelvo_fuzz
