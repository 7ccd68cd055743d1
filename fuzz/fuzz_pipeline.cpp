// Small valid phases built from the bytes, scheduled end to end: when scheduling succeeds the schedule
// invariants hold and a second run gives the same phase record; when it fails, both runs fail alike
// and the error is one that a valid phase can meet (a loopback placement the program format cannot
// express, or the incremental-encoding work budget running out). Any other outcome prints the phase
// as a snapshot file and aborts.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_bytes.hpp"
#include "fuzz_phase.hpp"
#include "codegen/exchange/invariants.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "exchange/topology.hpp"

namespace {

using namespace kelvo_codegen::exchange;

using kelvo_fuzz::buffer;
using kelvo_fuzz::Bytes;
using kelvo_fuzz::finding;
using kelvo_fuzz::kLoopbackBuffer;

ExchangeScheduleTransfer transfer(Bytes& in, std::uint16_t tiles) {
  ExchangeScheduleTransfer t;
  const std::uint32_t kind = in.byte() % 8;
  if (kind == 7 && tiles >= 4) {
    // Paired: a source pair into one or two other whole pairs.
    const std::uint32_t pairs = tiles / 2;
    const std::uint32_t source_pair = in.below(pairs);
    t.source = static_cast<std::uint16_t>(2 * source_pair + in.below(2));
    t.width = ExchangeItemWidth::Paired64;
    t.words = 128 + 2 * in.below(64);
    const std::uint32_t address = buffer(in);
    for (std::uint32_t n = 1 + in.below(2); n > 0; --n) {
      const std::uint32_t p = in.below(pairs);
      t.destinations.push_back({static_cast<std::uint16_t>(2 * p), address});
      t.destinations.push_back({static_cast<std::uint16_t>(2 * p + 1), address});
    }
    t.source_addresses = {buffer(in)};
    return t;
  }
  t.source = static_cast<std::uint16_t>(in.below(tiles));
  t.words = in.byte() == 0xFF ? 1 + in.below(kelvo_exchange::kMaxExchangeCount) : 1 + in.below(200);
  const std::uint32_t fanout = kind < 5 ? 1 : 2 + in.below(3);
  for (std::uint32_t n = 0; n < fanout; ++n) {
    const auto d = static_cast<std::uint16_t>(in.below(tiles));
    t.destinations.push_back({d, d == t.source ? kLoopbackBuffer : buffer(in)});
  }
  t.source_addresses = {buffer(in)};
  if (in.byte() % 5 == 0) t.source_addresses.push_back(buffer(in));  // a second Repeat iteration
  return t;
}

// Paired routes exist only between whole pairs; a phase whose paired transfer has none is valid input
// but not what this target explores.
bool routable(const kelvo_exchange::Topology& topology, const ExchangeScheduleTransfer& t) {
  if (t.width != ExchangeItemWidth::Paired64) return true;
  std::vector<std::uint16_t> receivers;
  for (const auto& d : t.destinations) receivers.push_back(d.tile);
  return topology.paired_multicast(t.source, receivers, t.words / 2).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const auto tiles = static_cast<std::uint16_t>(2 + in.below(23));
  const auto topology = kelvo_fuzz::phase_topology(tiles);

  const ExchangeScheduleProblem problem = kelvo_fuzz::small_phase(
      in, tiles, [&](Bytes& bytes) { return transfer(bytes, tiles); },
      [&](const ExchangeScheduleTransfer& t) { return routable(topology, t); });

  auto first = schedule_exchange_problem(tiles, problem);
  auto second = schedule_exchange_problem(tiles, problem);
  if (first.has_value() != second.has_value()) finding(tiles, problem, "two runs differ in outcome");
  if (!first) {
    if (!(first.error() == second.error())) finding(tiles, problem, "two runs fail differently");
    if (!kelvo_fuzz::reachable_on_valid_input(problem, first.error())) {
      finding(tiles, problem, "scheduling: " + first.error().message());
    }
    return 0;
  }
  if (!(*first == *second)) finding(tiles, problem, "two runs give different phase records");
  if (auto invariants = validate_exchange_schedule(tiles, problem, *first); !invariants) {
    finding(tiles, problem, "invariants: " + invariants.error().message());
  }
  return 0;
}
