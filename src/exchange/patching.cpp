#include "exchange/patching.hpp"

#include "exchange/encoding/word_format.hpp"

namespace kelvo_exchange {

namespace wf = encoding;

std::expected<void, ExchangeError> patch_sender_address(ExchangeRow& row, std::uint32_t address) {
  for (std::uint32_t& w : row) {
    if (!wf::is_explicit_send(w)) continue;
    // A paired send control moves 8-byte items, so its operand counts 8-byte units.
    const std::uint32_t shift = (w & wf::kSendControlPairedBit) != 0 ? 3 : 2;
    const std::uint32_t unit = std::uint32_t{1} << shift;
    if (address % unit != 0 || (address >> shift) > wf::kMaxSendOperand) {
      return std::unexpected(ExchangeError::address(address));
    }
    w = wf::with_send_operand(w, address >> shift);
    return {};
  }
  return std::unexpected(ExchangeError::address(address));
}

std::expected<ExchangeRow, ExchangeError> finalize_point_receiver(const PointToPointRoute& route,
                                                                   std::uint32_t sender_physical) {
  constexpr std::uint32_t kNinthWord = 8;
  if (route.source_patch_index >= kNinthWord || sender_physical > wf::kXpicTileMask) {
    return std::unexpected(ExchangeError::schedule(ScheduleReason::PointReceiverPatchIndex));
  }
  ExchangeRow row = route.receiver;
  std::uint32_t& source = row[route.source_patch_index];
  source = wf::with_xpic_tile(source, sender_physical);
  row[kNinthWord] = 0;
  return row;
}

std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> out(words.begin(), words.end());
  for (std::size_t i = 0; i < out.size();) {
    std::uint32_t& w = out[i];
    if (!wf::is_paired_send(w)) {
      if (wf::is_explicit_send(w)) {
        w = wf::with_send_operand(w, 0);
      } else if (wf::is_pic_pointer_send(w) || wf::is_pic_pointer_control(w)) {
        w = wf::clear_pic_pointer(w);
      }
      i += 1;
      continue;
    }
    // A paired send restarting a message (non-zero control) carries a source operand; its second
    // word carries a Pic pointer unless the Pic value is a format marker.
    if (wf::send_control(w) != 0) w = wf::with_send_operand(w, 0);
    if (wf::paired_send_pic_is_pointer(w) && i + 1 < out.size()) out[i + 1] = wf::clear_pic_pointer(out[i + 1]);
    i += 2;
  }
  return out;
}

}  // namespace kelvo_exchange
