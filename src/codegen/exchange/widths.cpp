/*
 * Decides whether a phase's transfers are sent as captured or with paired 64-bit items.
 * paired_alternative tests one transfer and builds its paired form, and
 * paired_transfer_alternatives does so for the whole phase, keeping indices aligned.
 * select_transfer_widths then runs optimize_owned_pending on the captured list and on the list
 * with every alternative put in, and compares the two horizons. The alternatives are taken all
 * together or not at all; no mixture is tried.
 */
#include "codegen/exchange/widths.hpp"

#include <algorithm>
#include <utility>

#include "codegen/exchange/pipeline.hpp"
#include "runtime/log.hpp"

namespace kelvo_codegen::exchange {

namespace {

constexpr std::string_view kTarget = "kelvo_codegen::exchange";

// Paired items are 8 bytes wide, so both ends must start on a multiple of 8: address 24 qualifies,
// 28 does not.
bool aligned8(std::uint32_t address) { return address % 8 == 0; }

// The paired alternative of one transfer, or nothing. Only the fabric's refusal to name a tile that
// the phase cannot contain is an error; every other failed check just leaves the transfer as it is.
std::expected<std::optional<PendingTransfer>, ExchangeLoweringError> paired_alternative(
    const PendingTransfer& t, const kelvo_exchange::Topology& topology, std::uint16_t tile_count) {
  using Absent = std::optional<PendingTransfer>;
  // One paired item carries two words, so an odd count cannot be split evenly. These tests come
  // before the tile checks, which means a transfer that fails here yields nothing even if it names
  // a tile outside the topology.
  if (t.width != ExchangeItemWidth::Word32 || t.words < kMinPairedTransferWords || t.words % 2 != 0) return Absent{};
  if (!std::ranges::all_of(t.source_addresses, aligned8)) return Absent{};

  if (t.source >= topology.tile_count()) {
    return std::unexpected(ExchangeLoweringError(kelvo_exchange::ExchangeError::tile(t.source)));
  }
  // The last tile of an odd tile count has no partner in the phase: it simply cannot send paired.
  const auto partner = topology.paired_logical(t.source);
  if (!partner || *partner >= tile_count) return Absent{};
  const std::uint16_t m = *partner;

  // Destinations keyed by their pair (physical id with the pair bit cleared). A stable sort by key
  // is the ordered grouping that keeps each group's destinations in their given order.
  struct Keyed {
    // Two tiles whose physical ids differ only in the pair bit get the same key. The mask widens
    // the id to int, hence the cast back.
    std::uint16_t key;
    std::uint32_t position;  // index in t.destinations
  };
  std::vector<Keyed> keyed;
  keyed.reserve(t.destinations.size());
  for (std::uint32_t i = 0; i < t.destinations.size(); ++i) {
    const std::uint16_t tile = t.destinations[i].tile;
    // Guards the table lookup below. It is reached only once the source has a usable partner.
    if (tile >= topology.tiles().size()) {
      return std::unexpected(ExchangeLoweringError(kelvo_exchange::ExchangeError::tile(tile)));
    }
    keyed.push_back({static_cast<std::uint16_t>(topology.tiles()[tile] & ~kelvo_exchange::kPairBit), i});
  }
  // Without destinations the loop below would accept the transfer with an empty list, so it is
  // turned away here.
  if (keyed.empty()) return Absent{};
  std::ranges::stable_sort(keyed, {}, &Keyed::key);

  std::vector<PendingDestination> destinations;
  destinations.reserve(keyed.size());
  for (std::size_t g = 0; g < keyed.size();) {
    std::size_t end = g;
    while (end < keyed.size() && keyed[end].key == keyed[g].key) ++end;
    // Each group must be exactly one pair. A tile listed without its partner gives a group of one,
    // and a pair with one tile repeated gives three; either rules out the whole transfer.
    if (end - g != 2) return Absent{};
    const PendingDestination& a = t.destinations[keyed[g].position];
    const PendingDestination& b = t.destinations[keyed[g + 1].position];
    const auto a_partner = topology.paired_logical(a.tile);
    // The group size alone would also admit one tile listed twice, so b has to be the partner that
    // the topology names for a.
    if (!a_partner || *a_partner != b.tile) return Absent{};
    // The source's partner takes part in sending and so cannot be a receiver of the same transfer.
    if (a.tile == m || b.tile == m) return Absent{};
    if (!aligned8(a.address) || !aligned8(b.address) || a.address != b.address) return Absent{};
    // Pairs are appended in ascending key order, so the list may differ from the captured order.
    // Destinations with keys 9, 4, 9, 4 come out as positions 1, 3, 0, 2.
    destinations.push_back(a);
    destinations.push_back(b);
    g = end;
  }

  // The fabric has the last word on whether the paired route exists; its rows are not kept.
  std::vector<std::uint16_t> receivers;
  receivers.reserve(destinations.size());
  for (const PendingDestination& d : destinations) receivers.push_back(d.tile);
  // The count is in 64-bit items, so 12 words ask for 6. A refusal here means that there is no
  // alternative; it is not passed on as an error.
  if (!topology.paired_multicast(t.source, receivers, t.words / 2)) return Absent{};

  // Starts from a full copy, so whatever is not replaced below stays as captured. In particular
  // `words` still counts 32-bit words, although the width has changed.
  PendingTransfer paired = t;
  paired.width = ExchangeItemWidth::Paired64;
  paired.paired_source = m;
  paired.destinations = std::move(destinations);
  return std::optional<PendingTransfer>(std::move(paired));
}

}  // namespace

std::expected<OwnedPendingSchedule, ExchangeLoweringError> optimize_owned_pending(
    const kelvo_exchange::Topology& topology, std::vector<PendingTransfer> transfers, std::uint16_t tile_count) {
  // The receive configuration comes first because the optimiser takes it as input. The transfers
  // are moved into the result only at the end, after both steps have read them.
  auto receive = receive_configuration(transfers, tile_count);
  if (!receive) return std::unexpected(std::move(receive.error()));
  auto scheduled = optimize_pending_schedule(topology, transfers, *receive, tile_count);
  if (!scheduled) return std::unexpected(std::move(scheduled.error()));
  return OwnedPendingSchedule{std::move(transfers), std::move(*receive), std::move(*scheduled)};
}

std::expected<std::vector<std::optional<PendingTransfer>>, ExchangeLoweringError> paired_transfer_alternatives(
    std::span<const PendingTransfer> transfers, const kelvo_exchange::Topology& topology, std::uint16_t tile_count) {
  std::vector<std::optional<PendingTransfer>> alternatives;
  alternatives.reserve(transfers.size());
  for (const PendingTransfer& t : transfers) {
    auto alternative = paired_alternative(t, topology, tile_count);
    if (!alternative) return std::unexpected(std::move(alternative.error()));
    // An empty entry is stored as well, so that entry i belongs to transfer i;
    // select_transfer_widths relies on this.
    alternatives.push_back(std::move(*alternative));
  }
  return alternatives;
}

std::expected<OwnedPendingSchedule, ExchangeLoweringError> select_transfer_widths(
    ExchangePhaseId phase, const kelvo_exchange::Topology& topology, std::vector<PendingTransfer> transfers,
    std::uint16_t tile_count) {
  auto alternatives = paired_transfer_alternatives(transfers, topology, tile_count);
  if (!alternatives) return std::unexpected(std::move(alternatives.error()));
  const auto candidates = static_cast<std::uint64_t>(std::ranges::count_if(
      *alternatives, [](const std::optional<PendingTransfer>& a) { return a.has_value(); }));
  // With no alternative the second list would equal the first, so a single run is enough.
  if (candidates == 0) return optimize_owned_pending(topology, std::move(transfers), tile_count);

  std::vector<PendingTransfer> paired_transfers;
  paired_transfers.reserve(transfers.size());
  for (std::size_t i = 0; i < transfers.size(); ++i) {
    // Alternatives are moved out, but transfers without one are copied, since the ordinary run
    // still needs them. For the same reason this loop must finish before `transfers` is moved
    // below.
    paired_transfers.push_back((*alternatives)[i] ? std::move(*(*alternatives)[i]) : transfers[i]);
  }

  // Both runs take place even if the first one fails, because either result alone is enough.
  auto ordinary = optimize_owned_pending(topology, std::move(transfers), tile_count);
  auto paired = optimize_owned_pending(topology, std::move(paired_transfers), tile_count);

  if (ordinary && paired) {
    // The horizon is the only measure compared. With an ordinary horizon of 400, a paired one of
    // 399 wins and one of 400 does not.
    const std::uint32_t ordinary_horizon = ordinary->scheduled.schedule.horizon;
    const std::uint32_t paired_horizon = paired->scheduled.schedule.horizon;
    // Strictly shorter only: pairing occupies partner tiles, so a tie is no gain.
    const bool use_paired = paired_horizon < ordinary_horizon;
    KELVO_LOG(kTarget, kelvo_runtime::log::Level::info, "compared ordinary and paired exchange schedules",
              {"phase", phase}, {"candidates", candidates}, {"ordinary_horizon", ordinary_horizon},
              {"paired_horizon", paired_horizon}, {"use_paired", use_paired});
    return use_paired ? std::move(paired) : std::move(ordinary);
  }
  // Also covers the case where both runs failed: `ordinary` then holds its own error and is
  // returned as it is, while the paired error appears only in the log.
  if (!paired) {
    KELVO_LOG(kTarget, kelvo_runtime::log::Level::debug, "paired exchange candidate is not encodable",
              {"phase", phase}, {"error", paired.error().message()});
    return ordinary;
  }
  KELVO_LOG(kTarget, kelvo_runtime::log::Level::debug, "ordinary exchange candidate is not encodable",
            {"phase", phase}, {"error", ordinary.error().message()});
  // Only the paired run succeeded, so its schedule is used without any comparison.
  return paired;
}

}  // namespace kelvo_codegen::exchange
