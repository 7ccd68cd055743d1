#include "common/parallel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

// Every task runs exactly once whatever the thread count, including more threads than tasks and
// none asked for; a throwing task leaves its text in its own slot and nowhere else.
TEST(RunTasks, EachTaskRunsOnceAndThrowsStayInTheirSlot) {
  for (unsigned threads : {0u, 1u, 3u, 8u, 64u}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> runs(40);
    auto failures = kelvo_common::run_tasks(runs.size(), threads, [&](std::size_t i) {
      ++runs[i];
      if (i % 7 == 3) throw std::runtime_error("task " + std::to_string(i));
    });
    ASSERT_EQ(failures.size(), runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].load(), 1);
      if (i % 7 == 3) {
        EXPECT_EQ(failures[i], "task " + std::to_string(i));
      } else {
        EXPECT_FALSE(failures[i].has_value());
      }
    }
  }
  EXPECT_TRUE(kelvo_common::run_tasks(0, 4, [](std::size_t) {}).empty());
}

}  // namespace
