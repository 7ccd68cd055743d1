// Arbitrary bytes as a snapshot file: decoding and validation must end in a value or an error value,
// never in a crash, a leak, undefined behaviour or a fatal assertion.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/assert.hpp"
#include "codegen/exchange/snapshot_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto snapshot = kelvo_codegen::exchange::decode_snapshot(text);
  if (!snapshot) {
    // Every decoding error names where it happened.
    KELVO_ASSERT(snapshot.error().find(" at line ") != std::string::npos ||
                     snapshot.error() == "snapshot is too large to decode in memory",
                 "a decoding error does not say where it happened");
    return 0;
  }
  auto valid = snapshot->validate();
  if (!valid) (void)valid.error().message();
  return 0;
}
