/*
 * Checks the dependency graph and the load figures that are computed from an ordered list of
 * transfers. Hand-written phases fix which earlier transfers a later one has to wait for when
 * their byte ranges meet on a tile. Other tests fix the work per tile and the lower bound derived
 * from sends and receives. Finally random phases compare the graph with a slow model that applies
 * the same rules to one byte at a time. edges_of flattens the predecessor lists into one sorted
 * edge list, so the comparisons are plain equality.
 */
#include "codegen/exchange/problem.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace kelvo_codegen::exchange {
namespace {

constexpr std::uint16_t kTiles = 8;

// Leaves paired_source unset even for the paired width; tests that need a partner assign it
// afterwards.
PendingTransfer make(std::uint16_t source, std::vector<std::uint32_t> addresses,
                     std::vector<PendingDestination> destinations, std::uint32_t words,
                     ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer t;
  t.source = source;
  t.source_addresses = std::move(addresses);
  t.destinations = std::move(destinations);
  t.words = words;
  t.width = width;
  t.refresh_source_elements();
  return t;
}

// Reads of tile 0 never order anything, and every writer below writes its own bytes of tile 7, so a
// case's edges come only from the accesses it names on tile 5.
std::uint32_t next_scratch = 0;
PendingTransfer writes(std::uint16_t tile, std::uint32_t address, std::uint32_t words) {
  return make(0, {0}, {{tile, address}}, words);
}
PendingTransfer reads(std::uint16_t tile, std::vector<std::uint32_t> addresses, std::uint32_t words) {
  // Advanced before use, so the first read writes to 0x10000 of tile 7 and each later one 64 KiB
  // further on. The reads in these tests are at most 16 words long, which keeps their targets
  // apart. The counter runs on across tests.
  next_scratch += 0x10000;
  return make(tile, std::move(addresses), {{7, next_scratch}}, words);
}

std::vector<TransferEdge> edges_of(const SchedulingProblem& p) {
  std::vector<TransferEdge> out;
  for (std::uint32_t to = 0; to < p.predecessors.size(); ++to) {
    for (std::uint32_t from : p.predecessors[to]) out.push_back({from, to});
  }
  // The loops group edges by their target; sorting puts them in TransferEdge order, the order that
  // the std::set of the random test yields as well.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SchedulingProblem, EdgesFromByteRangeConflicts) {
  struct Case {
    const char* name;
    std::vector<PendingTransfer> transfers;
    std::vector<TransferEdge> edges;
  };
  // A read waits for the last writer of its bytes, and a write waits for the last writer and for
  // the readers since. In the chain of three writes the edge {0, 2} is absent because transfer 1
  // has become the last writer. With two reads in between, {0, 3} is present, since 0 is still the
  // last writer. Among the overlapping iterations only the one at 0x180, which ends at 0x1c0,
  // covers the word at 0x1bc.
  const std::vector<Case> cases = {
      {"no transfers", {}, {}},
      {"read after write", {writes(5, 0x100, 16), reads(5, {0x120}, 4)}, {{0, 1}}},
      {"write after read", {reads(5, {0x120}, 4), writes(5, 0x100, 16)}, {{0, 1}}},
      {"reads only", {reads(5, {0x100}, 16), reads(5, {0x100}, 16)}, {}},
      {"writes chain, not closed", {writes(5, 0x100, 16), writes(5, 0x100, 16), writes(5, 0x100, 16)}, {{0, 1}, {1, 2}}},
      {"write, two reads, write",
       {writes(5, 0x100, 16), reads(5, {0x100}, 16), reads(5, {0x100}, 16), writes(5, 0x100, 16)},
       {{0, 1}, {0, 2}, {0, 3}, {1, 3}, {2, 3}}},
      {"adjacent writes", {writes(5, 0x0, 16), writes(5, 0x40, 16)}, {}},
      {"adjacent read and write", {reads(5, {0x0}, 16), writes(5, 0x40, 16)}, {}},
      {"different tiles", {writes(5, 0x100, 16), writes(6, 0x100, 16)}, {}},
      {"same source address twice",
       {writes(5, 0x100, 16), reads(5, {0x100, 0x100}, 16), writes(5, 0x100, 16)},
       {{0, 1}, {0, 2}, {1, 2}}},
      {"overlapping iterations", {reads(5, {0x100, 0x110, 0x180, 0x120}, 16), writes(5, 0x1bc, 1)}, {{0, 1}}},
      {"own loopback bytes", {make(5, {0x100}, {{5, 0x100}, {6, 0}}, 16)}, {}},
      // Transfer 1 overwrites part of 0's bytes; 2 reads bytes that 0 still wrote last.
      {"partial overwrite", {writes(5, 0x100, 16), writes(5, 0x100, 4), reads(5, {0x130}, 4)}, {{0, 1}, {0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SchedulingProblem p = SchedulingProblem::create(c.transfers, kTiles);
    // The free function and the assembled problem must give the same edges.
    EXPECT_EQ(memory_dependencies(c.transfers, kTiles), c.edges);
    EXPECT_EQ(edges_of(p), c.edges);
    EXPECT_EQ(p.predecessors.size(), c.transfers.size());
    EXPECT_EQ(p.successors.size(), c.transfers.size());
    EXPECT_EQ(p.endpoint_work.size(), kTiles);
    // The problem refers to the caller's vector and holds no copy, so the vector has to outlive
    // it.
    EXPECT_EQ(&p.transfers(), &c.transfers);
  }
}

TEST(SchedulingProblem, EndpointWorkCountsEveryOccurrenceOfATile) {
  // Paired: 256 words are 128 items on source 2, partner 3 and destinations 4 and 5. The loopback
  // transfer counts its source tile twice.
  std::vector<PendingTransfer> transfers = {
      make(2, {0}, {{4, 0}, {5, 0}}, 256, ExchangeItemWidth::Paired64),
      make(6, {0}, {{6, 0x8000}, {4, 0x100}}, 10),
  };
  // Set by hand, because the partner's share of the work is counted from this field.
  transfers[0].paired_source = 3;
  const SchedulingProblem p = SchedulingProblem::create(transfers, kTiles);
  // Tile 4 receives from both transfers, 128 + 10 = 138 items; tile 6 sends 10 and receives 10,
  // which makes 20.
  EXPECT_EQ(p.endpoint_work, (std::vector<std::uint64_t>{0, 0, 128, 128, 138, 128, 20, 0}));
  const std::vector<PendingTransfer> none;
  EXPECT_EQ(SchedulingProblem::create(none, 3).endpoint_work, (std::vector<std::uint64_t>{0, 0, 0}));
}

TEST(EndpointWorkLowerBound, LargestSendOrReceiveSide) {
  // Tile 3 sends 500 and tile 1 receives them, so 500 is the largest single side.
  std::vector<PendingTransfer> transfers = {make(1, {0}, {{2, 0}}, 300), make(3, {0}, {{1, 0}}, 500)};
  EXPECT_EQ(endpoint_work_lower_bound(transfers, kTiles), 500u);
  // Send and receive sides do not add up: tile 1 sends 300 and receives 500.
  transfers.push_back(make(1, {0}, {{4, 0}}, 150));
  EXPECT_EQ(endpoint_work_lower_bound(transfers, kTiles), 500u);
  // Tile 1 now sends 300 + 150 + 100 = 550, which for the first time exceeds the 500 it receives.
  transfers.push_back(make(1, {0}, {{4, 0}}, 100));
  EXPECT_EQ(endpoint_work_lower_bound(transfers, kTiles), 550u);
  // A paired partner sends as much as its source.
  PendingTransfer pairs = make(5, {0}, {{2, 0}}, 2000, ExchangeItemWidth::Paired64);
  pairs.paired_source = 6;
  // 2000 paired words are 1000 items, so two such transfers load each tile involved with 2000.
  EXPECT_EQ(endpoint_work_lower_bound(std::vector<PendingTransfer>{pairs, pairs}, kTiles), 2000u);
  EXPECT_EQ(endpoint_work_lower_bound(std::vector<PendingTransfer>{}, kTiles), 0u);
  // Totals above 32 bits saturate.
  const PendingTransfer huge = make(0, {}, {{1, 0}}, 0xFFFFFFFF);
  // Wrapping to 32 bits would give 0xFFFFFFFE here instead of the maximum.
  EXPECT_EQ(endpoint_work_lower_bound(std::vector<PendingTransfer>{huge, huge}, kTiles), 0xFFFFFFFFu);
}

// The edge rules applied byte by byte over a small memory: the reference the segment walk must match.
std::set<TransferEdge> byte_level_edges(const std::vector<PendingTransfer>& transfers, std::uint32_t memory_bytes) {
  std::set<TransferEdge> edges;
  for (std::uint16_t tile = 0; tile < kTiles; ++tile) {
    for (std::uint32_t byte = 0; byte < memory_bytes; ++byte) {
      std::optional<std::uint32_t> writer;
      std::vector<std::uint32_t> readers;
      for (std::uint32_t n = 0; n < transfers.size(); ++n) {
        const PendingTransfer& t = transfers[n];
        // Half-open range: a span at 0x0 of 16 words covers bytes 0 to 63, so one starting at 0x40
        // does not meet it.
        const auto covers = [&](std::uint32_t a) { return byte >= a && byte < a + 4 * t.words; };
        const bool read = t.source == tile && std::any_of(t.source_addresses.begin(), t.source_addresses.end(), covers);
        const bool write = std::any_of(t.destinations.begin(), t.destinations.end(),
                                       [&](const PendingDestination& d) { return d.tile == tile && covers(d.address); });
        if (read) {
          if (writer && *writer != n) edges.insert({*writer, n});
          readers.push_back(n);
        }
        if (write) {
          if (writer && *writer != n) edges.insert({*writer, n});
          for (std::uint32_t r : readers) {
            // A transfer that reads and writes the same byte has just entered its own number among
            // the readers, and it must not wait for itself.
            if (r != n) edges.insert({r, n});
          }
          // Later transfers need not wait for these readers directly, as they wait for this
          // writer, which in turn waits for the readers.
          readers.clear();
          writer = n;
        }
      }
    }
  }
  return edges;
}

TEST(SchedulingProblem, RandomPhasesMatchByteLevelRulesAndKeepAdjacencyConsistent) {
  std::mt19937 rng(61);
  constexpr std::uint32_t kMemory = 512;  // bytes per tile the random spans fall into
  for (int phase = 0; phase < 150; ++phase) {
    std::vector<PendingTransfer> transfers(1 + rng() % 40);
    for (PendingTransfer& t : transfers) {
      const std::uint32_t words = 1 + rng() % 12;
      // Picks a word-aligned start whose span still fits. For 12 words there are (512 - 48) / 4 +
      // 1 = 117 starts, the last at 464, which ends exactly at 512.
      const auto address = [&] { return static_cast<std::uint32_t>(4 * (rng() % ((kMemory - 4 * words) / 4 + 1))); };
      std::vector<std::uint32_t> addresses(1 + rng() % 3);
      for (std::uint32_t& a : addresses) a = address();
      std::vector<PendingDestination> destinations;
      // Each tile joins with a chance of one in four and at most once. A transfer may thus have no
      // destination at all or include its own source, since make checks neither.
      for (std::uint16_t d = 0; d < kTiles; ++d) {
        if (rng() % 4 == 0) destinations.push_back({d, address()});
      }
      t = make(static_cast<std::uint16_t>(rng() % kTiles), std::move(addresses), std::move(destinations), words);
    }
    const SchedulingProblem p = SchedulingProblem::create(transfers, kTiles);
    const std::vector<TransferEdge> edges = edges_of(p);
    const std::set<TransferEdge> expected = byte_level_edges(transfers, kMemory);
    // Comparing a list with a set also catches an edge that is recorded twice.
    ASSERT_EQ(edges, std::vector<TransferEdge>(expected.begin(), expected.end())) << "phase " << phase;

    for (std::uint32_t t = 0; t < transfers.size(); ++t) {
      const auto& preds = p.predecessors[t];
      const auto& succs = p.successors[t];
      // With greater_equal the search finds a neighbouring pair that does not strictly increase,
      // so reaching the end means sorted and free of duplicates. The binary searches below rely on
      // that order.
      ASSERT_TRUE(std::adjacent_find(preds.begin(), preds.end(), std::greater_equal<>()) == preds.end());
      ASSERT_TRUE(std::adjacent_find(succs.begin(), succs.end(), std::greater_equal<>()) == succs.end());
      for (std::uint32_t from : preds) {
        // Edges lead from a lower to a higher index, which rules out cycles.
        ASSERT_LT(from, t);
        const auto& back = p.successors[from];
        // Each edge must be recorded at both of its ends.
        ASSERT_TRUE(std::binary_search(back.begin(), back.end(), t));
      }
      for (std::uint32_t to : succs) {
        ASSERT_GT(to, t);
        const auto& back = p.predecessors[to];
        ASSERT_TRUE(std::binary_search(back.begin(), back.end(), t));
      }
    }
  }
}

}  // namespace
}  // namespace kelvo_codegen::exchange
