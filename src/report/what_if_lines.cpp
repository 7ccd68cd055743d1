/*
 * Formats what-if results as lines of key=value fields, one line per change. Fields that depend on
 * optional parts are left out when the part is absent, so readers must go by key rather than by
 * position. Ranks follow the order of the vector handed in, as nothing is sorted here.
 */
#include "report/what_if_lines.hpp"

#include <fmt/format.h>

namespace kelvo_report {

namespace ka = kelvo_analysis;

std::string what_if_fields(std::uint32_t baseline, const ka::WhatIf& w, const std::string& snapshot) {
  std::string out = fmt::format("link={} transfer={} change={} binding={}", w.link, w.transfer,
                                ka::what_if_change_name(w.change), ka::binding_kind_name(w.binding));
  if (w.other_transfer) out += fmt::format(" other={} bindingTile={}", *w.other_transfer, w.binding_tile);
  if (w.edge) {
    out += fmt::format(" edge={} edgeTile={} bytes=0x{:x}..0x{:x}", ka::edge_kind_name(w.edge->kind), w.edge->tile,
                       w.edge->start, w.edge->end);
  }
  if (w.relocation) {
    out += fmt::format(" destinationTile={} address=0x{:x} newAddress=0x{:x}", w.relocation->tile,
                       w.relocation->address, w.relocation->new_address);
  }
  if (!snapshot.empty()) out += fmt::format(" snapshot={}", snapshot);
  // A horizon takes precedence over an error, and having neither is printed as trueDependence.
  if (w.horizon) {
    const std::int64_t saved = w.saved_cycles(baseline);
    // With a baseline of 200 and 30 cycles saved this gives 15.0; a baseline of 0 is caught to
    // avoid dividing by zero.
    const double percent = baseline == 0 ? 0.0 : 100.0 * static_cast<double>(saved) / static_cast<double>(baseline);
    out += fmt::format(" outcome=measured horizonCycles={} savedCycles={} savedPercent={:.1f}", *w.horizon, saved,
                       percent);
  } else if (w.error) {
    out += fmt::format(" outcome=failed error={}", *w.error);
  } else {
    out += " outcome=trueDependence";
  }
  return out;
}

std::string what_if_lines(std::uint32_t phase, std::uint32_t baseline, const std::vector<ka::WhatIf>& changes,
                          const std::vector<std::string>& snapshots) {
  std::string out;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // The snapshot list may be shorter than the changes: missing entries become empty strings, and
    // their field is omitted.
    out += fmt::format("phase={} whatif rank={} {}\n", phase, i + 1,
                       what_if_fields(baseline, changes[i], i < snapshots.size() ? snapshots[i] : std::string()));
  }
  return out;
}

}  // namespace kelvo_report
