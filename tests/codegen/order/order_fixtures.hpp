#pragma once
// Helpers shared by the ordering tests: hand-made precedence edges, the identity order, random
// topological orders and the check that an order is a topological permutation.

#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "codegen/exchange/pending.hpp"
#include "codegen/exchange/problem.hpp"

namespace kelvo_test {

using Order = std::vector<std::uint32_t>;

// The problem of `transfers` with the given edges added to its own (which the cases keep empty by
// choosing disjoint buffers).
inline kelvo_codegen::exchange::SchedulingProblem with_edges(
    const std::vector<kelvo_codegen::exchange::PendingTransfer>& transfers, std::uint16_t tile_count,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& edges) {
  auto problem = kelvo_codegen::exchange::SchedulingProblem::create(transfers, tile_count);
  for (const auto& [from, to] : edges) {
    problem.successors[from].push_back(to);
    problem.predecessors[to].push_back(from);
  }
  return problem;
}

inline Order identity(std::size_t n) {
  Order order(n);
  for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

// A random topological order: repeatedly take a random ready transfer.
inline Order random_topological(const kelvo_codegen::exchange::SchedulingProblem& problem, std::mt19937& rng) {
  const std::size_t n = problem.transfer_count();
  std::vector<std::size_t> waiting(n);
  Order ready;
  for (std::uint32_t t = 0; t < n; ++t) {
    waiting[t] = problem.predecessors[t].size();
    if (waiting[t] == 0) ready.push_back(t);
  }
  Order order;
  while (!ready.empty()) {
    std::swap(ready[rng() % ready.size()], ready.back());
    const std::uint32_t t = ready.back();
    ready.pop_back();
    order.push_back(t);
    for (std::uint32_t s : problem.successors[t]) {
      if (--waiting[s] == 0) ready.push_back(s);
    }
  }
  return order;
}

// Every transfer exactly once, each after all of its predecessors.
inline bool is_topological_permutation(const kelvo_codegen::exchange::SchedulingProblem& problem, const Order& order) {
  const std::size_t n = problem.transfer_count();
  if (order.size() != n) return false;
  std::vector<std::size_t> position(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    if (order[i] >= n || position[order[i]] != n) return false;
    position[order[i]] = i;
  }
  for (std::uint32_t t = 0; t < n; ++t) {
    for (std::uint32_t p : problem.predecessors[t]) {
      if (position[p] > position[t]) return false;
    }
  }
  return true;
}

}  // namespace kelvo_test
