#pragma once
// OutputFile: a file the run writes at its end (a report, a table), created before the runs start so
// that an unwritable path fails at once rather than after minutes of runs. A file that was never
// written because the run failed is removed again, so no partial or empty report is left behind.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/report.hpp"

namespace kelvo_report {

class OutputFile {
 public:
  // Creates (or truncates) the file; the error names the path in a "create {}" context.
  static std::expected<OutputFile, kelvo_runtime::Report> create(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes the whole text and closes the file; the error names the path in a "write {}" context.
  std::expected<void, kelvo_runtime::Report> write_and_close(std::string_view text);

 private:
  OutputFile(std::filesystem::path path, std::FILE* file) : path_(std::move(path)), file_(file) {}

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;  // open until written; still open at destruction means "remove"
};

}  // namespace kelvo_report
