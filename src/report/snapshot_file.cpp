/*
 * Turns one scheduling problem into a single line of JSON and writes it to disk. The text is built
 * completely in memory first, so the file is touched only once the whole document exists. Ordered
 * JSON keeps the keys in the order they are written here, where the default type would sort them.
 */
#include "report/snapshot_file.hpp"

#include <nlohmann/json.hpp>

#include "report/text_file.hpp"

namespace kelvo_report {

namespace ce = kelvo_codegen::exchange;

std::string snapshot_json(std::uint16_t tile_count, const ce::ExchangeScheduleProblem& problem) {
  // Starting from array() makes a phase without transfers print [], where a default-constructed
  // value would print null.
  nlohmann::ordered_json transfers = nlohmann::ordered_json::array();
  for (const ce::ExchangeScheduleTransfer& t : problem.transfers) {
    nlohmann::ordered_json destinations = nlohmann::ordered_json::array();
    for (const ce::ExchangeScheduleDestination& d : t.destinations) {
      // The braces become one object in the array, because each inner pair begins with a string
      // key.
      destinations.push_back({{"tile", d.tile}, {"address", d.address}});
    }
    transfers.push_back({{"source", t.source},
                         {"source_addresses", t.source_addresses},
                         {"destinations", std::move(destinations)},
                         {"words", t.words},
                         {"width", t.width == ce::ExchangeItemWidth::Paired64 ? "Paired64" : "Word32"}});
  }
  nlohmann::ordered_json snapshot = {
      {"schema_version", ce::kSnapshotSchemaVersion},
      {"tile_count", tile_count},
      {"phases", nlohmann::ordered_json::array({{{"phase", problem.phase}, {"transfers", std::move(transfers)}}})}};
  return snapshot.dump() + "\n";
}

std::expected<void, kelvo_runtime::Report> write_snapshot_file(const std::filesystem::path& path,
                                                               std::uint16_t tile_count,
                                                               const ce::ExchangeScheduleProblem& problem) {
  return write_text_file(path, snapshot_json(tile_count, problem));
}

}  // namespace kelvo_report
