// Width selection and the schedule recipe cache on small ordinary-width phases built from the bytes,
// many of whose transfers qualify for pairing. One cache sees the phase four times: as captured, the
// same again (a replay), with every address moved by a fuzzed offset, and with a fuzzed subset of the
// transfers moved by another offset (which may break the pairing rules a recipe relied on). Every
// result must pass the schedule invariants; a replayed schedule keeps the recipe's horizon, and a
// replay of the unchanged phase gives the recorded programs; a fresh selection is never longer than
// the plain pipeline's schedule and equals it when it keeps every transfer ordinary; a failure is the
// plain pipeline's failure on the same phase, and one that a valid phase can meet. Any other outcome
// prints the phase as a snapshot file and aborts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_bytes.hpp"
#include "fuzz_phase.hpp"
#include "codegen/exchange/invariants.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/reuse/schedule_cache.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "exchange/topology.hpp"

namespace {

using namespace kelvo_codegen::exchange;

using kelvo_fuzz::buffer;
using kelvo_fuzz::Bytes;
using kelvo_fuzz::finding;
using kelvo_fuzz::kLoopbackBuffer;

// A Word32 transfer. Most are built to qualify for pairing (even word count of at least 128,
// destinations in partner pairs at one 8-aligned address); a fuzzed flaw sometimes spoils one rule.
ExchangeScheduleTransfer transfer(Bytes& in, const kelvo_exchange::Topology& topology, std::uint16_t tiles) {
  ExchangeScheduleTransfer t;
  t.source = static_cast<std::uint16_t>(in.below(tiles));
  t.source_addresses = {buffer(in)};
  if (in.byte() % 3 != 0) {
    t.words = kMinPairedTransferWords + 2 * in.below(96);
    const std::uint32_t address = buffer(in);
    for (std::uint32_t n = 1 + in.below(2); n > 0; --n) {
      const auto d = static_cast<std::uint16_t>(in.below(tiles));
      t.destinations.push_back({d, address});
      if (auto partner = topology.paired_logical(d); partner && *partner < tiles) {
        t.destinations.push_back({*partner, address});
      }
    }
    switch (in.byte() % 8) {
      case 0: t.words += 1; break;                                   // odd word count
      case 1: t.destinations.back().address += 4; break;             // pair split over two addresses
      case 2: t.source_addresses.front() += 4; break;                // source not 8-aligned
      case 3: t.words = 1 + in.below(kMinPairedTransferWords); break;  // too short to pair
      default: break;
    }
  } else {
    t.words = 1 + in.below(200);
    for (std::uint32_t n = 1 + in.below(3); n > 0; --n) {
      const auto d = static_cast<std::uint16_t>(in.below(tiles));
      t.destinations.push_back({d, d == t.source ? kLoopbackBuffer : buffer(in)});
    }
  }
  if (in.byte() % 6 == 0) t.source_addresses.push_back(buffer(in));  // a second Repeat iteration
  return t;
}

// A fuzzed offset in bytes: usually a multiple of 8, which keeps pairing intact, sometimes only of 4.
std::uint32_t offset(Bytes& in) {
  const std::uint32_t step = in.byte() % 4 == 0 ? 4 : 8;
  return step * (1 + in.below(0x8000));
}

// The phase with the addresses of the selected transfers (every one when `selected` is empty) moved up.
ExchangeScheduleProblem relocated(const ExchangeScheduleProblem& problem, std::uint32_t by,
                                  const std::vector<bool>& selected) {
  ExchangeScheduleProblem copy = problem;
  for (std::size_t i = 0; i < copy.transfers.size(); ++i) {
    if (!selected.empty() && !selected[i]) continue;
    for (std::uint32_t& address : copy.transfers[i].source_addresses) address += by;
    for (ExchangeScheduleDestination& d : copy.transfers[i].destinations) d.address += by;
  }
  return copy;
}

bool all_ordinary(const ExchangeScheduleProblem& problem) {
  for (const ExchangeScheduleTransfer& t : problem.transfers) {
    if (t.width != ExchangeItemWidth::Word32) return false;
  }
  return true;
}

// One cache and the horizon of the recipe it holds for the phase, followed through the runs.
class CacheRuns {
 public:
  explicit CacheRuns(std::uint16_t tiles) : tiles_(tiles) {}

  // Schedules `problem` through the cache and checks the outcome; returns the phase record.
  std::optional<PhysicalExchangePhase> run(const ExchangeScheduleProblem& problem) {
    auto plain = schedule_exchange_problem(tiles_, problem);
    auto cached = cache_.schedule_problem(tiles_, problem);
    if (!cached) {
      if (plain || !(plain.error() == cached.error())) {
        finding(tiles_, problem, "the cache fails where the plain pipeline does not: " + cached.error().message());
      }
      // A relocation may move a buffer into its transfer's other memory element; both refuse that phase.
      const bool valid = pending_from_problem(problem, tiles_).has_value();
      if (valid && !kelvo_fuzz::reachable_on_valid_input(problem, cached.error())) {
        finding(tiles_, problem, "scheduling: " + cached.error().message());
      }
      return std::nullopt;
    }
    const PhysicalExchangePhase& phase = cached->phase;
    if (auto invariants = validate_exchange_schedule(tiles_, cached->problem, phase); !invariants) {
      finding(tiles_, problem, "invariants: " + invariants.error().message());
    }
    if (phase.reused) {
      if (!recipe_horizon_ || phase.horizon != *recipe_horizon_) {
        finding(tiles_, problem, "a replayed schedule differs in horizon from its recipe");
      }
    } else {
      recipe_horizon_ = phase.horizon;
      if (plain && phase.horizon > plain->horizon) finding(tiles_, problem, "width selection made the phase longer");
      if (plain && all_ordinary(cached->problem) && !(phase == *plain)) {
        finding(tiles_, problem, "an all-ordinary selection differs from the plain pipeline");
      }
    }
    return std::move(cached->phase);
  }

 private:
  std::uint16_t tiles_;
  reuse::ExchangeScheduleCache cache_;
  std::optional<std::uint32_t> recipe_horizon_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const auto tiles = static_cast<std::uint16_t>(4 + in.below(29));
  const auto topology = kelvo_fuzz::phase_topology(tiles);

  const ExchangeScheduleProblem problem = kelvo_fuzz::small_phase(
      in, tiles, [&](Bytes& bytes) { return transfer(bytes, topology, tiles); },
      [](const ExchangeScheduleTransfer&) { return true; });

  CacheRuns runs(tiles);
  const auto captured = runs.run(problem);
  if (!captured) return 0;
  const auto replayed = runs.run(problem);
  if (!replayed || !replayed->reused || replayed->programs != captured->programs) {
    finding(tiles, problem, "the unchanged phase is not replayed from its recipe");
  }

  const std::uint32_t whole = offset(in);
  runs.run(relocated(problem, whole, {}));

  std::vector<bool> selected(problem.transfers.size());
  for (std::size_t i = 0; i < selected.size(); ++i) selected[i] = in.byte() % 2 == 1;
  const std::uint32_t part = offset(in);
  runs.run(relocated(problem, part, selected));
  return 0;
}
