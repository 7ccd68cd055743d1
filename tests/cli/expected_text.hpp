#pragma once
// Whole-text comparison of the tool's standard output: the timing figures masked, the checkout's
// path removed, and the expected texts kept as files in tests/cli/expected/.

#include <regex>
#include <string>

#include "cli/process.hpp"

namespace kelvo_test {

// `text` with every timing figure (the millisecond statistics of a metrics line and totalMs) replaced
// by T. Only a figure in its printed form, digits, a point and three decimals, is masked, so a change
// of that form still shows in a comparison.
inline std::string mask_timings(const std::string& text) {
  static const std::regex timing(
      "(scheduleCodegen(?:Min|Median|P95|Max)Ms|validationMedianMs|totalMs)=[0-9]+\\.[0-9]{3}(?=[ \\n]|$)");
  return std::regex_replace(text, timing, "$1=T");
}

// Standard output as the expected files hold it: timings masked and the source directory taken out
// of the paths, so that "snapshot=examples/sample.json" does not depend on where the checkout lives.
inline std::string comparable_output(const std::string& out) {
  std::string text = mask_timings(out);
  const std::string root = std::string(KELVO_SOURCE_DIR) + "/";
  for (auto at = text.find(root); at != std::string::npos; at = text.find(root, at)) text.erase(at, root.size());
  return text;
}

// The contents of tests/cli/expected/<name>.
inline std::string expected_text(const std::string& name) {
  return slurp(std::string(KELVO_SOURCE_DIR) + "/tests/cli/expected/" + name);
}

}  // namespace kelvo_test
