#pragma once
// Standard output, shared by the report lines, the program dump and the log lines. A failed write
// is remembered rather than reported where it happens (a log line has no caller to tell), and the
// program's edge asks for the outcome once, after the final flush.
//
// A reader that has gone away ends the program the way the usual command-line tools end: the
// default action of SIGPIPE, which `die_on_broken_pipe` restores in case the parent ignored it. When
// the signal is blocked the write fails with EPIPE instead, and the failure says so.

#include <expected>
#include <string>
#include <string_view>

#include "runtime/report.hpp"

namespace kelvo_runtime::standard_output {

// The first write that failed, to standard output or to a file.
struct WriteFailure {
  int error_number = 0;                          // errno of the failed write, flush or close
  std::string destination = "standard output";  // what was written to, as the message names it

  // The reader of a pipe has gone away: the program ends quietly, with no message.
  bool reader_gone() const;
  // "write <destination>", caused by the operating system's text.
  Report report() const;
  // Writes the report to standard error, unless the reader has gone away.
  void print() const;
};

// Restores the default action of SIGPIPE: a write into a pipe without a reader ends the program.
void die_on_broken_pipe();

// Appends `text` to standard output through its stdio buffer. Once a write has failed, later text
// is dropped.
void write(std::string_view text);

// Flushes standard output and returns the first failure of any write or of the flush.
std::expected<void, WriteFailure> finish();

}  // namespace kelvo_runtime::standard_output
