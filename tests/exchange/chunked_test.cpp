#include "exchange/chunked.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace {

using kelvo_exchange::chunked::Chunked;
using kelvo_exchange::chunked::ChunkedSlice;
using kelvo_exchange::BlockPoolAllocator;

Chunked<int> iota(int n) {
  Chunked<int> out;
  for (int i = 0; i < n; ++i) out.push(i);
  return out;
}

std::vector<int> iota_vector(int n) {
  std::vector<int> out(static_cast<std::size_t>(n));
  std::iota(out.begin(), out.end(), 0);
  return out;
}

TEST(Chunked, PushFillsChunksOf128) {
  auto seq = iota(128);
  EXPECT_EQ(seq.chunk_count(), 1u);
  // 128 elements fill the first chunk exactly, so a second one must appear with this push and not
  // before.
  seq.push(128);
  EXPECT_EQ(seq.chunk_count(), 2u);
  EXPECT_EQ(seq.len(), 129u);
  EXPECT_EQ(seq[128], 128);
  EXPECT_EQ(seq.to_vector(), iota_vector(129));
}

TEST(Chunked, WriteToCopyCopiesOnlyTheTouchedChunk) {
  const auto original = iota(300);
  auto copy = original;
  for (std::size_t c = 0; c < 3; ++c) EXPECT_TRUE(copy.shares_chunk_with(original, c));
  copy.set(5, -1);
  EXPECT_EQ(original[5], 5);
  EXPECT_EQ(copy[5], -1);
  EXPECT_FALSE(copy.shares_chunk_with(original, 0));
  EXPECT_TRUE(copy.shares_chunk_with(original, 1));
  EXPECT_TRUE(copy.shares_chunk_with(original, 2));
  EXPECT_EQ(original.to_vector(), iota_vector(300));
}

TEST(Chunked, TruncateReleasesAndCutsOnlyWhatItMust) {
  const auto original = iota(300);
  auto at_boundary = original;
  // 256 is 2 * 128: the third chunk is dropped whole and nothing is cut, so both kept chunks stay
  // shared.
  at_boundary.truncate(256);
  EXPECT_EQ(at_boundary.chunk_count(), 2u);
  EXPECT_TRUE(at_boundary.shares_chunk_with(original, 0));
  EXPECT_TRUE(at_boundary.shares_chunk_with(original, 1));

  auto inside = original;
  // 200 falls inside chunk 1 (128..255), which keeps 72 elements. Cutting the shared chunk in
  // place would change the original too, so the copy needs its own.
  inside.truncate(200);
  EXPECT_EQ(inside.chunk_count(), 2u);
  EXPECT_EQ(inside.len(), 200u);
  EXPECT_TRUE(inside.shares_chunk_with(original, 0));
  EXPECT_FALSE(inside.shares_chunk_with(original, 1));
  EXPECT_EQ(inside.to_vector(), iota_vector(200));
  EXPECT_EQ(original.to_vector(), iota_vector(300));

  inside.truncate(0);
  EXPECT_EQ(inside.chunk_count(), 0u);
  EXPECT_TRUE(inside.empty());
}

// A prefix is what a copy truncated to its length holds; its whole chunks stay shared, a partly kept
// last chunk is its own, and appending to the prefix leaves the source as it was. Cases: empty, inside
// the first chunk, at a chunk boundary, inside a later chunk, the whole source (last chunk full or not).
TEST(Chunked, PrefixEqualsTruncatedCopyAndLeavesTheSourceIntact) {
  for (const int length : {300, 256}) {
    const auto source = iota(length);
    for (const int count : {0, 5, 128, 200, 256, length}) {
      if (count > length) continue;
      SCOPED_TRACE(testing::Message() << "length " << length << ", prefix " << count);
      Chunked<int> prefix = iota(7);  // replaced, not extended
      prefix.assign_prefix(source, static_cast<std::size_t>(count));
      auto truncated = source;
      truncated.truncate(static_cast<std::size_t>(count));
      EXPECT_EQ(prefix, truncated);
      EXPECT_EQ(prefix.len(), static_cast<std::size_t>(count));
      for (std::size_t c = 0; c < static_cast<std::size_t>(count) / 128; ++c) {
        EXPECT_TRUE(prefix.shares_chunk_with(source, c));
      }
      if (count % 128 != 0 && count != length) {
        EXPECT_FALSE(prefix.shares_chunk_with(source, static_cast<std::size_t>(count) / 128));
      }
      prefix.push(-1);
      prefix.push(-2);
      EXPECT_EQ(prefix[static_cast<std::size_t>(count)], -1);
      EXPECT_EQ(prefix.back(), -2);
      EXPECT_EQ(source.to_vector(), iota_vector(length));
    }
  }
}

TEST(Chunked, InsertAndRemoveRippleAcrossChunks) {
  const auto original = iota(256);
  auto seq = original;
  // Both chunks are full, so each passes its last element on: 127 moves to index 128, and 255
  // spills into a third chunk at index 256.
  seq.insert(0, -1);
  EXPECT_EQ(seq.chunk_count(), 3u);
  EXPECT_EQ(seq[0], -1);
  EXPECT_EQ(seq[128], 127);
  EXPECT_EQ(seq[256], 255);
  EXPECT_EQ(original.to_vector(), iota_vector(256));

  // Removal shifts the elements back, which empties the third chunk; an empty chunk must not stay
  // in the count.
  EXPECT_EQ(seq.remove(0), -1);
  EXPECT_EQ(seq.chunk_count(), 2u);
  EXPECT_EQ(seq.to_vector(), iota_vector(256));

  auto tail = iota(129);
  EXPECT_EQ(tail.remove(128), 128);
  EXPECT_EQ(tail.chunk_count(), 1u);
}

TEST(Chunked, SliceBorrowsWithinOneChunkAndCopiesAcross) {
  const auto seq = iota(300);
  // The range crosses the boundary at 128, so no single chunk holds it contiguously and the slice
  // must own a copy.
  const auto across = seq.slice(100, 130);
  EXPECT_FALSE(across.borrowed());
  ASSERT_EQ(across.size(), 30u);
  EXPECT_EQ(across[0], 100);
  EXPECT_EQ(across[29], 129);

  const auto within = seq.slice(130, 140);
  EXPECT_TRUE(within.borrowed());
  EXPECT_EQ(within.view().data(), &seq[130]);
  EXPECT_EQ(within[9], 139);

  EXPECT_EQ(seq.slice(128, 256).size(), 128u);
  EXPECT_TRUE(seq.slice(128, 256).borrowed());
  EXPECT_EQ(seq.slice(7, 7).size(), 0u);
}

// A copied or moved slice views its own elements: an owned copy views the new owner's storage, a
// borrowed one still the chunk.
TEST(Chunked, CopiedAndMovedSlicesViewTheirOwnElements) {
  const auto seq = iota(300);
  auto across = seq.slice(100, 130);
  const auto copy = across;
  EXPECT_FALSE(copy.borrowed());
  EXPECT_NE(copy.view().data(), across.view().data());
  auto assigned = seq.slice(0, 1);
  assigned = across;
  EXPECT_NE(assigned.view().data(), across.view().data());
  const auto moved = std::move(across);
  const auto all = iota_vector(130);
  const std::vector<int> expected(all.begin() + 100, all.end());
  const ChunkedSlice<int>& assigned_view = assigned;
  for (const ChunkedSlice<int>* slice : {&copy, &assigned_view, &moved}) {
    EXPECT_EQ((std::vector<int>(slice->view().begin(), slice->view().end())), expected);
  }
  auto within = seq.slice(130, 140);
  auto moved_within = std::move(within);
  moved_within = seq.slice(140, 150);
  EXPECT_TRUE(moved_within.borrowed());
  EXPECT_EQ(moved_within.view().data(), &seq[140]);
}

TEST(BlockPool, AFreedBlockIsHandedOutAgain) {
  BlockPoolAllocator<double> pool;
  double* first = pool.allocate(1);
  double* second = pool.allocate(1);
  pool.deallocate(first, 1);
  pool.deallocate(second, 1);
  EXPECT_EQ(pool.allocate(1), second);  // last freed, first handed out
  EXPECT_EQ(pool.allocate(1), first);
  pool.deallocate(first, 1);
  pool.deallocate(second, 1);
}

// Trial copies written and dropped over and over: every copy-on-write then takes a block some earlier
// chunk held, and each must start from exactly the elements it was made with.
TEST(ChunkPool, ReusedChunksHoldOnlyWhatTheyWereMadeWith) {
  const auto original = iota(300);
  for (int round = 0; round < 50; ++round) {
    auto trial = original;
    trial.set(static_cast<std::size_t>(round), -round - 1);
    // Round 0 keeps 4 elements of the last chunk, round 4 keeps exactly 256 so the push opens a
    // new chunk, and from round 5 on chunk 1 is cut. At least 211 elements remain, so the one set
    // above survives.
    trial.truncate(260 - static_cast<std::size_t>(round));  // the shared last chunk cut to its kept part
    trial.push(7000 + round);
    std::vector<int> expected = iota_vector(260 - round);
    expected[static_cast<std::size_t>(round)] = -round - 1;
    expected.push_back(7000 + round);
    ASSERT_EQ(trial.to_vector(), expected);
    auto fresh = iota(5);  // a new chunk from the list: empty, whatever its block held before
    ASSERT_EQ(fresh.to_vector(), iota_vector(5));
  }
  EXPECT_EQ(original.to_vector(), iota_vector(300));
}

// Every partition-point search gives the point of the same plain vector, for sequences that end
// inside, at and just after a chunk boundary, points at both ends, around the boundaries and within
// runs of equal elements, and (resumed searches) every start before the point.
TEST(Chunked, PartitionPointsMatchAPlainVector) {
  using kelvo_exchange::chunked::partition_point;
  using kelvo_exchange::chunked::partition_point_from;
  using kelvo_exchange::chunked::partition_point_near_end;
  for (const int n : {0, 1, 2, 3, 5, 127, 128, 129, 130, 200, 255, 256, 257, 383, 384, 385, 600}) {
    Chunked<int> seq;
    std::vector<int> model;
    for (int i = 0; i < n; ++i) {
      const int value = i / 3 * 2;  // runs of three equal elements, with gaps between the runs
      seq.push(value);
      model.push_back(value);
    }
    const int greatest = n == 0 ? 0 : model.back();
    for (int cycle = -1; cycle <= greatest + 2; ++cycle) {
      const auto before = [cycle](int v) { return v < cycle; };
      const auto expected =
          static_cast<std::size_t>(std::partition_point(model.begin(), model.end(), before) - model.begin());
      ASSERT_EQ(partition_point(seq, before), expected) << "n=" << n << " cycle=" << cycle;
      ASSERT_EQ(partition_point_near_end(seq, before), expected) << "n=" << n << " cycle=" << cycle;
      for (std::size_t from = 0; from <= expected; ++from) {
        ASSERT_EQ(partition_point_from(seq, from, before), expected)
            << "n=" << n << " cycle=" << cycle << " from=" << from;
      }
    }
  }
}

TEST(ChunkedDeathTest, OutOfRangeEditsAbort) {
  auto seq = iota(3);
  // Each call is just past its limit for three elements: insert accepts index 3 as an append,
  // while remove and operator[] stop at 2.
  EXPECT_DEATH(seq.truncate(4), "assertion failed: len <= self.len");
  EXPECT_DEATH(seq.insert(4, 0), "assertion failed: index <= self.len");
  EXPECT_DEATH(seq.remove(3), "assertion failed: index < self.len");
  EXPECT_DEATH((void)seq.slice(2, 4), "assertion failed: range.start <= range.end && range.end <= self.len");
  EXPECT_DEATH((void)seq[3], "index out of bounds");
}

// Random edits against a plain vector; every earlier copy must keep its contents.
TEST(Chunked, RandomEditsMatchAPlainVectorAndLeaveCopiesIntact) {
  std::mt19937 rng(20261218);
  Chunked<int> seq;
  std::vector<int> model;
  std::vector<std::pair<Chunked<int>, std::vector<int>>> snapshots;
  for (int step = 0; step < 4000; ++step) {
    const int value = static_cast<int>(rng() % 100000);
    switch (rng() % 7) {
      case 0:
      case 1:
        seq.push(value);
        model.push_back(value);
        break;
      case 2: {
        const std::size_t at = rng() % (model.size() + 1);
        seq.insert(at, value);
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), value);
        break;
      }
      case 3:
        if (!model.empty()) {
          const std::size_t at = rng() % model.size();
          EXPECT_EQ(seq.remove(at), model[at]);
          model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case 4:
        if (!model.empty()) {
          const std::size_t at = rng() % model.size();
          seq.set(at, value);
          model[at] = value;
        }
        break;
      case 5: {
        // Cuts at most 40 elements and never more than there are: with 10 elements the cut is
        // 0..10, so the subtraction cannot wrap.
        const std::size_t to = model.size() - rng() % (std::min<std::size_t>(model.size(), 40) + 1);
        seq.truncate(to);
        model.resize(to);
        break;
      }
      case 6:
        snapshots.emplace_back(seq, model);
        break;
    }
    ASSERT_EQ(seq.len(), model.size());
    // Rounds up, so 0 elements need 0 chunks, 128 need 1 and 129 need 2; a half-filled chunk left
    // in the middle would break this.
    ASSERT_EQ(seq.chunk_count(), (model.size() + 127) / 128);
  }
  EXPECT_EQ(seq.to_vector(), model);
  for (const auto& [copy, expected] : snapshots) EXPECT_EQ(copy.to_vector(), expected);
}

}  // namespace
