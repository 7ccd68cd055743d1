/*
 * Checks how a phase's transfers become pending transfers and how address spans map to memory
 * elements. Tables of valid and faulty transfers go through pending_from_problem, where rows with
 * two faults also fix the order of its checks, and one accepted problem is followed into its
 * derived fields and back through schedule_problem. The remaining tests bypass that path: they
 * fill a PendingTransfer by hand or call the span functions directly. Elements are 0x4000 bytes
 * long below 0x80000 and 0x8000 bytes long from there on, and are written as {high, index within
 * the region}.
 */
#include "codegen/exchange/pending.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelvo_codegen::exchange {
namespace {

using W = ExchangeItemWidth;

// Each source address stands for one iteration of `words` 32-bit words, so {0x0, 0x8000} with 16
// words reads two separate 64-byte spans. A paired transfer gives its length in 32-bit words as
// well: 128 words are 64 items.
ExchangeScheduleTransfer transfer(std::uint16_t source, std::vector<std::uint32_t> addresses,
                                  std::vector<ExchangeScheduleDestination> destinations, std::uint32_t words,
                                  W width = W::Word32) {
  return {source, std::move(addresses), std::move(destinations), words, width};
}

// A valid ordinary transfer: tile 3 sends 16 words from 0x1000 to 0x2000 of tile 9.
ExchangeScheduleTransfer ordinary() { return transfer(3, {0x1000}, {{9, 0x2000}}, 16); }
// A valid paired transfer: tile 10 (partner 11) sends 128 words to tiles 4 and 5.
ExchangeScheduleTransfer paired() { return transfer(10, {0x1000}, {{4, 0x2000}, {5, 0x2000}}, 128, W::Paired64); }

ExchangeLoweringError invalid(std::string text) { return ExchangeLoweringError::invalid_snapshot(std::move(text)); }

struct CheckCase {
  const char* name;
  ExchangeScheduleTransfer transfer;
  std::optional<ExchangeLoweringError> error;  // absent: accepted
  // Sixteen tiles make 16 the first tile number out of range; rows that need another phase size
  // give it as their last value.
  std::uint16_t tile_count = 16;
};

// Every case puts a valid transfer first, so the one under test is transfer 1 of phase 7.
TEST(PendingFromProblem, ChecksEachTransferInOrderWithExactErrors) {
  // The top address is used to place span ends around 2^32. Sixteen words from kTop - 63 =
  // 0xFFFFFFC0 end at exactly 2^32 and are refused, while from kTop - 67 = 0xFFFFFFBC they end at
  // 0xFFFFFFFC and pass.
  constexpr std::uint32_t kTop = 0xFFFFFFFF;
  // Rows with two faults pin which one is reported: the source tile before the word count, and an
  // address fault before anything wrong with a later address or destination. A transfer may send
  // to its own tile if it is ordinary, has another destination and lands in an element that none
  // of its source spans use: 0x0 to 0x8000 passes, but 0x0 to 0x100 stays inside element (false,
  // 0). A paired payload of 126 words is refused, so an even count alone is not enough.
  const std::vector<CheckCase> cases = {
      {"ordinary", ordinary(), std::nullopt},
      {"source outside", transfer(16, {0}, {{9, 0}}, 16), invalid("phase 7 transfer 1 has source tile 16 outside 0..16")},
      {"source before words", transfer(16, {0}, {{9, 0}}, 0), invalid("phase 7 transfer 1 has source tile 16 outside 0..16")},
      {"largest payload", transfer(3, {0}, {{9, 0}}, 4148), std::nullopt},
      {"payload too long", transfer(3, {0}, {{9, 0}}, 4149), invalid("phase 7 transfer 1 has invalid word count 4149")},
      {"empty payload", transfer(3, {0}, {{9, 0}}, 0), invalid("phase 7 transfer 1 has invalid word count 0")},
      {"paired 128", paired(), std::nullopt},
      {"paired 127", transfer(10, {0}, {{4, 0}}, 127, W::Paired64), invalid("phase 7 transfer 1 has invalid 127-word paired payload")},
      {"paired 129", transfer(10, {0}, {{4, 0}}, 129, W::Paired64), invalid("phase 7 transfer 1 has invalid 129-word paired payload")},
      {"paired 126", transfer(10, {0}, {{4, 0}}, 126, W::Paired64), invalid("phase 7 transfer 1 has invalid 126-word paired payload")},
      {"no source addresses", transfer(3, {}, {{9, 0}}, 16), invalid("phase 7 transfer 1 has no source addresses")},
      {"unaligned source", transfer(3, {0x6}, {{9, 0}}, 16), invalid("phase 7 transfer 1 has unaligned source address 0x6")},
      {"unaligned paired source", transfer(10, {0x4}, {{4, 0}}, 128, W::Paired64), invalid("phase 7 transfer 1 has unaligned source address 0x4")},
      {"second source unaligned", transfer(3, {0x40, 0xabe}, {{9, 0}}, 16), invalid("phase 7 transfer 1 has unaligned source address 0xabe")},
      {"source overflow", transfer(3, {kTop - 15}, {{9, 0}}, 8), ExchangeLoweringError::overflow()},
      {"source ends at 2^32", transfer(3, {kTop - 63}, {{9, 0}}, 16), ExchangeLoweringError::overflow()},
      {"source ends below 2^32", transfer(3, {kTop - 67}, {{9, 0}}, 16), std::nullopt},
      {"overflow before a later misalignment", transfer(3, {kTop - 15, 0x6}, {{9, 0}}, 8), ExchangeLoweringError::overflow()},
      {"no destinations", transfer(3, {0}, {}, 16), invalid("phase 7 transfer 1 has no destinations")},
      {"destination outside", transfer(3, {0}, {{16, 0}}, 16), invalid("phase 7 transfer 1 has invalid destination tile 16")},
      {"only destination is the source", transfer(3, {0}, {{3, 0x8000}}, 16), invalid("phase 7 transfer 1 has invalid destination tile 3")},
      {"loopback in separate elements", transfer(3, {0x0}, {{3, 0x8000}, {9, 0}}, 16), std::nullopt},
      {"loopback sharing an element", transfer(3, {0x0}, {{3, 0x100}, {9, 0}}, 16), invalid("phase 7 transfer 1 has invalid destination tile 3")},
      {"loopback sharing with a later iteration", transfer(3, {0x0, 0x8000}, {{9, 0}, {3, 0x8100}}, 16), invalid("phase 7 transfer 1 has invalid destination tile 3")},
      {"paired loopback", transfer(10, {0x0}, {{10, 0x8000}, {4, 0}}, 128, W::Paired64), invalid("phase 7 transfer 1 has invalid destination tile 10")},
      {"repeated destination", transfer(3, {0}, {{9, 0}, {4, 0}, {9, 0x100}}, 16), invalid("phase 7 transfer 1 has invalid destination tile 9")},
      {"unaligned destination", transfer(3, {0}, {{9, 0x2002}}, 16), invalid("phase 7 transfer 1 has unaligned destination address 0x2002")},
      {"unaligned paired destination", transfer(10, {0}, {{4, 0x2004}}, 128, W::Paired64), invalid("phase 7 transfer 1 has unaligned destination address 0x2004")},
      {"destination overflow", transfer(3, {0}, {{9, kTop - 63}}, 16), ExchangeLoweringError::overflow()},
      {"destinations checked in order", transfer(3, {0}, {{9, 0x2}, {16, 0}}, 16), invalid("phase 7 transfer 1 has unaligned destination address 0x2")},
      // With three tiles the partner of tile 2 lies outside the phase.
      {"partner outside the phase", transfer(2, {0}, {{0, 0}}, 128, W::Paired64), ExchangeLoweringError(kelvo_exchange::ExchangeError::tile(2)), 3},
      {"partner inside the phase", transfer(0, {0}, {{2, 0}}, 128, W::Paired64), std::nullopt, 3},
      // A paired partner needs the phase's topology, which exists only for tile counts of the table.
      {"paired beyond the Q780 table", paired(), invalid("tile count 1500 is outside the Q780 topology"), 1500},
      {"ordinary beyond the Q780 table", ordinary(), std::nullopt, 1500},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading transfer uses just tiles 0 and 1, so it stays valid in the three-tile rows as
    // well and a failure must come from the second transfer.
    const ExchangeScheduleProblem problem{7, {transfer(0, {0}, {{1, 0}}, 4), c.transfer}};
    const auto result = pending_from_problem(problem, c.tile_count);
    if (!c.error) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(result->size(), 2u);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << result.error().message();
    }
  }
}

TEST(PendingFromProblem, OddTileCountPartnerMessageNamesTheSourceTile) {
  const ExchangeScheduleProblem problem{1, {transfer(2, {0}, {{0, 0}}, 128, W::Paired64)}};
  const auto result = pending_from_problem(problem, 3);
  ASSERT_FALSE(result.has_value());
  // Tile 2 would pair with tile 3, which a three-tile phase lacks, yet the message names tile 2,
  // the tile the caller passed in.
  EXPECT_EQ(result.error().message(), "logical tile 2 is out of range");
}

TEST(PendingFromProblem, BuildsNormalisedTransfersThatConvertBack) {
  // Source spans: two iterations inside element (false, 0), and one from 64 bytes below 0x80000 to
  // 64 bytes above it.
  const ExchangeScheduleProblem problem{
      4, {transfer(3, {0x100, 0x200, 0x7FFC0}, {{9, 0x2000}, {3, 0x40000}}, 32), paired()}};
  const auto result = pending_from_problem(problem, 16);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::vector<PendingTransfer>& pending = *result;
  ASSERT_EQ(pending.size(), 2u);

  // 0x100 and 0x200 both fall in element 0 and merge into one entry. 0x7FFC0 / 0x4000 gives 31,
  // and its 128 bytes run on to 0x80040, which adds the first high element.
  EXPECT_EQ(pending[0].source_elements,
            (std::vector<ExchangeMemoryElement>{{false, 0}, {false, 31}, {true, 0}}));
  // Destinations keep the order of the problem and are not sorted by tile. Tile 3 may receive its
  // own data here because 0x40000 lies in element (false, 16), which no source span touches.
  EXPECT_EQ(pending[0].destinations, (std::vector<PendingDestination>{{9, 0x2000}, {3, 0x40000}}));
  EXPECT_EQ(pending[0].origin, (TransferOrigin{0, 0}));
  EXPECT_EQ(pending[0].paired_source, std::nullopt);
  // The list starts with the source, then the partner if there is one, then the destinations. A
  // loopback therefore names its tile twice, so the result must not be taken for a set.
  EXPECT_EQ(pending[0].tiles(), (std::vector<std::uint16_t>{3, 9, 3}));

  EXPECT_EQ(pending[1].origin, (TransferOrigin{1, 0}));
  EXPECT_EQ(pending[1].paired_source, std::optional<std::uint16_t>(11));
  EXPECT_EQ(pending[1].tiles(), (std::vector<std::uint16_t>{10, 11, 4, 5}));
  EXPECT_EQ(pending[1].item_count(), 64u);

  // The phase number is handed in again, and the rebuilt problem must equal the input, so
  // normalising may not lose or reorder addresses, destinations or widths.
  EXPECT_EQ(schedule_problem(4, pending), problem);
}

// The element list is rebuilt from scratch on every refresh: a single iteration's span keeps its run
// order (across the low/high region boundary too), several iterations are merged without repeats.
TEST(PendingTransfer, RefreshSourceElementsRebuildsTheSortedList) {
  using E = ExchangeMemoryElement;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> addresses;
    std::uint32_t words;
    std::vector<E> elements;
  };
  // In the three-element row, 0x2001 words are 0x8004 bytes, so the span from 0x3FFC ends at
  // exactly 0xC000. The end is exclusive, which is why element 3 is not listed. In the descending
  // row the result is sorted with low elements before high ones, and 0x88000 becomes (true, 1).
  const std::vector<Case> cases = {
      {"one element", {0x4010}, 4, {{false, 1}}},
      {"one span over three elements", {0x3FFC}, 0x2001, {{false, 0}, {false, 1}, {false, 2}}},
      {"one span across the region boundary", {0x7FFC0}, 32, {{false, 31}, {true, 0}}},
      {"iterations in descending order", {0x88000, 0x100, 0x4100}, 8, {{false, 0}, {false, 1}, {true, 1}}},
      {"iterations on one element", {0x200, 0x100}, 8, {{false, 0}}},
  };
  for (const Case& c : cases) {
    PendingTransfer t;
    t.source_elements = {{true, 7}, {false, 3}};  // stale contents of an earlier refresh
    t.source_addresses = c.addresses;
    t.words = c.words;
    t.refresh_source_elements();
    EXPECT_EQ(t.source_elements, c.elements) << c.name;
  }
}

// 129 paired words give 129 items rather than 64. pending_from_problem refuses such a payload, so
// this result is reached here by filling the fields directly.
TEST(PendingTransfer, ItemCountByWidth) {
  struct Case {
    std::uint32_t words;
    W width;
    std::uint32_t items;
  };
  for (const Case& c : std::vector<Case>{{0, W::Word32, 0}, {0, W::Paired64, 0}, {5, W::Word32, 5},
                                         {256, W::Paired64, 128}, {129, W::Paired64, 129}}) {
    PendingTransfer t;
    t.words = c.words;
    t.width = c.width;
    EXPECT_EQ(t.item_count(), c.items) << c.words;
  }
}

TEST(MemoryElements, SpansShareAnElementOnlyWhenTheirElementsMeet) {
  struct Case {
    std::uint32_t a, a_words, b, b_words;
    bool shared;
  };
  // Ends are exclusive: 4 words from 0x3FF0 stop at 0x4000 and stay in element 0, while a fifth
  // word reaches 0x4004 and enters element 1. Sharing is judged by element and not by byte, so
  // spans with no byte in common can still conflict.
  const std::vector<Case> cases = {
      {0x0, 16, 0x8000, 16, false},           // (false, 0) against (false, 2)
      {0x0, 16, 0x100, 16, true},             // disjoint bytes, one element
      {0x3FF0, 4, 0x4000, 4, false},          // adjacent across an element boundary
      {0x3FF0, 5, 0x4000, 4, true},           // one word over the boundary
      {0x7FFC0, 32, 0x80000 + 0x7FFC, 1, true},  // crossing into (true, 0)
      {0x7FFC0, 16, 0x80000, 16, false},      // ends exactly at the high region
      {0x80000, 0x2000, 0x88000, 1, false},   // one whole high element
      {0x100, 0, 0x100, 16, false},           // no words, no elements
      {0xFFFFFFF0, 1u << 30, 0xFFFFFFF8, 1, true},  // saturating end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spans_share_effective_memory_element(c.a, c.a_words, c.b, c.b_words), c.shared)
        << std::hex << c.a << "+" << c.a_words << " vs " << c.b << "+" << c.b_words;
    // Swapping the spans must not change the answer.
    EXPECT_EQ(spans_share_effective_memory_element(c.b, c.b_words, c.a, c.a_words), c.shared);
  }
}

// The decomposition walks element boundaries one by one with saturating arithmetic; the run form
// must list exactly the same elements for any span, including spans that reach the top of memory.
TEST(MemoryElements, RunMatchesTheBoundaryWalkForRandomSpans) {
  const auto walk = [](std::uint32_t a, std::uint32_t w) {
    std::vector<ExchangeMemoryElement> out;
    // From 2^30 words on, 4 * w no longer fits in 32 bits, so the byte length is clipped to
    // 0xFFFFFFFF.
    const std::uint64_t product = w >= (1u << 30) ? 0xFFFFFFFFull : 4ull * w;
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{a} + product, 0xFFFFFFFFull);
    std::uint64_t at = a;
    while (at < end) {
      const bool high = at >= 0x80000;
      const std::uint64_t base = high ? 0x80000 : 0, size = high ? 0x8000 : 0x4000;
      const std::uint64_t index = (at - base) / size;
      out.push_back({high, static_cast<std::uint32_t>(index)});
      // The next position is the end of the current element, so each step moves forward. From low
      // element 31 it lands on 32 * 0x4000 = 0x80000, where the next pass switches to the high
      // region's size. Because `end` is clipped to the same top value, the loop also stops for
      // spans that reach it.
      at = std::min<std::uint64_t>(base + (index + 1) * size, 0xFFFFFFFFull);
    }
    return out;
  };
  // A fixed seed gives the same spans on each run, so a failure can be repeated.
  std::mt19937 rng(20261218);
  const std::vector<std::uint32_t> anchors = {0, 0x4000, 0x7FF00, 0x80000, 0xFFFF0000, 0xFFFFFFFC};
  for (int i = 0; i < 5000; ++i) {
    // The sum is 32 bits wide and may wrap from the top anchors to low addresses: 0xFFFFFFFC + 8
    // becomes 4. Starts are not rounded to words either, so unaligned spans are compared too.
    const std::uint32_t a = anchors[rng() % anchors.size()] + static_cast<std::uint32_t>(rng() % 0x20000);
    // Every fiftieth span draws its length from the full 32-bit range, which mostly reaches the
    // saturating end. The others stay below 9000 words, or 36000 bytes, and so cover just a few
    // elements.
    const std::uint32_t w = i % 50 == 0 ? static_cast<std::uint32_t>(rng()) : static_cast<std::uint32_t>(rng() % 9000);
    std::vector<ExchangeMemoryElement> run;
    append_span_elements(a, w, run);
    const auto expected = walk(a, w);
    ASSERT_EQ(run, expected) << std::hex << a << " " << w;
    // The run must know its size from the span alone, and that size must agree with the listed
    // elements.
    ASSERT_EQ(MemoryElementRun::of_span(a, w).size(), expected.size());
  }
}

}  // namespace
}  // namespace kelvo_codegen::exchange
