#pragma once
// Seeded random tile schedules for the encoder's property tests. A schedule is a list of steps, each
// placed a gap after the previous one: a receive group (one control, or a pointer with a source or
// teardown) or a sender row, possibly with receive controls inside its payload. Because steps are
// relative, editing, inserting or removing a step shifts everything after it, as a re-placement does.
// Not every schedule is encodable (paired sends need even word indices); callers filter.

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "exchange/chunked.hpp"
#include "exchange/encoding/tile_schedule.hpp"
#include "exchange/encoding/word_format.hpp"

namespace kelvo_test {

namespace enc = kelvo_exchange::encoding;

struct Group {
  bool pair = false;
  enc::ReceiveEventKind kind = enc::ReceiveEventKind::Source;  // of a single control
  std::uint32_t value = 0;                                      // control value (pair: the Pic pointer)
  std::uint32_t second = 0;                                     // the pair's Xpic value
  bool teardown = false;                                        // the pair's Xpic is a teardown
};

struct Step {
  bool row = false;
  std::uint32_t gap = 0;  // cycles after the previous step's end
  Group group;            // a receive group
  std::uint32_t items = 0;  // a row's payload
  std::uint32_t operand = 0;
  std::uint32_t control = 1;
  std::vector<std::pair<std::uint32_t, Group>> inside;  // (cycles after the row start, group)
};

struct Schedule {
  kelvo_exchange::chunked::Chunked<enc::ScheduledSenderRow> rows;
  kelvo_exchange::chunked::Chunked<enc::ReceiveEvent> events;
  std::uint32_t horizon = 0;
};

inline Group random_group(std::mt19937& rng, bool allow_pair = true) {
  Group g;
  g.pair = allow_pair && rng() % 4 == 0;
  if (g.pair) {
    g.value = rng() % 0x40000;  // a pointer
    g.teardown = rng() % 2 == 0;
    g.second = g.teardown ? enc::kXpicTeardownValue : (1 + rng() % 0x63F);
    return g;
  }
  static constexpr enc::ReceiveEventKind kinds[] = {
      enc::ReceiveEventKind::Source,       enc::ReceiveEventKind::Teardown, enc::ReceiveEventKind::PairedSource,
      enc::ReceiveEventKind::PairedTeardown, enc::ReceiveEventKind::Pointer, enc::ReceiveEventKind::PairedFormat,
      enc::ReceiveEventKind::PairedPointer};
  g.kind = kinds[rng() % std::size(kinds)];
  switch (g.kind) {
    case enc::ReceiveEventKind::Source:
      g.value = 1 + rng() % 0x63F;
      break;
    case enc::ReceiveEventKind::Teardown:
      g.value = enc::kXpicTeardownValue;
      break;
    case enc::ReceiveEventKind::PairedSource:
      g.value = enc::kXpicPairedBit | (1 + rng() % 0x63F);
      break;
    case enc::ReceiveEventKind::PairedTeardown:
      g.value = enc::kXpicPairedBit | enc::kXpicTeardownValue;
      break;
    case enc::ReceiveEventKind::PairedFormat:
      g.value = enc::kPicFormatBit | (rng() % 3);
      break;
    case enc::ReceiveEventKind::Pointer:
    case enc::ReceiveEventKind::PairedPointer:
      g.value = rng() % 0x40000;
      break;
  }
  return g;
}

inline std::uint32_t random_gap(std::mt19937& rng, std::uint32_t minimum) {
  switch (rng() % 16) {
    case 0:
      return minimum + 4096 + rng() % 3000;  // longer than any control reaches
    case 1:
      return minimum + 524288 + rng() % 3;  // past the longest Delay
    default:
      return minimum + rng() % 200;
  }
}

inline Step random_step(std::mt19937& rng) {
  Step s;
  s.row = rng() % 2 == 0;
  if (!s.row) {
    s.gap = random_gap(rng, 1);
    s.group = random_group(rng);
    return s;
  }
  s.gap = rng() % 3 == 0 ? 0 : random_gap(rng, 0);
  s.items = rng() % 8 == 0 ? 65 + rng() % 4084 : 1 + rng() % 300;
  s.operand = rng() % (0x3FFFF - s.items);
  s.control = 1 + rng() % 3;
  // Controls inside the payload, each at least two cycles after the previous one.
  for (std::uint32_t at = 2 + rng() % 40; at <= s.items && rng() % 3 != 0; at += 2 + rng() % 60) {
    s.inside.emplace_back(at, random_group(rng));
  }
  return s;
}

inline std::vector<Step> random_steps(std::mt19937& rng, std::size_t count) {
  std::vector<Step> steps;
  for (std::size_t i = 0; i < count; ++i) steps.push_back(random_step(rng));
  return steps;
}

inline void push_group(Schedule& s, std::uint32_t time, const Group& g) {
  if (g.pair) {
    // Either order within the group: the encoder must not depend on it.
    const enc::ReceiveEvent pointer{time, enc::pic_control(0, g.value), enc::ReceiveEventKind::Pointer};
    const enc::ReceiveEvent xpic{time, enc::xpic_control(0, g.second),
                                 g.teardown ? enc::ReceiveEventKind::Teardown : enc::ReceiveEventKind::Source};
    if ((time & 1) != 0) {
      s.events.push(pointer);
      s.events.push(xpic);
    } else {
      s.events.push(xpic);
      s.events.push(pointer);
    }
    return;
  }
  const std::uint32_t word =
      enc::is_xpic_kind(g.kind) ? enc::xpic_control(time % 7, g.value) : enc::pic_control(time % 5, g.value);
  s.events.push({time, word, g.kind});
}

inline enc::ExchangeRow sender_row_words(std::uint32_t items, std::uint32_t operand, std::uint32_t control) {
  enc::ExchangeRow row{};
  row[0] = enc::kRowSyncWord;
  row[1] = enc::explicit_send(std::min(items, enc::kMaxSendItems), operand, control);
  std::size_t at = 2;
  if (items > enc::kMaxSendItems) row[at++] = enc::offset_send(items - enc::kMaxSendItems, control);
  row[at] = enc::kReturnWord;
  return row;
}

inline Schedule materialize(const std::vector<Step>& steps, std::uint32_t tail) {
  Schedule s;
  std::uint32_t t = 0;
  for (const auto& step : steps) {
    t += step.gap;
    if (!step.row) {
      push_group(s, t, step.group);
      continue;
    }
    s.rows.push({sender_row_words(step.items, step.operand, step.control), t, t + step.items});
    for (const auto& [at, group] : step.inside) push_group(s, t + at, group);
    t += step.items;
  }
  s.horizon = t + tail;
  return s;
}

// How many leading elements two sequences have in common.
template <typename T>
std::size_t common_prefix(const kelvo_exchange::chunked::Chunked<T>& a, const kelvo_exchange::chunked::Chunked<T>& b) {
  std::size_t n = 0;
  while (n < a.len() && n < b.len() && a[n] == b[n]) ++n;
  return n;
}

}  // namespace kelvo_test
