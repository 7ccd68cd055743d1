#pragma once
// The command line of exchange_schedule_bench: one positional snapshot path and the long options.

#include <variant>

#include "arguments.hpp"

namespace exchange_schedule_bench {

// Exit status of a command line that the parser rejected.
inline constexpr int kUsageErrorStatus = 2;

// Parses the command line. Returns the arguments to run with, or the exit status to end with after
// the parser has printed help or the version (status 0, on standard output) or its message for a
// usage error (status 2, on standard error).
std::variant<Arguments, int> parse_command_line(int argc, const char* const* argv);

}  // namespace exchange_schedule_bench
