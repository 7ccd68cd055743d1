// Encoding cost of one busy tile: from scratch against resuming after one appended sender row (for a
// busy tile and for a tile of the size a 16 000-transfer phase on 1472 tiles gives), and the cost of a
// copy-on-write copy of a long chunked sequence.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "exchange/chunked.hpp"
#include "exchange/encoding/encoder.hpp"
#include "exchange/encoding/word_format.hpp"

namespace {

namespace enc = kelvo_exchange::encoding;
using kelvo_exchange::chunked::Chunked;

enc::ExchangeRow row_words(std::uint32_t items) {
  enc::ExchangeRow row{};
  row[0] = enc::kRowSyncWord;
  row[1] = enc::explicit_send(std::min(items, enc::kMaxSendItems), 0x100, 1);
  std::size_t at = 2;
  if (items > enc::kMaxSendItems) row[at++] = enc::offset_send(items - enc::kMaxSendItems, 1);
  row[at] = enc::kReturnWord;
  return row;
}

// `rows` sender rows of 80 items; before each, a receive source and its teardown (2 events per row).
enc::TileProgramSchedule busy_tile(int rows = 1000) {
  enc::TileProgramSchedule tile;
  std::uint32_t t = 0;
  for (int i = 0; i < rows; ++i) {
    tile.receive_events.push({t + 10, enc::xpic_control(0, 0x100 + static_cast<std::uint32_t>(i % 0x500)),
                              enc::ReceiveEventKind::Source});
    tile.receive_events.push({t + 60, enc::xpic_control(0, enc::kXpicTeardownValue), enc::ReceiveEventKind::Teardown});
    t += 70;
    tile.sender_rows.push({row_words(80), t, t + 80});
    t += 80;
  }
  tile.horizon = t + 20;
  return tile;
}

void append_row(enc::TileProgramSchedule& tile) {
  const std::uint32_t start = tile.horizon;
  tile.sender_rows.push({row_words(80), start, start + 80});
  tile.horizon = start + 100;
}

void BM_EncodeFromScratch(benchmark::State& state) {
  auto tile = busy_tile();
  append_row(tile);
  for (auto _ : state) {
    auto encoded = enc::build_scheduled_program(tile.sender_rows, tile.receive_events, tile.horizon, std::nullopt);
    if (!encoded) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["words"] = static_cast<double>(
      enc::build_scheduled_program(tile.sender_rows, tile.receive_events, tile.horizon, std::nullopt)->words.len());
}
BENCHMARK(BM_EncodeFromScratch);

// The builder's path: the cached encoding becomes `previous`, one row is appended, `encoded` resumes.
// The argument is the tile's row count.
void BM_EncodeAfterAppendingOneRow(benchmark::State& state) {
  auto base = busy_tile(static_cast<int>(state.range(0)));
  if (!base.encoded()) state.SkipWithError("encoding failed");
  for (auto _ : state) {
    auto tile = base;  // shares every chunk and the cached encoding
    tile.begin_edit();
    append_row(tile);
    auto encoded = tile.encoded();
    if (!encoded) state.SkipWithError("encoding failed");
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(BM_EncodeAfterAppendingOneRow)->Arg(1000)->Arg(12);

void BM_CopyChunkedAndWriteOne(benchmark::State& state) {
  Chunked<std::uint32_t> original;
  for (std::uint32_t i = 0; i < 10000; ++i) original.push(i);
  for (auto _ : state) {
    auto copy = original;
    copy.set(5000, 1);
    benchmark::DoNotOptimize(copy);
  }
  auto copy = original;
  copy.set(5000, 1);
  std::size_t copied = 0;
  for (std::size_t c = 0; c < copy.chunk_count(); ++c) copied += copy.shares_chunk_with(original, c) ? 0 : 1;
  state.counters["chunks"] = static_cast<double>(original.chunk_count());
  state.counters["chunks_copied"] = static_cast<double>(copied);
}
BENCHMARK(BM_CopyChunkedAndWriteOne);

}  // namespace
