#pragma once
// Work started on a second thread while the calling thread does other work, for the scheduling steps
// whose result is needed only sometimes: the greedy schedule's validated rerun (needed when the
// unchecked schedule fails its check) and the local repair (needed when the broader repair runs out
// of budget). The caller takes the result once it knows it needs it, or gives the work up.
//
// Only work that reads nothing the caller changes meanwhile, and that builds its result from state
// of its own, runs alongside: its result is then the one running it afterwards would give.

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace kelvo_codegen::exchange {

// Whether scheduling on the calling thread may run work alongside: allowed unless set otherwise on
// the thread. Returns the previous setting.
bool allow_work_alongside(bool allowed);

// The smallest phase, in transfers, whose work runs alongside on the calling thread (32 768 unless set
// otherwise on the thread, below which a second thread does not pay); tests lower it to reach the
// second thread on small phases. Returns the previous value.
std::size_t set_alongside_minimum(std::size_t transfers);

// True when the work of a phase of `transfers` transfers runs alongside: it is allowed on this
// thread, the phase is large enough for a second thread to pay, nothing is logged (the work's
// events would interleave with the caller's and come out of order) and the machine has a second
// hardware thread.
bool runs_alongside(std::size_t transfers);

// One piece of work on a thread of its own. The work is called with a flag that is set once its
// result is no longer wanted; it should look at the flag now and then and may stop early, with any
// result, when it is set. The thread is always joined before the object goes.
template <class Result>
class Alongside {
 public:
  // Throws std::system_error when no thread can be started.
  template <class Work>
  explicit Alongside(Work work)
      : thread_([this, work = std::move(work)]() mutable {
          try {
            result_.emplace(work(static_cast<const std::atomic<bool>&>(abandon_)));
          } catch (...) {
            failure_ = std::current_exception();
          }
        }) {}
  Alongside(const Alongside&) = delete;
  Alongside& operator=(const Alongside&) = delete;
  ~Alongside() {
    abandon_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the work and returns its result; what the work threw is thrown here, as it would have
  // been had the caller run the work itself. Call at most once.
  Result take() {
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*result_);
  }

 private:
  std::atomic<bool> abandon_{false};
  std::optional<Result> result_;
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts once the members it writes exist
};

// Starts `work` in `alongside` when runs_alongside(transfers); otherwise, and when no thread can be
// started, leaves `alongside` empty, and the caller runs the work itself if it needs its result.
template <class Result, class Work>
void start_alongside(std::optional<Alongside<Result>>& alongside, std::size_t transfers, Work work) {
  if (!runs_alongside(transfers)) return;
  try {
    alongside.emplace(std::move(work));
  } catch (const std::system_error&) {
    // No second thread: the caller runs the work when it needs it, as on a single thread.
  }
}

}  // namespace kelvo_codegen::exchange
