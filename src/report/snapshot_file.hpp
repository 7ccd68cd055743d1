#pragma once
// A snapshot file written from records: the JSON form the tool reads (schema version 3), so that a
// problem the tool derived, such as a what-if change, can be scheduled again on its own.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "codegen/exchange/snapshot.hpp"
#include "runtime/report.hpp"

namespace kelvo_report {

// The JSON text of a snapshot of one phase on `tile_count` tiles.
std::string snapshot_json(std::uint16_t tile_count, const kelvo_codegen::exchange::ExchangeScheduleProblem& problem);

// Writes that text to `path`, replacing a file of the same name; the directory must exist.
std::expected<void, kelvo_runtime::Report> write_snapshot_file(
    const std::filesystem::path& path, std::uint16_t tile_count,
    const kelvo_codegen::exchange::ExchangeScheduleProblem& problem);

}  // namespace kelvo_report
