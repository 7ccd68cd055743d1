#pragma once
// A small pool of threads for independent tasks: task i of n runs exactly once, on whichever thread
// takes it next, and writes its result into slot i, so what the tasks produce never depends on the
// number of threads or on which thread ran what.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_common {

// The number of threads to use when the caller names none: one per hardware thread, at least one.
unsigned default_thread_count();

// Runs task(0) .. task(count - 1) on up to `threads` threads (the calling thread is one of them;
// 0 counts as 1) and returns once every task has finished. No exception leaves this call: a task
// that throws has its slot of the result set to the exception's text; the slots of the tasks that
// returned normally stay empty. When no further thread can be started, the remaining tasks run on
// the threads that did start.
std::vector<std::optional<std::string>> run_tasks(std::size_t count, unsigned threads,
                                                  const std::function<void(std::size_t)>& task);

}  // namespace kelvo_common
