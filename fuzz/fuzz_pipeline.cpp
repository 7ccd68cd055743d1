// Small valid phases built from the bytes, scheduled end to end: when scheduling succeeds the schedule
// invariants hold and a second run gives the same phase record; when it fails, both runs fail alike
// and the error is one that a valid phase can meet (a loopback placement the program format cannot
// express, or the incremental-encoding work budget running out). Any other outcome prints the phase
// as a snapshot file and aborts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fuzz_bytes.hpp"
#include "codegen/exchange/invariants.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "exchange/topology.hpp"

namespace {

using namespace kelvo_codegen::exchange;

using kelvo_fuzz::Bytes;

// A few buffers per tile, 1 KiB apart inside two 16 KiB memory elements, so that transfers share bytes
// and elements; a loopback destination uses a third element, away from every source buffer.
std::uint32_t buffer(Bytes& in) { return 0x10000 + 0x400 * in.below(12); }
constexpr std::uint32_t kLoopbackBuffer = 0x20000;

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

std::string snapshot_text(std::uint16_t tiles, const ExchangeScheduleProblem& problem) {
  std::string text = fmt::format("{{\"schema_version\": 3, \"tile_count\": {}, \"phases\": [{{\"phase\": {}, \"transfers\": [\n",
                                 tiles, problem.phase);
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

[[noreturn]] void finding(std::uint16_t tiles, const ExchangeScheduleProblem& problem, const std::string& what) {
  std::fprintf(stderr, "%s\n%s", what.c_str(), snapshot_text(tiles, problem).c_str());
  std::abort();
}

// A loopback multicast receives on its own sending tile; when that receive's teardown falls on the
// send's first cycles the program format cannot express the placement.
bool has_loopback(const ExchangeScheduleProblem& problem) {
  return std::any_of(problem.transfers.begin(), problem.transfers.end(), [](const ExchangeScheduleTransfer& t) {
    return std::any_of(t.destinations.begin(), t.destinations.end(),
                       [&](const ExchangeScheduleDestination& d) { return d.tile == t.source; });
  });
}

bool reachable_on_valid_input(const ExchangeScheduleProblem& problem, const ExchangeLoweringError& error) {
  return (error.is_exchange_schedule(kelvo_exchange::ScheduleReason::UnencodableInitialSendControl) &&
          has_loopback(problem)) ||
         (error.kind() == ExchangeLoweringError::Kind::Exchange &&
          error.exchange().kind() == kelvo_exchange::ExchangeError::Kind::ValidationBudgetExceeded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const auto tiles = static_cast<std::uint16_t>(2 + in.below(23));
  const auto topology = kelvo_exchange::Topology::q780_prefix(tiles);
  if (!topology) finding(tiles, {}, "topology: " + topology.error().message());

  ExchangeScheduleProblem problem{in.below(1000), {}};
  for (std::uint32_t n = 1 + in.below(12); n > 0 && !in.empty(); --n) {
    auto t = transfer(in, tiles);
    const ExchangeScheduleProblem one{problem.phase, {t}};
    if (pending_from_problem(one, tiles) && routable(*topology, t)) problem.transfers.push_back(std::move(t));
  }
  const ExchangeScheduleSnapshot snapshot{kSnapshotSchemaVersion, tiles, {problem}};
  if (auto valid = snapshot.validate(); !valid) finding(tiles, problem, "validation: " + valid.error().message());

  auto first = schedule_exchange_problem(tiles, problem);
  auto second = schedule_exchange_problem(tiles, problem);
  if (first.has_value() != second.has_value()) finding(tiles, problem, "two runs differ in outcome");
  if (!first) {
    if (!(first.error() == second.error())) finding(tiles, problem, "two runs fail differently");
    if (!reachable_on_valid_input(problem, first.error())) finding(tiles, problem, "scheduling: " + first.error().message());
    return 0;
  }
  if (!(*first == *second)) finding(tiles, problem, "two runs give different phase records");
  if (auto invariants = validate_exchange_schedule(tiles, problem, *first); !invariants) {
    finding(tiles, problem, "invariants: " + invariants.error().message());
  }
  return 0;
}
