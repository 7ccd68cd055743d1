/*
 * Turns analysis values into the text and records that explain output shows. The functions share
 * no state, and a resolved transfer holds its own copies, so it stays valid after the problem is
 * gone.
 */
#include "report/explain_fields.hpp"

#include <fmt/format.h>

namespace kelvo_report {

namespace ka = kelvo_analysis;
namespace ce = kelvo_codegen::exchange;

std::string explain_percent(std::uint64_t cycles, std::uint32_t horizon) {
  return fmt::format("{:.1f}", ka::horizon_share(cycles, horizon));
}

std::string_view width_name(ce::ExchangeItemWidth width) {
  return width == ce::ExchangeItemWidth::Paired64 ? "Paired64" : "Word32";
}

LinkTransfer link_transfer(const ka::ChainLink& link, const ce::ExchangeScheduleProblem& problem) {
  LinkTransfer named;
  // Tested before the subscript below; an index equal to the transfer count is already out of
  // range.
  if (link.transfer >= problem.transfers.size()) return named;
  const ce::ExchangeScheduleTransfer& t = problem.transfers[link.transfer];
  named.source = t.source;
  named.words = t.words;
  named.width = t.width;
  named.destinations.reserve(t.destinations.size());
  for (const ce::ExchangeScheduleDestination& d : t.destinations) named.destinations.push_back(d.tile);
  return named;
}

std::string histogram_bin_name(std::size_t bin) { return fmt::format("{}-{}", bin * 10, bin * 10 + 10); }

}  // namespace kelvo_report
