#include "codegen/exchange/materialize.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exchange/patching.hpp"
#include "exchange/row_timing.hpp"
#include "runtime/log.hpp"
#include "support/reference_receive.hpp"

namespace kelvo_codegen::exchange {
namespace {

using kelvo_exchange::ExchangeError;
using kelvo_exchange::ScheduleReason;
using kelvo_exchange::ExchangeRow;
using kelvo_exchange::Topology;

constexpr std::uint16_t kTiles = 16;

PendingTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> source_addresses,
                         std::vector<PendingDestination> destinations, std::uint32_t words,
                         ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = std::move(source_addresses);
  t.destinations = std::move(destinations);
  t.words = words;
  t.width = width;
  // Q780 partners are the logical pairs 2k, 2k + 1.
  if (width == ExchangeItemWidth::Paired64) t.paired_source = static_cast<std::uint16_t>(source ^ 1);
  t.refresh_source_elements();
  return t;
}

// A schedule over a fixed set of transfers with its topology, receive configuration and last uses.
struct Phase {
  explicit Phase(std::vector<PendingTransfer> list, std::uint16_t tiles = kTiles)
      : transfers(std::move(list)),
        topology(kelvo_exchange::Topology::q780_prefix(tiles).value()),
        receive(kelvo_test::reference_receive_configuration(transfers, tiles)),
        schedule(MaterializedSchedule::create(tiles, transfers)),
        last_use(tiles) {}

  std::expected<std::uint32_t, ExchangeLoweringError> append(std::size_t t, std::uint32_t lower_bound = 0) {
    return schedule.append(topology, transfers, receive, t, lower_bound, false, last_use);
  }
  const ExchangeActivity& activity(std::uint16_t tile, ExchangeActivityKind kind, std::uint32_t t) const {
    for (const ExchangeActivity& a : schedule.activities[tile]) {
      if (a.kind == kind && a.transfer == t) return a;
    }
    ADD_FAILURE() << "no " << activity_kind_name(kind) << " of transfer " << t << " on tile " << tile;
    static const ExchangeActivity none{};
    return none;
  }

  std::vector<PendingTransfer> transfers;
  Topology topology;
  ReceiveConfiguration receive;
  MaterializedSchedule schedule;
  std::vector<TileLastUse> last_use;
};

TEST(MaterializedScheduleCreate, EmptyRecordsAndValidationBudget) {
  // A phase whose tiles carry few endpoints gets the floor of 2^29 work units; a tile with many
  // endpoints raises it to 4 * sum (s + r) * (s + 3r + 1).
  std::vector<PendingTransfer> fan;
  for (int k = 0; k < 20000; ++k) fan.push_back(transfer(0, {0x0}, {{1, 0x1000}}, 4));
  const std::uint64_t fan_budget = 4 * (20000ull * 20001ull + 20000ull * 60001ull);
  // Two receivers per send tell the send and receive weights apart; a paired partner is no sender.
  std::vector<PendingTransfer> multicast_fan, paired_fan;
  for (int k = 0; k < 20000; ++k) {
    multicast_fan.push_back(transfer(0, {0x0}, {{1, 0x1000}, {2, 0x1000}}, 4));
    paired_fan.push_back(transfer(0, {0x0}, {{2, 0x1000}, {3, 0x1000}}, 4, ExchangeItemWidth::Paired64));
  }
  const std::uint64_t two_receiver_budget = 4 * (20000ull * 20001ull + 2 * 20000ull * 60001ull);
  struct Case {
    std::vector<PendingTransfer> transfers;
    std::uint64_t budget;
  };
  for (const Case& c : std::vector<Case>{{{}, 1ull << 29},
                                         {{transfer(0, {0x0}, {{1, 0x0}, {2, 0x0}}, 4)}, 1ull << 29},
                                         {fan, fan_budget},
                                         {multicast_fan, two_receiver_budget},
                                         {paired_fan, two_receiver_budget}}) {
    const MaterializedSchedule s = MaterializedSchedule::create(kTiles, c.transfers);
    EXPECT_EQ(s.builder.validation_budget(), c.budget);
    EXPECT_EQ(s.tile_free, std::vector<TileFree>(kTiles));
    EXPECT_EQ(s.activities.size(), kTiles);
    EXPECT_EQ(s.sent_origins.size(), kTiles);
    EXPECT_EQ(s.tile_memory.size(), kTiles);
    EXPECT_EQ(s.placements, std::vector<std::optional<TransferPlacement>>(c.transfers.size()));
    EXPECT_TRUE(s.order.empty());
    EXPECT_EQ(s.horizon, 0u);
  }
}

TEST(PatchReceiverAddress, WritesTheWordAddressIntoTheFirstPointerControl) {
  const ExchangeRow multicast_row{0x41800003, 0x6400C123, 0x64000640, 0x60094000, 0x40A00010, 0x43A00000, 0, 0, 0};
  struct Case {
    const char* name;
    ExchangeRow row;
    std::uint32_t address;
    std::optional<ExchangeRow> patched;  // absent: the error below
    ExchangeError error = ExchangeError::host_packet();
  };
  ExchangeRow expected_multicast = multicast_row;
  expected_multicast[3] = 0x60080000 | (0x2340 / 4);
  ExchangeRow top = multicast_row;
  top[3] = 0x60080000 | 0x3FFFF;
  const ExchangeRow bare_pointer{0x41800003, 0x40A00003, 0x60000000, 0x43A00000, 0, 0, 0, 0, 0};
  ExchangeRow bare_patched = bare_pointer;
  bare_patched[2] = 0x60000000 | (0x100 / 4);
  // A two-word paired send without bit 27 carries its pointer in the second word; with bit 27 it is
  // skipped whole.
  const ExchangeRow paired_row{0x41800003, 0xF8000000, 0x0003FFFF, 0xF0000001, 0x12345678, 0x43A00000, 0, 0, 0};
  ExchangeRow paired_patched = paired_row;
  paired_patched[4] = 0x12340000 | (0x40 / 4);
  const ExchangeRow truncated{0x41800003, 0x40A00003, 0x40A00003, 0x40A00003, 0x40A00003,
                              0x40A00003, 0x40A00003, 0x40A00003, 0xF0000001};
  const ExchangeRow no_pointer{0x41800003, 0x40A00003, 0x43A00000, 0, 0, 0, 0, 0, 0};
  // A two-word send marked by bit 27 carries no pointer, so at the last word it is skipped, not truncated.
  ExchangeRow marked_last = truncated;
  marked_last[8] = 0xF8000001;
  // A Pic control with bit 18 set is a paired format marker, not a pointer.
  const ExchangeRow marker_first{0x41800003, 0x60040001, 0x60080000, 0x43A00000, 0, 0, 0, 0, 0};
  ExchangeRow marker_patched = marker_first;
  marker_patched[2] = 0x60080000 | (0x40 / 4);
  const std::vector<Case> cases{
      {"multicast pointer", multicast_row, 0x2340, expected_multicast},
      {"highest address", multicast_row, 0xFFFFC, top},
      {"bare pointer word", bare_pointer, 0x100, bare_patched},
      {"paired send pointer", paired_row, 0x40, paired_patched},
      {"above the range", multicast_row, 0x100000, std::nullopt, ExchangeError::address(0x100000)},
      {"unaligned", multicast_row, 0x2342, std::nullopt, ExchangeError::address(0x2342)},
      {"two-word send at the last word", truncated, 0x40, std::nullopt,
       ExchangeError::schedule(ScheduleReason::TruncatedSendpicpPayload)},
      {"no pointer control", no_pointer, 0x40, std::nullopt, ExchangeError::address(0x40)},
      {"marked two-word send at the last word", marked_last, 0x40, std::nullopt, ExchangeError::address(0x40)},
      {"format marker before the pointer", marker_first, 0x40, marker_patched},
  };
  for (const Case& c : cases) {
    ExchangeRow row = c.row;
    const auto result = patch_receiver_address(row, c.address);
    if (c.patched) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message();
      EXPECT_EQ(row, *c.patched) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(MaterializedScheduleAppend, AnchorIsTheLatestFreeSideAndNamesItsLastUser) {
  // Transfer 0: tile 4 -> tiles 6 and 2 (multicast); transfer 1: paired 8 (partner 9) -> 10, 11;
  // transfer 2: tile 4 -> tiles 4 and 9, receiving into its own tile away from what it reads.
  const std::vector<PendingTransfer> transfers{
      transfer(4, {0x0}, {{6, 0x0}, {2, 0x0}}, 8),
      transfer(8, {0x0}, {{10, 0x0}, {11, 0x0}}, 256, ExchangeItemWidth::Paired64),
      transfer(4, {0x0}, {{4, 0x40000}, {9, 0x0}}, 8),
  };
  struct Side {
    std::uint16_t tile;
    std::uint32_t send_free, receive_free;
  };
  struct Case {
    const char* name;
    std::size_t transfer;
    std::vector<Side> free;
    std::uint32_t lower_bound;
    std::uint16_t anchor;
    std::optional<std::uint32_t> predecessor;  // last users: send side 100 + tile, receive side 200 + tile
  };
  const std::vector<Case> cases{
      {"all free at the bound: smallest tile", 0, {}, 0, 2, 202},
      {"all free before the bound: source", 0, {}, 10, 4, 104},
      {"latest free side below the bound: source", 0, {{6, 0, 9}}, 10, 4, 104},
      {"equal latest receive sides: smaller tile", 0, {{6, 0, 50}, {2, 0, 50}, {4, 10, 0}}, 0, 2, 202},
      {"busy source", 0, {{6, 0, 50}, {4, 60, 0}}, 0, 4, 104},
      {"latest receive side", 0, {{6, 0, 50}, {2, 0, 49}, {4, 48, 0}}, 20, 6, 206},
      {"busy partner", 1, {{9, 70, 0}, {10, 0, 69}}, 0, 9, 109},
      {"source wins through its receive side", 2, {{4, 10, 80}, {9, 0, 79}}, 0, 4, 104},
  };
  for (const Case& c : cases) {
    Phase phase(transfers);
    for (const Side& s : c.free) phase.schedule.tile_free[s.tile] = {s.send_free, s.receive_free};
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) phase.last_use[tile] = {100u + tile, 200u + tile};
    const auto end = phase.append(c.transfer, c.lower_bound);
    ASSERT_TRUE(end.has_value()) << c.name << ": " << end.error().message();
    const auto& placement = phase.schedule.placements[c.transfer];
    ASSERT_TRUE(placement.has_value()) << c.name;
    EXPECT_EQ(placement->anchor, c.anchor) << c.name;
    EXPECT_EQ(placement->predecessor, c.predecessor) << c.name;
  }
  // Without earlier users the predecessor is absent.
  Phase fresh(transfers);
  ASSERT_TRUE(fresh.append(0, 10).has_value());
  EXPECT_EQ(fresh.schedule.placements[0], (TransferPlacement{std::nullopt, fresh.schedule.placements[0]->start,
                                                             fresh.schedule.placements[0]->end, 4}));
}

// The sender-window start of a sender row at offset 0, which is where a transfer lands on empty tiles
// with lower bound 0.
std::uint32_t send_start_of(const ExchangeRow& sender) { return kelvo_exchange::sender_row_timing(sender, 0)->send_start; }

TEST(MaterializedScheduleAppend, RouteFollowsTheReceiveConfiguration) {
  // Tile 0 sends 16 words to tile 1 at 0x2000. Only when tile 1 receives nothing else and its incoming
  // base is that address is the transfer routed point-to-point; its sender row then starts later.
  const Topology topology = Topology::q780_prefix(kTiles).value();
  const std::uint16_t receiver[] = {1};
  const std::uint32_t point_start = send_start_of(topology.point_to_point(0, 1, 16)->sender);
  const std::uint32_t multicast_start = send_start_of(topology.multicast(0, receiver, 16, 0)->sender);
  ASSERT_NE(point_start, multicast_start);
  struct Case {
    const char* name;
    std::uint64_t receive_count;
    std::uint32_t base;
    std::uint32_t send_start;
  };
  for (const Case& c : std::vector<Case>{{"only incoming transfer at its base", 1, 0x2000, point_start},
                                         {"base elsewhere", 1, 0x1000, multicast_start},
                                         {"second incoming transfer", 2, 0, multicast_start},
                                         {"second incoming transfer at the base", 2, 0x2000, multicast_start}}) {
    Phase phase({transfer(0, {0x0}, {{1, 0x2000}}, 16)});
    phase.receive.receive_counts[1] = c.receive_count;
    phase.receive.incoming_bases[1] = c.base;
    ASSERT_TRUE(phase.append(0).has_value()) << c.name;
    EXPECT_EQ(phase.activity(0, ExchangeActivityKind::Send, 0).start, c.send_start) << c.name;
  }
}

TEST(MaterializedScheduleAppend, RejectsPayloadsLoopbacksAndReceiverAddresses) {
  const auto invariant =
      ExchangeLoweringError::invariant("multicast loopback requires separate source and destination memory elements");
  PendingTransfer no_elements = transfer(0, {0x0}, {{1, 0x0}}, 4);
  no_elements.source_elements.clear();
  PendingTransfer odd_pair = transfer(0, {0x0}, {{2, 0x0}, {3, 0x0}}, 256, ExchangeItemWidth::Paired64);
  odd_pair.words = 257;
  PendingTransfer paired_loopback = transfer(0, {0x0}, {{0, 0x40000}, {2, 0x0}}, 256, ExchangeItemWidth::Paired64);
  struct Case {
    const char* name;
    PendingTransfer transfer;
    std::optional<ExchangeLoweringError> error;  // absent: placed
  };
  const std::vector<Case> cases{
      {"no source elements", no_elements, ExchangeLoweringError::unaligned_payload()},
      {"no words", transfer(0, {0x0}, {{1, 0x0}}, 0), ExchangeLoweringError::unaligned_payload()},
      {"odd paired payload", odd_pair, ExchangeLoweringError::unaligned_payload()},
      {"only destination is the source", transfer(0, {0x0}, {{0, 0x40000}}, 4), invariant},
      {"loopback into a read element", transfer(0, {0x0}, {{0, 0x100}, {1, 0x0}}, 16), invariant},
      {"loopback into a later iteration's element", transfer(0, {0x0, 0x8000}, {{0, 0x8100}, {1, 0x0}}, 16),
       invariant},
      {"paired loopback", paired_loopback, invariant},
      {"loopback into separate memory", transfer(0, {0x0}, {{0, 0x8000}, {1, 0x0}}, 16), std::nullopt},
      {"receiver address above the range", transfer(0, {0x0}, {{1, 0x100000}, {2, 0x0}}, 4),
       ExchangeLoweringError(ExchangeError::address(0x100000))},
      {"highest receiver address", transfer(0, {0x0}, {{1, 0xFFFFC}, {2, 0x0}}, 1), std::nullopt},
      // A point-to-point receiver lands at its tile's base and is never patched.
      {"point-to-point receiver above the range", transfer(0, {0x0}, {{1, 0x100000}}, 4), std::nullopt},
  };
  for (const Case& c : cases) {
    Phase phase({c.transfer});
    const auto end = phase.append(0);
    if (c.error) {
      ASSERT_FALSE(end.has_value()) << c.name;
      EXPECT_EQ(end.error(), *c.error) << c.name << ": " << end.error().message();
    } else {
      EXPECT_TRUE(end.has_value()) << c.name << ": " << end.error().message();
    }
  }
}

TEST(MaterializedScheduleAppend, ShiftsPastMemoryHazardsOfTheSameElement) {
  // Transfer 0 accesses element (false, 0) of tile 2 first (a receive writing it, or a send reading
  // it); transfer 1 then makes the opposite access to the same element at other bytes. Its first
  // candidate overlaps, so the next search starts where the first access's memory window ends:
  //
  //  cycle      s0                 m0
  //  first      [=== access ===)            [s0, m0)
  //  candidate        [=== access ===)      overlaps: shift by m0 - candidate start
  //  placed                        [=== access ===)
  //
  // The same accesses to another element of tile 2 are not moved.
  struct Case {
    const char* name;
    PendingTransfer first, second;
    ExchangeActivityKind first_kind, second_kind;  // the two accesses on tile 2
    bool moved;
  };
  const auto send = ExchangeActivityKind::Send;
  const auto receive = ExchangeActivityKind::Receive;
  const std::vector<Case> cases{
      {"send after receive", transfer(1, {0x0}, {{2, 0x0}}, 64), transfer(2, {0x1000}, {{3, 0x0}}, 64), receive, send,
       true},
      {"send from another element", transfer(1, {0x0}, {{2, 0x0}}, 64), transfer(2, {0x4000}, {{3, 0x0}}, 64),
       receive, send, false},
      {"receive after send", transfer(2, {0x0}, {{3, 0x0}}, 64), transfer(1, {0x0}, {{2, 0x1000}}, 64), send, receive,
       true},
      {"receive into another element", transfer(2, {0x0}, {{3, 0x0}}, 64), transfer(1, {0x0}, {{2, 0x80000}}, 64),
       send, receive, false},
  };
  for (const Case& c : cases) {
    Phase phase({c.first, c.second});
    ASSERT_TRUE(phase.append(0).has_value()) << c.name;
    ASSERT_TRUE(phase.append(1).has_value()) << c.name;
    const ExchangeActivity& first = phase.activity(2, c.first_kind, 0);
    const ExchangeActivity& second = phase.activity(2, c.second_kind, 1);
    if (c.moved) {
      EXPECT_EQ(second.start, first.memory_end) << c.name;
    } else {
      EXPECT_LT(second.start, first.memory_end) << c.name;
    }
  }
}

TEST(MaterializedScheduleAppend, PairedTransferOccupiesThePartnersSendSide) {
  // Paired transfer 0 from tile 0 (partner 1) to tiles 2 and 3, then transfer 1 from tile 1.
  Phase phase({transfer(0, {0x0}, {{2, 0x0}, {3, 0x0}}, 256, ExchangeItemWidth::Paired64),
               transfer(1, {0x40000}, {{5, 0x0}, {6, 0x0}}, 8)});
  const auto end = phase.append(0);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  const ExchangeActivity& send = phase.activity(0, ExchangeActivityKind::Send, 0);
  EXPECT_EQ(phase.schedule.activities[1],
            (std::vector<ExchangeActivity>{{0, send.start, send.memory_end, send.memory_end, 0x0, 256, 2,
                                            ExchangeActivityKind::PartnerBusy, ExchangeItemWidth::Paired64}}));
  EXPECT_EQ(phase.schedule.tile_free[1].send_free, send.memory_end);
  EXPECT_EQ(phase.schedule.tile_free[0].send_free, send.end);
  EXPECT_EQ(phase.last_use[1].last_send, 0u);
  for (std::uint16_t tile : {2, 3}) {
    const ExchangeActivity& r = phase.activity(tile, ExchangeActivityKind::Receive, 0);
    EXPECT_EQ(phase.schedule.tile_free[tile].receive_free, r.end);
    EXPECT_LE(r.end, *end);
    EXPECT_EQ(phase.last_use[tile].last_receive, 0u);
  }
  EXPECT_EQ(phase.schedule.sent_origins[0], (std::vector<TransferOrigin>{{0, 0}}));
  EXPECT_TRUE(phase.schedule.sent_origins[1].empty());

  // The partner's own send waits for the pair and names it as predecessor.
  ASSERT_TRUE(phase.append(1).has_value());
  EXPECT_GE(phase.activity(1, ExchangeActivityKind::Send, 1).start, send.memory_end);
  EXPECT_EQ(phase.schedule.placements[1]->anchor, 1);
  EXPECT_EQ(phase.schedule.placements[1]->predecessor, 0u);
}

TEST(MaterializedScheduleAppend, RecordsEveryTileOfAPlacement) {
  // On free tiles the search starts at the lower bound and the transfer is placed there: the sender
  // window is the prepared row moved to offset 500. The completion cycle is the latest bus end of the
  // sender and both receivers.
  Phase phase({transfer(0, {0x100}, {{1, 0x0}, {7, 0x200}}, 40)});
  const std::uint16_t receivers[] = {1, 7};
  const auto plan = phase.topology.multicast(0, receivers, 40, 0);
  const auto prepared = plan->prepare();
  const auto end = phase.append(0, 500);
  ASSERT_TRUE(end.has_value()) << end.error().message();

  const ExchangeActivity& send = phase.activity(0, ExchangeActivityKind::Send, 0);
  EXPECT_EQ(send, (ExchangeActivity{0, 500 + prepared->send_start, 500 + prepared->send_end, 500 + prepared->row_end,
                                    0x100, 40, 2, ExchangeActivityKind::Send, ExchangeItemWidth::Word32}));
  // Each receiver's window start, bus end and memory end are the builder's timing at that offset.
  const auto timing = MaterializedSchedule::create(kTiles, phase.transfers)
                          .builder.transfer_timing_at(0, receivers, *prepared, 500, 40);
  ASSERT_TRUE(timing.has_value()) << timing.error().message();
  std::uint32_t latest = send.end;
  for (std::size_t k = 0; k < phase.transfers[0].destinations.size(); ++k) {
    const PendingDestination& d = phase.transfers[0].destinations[k];
    const ExchangeActivity& r = phase.activity(d.tile, ExchangeActivityKind::Receive, 0);
    EXPECT_EQ(r, (ExchangeActivity{0, timing->receive_pointers[k], timing->receive_payload_ends[k],
                                   timing->receive_ends[k], d.address, 40, 2, ExchangeActivityKind::Receive,
                                   ExchangeItemWidth::Word32}));
    EXPECT_LT(r.end, r.memory_end);
    EXPECT_EQ(phase.schedule.tile_free[d.tile], (TileFree{0, r.end}));
    EXPECT_EQ(phase.last_use[d.tile], (TileLastUse{std::nullopt, 0}));
    const auto written = phase.schedule.tile_memory[d.tile].receives.intervals(memory_element_of(d.address));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].start, r.start);
    EXPECT_EQ(written[0].end, r.memory_end);
    latest = std::max(latest, r.end);
  }
  EXPECT_EQ(*end, latest);
  EXPECT_EQ(phase.schedule.placements[0], (TransferPlacement{std::nullopt, send.start, latest, 0}));
  EXPECT_EQ(phase.schedule.order, std::vector<std::uint32_t>{0});
  EXPECT_EQ(phase.schedule.tile_free[0], (TileFree{send.end, 0}));
  EXPECT_EQ(phase.last_use[0], (TileLastUse{0, std::nullopt}));
  const auto read = phase.schedule.tile_memory[0].sends.intervals(memory_element_of(0x100));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].start, send.start);
  EXPECT_EQ(read[0].end, send.memory_end);
  EXPECT_EQ(phase.schedule.horizon, 0u);  // set by the materialisers, not by append
}

// What materialising a whole phase in transfer order produced: every record and the finished programs.
struct Outcome {
  std::vector<std::vector<ExchangeActivity>> activities;
  std::vector<std::optional<TransferPlacement>> placements;
  std::vector<std::optional<std::vector<std::uint32_t>>> programs;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome materialize(const Topology& topology, const std::vector<PendingTransfer>& transfers,
                    const ReceiveConfiguration& receive) {
  const std::uint16_t tiles = topology.tile_count();
  MaterializedSchedule schedule = MaterializedSchedule::create(tiles, transfers);
  std::vector<TileLastUse> last_use(tiles);
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    const auto end = schedule.append(topology, transfers, receive, t, 0, false, last_use);
    if (!end) {
      ADD_FAILURE() << "transfer " << t << ": " << end.error().message();
      return {};
    }
  }
  auto finished = schedule.builder.finish();
  if (!finished) {
    ADD_FAILURE() << finished.error().debug();
    return {};
  }
  return Outcome{schedule.activities, schedule.placements, finished->programs};
}

// The same on a thread of its own, which has kept no routes of any earlier materialisation.
Outcome materialize_afresh(const Topology& topology, const std::vector<PendingTransfer>& transfers,
                           const ReceiveConfiguration& receive) {
  Outcome outcome;
  std::thread([&] { outcome = materialize(topology, transfers, receive); }).join();
  return outcome;
}

// A multicast, a point-to-point transfer (tile 3 receives only it, at its base), a paired multicast
// and a second multicast.
std::vector<PendingTransfer> route_phase() {
  return {transfer(0, {0x100}, {{1, 0x0}, {7, 0x200}}, 40), transfer(2, {0x0}, {{3, 0x2000}}, 16),
          transfer(4, {0x0}, {{8, 0x0}, {9, 0x0}}, 256, ExchangeItemWidth::Paired64),
          transfer(10, {0x400}, {{11, 0x0}, {12, 0x40}}, 8)};
}

TEST(MaterializedScheduleRoutes, EveryMaterialisationOfAPhaseMatchesAFreshOne) {
  const std::vector<PendingTransfer> transfers = route_phase();
  const Topology topology = Topology::q780_prefix(kTiles).value();
  const ReceiveConfiguration receive = kelvo_test::reference_receive_configuration(transfers, kTiles);
  const Outcome fresh = materialize_afresh(topology, transfers, receive);
  ASSERT_FALSE(fresh.placements.empty());
  EXPECT_EQ(materialize(topology, transfers, receive), fresh);
  EXPECT_EQ(materialize(topology, transfers, receive), fresh);
}

// A transfer changed in place between two materialisations, or placed on another fabric or with
// another receive configuration, gets the route of what it is now.
TEST(MaterializedScheduleRoutes, AChangedTransferFabricOrReceiveGetsItsOwnRoute) {
  struct Case {
    const char* name;
    std::function<void(std::vector<PendingTransfer>&, ReceiveConfiguration&, std::vector<std::uint16_t>&)> change;
  };
  const std::vector<Case> cases{
      {"destination address", [](auto& t, auto&, auto&) { t[0].destinations[1].address = 0x300; }},
      {"destination tile", [](auto& t, auto&, auto&) { t[0].destinations[1].tile = 6; }},
      {"source address",
       [](auto& t, auto&, auto&) {
         t[0].source_addresses = {0x180};
         t[0].refresh_source_elements();
       }},
      {"words",
       [](auto& t, auto&, auto&) {
         t[3].words = 12;
         t[3].refresh_source_elements();
       }},
      {"source", [](auto& t, auto&, auto&) { t[3].source = 13; }},
      {"point-to-point receiver gets a second transfer", [](auto&, auto& r, auto&) { r.receive_counts[3] = 2; }},
      {"fabric", [](auto&, auto&, auto& ids) { std::reverse(ids.begin(), ids.end()); }},
  };
  const std::vector<PendingTransfer> original = route_phase();
  std::vector<std::uint16_t> q780_ids;
  for (std::uint16_t l = 0; l < kTiles; ++l) q780_ids.push_back(Topology::q780_physical(l));
  for (const Case& c : cases) {
    std::vector<PendingTransfer> transfers = original;
    ReceiveConfiguration receive = kelvo_test::reference_receive_configuration(transfers, kTiles);
    const Topology q780 = Topology::q780_prefix(kTiles).value();
    const Outcome before = materialize(q780, transfers, receive);

    std::vector<std::uint16_t> ids = q780_ids;
    c.change(transfers, receive, ids);
    const Topology topology = Topology::create(ids).value();
    const Outcome fresh = materialize_afresh(topology, transfers, receive);
    EXPECT_NE(fresh, before) << c.name;
    EXPECT_EQ(materialize(topology, transfers, receive), fresh) << c.name;
  }
}

// While the fabric's routes are logged, every placement assembles its route and writes its event,
// in every materialisation of the phase.
TEST(MaterializedScheduleRoutes, LoggedRoutesAreAssembledForEveryPlacement) {
  const std::vector<PendingTransfer> transfers = route_phase();
  const Topology topology = Topology::q780_prefix(kTiles).value();
  const ReceiveConfiguration receive = kelvo_test::reference_receive_configuration(transfers, kTiles);
  const Outcome fresh = materialize_afresh(topology, transfers, receive);

  ::setenv("SPDLOG_LEVEL", "kelvo_exchange=debug", 1);
  kelvo_runtime::log::init_from_environment();
  ::testing::internal::CaptureStdout();
  const Outcome first = materialize(topology, transfers, receive);
  const Outcome second = materialize(topology, transfers, receive);
  std::fflush(stdout);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first, fresh);
  EXPECT_EQ(second, fresh);
  const auto count = [&](const std::string& message) {
    std::size_t n = 0;
    for (std::size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) ++n;
    return n;
  };
  // The paired multicast assembles a multicast route first.
  EXPECT_EQ(count("assembled multicast exchange"), 6u) << log;
  EXPECT_EQ(count("assembled point-to-point exchange"), 2u) << log;
}

}  // namespace
}  // namespace kelvo_codegen::exchange
