#pragma once
// Report: the driver's error value, an outermost message with an optional chain of underlying
// messages (a context wrapped around a cause). Printed at the program's edge as
// "Error: <outermost>" and, with a chain, a blank line, "Caused by:" and the causes.

#include <concepts>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_runtime {

class Report {
 public:
  explicit Report(std::string message) { chain_.push_back(std::move(message)); }

  // An error kind with a display text (`message()`) becomes a report of that text, with no context.
  template <typename E>
    requires requires(const E& e) {
      { e.message() } -> std::convertible_to<std::string>;
    }
  explicit Report(const E& error) : Report(std::string(error.message())) {}

  // Wraps this report in a context message: the context becomes the outermost message.
  Report context(std::string context) && {
    chain_.insert(chain_.begin(), std::move(context));
    return std::move(*this);
  }

  // Outermost message first, then each underlying cause.
  const std::vector<std::string>& chain() const { return chain_; }

  // The whole final error report text (ending in a newline), as written to standard error.
  std::string render() const;

 private:
  std::vector<std::string> chain_;
};

// The operating system's text for an error number, followed by the number:
// "No space left on device (os error 28)".
std::string os_error_text(int error_number);

}  // namespace kelvo_runtime
