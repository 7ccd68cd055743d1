#pragma once
// Files the tool writes besides its report lines: a directory made when missing, a text file
// replaced whole. Errors name the path and the operating system's reason.

#include <expected>
#include <filesystem>
#include <string_view>

#include "runtime/report.hpp"

namespace kelvo_report {

// Creates `directory` and its missing parents; an existing directory is fine.
std::expected<void, kelvo_runtime::Report> ensure_directory(const std::filesystem::path& directory);

// Writes `text` to `path`, replacing a file of the same name.
std::expected<void, kelvo_runtime::Report> write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace kelvo_report
