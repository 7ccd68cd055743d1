#include "common/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

namespace kelvo_common {

unsigned default_thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

std::vector<std::optional<std::string>> run_tasks(std::size_t count, unsigned threads,
                                                  const std::function<void(std::size_t)>& task) {
  std::vector<std::optional<std::string>> failures(count);
  // Each thread takes the next untaken task until none is left; every slot is written by the one
  // thread that ran its task.
  std::atomic<std::size_t> next{0};
  auto work = [&]() noexcept {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        task(i);
      } catch (const std::exception& e) {
        try {
          failures[i] = e.what();
        } catch (...) {
          failures[i].emplace();
        }
      } catch (...) {
        failures[i].emplace("exception");
      }
    }
  };
  const std::size_t wanted = std::min<std::size_t>(std::max(1u, threads), count);
  std::vector<std::thread> pool;
  try {
    pool.reserve(wanted > 0 ? wanted - 1 : 0);
    for (std::size_t t = 1; t < wanted; ++t) pool.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for: the ones running, and this one, take the remaining tasks.
  } catch (const std::bad_alloc&) {
  }
  work();
  for (std::thread& thread : pool) thread.join();
  return failures;
}

}  // namespace kelvo_common
