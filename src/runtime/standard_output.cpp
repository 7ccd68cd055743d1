#include "runtime/standard_output.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace kelvo_runtime::standard_output {

namespace {

// errno of the first failed write, 0 while every write has succeeded. Log events may come from
// several threads; the first failure recorded stays.
std::atomic<int> g_first_failure{0};

void record(int error_number) {
  // A stream that failed without setting errno still failed; EIO is the generic output error.
  int expected = 0;
  g_first_failure.compare_exchange_strong(expected, error_number != 0 ? error_number : EIO,
                                          std::memory_order_relaxed);
}

}  // namespace

bool WriteFailure::reader_gone() const { return error_number == EPIPE; }

Report WriteFailure::report() const { return Report(os_error_text(error_number)).context("write " + destination); }

void WriteFailure::print() const {
  if (reader_gone()) return;
  const std::string text = report().render();
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void die_on_broken_pipe() { std::signal(SIGPIPE, SIG_DFL); }

void write(std::string_view text) {
  if (g_first_failure.load(std::memory_order_relaxed) != 0) return;
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) record(errno);
}

std::expected<void, WriteFailure> finish() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) record(errno);
  if (int failure = g_first_failure.load(std::memory_order_relaxed); failure != 0) {
    return std::unexpected(WriteFailure{failure});
  }
  return {};
}

}  // namespace kelvo_runtime::standard_output
