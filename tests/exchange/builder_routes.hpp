#pragma once
// Test helpers for the program builder: real routes from the topology turned into prepared transfers
// (addresses patched as the scheduler does), hand-made receive rows for timeline cases, and a
// comparison of every tile's schedule state.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "exchange/builder.hpp"
#include "exchange/encoding/word_format.hpp"
#include "exchange/patching.hpp"
#include "exchange/row_timing.hpp"
#include "exchange/topology.hpp"

namespace kelvo_exchange {

// Prints errors by their text in test failures.
inline void PrintTo(const ExchangeError& error, std::ostream* out) { *out << error.debug(); }

}  // namespace kelvo_exchange

namespace kelvo_exchange::testing {

// One transfer ready to be placed: the plan lives on the heap so the prepared transfer's plan
// reference stays valid when the transfer is moved.
struct Transfer {
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> extra_senders;
  std::vector<std::uint16_t> receivers;
  std::uint32_t count = 0;  // items
  std::unique_ptr<MulticastPlan> plan;
  PreparedTransfer prepared;
};

inline Transfer make_transfer(std::uint16_t sender, std::vector<std::uint16_t> extra, std::vector<std::uint16_t> receivers,
                              std::uint32_t count, MulticastPlan plan) {
  Transfer t;
  t.sender = sender;
  t.extra_senders = std::move(extra);
  t.receivers = std::move(receivers);
  t.count = count;
  t.plan = std::make_unique<MulticastPlan>(std::move(plan));
  auto prepared = t.plan->prepare();
  EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
  if (prepared) t.prepared = std::move(*prepared);
  return t;
}

// Writes `address` into the first Pic pointer control of a receiver row.
inline void patch_receiver_address(ExchangeRow& row, std::uint32_t address) {
  for (auto& word : row) {
    if ((word & 0xFC040000u) == 0x60000000u) {
      word = (word & 0x63F80000u) | (address / 4);
      return;
    }
  }
  ADD_FAILURE() << "receiver row without a pointer control";
}

inline Transfer point_to_point(const Topology& topology, std::uint16_t sender, std::uint16_t receiver,
                               std::uint32_t words, std::uint32_t source_address = 0) {
  auto route = topology.point_to_point(sender, receiver, words);
  EXPECT_TRUE(route.has_value()) << route.error().message();
  auto row = finalize_point_receiver(*route, topology.tiles()[sender]);
  EXPECT_TRUE(row.has_value());
  MulticastPlan plan{{*row}, route->sender};
  EXPECT_TRUE(patch_sender_address(plan.sender, source_address).has_value());
  return make_transfer(sender, {}, {receiver}, words, std::move(plan));
}

inline Transfer multicast(const Topology& topology, std::uint16_t sender, std::vector<std::uint16_t> receivers,
                          std::uint32_t words, std::uint32_t destination_address, std::uint32_t source_address = 0) {
  auto plan = topology.multicast(sender, receivers, words, 0);
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  for (auto& row : plan->receivers) patch_receiver_address(row, destination_address);
  EXPECT_TRUE(patch_sender_address(plan->sender, source_address).has_value());
  return make_transfer(sender, {}, std::move(receivers), words, std::move(*plan));
}

// A paired transfer of `items` 64-bit items; the sender's partner is the extra sender.
inline Transfer paired(const Topology& topology, std::uint16_t sender, std::vector<std::uint16_t> receivers,
                       std::uint32_t items, std::uint32_t destination_address, std::uint32_t source_address = 0) {
  auto plan = topology.paired_multicast(sender, receivers, items);
  EXPECT_TRUE(plan.has_value()) << plan.error().message();
  for (auto& row : plan->receivers) patch_receiver_address(row, destination_address);
  EXPECT_TRUE(patch_sender_address(plan->sender, source_address).has_value());
  auto partner = topology.paired_logical(sender);
  EXPECT_TRUE(partner.has_value());
  return make_transfer(sender, {*partner}, std::move(receivers), items, std::move(*plan));
}

// A transfer that sends with the sender row of `like` (moved to `sender`) and receives with the
// hand-made `rows`, one per receiver.
inline Transfer with_rows(const Transfer& like, std::uint16_t sender, std::vector<std::uint16_t> receivers,
                          std::vector<ReceiveRowTiming> rows, std::uint32_t count) {
  Transfer t;
  t.sender = sender;
  t.receivers = std::move(receivers);
  t.count = count;
  t.plan = std::make_unique<MulticastPlan>(MulticastPlan{std::vector<ExchangeRow>(rows.size()), like.plan->sender});
  t.prepared = PreparedTransfer{std::move(rows), t.plan.get(), like.prepared.send_start, like.prepared.send_end,
                                like.prepared.row_end};
  return t;
}

inline std::expected<PhaseTransferTiming, ExchangeError> append(PhaseProgramBuilder& builder, const Transfer& t,
                                                                std::uint32_t offset) {
  return builder.append_transfer_at(t.sender, t.extra_senders, t.receivers, t.prepared, offset, t.count);
}

inline std::expected<std::uint32_t, ExchangeError> earliest(PhaseProgramBuilder& builder, const Transfer& t,
                                                            std::uint32_t lower_bound) {
  return builder.earliest_transfer_offset(t.sender, t.extra_senders, t.receivers, t.prepared, t.count, lower_bound);
}

inline std::expected<std::uint32_t, ExchangeError> earliest_deferred(const PhaseProgramBuilder& builder,
                                                                     const Transfer& t, std::uint32_t lower_bound) {
  return builder.earliest_transfer_offset_deferred(t.sender, t.extra_senders, t.receivers, t.prepared, t.count,
                                                   lower_bound);
}

// Compares what a placement may change on every tile: rows, events, receive window, busy cycle and
// horizon.
inline void expect_same_tiles(const PhaseProgramBuilder& a, const PhaseProgramBuilder& b) {
  ASSERT_EQ(a.tile_count(), b.tile_count());
  for (std::uint16_t i = 0; i < a.tile_count(); ++i) {
    const auto& x = a.tile(i);
    const auto& y = b.tile(i);
    EXPECT_TRUE(x.sender_rows == y.sender_rows) << "tile " << i;
    EXPECT_TRUE(x.receive_events == y.receive_events) << "tile " << i;
    EXPECT_EQ(x.receive_state, y.receive_state) << "tile " << i;
    EXPECT_EQ(x.busy_until, y.busy_until) << "tile " << i;
    EXPECT_EQ(x.horizon, y.horizon) << "tile " << i;
  }
}

inline encoding::ReceiveEvent event(std::uint32_t time, std::uint32_t word) {
  auto kind = encoding::classify_receive_word(word);
  EXPECT_TRUE(kind.has_value());
  return encoding::ReceiveEvent{time, word, kind.value_or(encoding::ReceiveEventKind::Source)};
}

// Control words of hand-made receive rows (cycle fields 0).
inline constexpr std::uint32_t kSourceWord = 0x64000005;    // Xpic: receive from physical tile 5
inline constexpr std::uint32_t kTeardownWord = 0x64000640;  // Xpic: receive teardown
inline constexpr std::uint32_t kPointerWord = 0x60000000;   // Pic: pointer to address 0

// An ordinary receive row: source at `source`, teardown at source + count, pointer at `pointer`
// (cycles from the row base), destination `address`.
inline ReceiveRowTiming ordinary_row(std::uint32_t source, std::uint32_t pointer, std::uint32_t count,
                                     std::uint32_t address = 0) {
  ReceiveRowTiming row;
  row.events = {event(source, kSourceWord), event(source + count, kTeardownWord),
                event(pointer, kPointerWord | (address / 4))};
  std::sort(row.events.begin(), row.events.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  row.source = source;
  row.teardown = source + count;
  row.pointer = pointer;
  row.address = address;
  row.horizon = std::max(source + count, pointer + count) + 5;
  return row;
}

}  // namespace kelvo_exchange::testing
