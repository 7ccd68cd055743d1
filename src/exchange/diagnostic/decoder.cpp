/*
 * Turns the encoded words of a tile program into a list of timed instructions, and that list into
 * text. The decoding loop hands the current position to a classifier, which returns the operation,
 * its cycle count and the number of words it used up. The loop adds the cycles to a running clock
 * and the words to its index, so each instruction starts on the cycle where the previous one
 * ended. Any error abandons the whole decode and no partial list is returned. Rendering works only
 * from the finished list and does not look at the words again.
 */
#include "exchange/diagnostic/decoder.hpp"

#include <fmt/format.h>

#include "common/checked.hpp"
#include "exchange/encoding/word_format.hpp"

namespace kelvo_exchange::diagnostic {

namespace enc = kelvo_exchange::encoding;

namespace {

std::string_view stream_name(IncomingControlStream stream) {
  return stream == IncomingControlStream::Pic ? "Pic" : "Xpic";
}

std::string_view encoding_name(SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit:
      return "Explicit";
    case SendEncoding::Offset:
      return "Offset";
    case SendEncoding::Pic:
      return "Pic";
    case SendEncoding::PicPair:
      return "PicPair";
  }
  // Reached only by a value outside the four enumerators. With no default label, compilers that
  // check enum switches can point out an enumerator added without a name here.
  return "";
}

// Filled by position in decode_one, so the field order matters. consumed must be at least 1,
// because the decoding loop advances by it and would otherwise never end.
struct Decoded {
  PlanOperation operation;
  std::uint32_t cycles = 0;
  std::uint32_t consumed = 1;  // words
};

// Leaves controls empty; the two Pic forms fill them in afterwards.
PlanOperation::Send send(SendEncoding encoding, std::uint32_t items, std::uint32_t operand,
                         std::optional<std::uint8_t> control) {
  return PlanOperation::Send{
      .encoding = encoding, .words = items, .raw_operand = operand, .send_control = control, .controls = {}};
}

std::uint8_t control_of(std::uint32_t w) { return static_cast<std::uint8_t>(enc::send_control(w)); }

// Classifies the word at `index` (the paired send also reads the next word).
std::expected<Decoded, ExchangeError> decode_one(std::span<const std::uint32_t> words, std::size_t index) {
  const std::uint32_t w = words[index];
  switch (enc::classify_word(w)) {
    case enc::WordClass::Return:
      return Decoded{{PlanOperation::Return{}}, 0};
    case enc::WordClass::Delay:
      return Decoded{{PlanOperation::Delay{}}, enc::delay_cycles(w)};
    case enc::WordClass::XpicControl:
      return Decoded{{IncomingControl{IncomingControlStream::Xpic, enc::xpic_value(w)}}, enc::xpic_control_cycles(w)};
    case enc::WordClass::PicControl:
      return Decoded{{IncomingControl{IncomingControlStream::Pic, enc::pic_value(w)}}, enc::pic_control_cycles(w)};
    case enc::WordClass::PairedSend: {
      // The second word is read only after this check, so a paired send in the last position gives
      // an error instead of reading past the end.
      if (index + 1 >= words.size()) {
        return std::unexpected(ExchangeError::schedule(ScheduleReason::TruncatedSendpicpPayload));
      }
      const std::uint32_t x = words[index + 1];
      auto s = send(SendEncoding::PicPair, enc::paired_send_items(w), enc::paired_send_operand(w), control_of(w));
      // Xpic comes first, and the Pic value needs bits from both words.
      s.controls = {IncomingControl{IncomingControlStream::Xpic, enc::paired_xpic_value(x)},
                    IncomingControl{IncomingControlStream::Pic, enc::paired_pic_value(w, x)}};
      // Read before s is moved, since the braces below evaluate from left to right. A send
      // occupies one cycle per item.
      const std::uint32_t items = s.words;
      return Decoded{{std::move(s)}, items, 2};
    }
    case enc::WordClass::PicSend: {
      auto s = send(SendEncoding::Pic, enc::pic_send_items(w), enc::pic_send_operand(w), std::nullopt);
      // A single-word Pic send updates just one stream, and a flag in the word selects which.
      const auto stream = enc::pic_send_sets_pic(w) ? IncomingControlStream::Pic : IncomingControlStream::Xpic;
      s.controls = {IncomingControl{stream, enc::pic_send_control_value(w)}};
      const std::uint32_t items = s.words;
      return Decoded{{std::move(s)}, items};
    }
    case enc::WordClass::ExplicitSend: {
      const std::uint32_t items = enc::explicit_send_items(w);
      return Decoded{{send(SendEncoding::Explicit, items, enc::explicit_send_operand(w), control_of(w))}, items};
    }
    case enc::WordClass::OffsetSend: {
      const std::uint32_t items = enc::offset_send_items(w);
      return Decoded{{send(SendEncoding::Offset, items, enc::offset_send_operand(w), control_of(w))}, items};
    }
    case enc::WordClass::Sync:
      return Decoded{{PlanOperation::Sync{enc::sync_value(w)}}, 0};
    case enc::WordClass::Unknown:
      break;
  }
  return Decoded{{PlanOperation::Unknown{w}}, 0};
}

}  // namespace

std::string IncomingControl::debug() const {
  return fmt::format("IncomingControl {{ stream: {}, value: {} }}", stream_name(stream), value);
}

std::string PlanOperation::debug() const {
  struct Visitor {
    std::string operator()(const Delay&) const { return "Delay"; }
    std::string operator()(const IncomingControl& c) const { return fmt::format("IncomingControl({})", c.debug()); }
    std::string operator()(const Send& s) const {
      std::string controls;
      for (const auto& c : s.controls) {
        if (!controls.empty()) controls += ", ";
        controls += c.debug();
      }
      // The control is an 8-bit integer, which fmt prints as a number and not as a character.
      const std::string control = s.send_control ? fmt::format("Some({})", *s.send_control) : std::string("None");
      return fmt::format("Send {{ encoding: {}, words: {}, raw_operand: {}, send_control: {}, controls: [{}] }}",
                         encoding_name(s.encoding), s.words, s.raw_operand, control, controls);
    }
    std::string operator()(const Sync& s) const { return fmt::format("Sync({})", s.value); }
    std::string operator()(const Return&) const { return "Return"; }
    std::string operator()(const Unknown& u) const { return fmt::format("Unknown({})", u.word); }
  };
  // The visitor needs an overload for every alternative of the variant, so a new operation fails
  // to compile until it has a text form.
  return std::visit(Visitor{}, value);
}

std::string PlanProgramDiagnostic::render() const {
  std::string out;
  for (const auto& instruction : instructions) {
    // The address is zero-padded, so 420 prints as 0x001a4. The fallback is a word index, not an
    // instruction count: after a paired send at word+3 comes word+5.
    const std::string location = instruction.address ? fmt::format("0x{:05x}", *instruction.address)
                                                     : fmt::format("word+{}", instruction.word);
    fmt::format_to(std::back_inserter(out), "{} cycles={}..{} {}\n", location, instruction.start_cycle,
                   instruction.end_cycle, instruction.operation.debug());
  }
  return out;
}

std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                                          std::optional<std::uint32_t> base_address) {
  PlanProgramDiagnostic out;
  out.instructions.reserve(words.size());  // every instruction takes at least one word
  std::uint32_t cycle = 0;
  for (std::size_t index = 0; index < words.size();) {
    auto decoded = decode_one(words, index);
    if (!decoded) return std::unexpected(decoded.error());
    const auto end = kelvo_common::checked_add(cycle, decoded->cycles);
    if (!end) {
      return std::unexpected(ExchangeError::schedule(ScheduleReason::DiagnosticEventHorizonOverflow));
    }
    std::optional<std::uint32_t> address;
    if (base_address) {
      // Computed in 64 bits so that the range check sees the true sum. With base 0xfffffffc, index
      // 0 still fits, but index 1 gives 4294967296 and is rejected.
      const std::uint64_t located = std::uint64_t{*base_address} + 4 * std::uint64_t{index};
      if (located > UINT32_MAX) {
        return std::unexpected(ExchangeError::schedule(ScheduleReason::DiagnosticRowAddressOverflow));
      }
      address = static_cast<std::uint32_t>(located);
    }
    // Only the operation is moved out of decoded; its word count is still needed below.
    out.instructions.push_back(DecodedPlanInstruction{.operation = std::move(decoded->operation),
                                                      .address = address,
                                                      .word = static_cast<std::uint32_t>(index),
                                                      .start_cycle = cycle,
                                                      .end_cycle = *end});
    // For a delay of 10 cycles followed by a paired send of 64 items, the intervals are 0..10 and
    // 10..74, and the index goes 0, 1, 3.
    cycle = *end;
    index += decoded->consumed;
  }
  // Zero for an empty program, which decodes successfully to an empty list.
  out.horizon = cycle;
  out.word_count = static_cast<std::uint32_t>(words.size());
  return out;
}

}  // namespace kelvo_exchange::diagnostic
