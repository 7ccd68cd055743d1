#include "exchange/diagnostic/self_check.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "runtime/log.hpp"

namespace kelvo_exchange::diagnostic {

namespace {

using TimedControl = std::pair<std::uint32_t, IncomingControl>;  // (cycle, control)

std::unexpected<ExchangeError> fail(ScheduleReason reason) { return std::unexpected(ExchangeError::schedule(reason)); }

// Ordered by cycle, then stream (Pic before Xpic), then value.
bool timed_less(const TimedControl& a, const TimedControl& b) {
  if (a.first != b.first) return a.first < b.first;
  return a.second < b.second;
}

std::string debug(const TimedControl& c) { return fmt::format("({}, {})", c.first, c.second.debug()); }

std::string debug_element(const std::vector<TimedControl>& list, std::size_t index) {
  return index < list.size() ? fmt::format("Some({})", debug(list[index])) : std::string("None");
}

// The list's elements start..min(end, len), or None when start lies beyond that.
std::string debug_window(const std::vector<TimedControl>& list, std::size_t start, std::size_t end) {
  const std::size_t cut = std::min(end, list.size());
  if (start > cut) return "None";
  std::string out = "Some([";
  for (std::size_t i = start; i < cut; ++i) {
    if (i != start) out += ", ";
    out += debug(list[i]);
  }
  return out + "])";
}

void log_mismatch(std::size_t tile, const std::vector<TimedControl>& actual, const std::vector<TimedControl>& expected,
                  std::size_t first_mismatch) {
  const std::size_t longer = std::max(actual.size(), expected.size());
  const std::size_t window_start = first_mismatch >= 3 ? first_mismatch - 3 : 0;
  const std::size_t window_end = std::min(longer, first_mismatch + 4);
  KELVO_LOG("kelvo_exchange::diagnostic", kelvo_runtime::log::Level::debug,
            "encoded incoming controls differ from the phase schedule", {"tile", tile},
            {"first_mismatch", first_mismatch}, {"actual_len", actual.size()}, {"expected_len", expected.size()},
            {"actual", debug_element(actual, first_mismatch)}, {"expected", debug_element(expected, first_mismatch)},
            {"actual_window", debug_window(actual, window_start, window_end)},
            {"expected_window", debug_window(expected, window_start, window_end)});
}

// Every instruction of the decoded program is one the format knows.
std::expected<void, ExchangeError> check_known_instructions(const PlanProgramDiagnostic& decoded) {
  for (const auto& instruction : decoded.instructions) {
    if (std::holds_alternative<PlanOperation::Unknown>(instruction.operation.value)) {
      return fail(ScheduleReason::UnknownEncodedExchangeInstruction);
    }
  }
  return {};
}

// The incoming controls the decoded program sets, at the cycles they take effect, in order, and the
// intervals in which it sends payload.
void collect_decoded(const PlanProgramDiagnostic& decoded, std::size_t receive_events,
                     std::vector<TimedControl>& actual, std::vector<OutgoingInterval>& outgoing) {
  actual.reserve(receive_events);
  outgoing.reserve(decoded.instructions.size());
  for (const auto& instruction : decoded.instructions) {
    if (const auto* control = std::get_if<IncomingControl>(&instruction.operation.value)) {
      actual.emplace_back(instruction.end_cycle, *control);
    } else if (const auto* send = std::get_if<PlanOperation::Send>(&instruction.operation.value)) {
      // A send's controls take effect one cycle after it starts; a receive-only paired send (control 0)
      // moves no payload.
      for (const auto& c : send->controls) actual.emplace_back(instruction.start_cycle + 1, c);
      if (send->send_control != std::optional<std::uint8_t>(0)) {
        outgoing.push_back({instruction.start_cycle, instruction.end_cycle, send->encoding});
      }
    }
  }
  // Usually in order already: instructions come in cycle order.
  if (!std::is_sorted(actual.begin(), actual.end(), timed_less)) std::sort(actual.begin(), actual.end(), timed_less);
}

// Reads the words as the decoder does, appending the incoming controls they set and the intervals in
// which they send payload (as `collect_decoded` does from the decoded program, unsorted). False when
// the decoder would fail, meet an unknown word, or end at another cycle than `horizon`.
bool collect_words(std::span<const std::uint32_t> words, std::uint32_t horizon, std::vector<TimedControl>& actual,
                   std::vector<OutgoingInterval>& outgoing) {
  namespace enc = kelvo_exchange::encoding;
  std::uint32_t cycle = 0;
  for (std::size_t index = 0; index < words.size(); ++index) {
    const std::uint32_t w = words[index];
    std::uint32_t cycles = 0;
    switch (enc::classify_word(w)) {
      case enc::WordClass::Return:
      case enc::WordClass::Sync:
        break;
      case enc::WordClass::Delay:
        cycles = enc::delay_cycles(w);
        break;
      case enc::WordClass::XpicControl:
        cycles = enc::xpic_control_cycles(w);
        if (cycle > UINT32_MAX - cycles) return false;
        actual.emplace_back(cycle + cycles, IncomingControl{IncomingControlStream::Xpic, enc::xpic_value(w)});
        break;
      case enc::WordClass::PicControl:
        cycles = enc::pic_control_cycles(w);
        if (cycle > UINT32_MAX - cycles) return false;
        actual.emplace_back(cycle + cycles, IncomingControl{IncomingControlStream::Pic, enc::pic_value(w)});
        break;
      case enc::WordClass::PairedSend: {
        if (index + 1 >= words.size()) return false;
        const std::uint32_t x = words[++index];
        cycles = enc::paired_send_items(w);
        if (cycle > UINT32_MAX - cycles) return false;
        actual.emplace_back(cycle + 1, IncomingControl{IncomingControlStream::Xpic, enc::paired_xpic_value(x)});
        actual.emplace_back(cycle + 1, IncomingControl{IncomingControlStream::Pic, enc::paired_pic_value(w, x)});
        // A receive-only paired send (control 0) moves no payload.
        if (static_cast<std::uint8_t>(enc::send_control(w)) != 0) {
          outgoing.push_back({cycle, cycle + cycles, SendEncoding::PicPair});
        }
        break;
      }
      case enc::WordClass::PicSend: {
        cycles = enc::pic_send_items(w);
        if (cycle > UINT32_MAX - cycles) return false;
        const auto stream = enc::pic_send_sets_pic(w) ? IncomingControlStream::Pic : IncomingControlStream::Xpic;
        actual.emplace_back(cycle + 1, IncomingControl{stream, enc::pic_send_control_value(w)});
        outgoing.push_back({cycle, cycle + cycles, SendEncoding::Pic});
        break;
      }
      case enc::WordClass::ExplicitSend:
        cycles = enc::explicit_send_items(w);
        if (cycle > UINT32_MAX - cycles) return false;
        if (static_cast<std::uint8_t>(enc::send_control(w)) != 0) {
          outgoing.push_back({cycle, cycle + cycles, SendEncoding::Explicit});
        }
        break;
      case enc::WordClass::OffsetSend:
        cycles = enc::offset_send_items(w);
        if (cycle > UINT32_MAX - cycles) return false;
        if (static_cast<std::uint8_t>(enc::send_control(w)) != 0) {
          outgoing.push_back({cycle, cycle + cycles, SendEncoding::Offset});
        }
        break;
      case enc::WordClass::Unknown:
        return false;
    }
    if (cycle > UINT32_MAX - cycles) return false;
    cycle += cycles;
  }
  return cycle == horizon;
}

// The incoming controls the schedule's receive events set, in order, into `expected`.
void scheduled_controls(const encoding::TileProgramSchedule& schedule, std::vector<TimedControl>& expected) {
  expected.reserve(schedule.receive_events.len());
  for (const auto& event : schedule.receive_events) {
    if (encoding::is_xpic_kind(event.kind)) {
      expected.emplace_back(event.time, IncomingControl{IncomingControlStream::Xpic, encoding::xpic_value(event.word)});
    } else {
      expected.emplace_back(event.time, IncomingControl{IncomingControlStream::Pic, encoding::pic_value(event.word)});
    }
  }
  // Usually in order already: events are kept by time.
  if (!std::is_sorted(expected.begin(), expected.end(), timed_less)) {
    std::sort(expected.begin(), expected.end(), timed_less);
  }
}

std::vector<TimedControl> scheduled_controls(const encoding::TileProgramSchedule& schedule) {
  std::vector<TimedControl> expected;
  scheduled_controls(schedule, expected);
  return expected;
}

// The program sets exactly the scheduled controls; a difference is logged around its first mismatch.
std::expected<void, ExchangeError> check_controls(std::size_t tile, const std::vector<TimedControl>& actual,
                                                  const std::vector<TimedControl>& expected) {
  if (actual == expected) return {};
  const std::size_t shorter = std::min(actual.size(), expected.size());
  std::size_t first_mismatch = 0;
  while (first_mismatch < shorter && actual[first_mismatch] == expected[first_mismatch]) ++first_mismatch;
  log_mismatch(tile, actual, expected, first_mismatch);
  return fail(ScheduleReason::EncodedIncomingControlMismatch);
}

// Every sender row is covered by one contiguous run of outgoing intervals from its start to its end.
// The outgoing intervals come from consecutive instructions, so neither their starts nor their ends
// ever decrease: the intervals overlapping a row form one run, which begins at the first interval
// ending after the row starts.
std::expected<void, ExchangeError> check_rows_sent(const chunked::Chunked<encoding::ScheduledSenderRow>& rows,
                                                   const std::vector<OutgoingInterval>& outgoing) {
  for (const auto& row : rows) {
    bool any = false;
    bool contiguous = true;
    std::uint32_t first_start = 0;
    std::uint32_t last_end = 0;
    auto interval = std::partition_point(outgoing.begin(), outgoing.end(),
                                         [&](const OutgoingInterval& o) { return o.end <= row.start; });
    for (; interval != outgoing.end() && interval->start < row.end; ++interval) {
      if (!any) {
        first_start = interval->start;
        any = true;
      } else if (interval->start != last_end) {
        contiguous = false;
      }
      last_end = interval->end;
    }
    if (!any || !contiguous || first_start != row.start || last_end != row.end) {
      return fail(ScheduleReason::EncodedSenderIntervalMismatch);
    }
  }
  return {};
}

// Every outgoing interval lies inside some row. With rows ordered by start, the candidates for an
// interval are the rows starting at or before it (a set that only grows, as interval starts never
// decrease), and one of them contains it exactly when the latest end among them reaches its end.
std::expected<void, ExchangeError> check_sends_in_rows(const chunked::Chunked<encoding::ScheduledSenderRow>& rows,
                                                       const std::vector<OutgoingInterval>& outgoing) {
  const bool rows_by_start =
      std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  if (rows_by_start) {
    std::size_t candidates = 0;
    std::optional<std::uint32_t> latest_end;
    for (const auto& interval : outgoing) {
      for (; candidates < rows.len() && rows[candidates].start <= interval.start; ++candidates) {
        latest_end = std::max(latest_end.value_or(0), rows[candidates].end);
      }
      if (!latest_end || *latest_end < interval.end) return fail(ScheduleReason::UnexpectedEncodedOutgoingInterval);
    }
  } else {
    for (const auto& interval : outgoing) {
      const bool inside = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
        return row.start <= interval.start && interval.end <= row.end;
      });
      if (!inside) return fail(ScheduleReason::UnexpectedEncodedOutgoingInterval);
    }
  }
  return {};
}

}  // namespace

std::expected<PlanProgramDiagnostic, ExchangeError> validate_tile_program(std::size_t tile,
                                                                          const encoding::TileProgramSchedule& schedule,
                                                                          std::span<const std::uint32_t> words) {
  auto decoded = diagnose_plan_program(words);
  if (!decoded) return std::unexpected(decoded.error());
  if (decoded->horizon != schedule.horizon) return fail(ScheduleReason::EncodedTileHorizonMismatch);
  if (auto known = check_known_instructions(*decoded); !known) return std::unexpected(known.error());

  std::vector<TimedControl> actual;
  std::vector<OutgoingInterval> outgoing;
  collect_decoded(*decoded, schedule.receive_events.len(), actual, outgoing);
  if (auto controls = check_controls(tile, actual, scheduled_controls(schedule)); !controls) {
    return std::unexpected(controls.error());
  }
  if (auto sent = check_rows_sent(schedule.sender_rows, outgoing); !sent) return std::unexpected(sent.error());
  if (auto inside = check_sends_in_rows(schedule.sender_rows, outgoing); !inside) {
    return std::unexpected(inside.error());
  }
  return std::move(*decoded);
}

std::expected<void, ExchangeError> check_tile_program(std::size_t tile, const encoding::TileProgramSchedule& schedule,
                                                      std::span<const std::uint32_t> words, SelfCheckScratch& scratch) {
  auto& actual = scratch.actual;
  auto& expected = scratch.expected;
  auto& outgoing = scratch.outgoing;
  actual.clear();
  expected.clear();
  outgoing.clear();
  bool passes = collect_words(words, schedule.horizon, actual, outgoing);
  if (passes) {
    if (!std::is_sorted(actual.begin(), actual.end(), timed_less)) std::sort(actual.begin(), actual.end(), timed_less);
    scheduled_controls(schedule, expected);
    passes = actual == expected && check_rows_sent(schedule.sender_rows, outgoing) &&
             check_sends_in_rows(schedule.sender_rows, outgoing);
  }
  if (passes) return {};
  // Some check fails: the full validation names the first failure and logs a control mismatch.
  auto validated = validate_tile_program(tile, schedule, words);
  KELVO_ASSERT(!validated, "the full self-check agrees with the single-pass one");
  return std::unexpected(validated.error());
}

}  // namespace kelvo_exchange::diagnostic
