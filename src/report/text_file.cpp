/*
 * Does the file system work behind the report files and turns operating system failures into a
 * Report that names the attempted step and the path.
 */
#include "report/text_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace kelvo_report {

using kelvo_runtime::os_error_text;
using kelvo_runtime::Report;

std::expected<void, Report> ensure_directory(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  // An existing directory makes create_directories return false without an error, so only the
  // error code decides.
  if (error) {
    return std::unexpected(Report(os_error_text(error.value())).context(fmt::format("create directory {}", directory.string())));
  }
  return {};
}

std::expected<void, Report> write_text_file(const std::filesystem::path& path, std::string_view text) {
  const std::string shown = path.string();
  std::FILE* file = std::fopen(shown.c_str(), "wb");
  if (file == nullptr) return std::unexpected(Report(os_error_text(errno)).context(fmt::format("create {}", shown)));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved before fclose, which may change errno.
  const int write_error = errno;
  // Buffered bytes may leave the process only here, so a full disk can surface as a failed close
  // after a complete fwrite.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return std::unexpected(Report(os_error_text(written ? errno : write_error)).context(fmt::format("write {}", shown)));
  }
  return {};
}

}  // namespace kelvo_report
