/*
 * Holds an output file open from its creation until its text is written. A non-null file_ marks
 * the object as owner of an unwritten file: write_and_close gives that up, and the destructor
 * closes and deletes whatever is still owned.
 */
#include "report/output_file.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace kelvo_report {

using kelvo_runtime::os_error_text;

std::expected<OutputFile, kelvo_runtime::Report> OutputFile::create(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) {
    return std::unexpected(kelvo_runtime::Report(os_error_text(errno)).context(fmt::format("create {}", path.string())));
  }
  return OutputFile(path, file);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : path_(std::move(other.path_)), file_(other.file_) {
  // Without this the moved-from object's destructor would close the stream and delete the file
  // under the new owner.
  other.file_ = nullptr;
}

OutputFile::~OutputFile() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::expected<void, kelvo_runtime::Report> OutputFile::write_and_close(std::string_view text) {
  std::FILE* file = file_;
  if (file == nullptr) {
    return std::unexpected(kelvo_runtime::Report(std::string("already written")).context(fmt::format("write {}", path_.string())));
  }
  file_ = nullptr;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // Saved at once because fclose may overwrite errno.
  const int write_errno = errno;
  // Buffered bytes may reach the disk only here, so a full disk can show up as a failed close
  // after a successful fwrite.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    return std::unexpected(
        kelvo_runtime::Report(os_error_text(written ? errno : write_errno)).context(fmt::format("write {}", path_.string())));
  }
  return {};
}

}  // namespace kelvo_report
