/*
 * Pins the exact text a report renders to, from a lone error to a chain of contexts, including the
 * trailing newline.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/report.hpp"

namespace kelvo_runtime {
namespace {

struct Kind {
  std::string message() const { return "exchange address arithmetic overflowed"; }
};

TEST(Report, RendersTheChain) {
  EXPECT_EQ(Report(Kind{}).render(), "Error: exchange address arithmetic overflowed\n");
  EXPECT_EQ(Report(std::string("No such file or directory (os error 2)")).context("open x.json").render(),
            "Error: open x.json\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // The last context added becomes the headline and the root goes last; two causes are numbered
  // from 0, whereas a single cause has no number.
  EXPECT_EQ(Report(std::string("root")).context("middle").context("outer").render(),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n");
}

}  // namespace
}  // namespace kelvo_runtime
