/*
 * Turns a captured exchange phase into a finished one, skipping the costly search when an earlier
 * phase with the same id and shape already made the decisions. A capture is validated and
 * converted to pending transfers, then hashed without its addresses and looked up by phase id. On
 * a match, the recorded widths and order are replayed on the new addresses, and the result is
 * accepted only if its address-free program words equal the recorded ones. A missing, mismatched
 * or failing recipe leads to full width selection, whose outcome replaces the recipe only once it
 * has succeeded.
 */
#include "codegen/exchange/reuse/schedule_cache.hpp"

#include <utility>

#include "codegen/exchange/greedy.hpp"
#include "codegen/exchange/optimize.hpp"
#include "codegen/exchange/problem.hpp"
#include "common/siphash.hpp"
#include "exchange/patching.hpp"
#include "runtime/log.hpp"

namespace kelvo_codegen::exchange::reuse {

namespace {

constexpr std::string_view kTarget = "kelvo_codegen::exchange::reuse";

// Used only when a replay returns an error. A vanished paired alternative or differing rows lead
// to the same full selection without this event.
void log_rejection(ExchangePhaseId phase, const ExchangeLoweringError& error) {
  KELVO_LOG(kTarget, kelvo_runtime::log::Level::debug, "exchange choices require reoptimization after placement",
            {"phase", phase}, {"error", error.message()});
}

}  // namespace

// Widths stay out of the hash as well as addresses, so it covers nothing that the selection itself
// decides.
std::uint64_t shape_hash(std::uint16_t tile_count, std::span<const PendingTransfer> transfers) {
  kelvo_common::SipHasher hasher;
  hasher.write_u16(tile_count);
  hasher.write_u64(transfers.size());
  for (const PendingTransfer& t : transfers) {
    hasher.write_u16(t.source);
    hasher.write_u32(t.words);
    hasher.write_u64(t.source_addresses.size());
    // The count goes in ahead of the tiles so that the end of each list is part of the hash: two
    // destinations followed by one cannot feed the same sequence as one followed by two.
    hasher.write_u64(t.destinations.size());
    for (const PendingDestination& d : t.destinations) hasher.write_u16(d.tile);
  }
  return hasher.finish();
}

std::expected<std::vector<std::vector<std::uint32_t>>, ExchangeLoweringError> normalized_rows(
    const MaterializedSchedule& schedule) {
  auto finished = schedule.builder.finish();
  if (!finished) return std::unexpected(ExchangeLoweringError(finished.error()));
  return normalized_rows(*finished);
}

// Clearing the address fields lets two placements of one schedule compare equal: a word that
// differs only in its address gives the same row, while any other difference in a word, or in the
// number of words, remains visible.
std::vector<std::vector<std::uint32_t>> normalized_rows(const kelvo_exchange::FinishedPrograms& finished) {
  std::vector<std::vector<std::uint32_t>> rows;
  rows.reserve(finished.programs.size());
  for (const auto& program : finished.programs) {
    // A tile without exchange work runs the lone return word, which has no address field.
    rows.push_back(program ? kelvo_exchange::normalized_exchange_address_words(*program)
                           : std::vector<std::uint32_t>{kReturnWord});
  }
  return rows;
}

std::expected<std::optional<ReplayedSchedule>, ExchangeLoweringError> ScheduleRecipe::replay(
    const kelvo_exchange::Topology& topology, std::span<const PendingTransfer> transfers,
    std::uint16_t tile_count) const {
  // Each replay builds its routes afresh, as a first replay does.
  forget_kept_routes();
  auto alternatives = paired_transfer_alternatives(transfers, topology, tile_count);
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));

  std::vector<PendingTransfer> replayed;
  replayed.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // Indexing by `i` needs one recorded width per transfer; `select` checks this before it calls.
    if (widths[i] == ExchangeItemWidth::Paired64) {
      // A relocation that breaks the pairing rules (alignment, above all) takes the choice away.
      if (!(*alternatives)[i]) return std::optional<ReplayedSchedule>{};
      replayed.push_back(std::move(*(*alternatives)[i]));
    } else {
      replayed.push_back(transfers[i]);
    }
  }

  // Derived from the substituted transfers rather than the input, so it matches the widths and
  // addresses about to be placed.
  auto receive = receive_configuration(replayed, tile_count);
  if (!receive) return std::unexpected(std::move(receive.error()));
  std::optional<MaterializedSchedule> schedule;
  std::optional<kelvo_exchange::FinishedPrograms> finished;
  {
    // The problem borrows `replayed`, so it lives in this inner block and is gone before the
    // vector is moved into the result.
    const SchedulingProblem problem = SchedulingProblem::create(replayed, tile_count);
    // The order materialised and finished once; the finished programs are both the encodability
    // check and the source of the rows compared with the recipe.
    const auto place_and_finish = [&](bool incremental_validation) -> std::expected<void, ExchangeLoweringError> {
      auto placed = place_schedule_order(topology, problem, *receive, order, incremental_validation);
      if (!placed) return std::unexpected(std::move(placed.error()));
      auto programs = placed->builder.finish();
      if (!programs) return std::unexpected(ExchangeLoweringError(programs.error()));
      // Both results are stored only after placement and finishing have succeeded, so a failed
      // first attempt leaves nothing behind for the second.
      schedule.emplace(std::move(*placed));
      finished.emplace(std::move(*programs));
      return {};
    };
    auto placed = place_and_finish(false);
    // Only this failure earns a second attempt, with the same order; any other error is returned
    // at once. The alignment error may come from placing or from finishing, since the lambda
    // reports both.
    if (!placed && placed.error().is_exchange_schedule(kelvo_exchange::ScheduleReason::SendpicpInstructionAlignment)) {
      placed = place_and_finish(true);
    }
    if (!placed) return std::unexpected(std::move(placed.error()));
  }
  // The rows must be taken before `finished` is moved into the result below.
  auto rows = normalized_rows(*finished);
  return std::optional<ReplayedSchedule>(ReplayedSchedule{std::move(replayed), std::move(*receive),
                                                          std::move(*schedule), std::move(rows),
                                                          std::move(*finished)});
}

std::expected<CachedScheduleResult, ExchangeLoweringError> ExchangeScheduleCache::schedule_problem(
    std::uint16_t tile_count, const ExchangeScheduleProblem& problem) {
  // An empty snapshot is validated just for its tile count, which has to be accepted before
  // `phase_topology` may be asked for the fabric.
  if (auto valid = ExchangeScheduleSnapshot{kSnapshotSchemaVersion, tile_count, {}}.validate(); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto topology = phase_topology(tile_count);
  if (!topology) return std::unexpected(std::move(topology.error()));
  auto pending = pending_from_problem(problem, tile_count);
  if (!pending) return std::unexpected(std::move(pending.error()));
  for (const PendingTransfer& t : *pending) {
    if (t.width == ExchangeItemWidth::Paired64) {
      return std::unexpected(
          ExchangeLoweringError::invalid_snapshot("width selection requires an ordinary-transfer capture"));
    }
  }

  auto selected = select(problem.phase, *topology, std::move(*pending), tile_count);
  if (!selected) return std::unexpected(std::move(selected.error()));

  ExchangeScheduleProblem scheduled = kelvo_codegen::exchange::schedule_problem(problem.phase, selected->transfers);
  // The reported problem was built from the selected transfers beforehand; this call consumes the
  // receive bases and the schedule.
  auto phase = finish_exchange_run(tile_count, problem.phase, std::move(selected->receive.incoming_bases),
                                   std::move(selected->scheduled));
  if (!phase) return std::unexpected(std::move(phase.error()));
  return CachedScheduleResult{std::move(scheduled), std::move(*phase)};
}

std::expected<OwnedPendingSchedule, ExchangeLoweringError> ExchangeScheduleCache::select(
    ExchangePhaseId phase, const kelvo_exchange::Topology& topology, std::vector<PendingTransfer> transfers,
    std::uint16_t tile_count) {
  const std::uint64_t hash = shape_hash(tile_count, transfers);
  const auto found = recipes_.find(phase);
  // The size test holds even if two shapes share a hash: a recipe with 3 widths replayed on 4
  // transfers would read `widths[3]`, past the end.
  if (found == recipes_.end() || found->second->shape_hash != hash ||
      found->second->widths.size() != transfers.size()) {
    return optimize_and_record(phase, topology, std::move(transfers), tile_count, hash);
  }
  // Held for the whole replay: the recipe stays alive even if the entry is replaced meanwhile.
  const std::shared_ptr<const ScheduleRecipe> recipe = found->second;

  // The replay only views `transfers`, so they are still intact for the full selection if it is
  // rejected.
  auto replayed = recipe->replay(topology, transfers, tile_count);
  if (!replayed) {
    log_rejection(phase, replayed.error());
    return optimize_and_record(phase, topology, std::move(transfers), tile_count, hash);
  }
  // Equal rows up to addresses mean the recorded decisions still hold for these addresses.
  if (!*replayed || (*replayed)->rows != recipe->rows) {
    return optimize_and_record(phase, topology, std::move(transfers), tile_count, hash);
  }

  ReplayedSchedule& hit = **replayed;
  // Computed from the replayed widths, and before the transfers are moved out below.
  const std::uint32_t bound = endpoint_work_lower_bound(hit.transfers, tile_count);
  KELVO_LOG(kTarget, kelvo_runtime::log::Level::info, "reused exchange optimization after validating relocated rows",
            {"phase", phase});
  const std::uint32_t horizon = hit.schedule.horizon;
  return OwnedPendingSchedule{
      std::move(hit.transfers), std::move(hit.receive),
      ScheduledPending{std::move(hit.schedule), ScheduleStrategy::Reused, 0, horizon, bound, std::move(hit.finished)}};
}

std::expected<OwnedPendingSchedule, ExchangeLoweringError> ExchangeScheduleCache::optimize_and_record(
    ExchangePhaseId phase, const kelvo_exchange::Topology& topology, std::vector<PendingTransfer> transfers,
    std::uint16_t tile_count, std::uint64_t hash) {
  // An error here or in finishing returns before the map is touched, so an earlier recipe for the
  // phase stays.
  auto result = select_transfer_widths(phase, topology, std::move(transfers), tile_count);
  if (!result) return std::unexpected(std::move(result.error()));

  // The kept schedule is finished once here when the optimiser has not done so already; finishing
  // the run later takes the same programs.
  ScheduledPending& scheduled = result->scheduled;
  if (!scheduled.finished) {
    auto finished = scheduled.schedule.builder.finish();
    if (!finished) return std::unexpected(ExchangeLoweringError(finished.error()));
    scheduled.finished = std::move(*finished);
  }
  auto rows = normalized_rows(*scheduled.finished);
  auto recipe = std::make_shared<ScheduleRecipe>();
  recipe->widths.reserve(result->transfers.size());
  for (const PendingTransfer& t : result->transfers) recipe->widths.push_back(t.width);
  recipe->order = result->scheduled.schedule.order;
  recipe->rows = std::move(rows);
  // This is the hash of the transfers as captured, which is what the next `select` computes, not
  // of the selected ones, whose widths may have changed.
  recipe->shape_hash = hash;
  // Only the map's pointer is replaced; a caller still holding the old recipe keeps it alive.
  recipes_.insert_or_assign(phase, std::shared_ptr<const ScheduleRecipe>(std::move(recipe)));
  return result;
}

}  // namespace kelvo_codegen::exchange::reuse
