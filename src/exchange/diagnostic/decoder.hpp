#pragma once
// The decoder of encoded tile exchange programs: each instruction with its operation, position and the
// cycle interval it occupies from the phase-entry synchronisation, and the program's text form. It
// reads words through the same format description the encoder writes them with, and always makes
// progress: a word that matches no pattern decodes as Unknown and costs no cycles.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "exchange/error.hpp"
#include "runtime/assert.hpp"

namespace kelvo_exchange::diagnostic {

enum class IncomingControlStream : std::uint8_t { Pic, Xpic };

// One update of the tile's incoming multiplexer.
struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  std::uint32_t value = 0;  // 19 bits for Pic, 14 bits for Xpic

  // Structured debug form, e.g. `IncomingControl { stream: Pic, value: 5 }`.
  std::string debug() const;
  friend auto operator<=>(const IncomingControl&, const IncomingControl&) = default;
};

// The incoming controls one send sets: none, one (a Pic send) or two (a paired send, Xpic first). Held
// in place, so decoding a send allocates nothing; a list reads like a vector of controls.
class SendControls {
 public:
  static constexpr std::size_t kCapacity = 2;

  SendControls() = default;
  SendControls(std::initializer_list<IncomingControl> controls) {
    KELVO_ASSERT(controls.size() <= kCapacity, "a send sets at most two incoming controls");
    std::copy(controls.begin(), controls.end(), items_.begin());
    size_ = static_cast<std::uint8_t>(controls.size());
  }

  const IncomingControl* begin() const { return items_.data(); }
  const IncomingControl* end() const { return items_.data() + size_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const IncomingControl& operator[](std::size_t i) const { return items_[i]; }

  friend bool operator==(const SendControls& a, const SendControls& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<IncomingControl, kCapacity> items_{};
  std::uint8_t size_ = 0;
};

enum class SendEncoding : std::uint8_t { Explicit, Offset, Pic, PicPair };

// What one decoded instruction does.
struct PlanOperation {
  struct Delay {
    friend bool operator==(const Delay&, const Delay&) = default;
  };
  struct Send {
    SendEncoding encoding = SendEncoding::Explicit;
    std::uint32_t words = 0;  // payload items (32-bit words or 64-bit pairs) the send moves
    std::uint32_t raw_operand = 0;
    std::optional<std::uint8_t> send_control;  // absent for Pic sends
    SendControls controls;                     // set one cycle after the send starts
    friend bool operator==(const Send&, const Send&) = default;
  };
  struct Sync {
    std::uint8_t value = 0;
    friend bool operator==(const Sync&, const Sync&) = default;
  };
  struct Return {
    friend bool operator==(const Return&, const Return&) = default;
  };
  struct Unknown {
    std::uint32_t word = 0;
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };

  std::variant<Delay, IncomingControl, Send, Sync, Return, Unknown> value;

  // Structured debug form: `Delay`, `Sync(3)`, `Unknown(2147483648)`,
  // `IncomingControl(IncomingControl { stream: Pic, value: 5 })`,
  // `Send { encoding: Explicit, words: 64, raw_operand: 0, send_control: Some(1), controls: [] }`.
  std::string debug() const;
  friend bool operator==(const PlanOperation&, const PlanOperation&) = default;
};

struct DecodedPlanInstruction {
  PlanOperation operation;
  std::optional<std::uint32_t> address;  // byte address of the first word, only with a base address
  std::uint32_t word = 0;                // index of the first word in the program
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;           // start_cycle + the instruction's cycles

  friend bool operator==(const DecodedPlanInstruction&, const DecodedPlanInstruction&) = default;
};

// A decoded tile program.
struct PlanProgramDiagnostic {
  std::vector<DecodedPlanInstruction> instructions;  // in word order
  std::uint32_t horizon = 0;                         // end cycle of the last instruction
  std::uint32_t word_count = 0;                      // words decoded

  // One line per instruction: "<location> cycles=<start>..<end> <operation>\n", the location being
  // "word+<index>" or, with a base address, "0x<address>" in at least five lower-case hex digits.
  std::string render() const;
  friend bool operator==(const PlanProgramDiagnostic&, const PlanProgramDiagnostic&) = default;
};

// Decodes a tile program; `base_address` (a byte address) locates each instruction when given.
std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(
    std::span<const std::uint32_t> words, std::optional<std::uint32_t> base_address = std::nullopt);

}  // namespace kelvo_exchange::diagnostic
