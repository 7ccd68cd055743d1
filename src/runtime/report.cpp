/*
 * Renders an error chain as the final report text and formats operating system error numbers.
 */
#include "runtime/report.hpp"

#include <fmt/format.h>

#include <cstring>

namespace kelvo_runtime {

std::string Report::render() const {
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() > 1) {
    out += "\nCaused by:\n";
    if (chain_.size() == 2) {
      out += "    " + chain_[1] + "\n";
    } else {
      // Index 0 is the outermost message, so chain entry 1 prints as cause 0.
      for (std::size_t i = 1; i < chain_.size(); ++i) out += fmt::format("    {}: {}\n", i - 1, chain_[i]);
    }
  }
  return out;
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

}  // namespace kelvo_runtime
