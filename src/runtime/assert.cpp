/*
 * Prints a message by its length, needing no null terminator, then aborts the process.
 */
#include "runtime/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace kelvo_runtime {

void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kelvo_runtime
