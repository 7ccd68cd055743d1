// Tile schedules built from the bytes: every schedule the encoder accepts must pass the tile self-check
// (it lasts the horizon, sets the events' controls at their cycles and sends exactly during the sender
// rows), and every edit of it, encoded by resuming from the earlier encoding, must give exactly the
// words, checkpoints or error of encoding the edited schedule from scratch.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "exchange/diagnostic/self_check.hpp"
#include "exchange/encoding/encoder.hpp"
#include "exchange/encoding/word_format.hpp"
#include "fuzz_bytes.hpp"
#include "runtime/assert.hpp"
#include "support/random_schedule.hpp"

namespace {

namespace enc = kelvo_exchange::encoding;
using kelvo_test::Group;
using kelvo_test::Schedule;
using kelvo_test::Step;

using kelvo_fuzz::Bytes;

Group group(Bytes& in) {
  Group g;
  const std::uint32_t choice = in.byte() % 8;
  if (choice == 7) {
    g.pair = true;
    g.value = in.below(0x40000);  // a pointer
    g.teardown = in.byte() % 2 == 0;
    g.second = g.teardown ? enc::kXpicTeardownValue : 1 + in.below(0x63F);
    return g;
  }
  static constexpr enc::ReceiveEventKind kinds[] = {
      enc::ReceiveEventKind::Source,         enc::ReceiveEventKind::Teardown, enc::ReceiveEventKind::PairedSource,
      enc::ReceiveEventKind::PairedTeardown, enc::ReceiveEventKind::Pointer,  enc::ReceiveEventKind::PairedFormat,
      enc::ReceiveEventKind::PairedPointer};
  g.kind = kinds[choice];
  switch (g.kind) {
    case enc::ReceiveEventKind::Source:
      g.value = 1 + in.below(0x63F);
      break;
    case enc::ReceiveEventKind::Teardown:
      g.value = enc::kXpicTeardownValue;
      break;
    case enc::ReceiveEventKind::PairedSource:
      g.value = enc::kXpicPairedBit | (1 + in.below(0x63F));
      break;
    case enc::ReceiveEventKind::PairedTeardown:
      g.value = enc::kXpicPairedBit | enc::kXpicTeardownValue;
      break;
    case enc::ReceiveEventKind::PairedFormat:
      g.value = enc::kPicFormatBit | in.below(3);
      break;
    case enc::ReceiveEventKind::Pointer:
    case enc::ReceiveEventKind::PairedPointer:
      g.value = in.below(0x40000);
      break;
  }
  return g;
}

// Cycles between steps: mostly short, sometimes past the reach of one control word or of one Delay.
std::uint32_t gap(Bytes& in, std::uint32_t minimum) {
  const std::uint32_t choice = in.byte();
  if (choice == 0xFF) return minimum + 524288 + in.below(3);
  if (choice >= 0xF0) return minimum + 4096 + in.below(3000);
  return minimum + choice % 200;
}

Step step(Bytes& in) {
  Step s;
  s.row = in.byte() % 2 == 0;
  if (!s.row) {
    s.gap = gap(in, 1);
    s.group = group(in);
    return s;
  }
  s.gap = in.byte() % 3 == 0 ? 0 : gap(in, 0);
  s.items = in.byte() % 8 == 0 ? 65 + in.below(4084) : 1 + in.below(300);
  s.operand = in.below(0x3FFFF - s.items);
  s.control = 1 + in.below(3);
  // Controls inside the payload, each at least two cycles after the previous one.
  for (std::uint32_t at = 2 + in.below(40); at <= s.items && in.byte() % 3 != 0; at += 2 + in.below(60)) {
    s.inside.emplace_back(at, group(in));
  }
  return s;
}

std::vector<Step> edit(Bytes& in, std::vector<Step> steps) {
  const std::size_t at = steps.empty() ? 0 : in.below(static_cast<std::uint32_t>(steps.size()));
  switch (in.byte() % 5) {
    case 0:
      for (std::uint32_t n = 1 + in.below(3); n > 0; --n) steps.push_back(step(in));
      break;
    case 1:
      steps.resize(at);
      for (std::uint32_t n = 1 + in.below(4); n > 0; --n) steps.push_back(step(in));
      break;
    case 2:
      if (!steps.empty()) steps[at] = step(in);
      break;
    case 3:
      steps.insert(steps.begin() + static_cast<std::ptrdiff_t>(at), step(in));
      break;
    default:
      if (!steps.empty()) steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(at));
      break;
  }
  return steps;
}

std::expected<enc::EncodedSchedule, kelvo_exchange::ExchangeError> from_scratch(const Schedule& s) {
  return enc::build_scheduled_program(s.rows, s.events, s.horizon, std::nullopt);
}

// The full self-check passes every encoded program, and the single-pass check that finishing a phase
// runs agrees with it, on the program and on a copy with one word damaged as the bytes say.
void self_check(const Schedule& s, const enc::EncodedSchedule& encoding, Bytes& in) {
  enc::TileProgramSchedule tile;
  tile.sender_rows = s.rows;
  tile.receive_events = s.events;
  tile.horizon = s.horizon;
  const auto words = encoding.words.to_vector();
  auto checked = kelvo_exchange::diagnostic::validate_tile_program(0, tile, words);
  KELVO_ASSERT(checked.has_value(), "an encoded program fails the tile self-check");
  KELVO_ASSERT(checked->horizon == s.horizon, "an encoded program does not last the horizon");
  kelvo_exchange::diagnostic::SelfCheckScratch scratch;
  KELVO_ASSERT(kelvo_exchange::diagnostic::check_tile_program(0, tile, words, scratch).has_value(),
               "an encoded program fails the single-pass self-check");
  if (words.empty()) return;
  auto damaged = words;
  damaged[in.below(static_cast<std::uint32_t>(damaged.size()))] ^= in.below(UINT32_MAX) | 1u;
  const bool full = kelvo_exchange::diagnostic::validate_tile_program(0, tile, damaged).has_value();
  // A failing single-pass check asserts by itself that the full validation fails too.
  const bool single = kelvo_exchange::diagnostic::check_tile_program(0, tile, damaged, scratch).has_value();
  KELVO_ASSERT(full == single, "the single-pass self-check passes a program the full self-check fails");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  std::vector<Step> steps;
  for (std::uint32_t n = 1 + in.below(40); n > 0; --n) steps.push_back(step(in));
  Schedule base = kelvo_test::materialize(steps, in.below(50));
  auto base_encoding = from_scratch(base);
  if (!base_encoding) return 0;
  self_check(base, *base_encoding, in);

  // Edits until the bytes run out, each resumed from the last encoding that succeeded.
  for (int round = 0; round < 16 && !in.empty(); ++round) {
    auto edited_steps = edit(in, steps);
    const Schedule edited = kelvo_test::materialize(edited_steps, in.below(50));
    // The builder's counts of unchanged leading elements may understate, never overstate.
    auto count = [&](std::size_t unchanged) {
      return in.byte() % 4 == 0 ? unchanged - in.below(static_cast<std::uint32_t>(unchanged + 1)) : unchanged;
    };
    const enc::PreviousEncoding previous{
        .encoding = &*base_encoding,
        .reusable_sender_rows = count(kelvo_test::common_prefix(base.rows, edited.rows)),
        .reusable_receive_events = count(kelvo_test::common_prefix(base.events, edited.events))};
    auto incremental = enc::build_scheduled_program(edited.rows, edited.events, edited.horizon, previous);
    auto scratch = from_scratch(edited);
    KELVO_ASSERT(incremental.has_value() == scratch.has_value(), "resumed and fresh encodings differ in outcome");
    if (!scratch) {
      KELVO_ASSERT(incremental.error() == scratch.error(), "resumed and fresh encodings fail differently");
      continue;
    }
    KELVO_ASSERT(incremental->words == scratch->words, "resumed encoding words differ from a fresh encoding");
    KELVO_ASSERT(incremental->checkpoints == scratch->checkpoints, "resumed checkpoints differ from a fresh encoding");
    self_check(edited, *scratch, in);
    steps = std::move(edited_steps);
    base = edited;
    base_encoding = std::move(incremental);
  }
  return 0;
}
