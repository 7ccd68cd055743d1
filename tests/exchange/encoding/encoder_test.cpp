/*
 * Checks the encoder that turns a schedule of sender rows and receive events into program words,
 * through both the free builder function and the tile type that caches its result. Fixed cases pin
 * down idle programs, two controls in one cycle, the sharing of word chunks after an edit, and
 * what is cached on success and on failure. The last test walks a chain of random edits and
 * compares each resumed encoding with one built from nothing, so the from-scratch path serves as
 * the reference for the incremental one.
 */
#include "exchange/encoding/encoder.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "exchange/encoding/word_format.hpp"
#include "support/random_schedule.hpp"

namespace {

using namespace kelvo_exchange::encoding;
using kelvo_exchange::ExchangeError;
using kelvo_exchange::ScheduleReason;
using kelvo_test::Schedule;

std::expected<EncodedSchedule, ExchangeError> from_scratch(const Schedule& s) {
  return build_scheduled_program(s.rows, s.events, s.horizon, std::nullopt);
}

// Copies only the schedule itself. The tile starts with an empty encoding cell and a null previous
// pointer, which the caching test relies on.
TileProgramSchedule tile_of(const Schedule& s) {
  TileProgramSchedule tile;
  tile.sender_rows = s.rows;
  tile.receive_events = s.events;
  tile.horizon = s.horizon;
  return tile;
}

// With nothing to send or receive, the program is delays adding up to the horizon, then the return
// word. A delay word stores its length minus one, so 10 cycles end in 09. 524289 is one cycle more
// than a single delay can hold, so it splits into 524288 + 1.
TEST(Encoder, ProgramsWithoutRowsOrEvents) {
  const struct {
    std::uint32_t horizon;
    std::vector<std::uint32_t> words;
  } cases[] = {
      {0, {kReturnWord}},
      {10, {0x40A00009, kReturnWord}},
      {524289, {delay_word(524288), delay_word(1), kReturnWord}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.horizon);
    auto encoded = build_scheduled_program({}, {}, c.horizon, std::nullopt);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->words.to_vector(), c.words);
    EXPECT_TRUE(encoded->checkpoints.empty());
  }
}

// A plain pointer and a plain source in the same cycle merge into one paired send. Its length of
// 14 runs from cycle 6 to the horizon at 20, so no trailing delay follows. One 6-cycle delay would
// put the send at word index 1, but it needs an even index, hence the split into 5 + 1.
TEST(Encoder, SimultaneousControls) {
  const ReceiveEvent pointer{7, pic_control(0, 0x400), ReceiveEventKind::Pointer};
  const ReceiveEvent source{7, xpic_control(0, 0x123), ReceiveEventKind::Source};
  const ReceiveEvent paired_source{7, xpic_control(0, 0x2123), ReceiveEventKind::PairedSource};

  auto pair = build_scheduled_program({}, {pointer, source}, 20, std::nullopt);
  ASSERT_TRUE(pair);
  // The paired send starts at cycle 6, at word index 2 after two delays of 6 cycles in all.
  EXPECT_EQ(pair->words.to_vector(), (std::vector<std::uint32_t>{delay_word(5), delay_word(1),
                                                                 paired_send_first(14, 0, 0, 0x400),
                                                                 paired_send_second(0x123, 0x400), kReturnWord}));

  // The first list mixes a plain pointer with a paired source; the second has three controls in
  // one cycle, more than a paired send carries.
  const kelvo_exchange::chunked::Chunked<ReceiveEvent> refused[] = {{pointer, paired_source}, {pointer, source, source}};
  for (const auto& events : refused) {
    auto result = build_scheduled_program({}, events, 20, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ExchangeError::schedule(ScheduleReason::IncompatibleSimultaneousReceiveControls));
  }
}

TEST(Encoder, ResumeAfterAppendingARowSharesThePreviousWords) {
  std::mt19937 rng(11);
  Schedule s;
  std::uint32_t t = 0;
  // Each pass covers 10 cycles: a gap of 3, a row of 5, then a source control 2 cycles after the
  // row ends. The first row spans 3 to 8 with its event at 10, and the loop ends at t = 2000.
  for (int i = 0; i < 200; ++i) {
    t += 3;
    s.rows.push({kelvo_test::sender_row_words(5, 0, 1), t, t + 5});
    t += 5;
    s.events.push({t + 2, xpic_control(0, 0x123), ReceiveEventKind::Source});
    t += 2;
  }
  s.horizon = t;
  auto tile = tile_of(s);
  auto first = tile.encoded();
  ASSERT_TRUE(first);

  // The first encoding has to exist before the edit begins, since its words are what the second
  // one shares.
  tile.begin_edit();
  tile.sender_rows.push({kelvo_test::sender_row_words(9, 0, 2), t + 4, t + 13});
  tile.horizon = t + 20;
  auto second = tile.encoded();
  ASSERT_TRUE(second);
  auto scratch = build_scheduled_program(tile.sender_rows, tile.receive_events, tile.horizon, std::nullopt);
  ASSERT_TRUE(scratch);
  EXPECT_EQ(**second, *scratch);
  // Every chunk of words before the new row is the previous encoding's own chunk.
  const std::size_t full_chunks = ((*first)->words.len() - 1) / kelvo_exchange::chunked::kChunkSize;
  // The count drops the old return word, because the new row's words take its place and the chunk
  // holding it must differ. Requiring more than two chunks keeps the loop below from passing with
  // little or nothing to compare.
  ASSERT_GT(full_chunks, 2u);
  for (std::size_t c = 0; c < full_chunks; ++c) EXPECT_TRUE((*second)->words.shares_chunk_with((*first)->words, c));
}

TEST(Encoder, EncodedIsCachedOncePerStateAndFailuresAreNot) {
  Schedule ok;
  ok.rows.push({kelvo_test::sender_row_words(10, 0, 1), 4, 14});
  ok.horizon = 20;
  const auto tile = tile_of(ok);
  auto a = tile.encoded();
  ASSERT_TRUE(a);
  const auto copy = tile;
  auto b = copy.encoded();
  ASSERT_TRUE(b);
  // Comparing addresses, not contents, shows that the copied tile hands out the same encoding
  // object instead of building its own.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(tile.encoded()->get(), a->get());
  // encode() caches the same encoding that encoded() then hands out.
  const auto fresh = tile_of(ok);
  ASSERT_TRUE(fresh.encode());
  ASSERT_TRUE(fresh.encoded_cell.has_value());
  const auto* cached = fresh.encoded_cell.get().get();
  EXPECT_EQ(fresh.encoded()->get(), cached);
  // This tile was built separately, so its encoding is a different object and only the contents
  // can match.
  EXPECT_EQ(*cached, **a);

  Schedule bad = ok;
  bad.events.push({30, xpic_control(0, 0x123), ReceiveEventKind::Source});  // past the horizon
  const auto failing = tile_of(bad);
  // The second attempt shows that a failure leaves nothing behind: the same error returns, the
  // cell stays empty and the schedule is unchanged.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = failing.encoded();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ExchangeError::schedule(ScheduleReason::PlanDelayOrder));
    auto checked = failing.encode();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), result.error());
    EXPECT_FALSE(failing.encoded_cell.has_value());
    EXPECT_EQ(failing.sender_rows, bad.rows);
    EXPECT_EQ(failing.receive_events, bad.events);
    EXPECT_EQ(failing.horizon, bad.horizon);
    EXPECT_EQ(failing.previous, nullptr);
  }
}

// Edits of a step list: append, replace the tail, change, insert or remove a step in the middle.
std::vector<kelvo_test::Step> edit(std::mt19937& rng, std::vector<kelvo_test::Step> steps) {
  // An empty list gets index 0, which avoids a modulo by zero; insertion still works there, while
  // changing and erasing do nothing.
  const std::size_t at = steps.empty() ? 0 : rng() % steps.size();
  switch (rng() % 5) {
    case 0:
      for (auto& s : kelvo_test::random_steps(rng, 1 + rng() % 3)) steps.push_back(std::move(s));
      break;
    case 1:
      // Keeps the first `at` steps, so an index of 0 replaces the whole list.
      steps.resize(at);
      for (auto& s : kelvo_test::random_steps(rng, 1 + rng() % 4)) steps.push_back(std::move(s));
      break;
    case 2:
      if (!steps.empty()) steps[at] = kelvo_test::random_step(rng);
      break;
    case 3:
      steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), kelvo_test::random_step(rng));
      break;
    case 4:
      if (!steps.empty()) steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(at));
      break;
  }
  return steps;
}

// Resuming from any earlier encoding, with the counts of unchanged leading rows and events, gives
// exactly the words, checkpoints or error of encoding from scratch.
TEST(EncoderProperty, IncrementalEncodingEqualsEncodingFromScratch) {
  std::size_t resumed_successes = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    std::mt19937 rng(seed);
    auto steps = kelvo_test::random_steps(rng, 4 + rng() % 40);
    const std::uint32_t tail = rng() % 50;
    Schedule base = kelvo_test::materialize(steps, tail);
    auto base_encoding = from_scratch(base);
    if (!base_encoding) continue;
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round);
      auto edited_steps = edit(rng, steps);
      const Schedule edited = kelvo_test::materialize(edited_steps, rng() % 50);
      // The builder's counts may understate what is unchanged, never overstate it.
      auto understate = [&](std::size_t n) { return rng() % 4 == 0 ? n - rng() % (n + 1) : n; };
      // An understated count falls anywhere from 0 to n: with n = 10 and a remainder of 4 it
      // becomes 6. The struct points into base_encoding, which therefore must not be replaced
      // until the build below is done.
      const PreviousEncoding previous{
          .encoding = &*base_encoding,
          .reusable_sender_rows = understate(kelvo_test::common_prefix(base.rows, edited.rows)),
          .reusable_receive_events = understate(kelvo_test::common_prefix(base.events, edited.events))};
      auto incremental = build_scheduled_program(edited.rows, edited.events, edited.horizon, previous);
      auto scratch = from_scratch(edited);
      ASSERT_EQ(incremental.has_value(), scratch.has_value());
      if (!scratch) {
        EXPECT_EQ(incremental.error(), scratch.error());
        // The base stays as it was, so the next round edits the last schedule that could be
        // encoded.
        continue;
      }
      ASSERT_EQ(incremental->words, scratch->words);
      ASSERT_EQ(incremental->checkpoints, scratch->checkpoints);
      ++resumed_successes;
      // Steps, schedule and encoding advance together; otherwise the next prefix counts would
      // describe a different schedule from the one the encoding belongs to.
      steps = std::move(edited_steps);
      base = edited;
      base_encoding = std::move(incremental);
    }
  }
  // Guards against a run in which nearly all schedules are refused and little is compared; at most
  // 300 × 8 = 2400 rounds can succeed.
  EXPECT_GT(resumed_successes, 300u);
}

}  // namespace
