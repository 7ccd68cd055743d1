// Large phases from a short input: the first bytes choose the synthetic generator's seed, tile count,
// transfer count (up to a few thousand), largest word count and pattern mix, and the rest edit the
// generated phase (a word count changed, a transfer dropped, repeated or sent from another tile), so
// that the paths only big phases take (the greedy rerun with per-placement validation, the repair
// work budgets, the rebuild thresholds) are fuzzed too. The phase is scheduled by the plain pipeline
// or, on a fuzzed choice, through width selection and the recipe cache followed by a replay. Every
// schedule must pass the invariants and a failure must be one a valid phase can meet; a replay of the
// unchanged phase must reproduce the recorded programs. Any other outcome prints the phase as a
// snapshot file and aborts.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "fuzz_bytes.hpp"
#include "fuzz_phase.hpp"
#include "generator.hpp"
#include "codegen/exchange/invariants.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/reuse/schedule_cache.hpp"
#include "codegen/exchange/snapshot.hpp"

namespace {

using namespace kelvo_codegen::exchange;

using kelvo_fuzz::Bytes;
using kelvo_fuzz::finding;

constexpr std::uint32_t kMaxPhaseTransfers = 4000;
// Broadcasts and wide multicasts put up to 64 destinations on a transfer; the phase is cut after the
// transfer that reaches this many destinations so that one input stays well inside the time limit.
constexpr std::size_t kMaxPhaseDestinations = 12000;
// Edits after generation; each costs a check of the whole phase, so a few suffice.
constexpr std::uint32_t kMaxEdits = 12;

exchange_snapshot_gen::GeneratorOptions options(Bytes& in) {
  exchange_snapshot_gen::GeneratorOptions o;
  o.seed = in.below(0xFFFFFFFFu);
  // Few tiles make many transfers contend for each one; the full table spreads them out.
  o.tiles = static_cast<std::uint16_t>(in.byte() % 2 == 0 ? 2 + in.below(127) : 2 + in.below(kelvo_exchange::kQ780Tiles - 1));
  o.transfers = 1 + in.below(kMaxPhaseTransfers);
  o.max_words = 1 + in.below(kelvo_exchange::kMaxExchangeCount);
  bool any = false;
  for (std::uint32_t& weight : o.weights) {
    weight = in.byte() % 4;
    any = any || weight != 0;
  }
  if (!any) o.weights = exchange_snapshot_gen::GeneratorOptions{}.weights;
  return o;
}

// One edit of the phase; undone when the phase no longer passes the pipeline's input checks.
void edit(Bytes& in, std::uint16_t tiles, ExchangeScheduleProblem& problem) {
  if (problem.transfers.empty()) return;
  const std::size_t i = in.below(static_cast<std::uint32_t>(problem.transfers.size()));
  const ExchangeScheduleProblem before = problem;
  auto& transfers = problem.transfers;
  switch (in.byte() % 4) {
    case 0: transfers[i].words = 1 + in.below(kelvo_exchange::kMaxExchangeCount); break;
    case 1: transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(i)); break;
    case 2: {
      const ExchangeScheduleTransfer copy = transfers[i];
      transfers.insert(transfers.begin() + in.below(static_cast<std::uint32_t>(transfers.size())), copy);
      break;
    }
    default: transfers[i].source = static_cast<std::uint16_t>(in.below(tiles)); break;
  }
  if (!pending_from_problem(problem, tiles)) problem = before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const auto o = options(in);
  const bool through_cache = in.byte() % 3 == 0;
  auto snapshot = exchange_snapshot_gen::generate(o);
  if (!snapshot) finding(o.tiles, {}, "generator: " + snapshot.error());
  ExchangeScheduleProblem problem = std::move(snapshot->phases.front());
  std::size_t destinations = 0;
  for (std::size_t i = 0; i < problem.transfers.size(); ++i) {
    destinations += problem.transfers[i].destinations.size();
    if (destinations >= kMaxPhaseDestinations) {
      problem.transfers.resize(i + 1);
      break;
    }
  }
  // A prefix of a generated phase is a valid phase as well.
  if (auto valid = pending_from_problem(problem, o.tiles); !valid) {
    finding(o.tiles, problem, "a cut generated phase: " + valid.error().message());
  }
  for (std::uint32_t n = 0; n < kMaxEdits && !in.empty(); ++n) edit(in, o.tiles, problem);

  if (!through_cache) {
    auto phase = schedule_exchange_problem(o.tiles, problem);
    if (!phase) {
      if (!kelvo_fuzz::reachable_on_valid_input(problem, phase.error())) {
        finding(o.tiles, problem, "scheduling: " + phase.error().message());
      }
      return 0;
    }
    if (auto invariants = validate_exchange_schedule(o.tiles, problem, *phase); !invariants) {
      finding(o.tiles, problem, "invariants: " + invariants.error().message());
    }
    return 0;
  }

  reuse::ExchangeScheduleCache cache;
  auto selected = cache.schedule_problem(o.tiles, problem);
  if (!selected) {
    if (!kelvo_fuzz::reachable_on_valid_input(problem, selected.error())) {
      finding(o.tiles, problem, "width selection: " + selected.error().message());
    }
    return 0;
  }
  if (auto invariants = validate_exchange_schedule(o.tiles, selected->problem, selected->phase); !invariants) {
    finding(o.tiles, problem, "invariants after width selection: " + invariants.error().message());
  }
  auto replayed = cache.schedule_problem(o.tiles, problem);
  if (!replayed || !replayed->phase.reused || replayed->phase.programs != selected->phase.programs) {
    finding(o.tiles, problem, "the unchanged phase is not replayed from its recipe");
  }
  return 0;
}
