// Seeded random phases of point-to-point, multicast (loopback included) and paired transfers: placed
// at their earliest offsets, with and without validation and through a kept scratch, then finished;
// placed at offsets around their fits and compared with a step-by-step placement on copies; and
// searched, compared with the first offset at which the transfer fits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exchange/builder.hpp"
#include "exchange/builder_routes.hpp"
#include "exchange/diagnostic/decoder.hpp"

namespace kelvo_exchange {
namespace {

using testing::Transfer;

constexpr std::uint16_t kTiles = 24;
constexpr std::uint64_t kMax = 0xFFFFFFFFu;  // last cycle and last byte address

// Draws every transfer of a phase from one engine, so a seed fixes the phase only together with
// the order of calls. Tests also draw their own choices through pick(), and an added or skipped
// draw changes everything after it. The other state carried between transfers is the address after
// each tile's last received data, which starts at 0x1000 on every tile.
class RandomPhase {
 public:
  explicit RandomPhase(std::uint64_t seed) : rng_(seed), next_address_(kTiles, 0x1000) {
    topology_ = Topology::q780_prefix(kTiles).value();
  }

  Transfer next() {
    switch (pick(0, 2)) {
      case 0: {
        const auto s = tile();
        auto r = tile();
        while (r == s) r = tile();
        return testing::point_to_point(topology_, s, r, pick(1, 300), source_address(4));
      }
      case 1: {
        const auto s = tile();
        std::vector<std::uint16_t> receivers;
        // One to four distinct receivers. A lone receiver is never the sender; with more, a draw
        // that hits the sender is kept one time in six, which makes a loopback.
        const std::uint32_t wanted = pick(1, 4);
        while (receivers.size() < wanted) {
          const auto r = tile();
          const bool loopback_allowed = wanted > 1 && pick(0, 5) == 0;
          if ((r != s || loopback_allowed) && std::ranges::find(receivers, r) == receivers.end()) receivers.push_back(r);
        }
        const std::uint32_t words = pick(1, 400);
        return testing::multicast(topology_, s, receivers, words, destination(receivers, words, 4),
                                  source_address(4));
      }
      default: {
        const auto s = tile();
        std::vector<std::uint16_t> receivers;
        const std::uint32_t pairs = pick(1, 2);
        while (receivers.size() < 2 * pairs) {
          // Receivers come as an even tile and its odd neighbour. Halving compares pairs, so
          // sender 7 rules out the pair 6, 7. Looking up the even tile alone is enough, since both
          // are pushed together.
          const auto even = static_cast<std::uint16_t>(2 * pick(0, kTiles / 2 - 1));
          if (even / 2 == s / 2 || std::ranges::find(receivers, even) != receivers.end()) continue;
          receivers.push_back(even);
          receivers.push_back(even + 1);
        }
        const std::uint32_t items = pick(64, 200);
        // Some receiver pairs cannot share one paired route (coincident controls): draw again.
        if (!topology_.paired_multicast(s, receivers, items)) return next();
        // Reached only for a routable set. The redraw above happens before destination() is
        // called, so a rejected set leaves next_address_ as it was, though its draws are spent.
        return testing::paired(topology_, s, receivers, items, destination(receivers, items, 8), source_address(8));
      }
    }
  }

  // A multicast whose sender is also one of its receivers.
  Transfer loopback() {
    const auto s = tile();
    std::vector<std::uint16_t> receivers{s};
    while (receivers.size() < 2) {
      const auto r = tile();
      if (r != s) receivers.push_back(r);
    }
    if (pick(0, 1) == 0) std::swap(receivers[0], receivers[1]);
    const std::uint32_t words = pick(1, 200);
    return testing::multicast(topology_, s, receivers, words, destination(receivers, words, 4), source_address(4));
  }

  std::uint32_t pick(std::uint32_t lo, std::uint32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng_); }

 private:
  std::uint16_t tile() { return static_cast<std::uint16_t>(pick(0, kTiles - 1)); }
  std::uint32_t source_address(std::uint32_t unit) { return unit * pick(0, 0x1000); }
  // Half of the time the data lands right after the first receiver's previous data, so that streams
  // continue; otherwise somewhere else.
  std::uint32_t destination(const std::vector<std::uint16_t>& receivers, std::uint32_t items, std::uint32_t unit) {
    // An address continues the first receiver's data or is a multiple of the unit. Fresh addresses
    // reach at most 8 * 0x8000 = 0x40000, so only a long run of continued streams passes the limit
    // and restarts at 0x1000.
    std::uint32_t address = pick(0, 1) == 0 ? next_address_[receivers[0]] : unit * pick(0x400, 0x8000);
    if (address + unit * items > 0xFFFFC) address = 0x1000;
    // Every receiver records the same end, for example 0x1000 + 4 * 100 = 0x1190 for 100 words, so
    // a later transfer can continue from whichever of them is listed first.
    for (auto r : receivers) next_address_[r] = address + unit * items;
    return address;
  }

  std::mt19937_64 rng_;
  Topology topology_ = Topology::q780();
  std::vector<std::uint32_t> next_address_;
};

bool touches(const Transfer& t, std::uint16_t tile) {
  return tile == t.sender || std::ranges::find(t.receivers, tile) != t.receivers.end() ||
         std::ranges::find(t.extra_senders, tile) != t.extra_senders.end();
}

// A tile with horizon 0 must have no program; each other program, decoded again, must reach the
// horizon the builder holds. A failed ASSERT here returns from this helper only, and the calling
// test goes on.
void expect_programs_decode_to_horizons(const PhaseProgramBuilder& builder, const FinishedPrograms& finished) {
  for (std::uint16_t tile = 0; tile < builder.tile_count(); ++tile) {
    const auto& program = finished.programs[tile];
    ASSERT_EQ(program.has_value(), builder.tile(tile).horizon != 0) << "tile " << tile;
    EXPECT_EQ(finished.horizons[tile], builder.tile(tile).horizon);
    if (!program) continue;
    auto decoded = diagnostic::diagnose_plan_program(*program);
    ASSERT_TRUE(decoded.has_value()) << "tile " << tile;
    EXPECT_EQ(decoded->horizon, builder.tile(tile).horizon) << "tile " << tile;
  }
  EXPECT_EQ(finished.horizon, builder.greatest_tile_horizon());
}

// Feeds the same transfers to three builders. The two validated ones, one using a kept scratch,
// must agree on every offset, timing and tile; the deferred one searches on its own state, which
// can drift from theirs, and learns only at finish whether its placements encode. A transfer the
// validated search refuses is dropped from all three.
TEST(BuilderProperty, RandomPhasesPlaceAtTheirEarliestOffsetsAndFinish) {
  std::map<std::string, int> refused;  // validated searches that found no encodable offset, by error
  int deferred_unencodable = 0;
  int later = 0;  // validated offsets after the deferred one (alignment retries)
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomPhase phase(seed);
    PhaseProgramBuilder validated = PhaseProgramBuilder::create(kTiles).with_validation_budget(std::uint64_t{1} << 40);
    PhaseProgramBuilder deferred = PhaseProgramBuilder::create(kTiles);
    // The same phase through one scratch kept for every placement, as the scheduler does.
    PhaseProgramBuilder scratched = PhaseProgramBuilder::create(kTiles).with_validation_budget(std::uint64_t{1} << 40);
    PhaseProgramBuilder::Scratch scratch;

    for (int step = 0; step < 300; ++step) {
      const Transfer t = phase.next();
      const std::uint32_t lower_bound = phase.pick(0, 1) == 0 ? 0 : phase.pick(0, validated.greatest_tile_horizon());

      // Validated: never earlier than the deferred search on the same state.
      const PhaseProgramBuilder before = validated;
      auto plain = testing::earliest_deferred(validated, t, lower_bound);
      ASSERT_TRUE(plain.has_value()) << plain.error().message();
      auto offset = testing::earliest(validated, t, lower_bound);
      auto scratched_offset = scratched.earliest_transfer_offset(t.sender, t.extra_senders, t.receivers, t.prepared,
                                                                 t.count, lower_bound, scratch);
      EXPECT_EQ(scratched_offset, offset);
      if (!offset) {
        ++refused[offset.error().message()];
        EXPECT_EQ(offset.error(), ExchangeError::schedule(ScheduleReason::UnencodableInitialSendControl));
        testing::expect_same_tiles(validated, before);
        continue;
      }
      EXPECT_GE(*offset, *plain);
      if (*offset > *plain) ++later;
      EXPECT_GE(*offset, lower_bound);

      // A placement that fails leaves every tile as it was: on a copy, overlap the sender's last message.
      const auto& rows = validated.tile(t.sender).sender_rows;
      if (rows.len() != 0 && rows.back().start >= t.prepared.send_start) {
        // The guard above keeps the unsigned subtraction from wrapping. With a last message
        // starting at 120 and send_start 20, offset 100 starts the new message at 120 as well,
        // which must be refused.
        PhaseProgramBuilder trial = validated;
        auto clash = testing::append(trial, t, rows.back().start - t.prepared.send_start);
        ASSERT_FALSE(clash.has_value());
        testing::expect_same_tiles(trial, before);
      }

      auto timing = validated.transfer_timing_at(t.sender, t.receivers, t.prepared, *offset, t.count);
      ASSERT_TRUE(timing.has_value());
      auto placed = testing::append(validated, t, *offset);
      ASSERT_TRUE(placed.has_value()) << placed.error().message();
      EXPECT_EQ(*placed, *timing);
      ASSERT_TRUE(scratched.transfer_timing_at(t.sender, t.receivers, t.prepared, *offset, t.count, scratch));
      EXPECT_EQ(scratch.timing(), *timing);
      ASSERT_TRUE(scratched.append_transfer_at(t.sender, t.extra_senders, t.receivers, t.prepared, *offset, t.count,
                                               scratch));
      EXPECT_EQ(scratch.timing(), *timing);
      testing::expect_same_tiles(scratched, validated);
      EXPECT_EQ(scratched.tile(t.sender).encoded_cell.has_value(), validated.tile(t.sender).encoded_cell.has_value());
      for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
        if (touches(t, tile)) continue;
        // Tiles outside the transfer must still share their first chunk of events with the
        // snapshot taken before the search. An empty list is let through, as it has no first chunk
        // to compare.
        EXPECT_TRUE(validated.tile(tile).receive_events.len() == 0 ||
                    validated.tile(tile).receive_events.shares_chunk_with(before.tile(tile).receive_events, 0))
            << "untouched tile " << tile << " was copied";
      }

      // Deferred: placed wherever the search says, checked only by finish.
      auto late = testing::earliest_deferred(deferred, t, lower_bound);
      ASSERT_TRUE(late.has_value()) << late.error().message();
      ASSERT_TRUE(testing::append(deferred, t, *late).has_value());
    }

    auto finished = validated.finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().message();
    expect_programs_decode_to_horizons(validated, *finished);
    auto scratched_finished = scratched.finish();
    ASSERT_TRUE(scratched_finished.has_value()) << scratched_finished.error().message();
    EXPECT_EQ(scratched_finished->programs, finished->programs);
    // Both builders started with the same budget, so equal budgets at the end show that keeping a
    // scratch does not change what validation is charged.
    EXPECT_EQ(scratched.validation_budget(), validated.validation_budget());

    auto deferred_finished = deferred.finish();
    if (deferred_finished) {
      expect_programs_decode_to_horizons(deferred, *deferred_finished);
    } else {
      ++deferred_unencodable;
      EXPECT_EQ(deferred_finished.error().kind(), ExchangeError::Kind::Schedule);
    }
  }
  for (const auto& [message, count] : refused) std::printf("validated search refused %d: %s\n", count, message.c_str());
  std::printf("deferred phases not encodable: %d of 100; validated offsets moved by alignment: %d\n",
              deferred_unencodable, later);
}

// ---------------------------------------------------------------------------------------------------
// A step-by-step placement on copies of the touched tiles, written from the placement rules alone,
// against which the builder's placement (in place without validation, staged copies with it) must
// give the same error and the same state of every tile, down to the cached and previous encodings
// and the reusable counts.

namespace reference {

using encoding::ReceiveEvent;
using encoding::ReceiveEventKind;
using encoding::TileProgramSchedule;
using Tiles = std::vector<TileProgramSchedule>;

std::unexpected<ExchangeError> fail(ScheduleReason reason) { return std::unexpected(ExchangeError::schedule(reason)); }

// Sets a tile's cached encoding aside as the previous one before its schedule changes. It must run
// before rows or events are inserted or removed, as it records the lengths that encoding covers;
// lower() then cuts the counts to the first index changed, so 5 rows with an insert at 3 leave 3
// reusable. With no cached encoding it does nothing, keeping the older encoding and its lowered
// counts.
void invalidate(TileProgramSchedule& tile) {
  if (!tile.encoded_cell.has_value()) return;
  tile.previous = tile.encoded_cell.take();
  tile.reusable_sender_rows = tile.sender_rows.len();
  tile.reusable_receive_events = tile.receive_events.len();
}

void lower(std::size_t& count, std::size_t index) { count = std::min(count, index); }

// Removes the first event of `kind` at `cycle`.
void remove_first(TileProgramSchedule& tile, std::uint32_t cycle, ReceiveEventKind kind) {
  for (std::size_t k = 0; k < tile.receive_events.len(); ++k) {
    if (tile.receive_events[k].time == cycle && tile.receive_events[k].kind == kind) {
      tile.receive_events.remove(k);
      lower(tile.reusable_receive_events, k);
      return;
    }
  }
}

std::uint32_t format_start_value(const ReceiveRowTiming& row) {
  // Only the low 18 bits of the format word at the row's own paired start are kept; a row without
  // a paired start, or without a format event there, gives 0.
  if (!row.paired_start) return 0;
  for (const ReceiveEvent& e : row.events) {
    if (e.kind == ReceiveEventKind::PairedFormat && e.time == *row.paired_start) return e.word & 0x3FFFF;
  }
  return 0;
}

// Works on copies and returns them, the sender's first and then each other receiver's in list
// order, so a failure leaves the caller's schedules as they were. The order of the checks is part
// of the result: a transfer can break several rules, and the first one met decides the error that
// the builder must match.
std::expected<std::vector<std::pair<std::uint16_t, TileProgramSchedule>>, ExchangeError> prepare(
    const Tiles& tiles, const Transfer& t, std::uint32_t f, bool validate) {
  const PreparedTransfer& p = t.prepared;
  if (t.receivers.size() != p.receivers.size()) return fail(ScheduleReason::ReceiverRowCount);
  if (t.sender >= tiles.size()) return std::unexpected(ExchangeError::tile(t.sender));
  // Encoding the committed tile before it is copied fills its cache, so the copy takes that
  // encoding along and invalidate() can keep it as the previous one.
  if (validate) {
    if (auto e = tiles[t.sender].encoded(); !e) return std::unexpected(e.error());
  }
  std::vector<std::pair<std::uint16_t, TileProgramSchedule>> out;
  out.reserve(1 + t.receivers.size());
  out.emplace_back(t.sender, tiles[t.sender]);
  TileProgramSchedule& s = out.front().second;
  // The sums are 64 bits wide so that passing the 32-bit limit is seen instead of wrapping: offset
  // 0xFFFFFFF0 with a row end of 0x20 gives 0x100000010 and is refused.
  const std::uint64_t q = std::uint64_t{f} + p.send_start, e = std::uint64_t{f} + p.send_end,
                      o = std::uint64_t{f} + p.row_end;
  if (o > kMax) return fail(ScheduleReason::SenderEventHorizonOverflow);
  std::size_t lo = 0;
  while (lo < s.sender_rows.len() && s.sender_rows[lo].start < q) ++lo;
  // Rows are kept in order and apart, so only the neighbours of the insertion point can overlap.
  // Touching is allowed: between [10, 20) and [30, 40) a message [20, 30) fits.
  if ((lo > 0 && s.sender_rows[lo - 1].end > q) || (lo < s.sender_rows.len() && s.sender_rows[lo].start < e)) {
    return fail(ScheduleReason::OverlappingOutgoingMessages);
  }
  // Events are in time order, so the first one at or after the send start decides; on that cycle
  // or the next it blocks the send, and a later one proves both cycles free.
  for (const ReceiveEvent& ev : s.receive_events) {
    if (ev.time < q) continue;
    if (ev.time <= q + 1) return fail(ScheduleReason::UnencodableInitialSendControl);
    break;
  }
  invalidate(s);
  lower(s.reusable_sender_rows, lo);
  s.horizon = std::max<std::uint32_t>(s.horizon, static_cast<std::uint32_t>(o));
  s.sender_rows.insert(lo, encoding::ScheduledSenderRow{p.plan->sender, static_cast<std::uint32_t>(q),
                                                        static_cast<std::uint32_t>(e)});
  // The sender is encoded with its new message before any receiver is looked at, so its encoding
  // error comes first. In a loopback this encoding is then set aside by invalidate() when the
  // sender's copy is changed again as a receiver.
  if (validate) {
    if (auto enc = s.encoded(); !enc) return std::unexpected(enc.error());
  }

  std::set<std::uint16_t> seen;
  for (std::size_t i = 0; i < t.receivers.size(); ++i) {
    const std::uint16_t r = t.receivers[i];
    if (!seen.insert(r).second) return std::unexpected(ExchangeError::duplicate_tile());
    // A loopback receiver works on index 0, the copy that already holds the new message; a fresh
    // copy would lose it.
    std::size_t at = 0;
    if (r != t.sender) {
      if (r >= tiles.size()) return std::unexpected(ExchangeError::tile(r));
      if (validate) {
        if (auto enc = tiles[r].encoded(); !enc) return std::unexpected(enc.error());
      }
      out.emplace_back(r, tiles[r]);
      at = out.size() - 1;
    }
    TileProgramSchedule& tile = out[at].second;
    const ReceiveRowTiming& row = p.receivers[i];
    const std::optional<encoding::TileReceiveState> previous = tile.receive_state;
    // The window comes from the builder's own function, as the timing does in append(). The
    // comparison therefore covers how the window is merged, not how it is computed.
    auto w = PhaseProgramBuilder::scheduled_receive_window(row, f, t.count, previous);
    if (!w) return std::unexpected(w.error());
    std::optional<std::uint32_t> address_end;
    if (w->address) {
      // The end address counts 8 bytes per item for a paired row and 4 otherwise: 100 paired items
      // at 0x1000 end at 0x1320.
      const std::uint64_t end = std::uint64_t{*w->address} + (row.paired ? 8 : 4) * std::uint64_t{t.count};
      if (end > kMax) return fail(ScheduleReason::ReceiveAddressOverflow);
      address_end = static_cast<std::uint32_t>(end);
    }
    if (previous && (w->source < previous->data_end || w->pointer < previous->payload_end)) {
      return fail(ScheduleReason::OverlappingReceiveStreams);
    }
    invalidate(tile);
    // When a stream continues the previous one, the control that closed the earlier one must go.
    // The format end is dropped if the paired format carries on; the teardown only if the data
    // also follows without a gap and both rows are unpaired, or the paired format continues into a
    // paired row. These removals come before the inserts, so remove_first() cannot hit an event of
    // the new window.
    if (previous) {
      if (w->continues_paired_format) remove_first(tile, *previous->paired_end, ReceiveEventKind::PairedFormat);
      if (w->source == previous->data_end) {
        if (!row.paired && !previous->paired) remove_first(tile, previous->data_end, ReceiveEventKind::Teardown);
        if (row.paired && w->continues_paired_format) {
          remove_first(tile, previous->data_end, ReceiveEventKind::PairedTeardown);
        }
      }
    }
    for (const ReceiveEvent& ev : w->events) {
      // Equal times keep their order of arrival: with events at 10, 20, 20 and 30, a new one at 20
      // goes to index 3.
      std::size_t k = 0;
      while (k < tile.receive_events.len() && tile.receive_events[k].time <= ev.time) ++k;
      tile.receive_events.insert(k, ev);
      lower(tile.reusable_receive_events, k);
    }
    tile.horizon = std::max(tile.horizon, w->end);
    std::optional<std::uint32_t> paired_end;
    if (row.paired_end) paired_end = *row.paired_end + f;
    // Replaces the whole state, so the next transfer is checked against this stream alone. The
    // ends lie one cycle per item after the window's source and pointer: source 140 with 100 items
    // ends at 240.
    tile.receive_state = encoding::TileReceiveState{row.paired_start.has_value(), format_start_value(row),
                                                     paired_end, address_end, w->source + t.count,
                                                     w->pointer + t.count, row.paired};
    if (validate) {
      if (auto enc = tile.encoded(); !enc) return std::unexpected(enc.error());
    }
  }
  return out;
}

// Appends without a staged preparation, or with the validated one when `validate`; on success the
// touched tiles of `tiles` are replaced.
std::expected<void, ExchangeError> append(Tiles& tiles, const PhaseProgramBuilder& builder, const Transfer& t,
                                          std::uint32_t f, bool validate) {
  auto timing = builder.transfer_timing_at(t.sender, t.receivers, t.prepared, f, t.count);
  if (!timing) return std::unexpected(timing.error());
  auto touched = prepare(tiles, t, f, validate);
  if (!touched) return std::unexpected(touched.error());
  // An extra sender may appear once and in no other role; the search through the touched list also
  // catches one repeated among the extra senders. It gets no row or event, only a later busy_until
  // and horizon, and is not encoded even when validating.
  for (const std::uint16_t x : t.extra_senders) {
    const bool listed = std::ranges::any_of(*touched, [x](const auto& entry) { return entry.first == x; });
    if (x == t.sender || std::ranges::find(t.receivers, x) != t.receivers.end() || listed) {
      return std::unexpected(ExchangeError::duplicate_tile());
    }
    if (x >= tiles.size()) return std::unexpected(ExchangeError::tile(x));
    TileProgramSchedule tile = tiles[x];
    invalidate(tile);
    tile.busy_until = std::max(tile.busy_until, timing->sender_end);
    tile.horizon = std::max(tile.horizon, timing->sender_end);
    touched->emplace_back(x, std::move(tile));
  }
  for (auto& [index, tile] : *touched) tiles[index] = std::move(tile);
  return {};
}

// The reference encodes its own copies, so equal encodings may be different objects; two empty
// pointers match, an empty and a set one do not.
bool same_encoding(const std::shared_ptr<const encoding::EncodedSchedule>& a,
                   const std::shared_ptr<const encoding::EncodedSchedule>& b) {
  return a == b || (a && b && *a == *b);
}

void expect_state(const PhaseProgramBuilder& builder, const Tiles& tiles) {
  for (std::uint16_t i = 0; i < builder.tile_count(); ++i) {
    const auto& x = builder.tile(i);
    const auto& y = tiles[i];
    EXPECT_TRUE(x.sender_rows == y.sender_rows) << "tile " << i;
    EXPECT_TRUE(x.receive_events == y.receive_events) << "tile " << i;
    EXPECT_EQ(x.receive_state, y.receive_state) << "tile " << i;
    EXPECT_EQ(x.busy_until, y.busy_until) << "tile " << i;
    EXPECT_EQ(x.horizon, y.horizon) << "tile " << i;
    EXPECT_EQ(x.reusable_sender_rows, y.reusable_sender_rows) << "tile " << i;
    EXPECT_EQ(x.reusable_receive_events, y.reusable_receive_events) << "tile " << i;
    // Reads the caches as they are; encoded() would fill them and hide a difference in what had
    // been cached.
    EXPECT_TRUE(same_encoding(x.encoded_cell.get(), y.encoded_cell.get())) << "tile " << i;
    EXPECT_TRUE(same_encoding(x.previous, y.previous)) << "tile " << i;
  }
}

Tiles tiles_of(const PhaseProgramBuilder& builder) {
  Tiles tiles;
  for (std::uint16_t i = 0; i < builder.tile_count(); ++i) tiles.push_back(builder.tile(i));
  return tiles;
}

}  // namespace reference

// Offsets worth trying for `t`: where it fits, a few cycles before, where its source meets a
// receiver's previous data end or its format start the previous format end, and where its send
// starts on or just after a control of its own tile.
std::vector<std::uint32_t> candidate_offsets(const PhaseProgramBuilder& builder, const Transfer& t,
                                             std::uint32_t fit) {
  std::vector<std::uint32_t> out{fit, fit - std::min(fit, 1u), fit - std::min(fit, 2u), fit + 1};
  auto add_difference = [&](std::uint32_t target, std::optional<std::uint32_t> cycle) {
    // A cycle relative to the transfer meets the target at their difference: data end 500 and
    // source 40 give offset 460. Without such a cycle, or when the offset would be negative,
    // nothing is added.
    if (cycle && target >= *cycle) out.push_back(target - *cycle);
  };
  for (std::size_t i = 0; i < t.receivers.size(); ++i) {
    if (t.receivers[i] >= builder.tile_count()) continue;
    const auto& state = builder.tile(t.receivers[i]).receive_state;
    if (!state) continue;
    const ReceiveRowTiming& row = t.prepared.receivers[i];
    add_difference(state->data_end, row.source ? row.source : row.paired_start);
    if (state->paired_end) add_difference(*state->paired_end, row.paired_start);
  }
  const auto& events = builder.tile(t.sender).receive_events;
  if (events.len() != 0) {
    // For a last control at cycle 90 the sends start at 90, 89 and 88: the control falls on the
    // send's first cycle, its second, or just behind both.
    for (std::uint32_t back : {0u, 1u, 2u}) {
      add_difference(events[events.len() - 1].time - std::min(events[events.len() - 1].time, back),
                     t.prepared.send_start);
    }
  }
  return out;
}

// Encodes (and so caches) the committed schedule of every tile of `t` in range.
bool touched_tiles_encode(const PhaseProgramBuilder& builder, const Transfer& t) {
  bool all = builder.tile(t.sender).encoded().has_value();
  for (const std::uint16_t r : t.receivers) {
    // encoded() stands before && so that it also runs once a tile has failed; otherwise the
    // remaining tiles would not be cached.
    if (r < builder.tile_count()) all = builder.tile(r).encoded().has_value() && all;
  }
  return all;
}

// Each step draws a transfer, perhaps spoils an argument, picks an offset near its fit, perhaps
// searches there first, and then places it twice: by the reference on copies, and by the builder.
// Errors, tiles and caches must agree.
TEST(BuilderProperty, PlacementsEqualTheStepByStepPreparationOnCopies) {
  std::map<std::string, int> outcomes;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomPhase phase(seed);
    PhaseProgramBuilder builder = PhaseProgramBuilder::create(kTiles).with_validation_budget(std::uint64_t{1} << 40);
    for (int step = 0; step < 150; ++step) {
      Transfer t = phase.pick(0, 4) == 0 ? phase.loopback() : phase.next();
      // Now and then an argument the placement must refuse.
      switch (phase.pick(0, 19)) {
        case 0: t.receivers.push_back(t.receivers.front()); break;
        case 1: t.extra_senders.push_back(t.receivers.back()); break;
        case 2: t.extra_senders.push_back(t.sender); break;
        case 3: t.receivers.back() = kTiles + 3; break;
        default: break;
      }
      if (t.receivers.size() != t.prepared.receivers.size()) {
        // Keeps the row count equal to the receiver count, so that a repeated receiver reaches the
        // duplicate check instead of failing on the count.
        t.prepared.receivers.push_back(t.prepared.receivers.back());
      }
      auto fit = testing::earliest_deferred(builder, t, phase.pick(0, builder.greatest_tile_horizon()));
      const std::vector<std::uint32_t> offsets = candidate_offsets(builder, t, fit.value_or(0));
      const std::uint32_t offset = offsets[phase.pick(0, static_cast<std::uint32_t>(offsets.size() - 1))];

      // Half of the placements follow a validated search at that offset, which encodes the
      // committed tiles and, where it finds that same offset, stages its copies for the append.
      // (A search on tiles already left unencodable by an earlier unchecked placement could retry
      // alignment for every later cycle, so it is asked only where those tiles encode.)
      bool validated = false;
      const bool encodable = touched_tiles_encode(builder, t);
      if (encodable && phase.pick(0, 1) == 0) {
        const reference::Tiles committed = reference::tiles_of(builder);
        const bool fits_here = testing::earliest_deferred(builder, t, offset) == offset;
        auto found = testing::earliest(builder, t, offset);
        validated = found.has_value() && *found == offset;
        // A refusal where the transfer fits is the validated preparation's error there, unless that
        // one only asked for the next cycle.
        if (!found && fits_here) {
          auto expected = reference::prepare(committed, t, offset, true);
          ASSERT_FALSE(expected.has_value()) << found.error().message();
          if (!expected.has_value() && !expected.error().is_schedule(ScheduleReason::SendpicpInstructionAlignment)) {
            EXPECT_EQ(found.error(), expected.error());
            ++outcomes["search refused: " + found.error().message()];
          }
        }
      }
      // Copied after the search, because the encodings it cached belong to the state being
      // compared.
      reference::Tiles expected = reference::tiles_of(builder);
      auto reference_result = reference::append(expected, builder, t, offset, validated);
      const PhaseProgramBuilder before = builder;
      auto placed = testing::append(builder, t, offset);
      ASSERT_EQ(placed.has_value(), reference_result.has_value())
          << (placed ? reference_result.error().message() : placed.error().message());
      EXPECT_FALSE(builder.staged().has_value());
      if (!placed) {
        EXPECT_EQ(placed.error(), reference_result.error());
        ++outcomes[placed.error().message()];
        reference::expect_state(builder, reference::tiles_of(before));
        continue;
      }
      ++outcomes[validated ? "placed, staged" : "placed"];
      reference::expect_state(builder, expected);
      if (::testing::Test::HasFailure()) return;
    }
  }
  for (const auto& [outcome, count] : outcomes) std::printf("%5d %s\n", count, outcome.c_str());
}


// Whether `t` fits at offset f, read from the placement rules directly: the sender's send side is
// free and its message overlaps no other and carries no control on its first two cycles, the
// partners' send sides are free, and every receive stream starts after the previous one and sets no
// control where one stays (other than a pointer with a source or teardown) or on a send's first two
// cycles of that tile.
bool fits_at(const PhaseProgramBuilder& builder, const Transfer& t, std::uint32_t f) {
  using encoding::ReceiveEventKind;
  const auto& s = builder.tile(t.sender);
  const std::uint32_t v = f + t.prepared.send_start, e = f + t.prepared.send_end;
  if (v < s.busy_until) return false;
  for (const auto& row : s.sender_rows) {
    if (row.start < e && row.end > v) return false;
  }
  for (const auto& ev : s.receive_events) {
    if (ev.time == v || ev.time == v + 1) return false;
  }
  for (const std::uint16_t x : t.extra_senders) {
    const auto& tile = builder.tile(x);
    // A partner must be free at f itself, not at f + send_start, and after its last message; gaps
    // between its messages are not used.
    if (f < tile.busy_until || (tile.sender_rows.len() != 0 && f < tile.sender_rows[tile.sender_rows.len() - 1].end)) {
      return false;
    }
  }
  for (std::size_t i = 0; i < t.receivers.size(); ++i) {
    const auto& tile = builder.tile(t.receivers[i]);
    const ReceiveRowTiming& row = t.prepared.receivers[i];
    const auto& state = tile.receive_state;
    if (state) {
      const std::uint32_t source = row.source ? *row.source : *row.paired_start;
      if (std::uint64_t{f} + source < state->data_end || std::uint64_t{f} + *row.pointer < state->payload_end) {
        return false;
      }
      // After an unpaired stream, a paired format may not start until the earlier payload has
      // ended, even if source and pointer come late enough.
      if (!state->paired && row.paired_start && std::uint64_t{f} + *row.paired_start < state->payload_end) {
        return false;
      }
    }
    auto w = PhaseProgramBuilder::scheduled_receive_window(row, f, t.count, state);
    EXPECT_TRUE(w.has_value());
    if (!w) return false;
    // The events the merge removes: the previous format end, the previous teardown.
    std::vector<encoding::ReceiveEvent> staying = tile.receive_events.to_vector();
    auto drop_first = [&](std::uint32_t cycle, ReceiveEventKind kind) {
      auto it = std::ranges::find_if(staying, [&](const auto& x) { return x.time == cycle && x.kind == kind; });
      if (it != staying.end()) staying.erase(it);
    };
    if (state && w->continues_paired_format) drop_first(*state->paired_end, ReceiveEventKind::PairedFormat);
    if (state && w->source == state->data_end) {
      if (!state->paired && !row.paired) drop_first(state->data_end, ReceiveEventKind::Teardown);
      if (state->paired && row.paired && w->continues_paired_format) {
        drop_first(state->data_end, ReceiveEventKind::PairedTeardown);
      }
    }
    auto pointer_with = [](ReceiveEventKind a, ReceiveEventKind b) {
      return a == ReceiveEventKind::Pointer && (b == ReceiveEventKind::Source || b == ReceiveEventKind::Teardown);
    };
    // New events are compared with the ones that stay and with messages already placed on the
    // tile. A pointer may share a cycle with a source or a teardown, but not with another pointer.
    for (const auto& ev : w->events) {
      for (const auto& x : staying) {
        if (x.time == ev.time && !pointer_with(ev.kind, x.kind) && !pointer_with(x.kind, ev.kind)) return false;
      }
      for (const auto& row_placed : tile.sender_rows) {
        if (ev.time == row_placed.start || ev.time == row_placed.start + 1) return false;
      }
    }
  }
  return true;
}

// Equality with the first offset accepted by fits_at() shows two things at once: the search's
// offset fits and no earlier one from the lower bound does. No argument is spoiled here, as
// fits_at() indexes tiles without a range check.
TEST(BuilderProperty, TheDeferredSearchFindsTheFirstFittingOffset) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomPhase phase(seed);
    PhaseProgramBuilder builder = PhaseProgramBuilder::create(kTiles);
    for (int step = 0; step < 120; ++step) {
      const Transfer t = phase.pick(0, 4) == 0 ? phase.loopback() : phase.next();
      const std::uint32_t lower_bound = phase.pick(0, builder.greatest_tile_horizon());
      auto offset = testing::earliest_deferred(builder, t, lower_bound);
      ASSERT_TRUE(offset.has_value()) << offset.error().message();
      std::uint32_t first = lower_bound;
      while (!fits_at(builder, t, first)) ++first;
      ASSERT_EQ(*offset, first) << "step " << step;
      ASSERT_TRUE(testing::append(builder, t, *offset).has_value());
    }
  }
}

}  // namespace
}  // namespace kelvo_exchange
