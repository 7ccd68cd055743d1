#include "codegen/exchange/alongside.hpp"

#include "common/parallel.hpp"
#include "runtime/log.hpp"

namespace kelvo_codegen::exchange {

namespace {

thread_local bool work_alongside_allowed = true;

// The smallest phase whose work runs alongside. Work on the second thread builds its state in memory
// that is not in any cache and that the kernel must first map, where the calling thread would reuse
// the memory its previous step just freed: on the generated default mix that costs about 50 ms
// whatever the size, so running alongside loses up to about 24 000 transfers (16 000: 110 against
// 143 ms) and wins from about 32 000 (32 000: 320 against 285 ms; 64 000: 664 against 566 ms).
constexpr std::size_t kAlongsideMinimumTransfers = 32768;
thread_local std::size_t alongside_minimum_transfers = kAlongsideMinimumTransfers;

}  // namespace

bool allow_work_alongside(bool allowed) { return std::exchange(work_alongside_allowed, allowed); }

std::size_t set_alongside_minimum(std::size_t transfers) {
  return std::exchange(alongside_minimum_transfers, transfers);
}

bool runs_alongside(std::size_t transfers) {
  // The count is read from the system, so once per process.
  static const unsigned threads = kelvo_common::default_thread_count();
  return work_alongside_allowed && transfers >= alongside_minimum_transfers && !kelvo_runtime::log::any_enabled() &&
         threads >= 2;
}

}  // namespace kelvo_codegen::exchange
