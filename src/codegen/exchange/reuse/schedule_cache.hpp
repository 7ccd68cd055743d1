#pragma once
// The schedule recipe cache: remembers, per exchange phase, the decisions of the last full
// optimisation (the width of every transfer and the transfer order) so that a later phase of the same
// shape, typically the same phase with its addresses relocated, skips width selection and the order
// search. A recipe is replayed only when it reproduces the recorded tile programs up to address
// fields; otherwise the phase is optimised again and the recipe replaced.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "codegen/exchange/error.hpp"
#include "codegen/exchange/materialize.hpp"
#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/pipeline.hpp"
#include "codegen/exchange/snapshot.hpp"
#include "codegen/exchange/widths.hpp"
#include "exchange/topology.hpp"

namespace kelvo_codegen::exchange::reuse {

// Fingerprint of a phase's shape: SipHash-1-3 (zero keys) over the little-endian tile count (16 bits),
// the number of transfers (64 bits) and, per transfer, its source (16), words (32), number of source
// addresses (64), number of destinations (64) and each destination tile (16). Addresses stay out, so
// a relocated phase hashes like its capture.
std::uint64_t shape_hash(std::uint16_t tile_count, std::span<const PendingTransfer> transfers);

// The tile programs of a schedule with every address field cleared, one entry per logical tile; a tile
// without a program counts as the lone return word. Finishes a copy of the schedule's builder.
std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    const MaterializedSchedule& schedule);
// The same from programs a schedule's builder already finished into.
std::vector<std::vector<std::uint32_t>> normalized_rows(const kelvo_exchange::FinishedPrograms& finished);

// A schedule rebuilt from a recipe, before it is compared with the recipe's rows.
struct ReplayedSchedule {
  std::vector<PendingTransfer> transfers;  // with the recipe's widths
  ReceiveConfiguration receive;
  MaterializedSchedule schedule;
  std::vector<std::vector<std::uint32_t>> rows;  // normalized_rows of `schedule`
  kelvo_exchange::FinishedPrograms finished;     // `schedule`'s builder finished, which `rows` came from
};

// The decisions of one full optimisation of a phase. Immutable once built and shared by reference
// count, so a replaced recipe lives on while a replay still reads it.
struct ScheduleRecipe {
  std::vector<ExchangeItemWidth> widths;         // per transfer, the width actually scheduled
  std::vector<std::uint32_t> order;              // transfer indices in placement order
  std::vector<std::vector<std::uint32_t>> rows;  // per logical tile, normalised program words
  std::uint64_t shape_hash = 0;

  // Rebuilds the recorded schedule for `transfers`: takes each transfer's paired alternative where the
  // recipe chose Paired64 and materialises the recorded order (once more with incremental validation
  // after an instruction-alignment failure). Nothing when a chosen alternative no longer exists; an
  // error when rebuilding failed.
  std::expected<std::optional<ReplayedSchedule>, ExchangeLoweringError> replay(
      const kelvo_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
      std::uint16_t tile_count) const;
};

// A problem as actually scheduled (the chosen widths show in its transfers) and its phase result.
struct CachedScheduleResult {
  ExchangeScheduleProblem problem;
  PhysicalExchangePhase phase;
};

// Recipes by phase id. A new cache is empty; its owner may empty it at any time.
class ExchangeScheduleCache {
 public:
  // Schedules one phase on the first `tile_count` Q780 tiles through `select`. The capture must hold
  // Word32 transfers only; errors before the selection leave the cache unchanged.
  std::expected<CachedScheduleResult, ExchangeLoweringError> schedule_problem(std::uint16_t tile_count,
                                                                              const ExchangeScheduleProblem& problem);

  // Replays the phase's recipe when it matches (strategy "reused"); otherwise selects widths from
  // scratch and records a new recipe. Only errors of the full selection are returned.
  std::expected<OwnedPendingSchedule, ExchangeLoweringError> select(ExchangePhaseId phase,
                                                                    const kelvo_exchange::Topology& topology,
                                                                    std::vector<PendingTransfer> transfers,
                                                                    std::uint16_t tile_count);

  void clear() { recipes_.clear(); }
  const std::map<ExchangePhaseId, std::shared_ptr<const ScheduleRecipe>>& recipes() const { return recipes_; }

 private:
  std::expected<OwnedPendingSchedule, ExchangeLoweringError> optimize_and_record(
      ExchangePhaseId phase, const kelvo_exchange::Topology& topology, std::vector<PendingTransfer> transfers,
      std::uint16_t tile_count, std::uint64_t hash);

  std::map<ExchangePhaseId, std::shared_ptr<const ScheduleRecipe>> recipes_;
};

}  // namespace kelvo_codegen::exchange::reuse
