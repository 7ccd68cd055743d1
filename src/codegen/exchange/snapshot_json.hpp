#pragma once
// Decoding of a snapshot file's JSON text into the snapshot records.
//
// The whole text must be one well-formed JSON document (UTF-8, no byte-order mark, nesting at most
// 1024 levels, nothing after it). Every listed key is required and may appear once per object;
// other keys are skipped. Each record may also be written as an array of its fields in declaration
// order, with exactly that many elements. Numbers are non-negative integers within the field's width.

#include <expected>
#include <string>
#include <string_view>

#include "codegen/exchange/snapshot.hpp"

namespace kelvo_codegen::exchange {

// Deepest nesting of arrays and objects a snapshot file may use.
inline constexpr std::size_t kSnapshotMaxDepth = 1024;

// Decodes a whole snapshot file. The error text names the problem and ends in
// "at line {line} column {column}" (both from 1, the column counted in bytes).
std::expected<ExchangeScheduleSnapshot, std::string> decode_snapshot(std::string_view text);

}  // namespace kelvo_codegen::exchange
