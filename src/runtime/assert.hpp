#pragma once
// Fatal assertions: conditions that validated input cannot reach. The message goes to standard
// error and the program aborts.

#include <string_view>

namespace kelvo_runtime {

[[noreturn]] void fatal(std::string_view message);

}  // namespace kelvo_runtime

// KELVO_ASSERT(condition, "message"): aborts with the message when the condition does not hold.
#define KELVO_ASSERT(condition, message)           \
  do {                                             \
    if (!(condition)) [[unlikely]] {               \
      ::kelvo_runtime::fatal(message);             \
    }                                              \
  } while (false)
