#include "codegen/exchange/alongside.hpp"

#include "runtime/log.hpp"

namespace kelvo_codegen::exchange {

namespace {

thread_local bool work_alongside_allowed = true;

// The smallest phase whose work runs alongside. Below it the work is short enough that starting a
// thread and warming its caches costs about what running alongside saves; the greedy schedule's
// unchecked run also rarely fails its check there, so a rerun would mostly be given up.
constexpr std::size_t kAlongsideMinimumTransfers = 4096;

}  // namespace

bool allow_work_alongside(bool allowed) { return std::exchange(work_alongside_allowed, allowed); }

bool runs_alongside(std::size_t transfers) {
  return work_alongside_allowed && transfers >= kAlongsideMinimumTransfers && !kelvo_runtime::log::any_enabled() &&
         std::thread::hardware_concurrency() >= 2;
}

}  // namespace kelvo_codegen::exchange
