#include "report/text_file.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace kelvo_report {

namespace {

using kelvo_runtime::Report;

std::string os_error(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

}  // namespace

std::expected<void, Report> ensure_directory(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) {
    return std::unexpected(Report(os_error(error.value())).context(fmt::format("create directory {}", directory.string())));
  }
  return {};
}

std::expected<void, Report> write_text_file(const std::filesystem::path& path, std::string_view text) {
  const std::string shown = path.string();
  std::FILE* file = std::fopen(shown.c_str(), "wb");
  if (file == nullptr) return std::unexpected(Report(os_error(errno)).context(fmt::format("create {}", shown)));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const int write_error = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return std::unexpected(Report(os_error(written ? errno : write_error)).context(fmt::format("write {}", shown)));
  }
  return {};
}

}  // namespace kelvo_report
