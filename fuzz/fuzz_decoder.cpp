// Arbitrary words as a tile exchange program: the decoder classifies every word, decodes the whole
// program or fails with an error value, and its result is internally consistent: instructions in word
// order that cover every word, cycles that chain from 0 to the horizon, addresses 4 bytes per word
// from the base. The text form has one line per instruction.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "runtime/assert.hpp"
#include "exchange/diagnostic/decoder.hpp"

namespace {

namespace diag = kelvo_exchange::diagnostic;

void check(const std::vector<std::uint32_t>& words, std::optional<std::uint32_t> base) {
  auto decoded = diag::diagnose_plan_program(words, base);
  if (!decoded) {
    (void)decoded.error().message();
    return;
  }
  const diag::PlanProgramDiagnostic& program = *decoded;
  KELVO_ASSERT(program.word_count == words.size(), "decoded word count differs from the program length");
  std::uint32_t next_word = 0;
  std::uint32_t cycle = 0;
  for (const auto& instruction : program.instructions) {
    KELVO_ASSERT(instruction.word == next_word, "instruction does not start after the previous one");
    KELVO_ASSERT(instruction.start_cycle == cycle, "instruction does not start at the previous end cycle");
    KELVO_ASSERT(instruction.end_cycle >= instruction.start_cycle, "instruction ends before it starts");
    KELVO_ASSERT(instruction.address.has_value() == base.has_value(), "address present without a base");
    KELVO_ASSERT(!base || *instruction.address == *base + 4 * instruction.word, "address is not base + 4 * word");
    const bool pair = std::holds_alternative<diag::PlanOperation::Send>(instruction.operation.value) &&
                      std::get<diag::PlanOperation::Send>(instruction.operation.value).encoding ==
                          diag::SendEncoding::PicPair;
    next_word += pair ? 2 : 1;
    cycle = instruction.end_cycle;
  }
  KELVO_ASSERT(next_word == words.size(), "instructions do not cover the program");
  KELVO_ASSERT(program.horizon == cycle, "horizon differs from the last end cycle");
  const std::string text = program.render();
  KELVO_ASSERT(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) == program.instructions.size(),
               "text form does not have one line per instruction");
}

}  // namespace

// The first four bytes are the base address of the located run; the rest are the program's words.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint32_t base = 0;
  if (size >= 4) {
    std::memcpy(&base, data, 4);
    data += 4;
    size -= 4;
  }
  std::vector<std::uint32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  check(words, std::nullopt);
  check(words, base);
  return 0;
}
