#pragma once
// Field values that the explain lines and the JSON report's `explain` member share, so that both
// name, resolve and round every field the same way and a script may read either.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/phase_explanation.hpp"
#include "codegen/exchange/snapshot.hpp"

namespace kelvo_report {

// `cycles` as a share of the horizon in percent with one decimal ("26.7"); "0.0" for a zero horizon.
std::string explain_percent(std::uint64_t cycles, std::uint32_t horizon);

// "Word32" or "Paired64".
std::string_view width_name(kelvo_codegen::exchange::ExchangeItemWidth width);

// The transfer a chain link names, as the problem the phase was scheduled from describes it.
struct LinkTransfer {
  std::uint16_t source = 0;                // logical tile
  std::vector<std::uint16_t> destinations; // logical tiles, in the transfer's order
  std::uint32_t words = 0;                 // payload length in 32-bit words
  kelvo_codegen::exchange::ExchangeItemWidth width = kelvo_codegen::exchange::ExchangeItemWidth::Word32;
};

// A link's transfer; a transfer index the problem does not hold gives the zero-valued record.
LinkTransfer link_transfer(const kelvo_analysis::ChainLink& link,
                           const kelvo_codegen::exchange::ExchangeScheduleProblem& problem);

// Binding kinds in the order the chain record lists their links and cycles.
inline constexpr std::array<kelvo_analysis::BindingKind, 7> kBindingOrder = {
    kelvo_analysis::BindingKind::PhaseStart,   kelvo_analysis::BindingKind::Precedence,
    kelvo_analysis::BindingKind::SenderBusy,   kelvo_analysis::BindingKind::PartnerBusy,
    kelvo_analysis::BindingKind::ReceiverBusy, kelvo_analysis::BindingKind::ReceiveWindow,
    kelvo_analysis::BindingKind::MemoryHazard,
};

// The busy histogram's bin names: "0-10" for bin 0 up to "90-100" for bin 9.
std::string histogram_bin_name(std::size_t bin);

}  // namespace kelvo_report
