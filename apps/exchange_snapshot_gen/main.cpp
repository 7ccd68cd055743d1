// exchange_snapshot_gen: writes a synthetic exchange-schedule snapshot (schema version 3) that the
// benchmark accepts, deterministic for a given seed.

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "generator.hpp"

namespace {

std::string mix_help() {
  std::string names;
  for (auto name : exchange_snapshot_gen::kPatternNames) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  return "Pattern weights as name=weight,... (patterns not named get weight 0). Patterns: " + names +
         ". Default: permutation=2,shift=1,ring=1,alltoall=1,gather=1,multicast=2,broadcast=1,paired=1,"
         "repeat=1,conflict=1,loopback=1";
}

}  // namespace

int main(int argc, char** argv) {
  exchange_snapshot_gen::GeneratorOptions options;
  std::string mix;
  std::string output = "-";
  std::uint32_t tiles = options.tiles;

  CLI::App app{"Write a synthetic exchange-schedule snapshot for exchange_schedule_bench"};
  app.add_option("--seed", options.seed, "Seed of the pseudo-random generator; the same seed gives the same file")
      ->capture_default_str();
  constexpr int kMaxTiles = kelvo_exchange::kQ780Tiles;
  constexpr int kMaxWords = kelvo_exchange::kMaxExchangeCount;
  app.add_option("--tiles", tiles, fmt::format("Number of logical tiles (2..{})", kMaxTiles))
      ->capture_default_str()
      ->check(CLI::Range(2, kMaxTiles));
  app.add_option("--phases", options.phases, "Number of phases")->capture_default_str();
  app.add_option("--first-phase", options.first_phase, "Phase id of the first phase; later phases count up")
      ->capture_default_str();
  app.add_option("--transfers", options.transfers, "Transfers per phase")->capture_default_str();
  app.add_option("--max-words", options.max_words,
                 fmt::format("Largest ordinary word count drawn (1..{0}); boundary counts 1, 51, 52, 64, 65, 128, "
                             "4096 and {0} are mixed in as well",
                             kMaxWords))
      ->capture_default_str()
      ->check(CLI::Range(1, kMaxWords));
  app.add_option("--mix", mix, mix_help());
  app.add_option("-o,--output", output, "Output file, or - for standard output")->capture_default_str();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help prints and succeeds; every usage error exits with status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  options.tiles = static_cast<std::uint16_t>(tiles);
  if (!mix.empty()) {
    auto weights = exchange_snapshot_gen::parse_mix(mix);
    if (!weights) {
      fmt::print(stderr, "Error: --mix: {}\n", weights.error());
      return 2;
    }
    options.weights = *weights;
  }

  auto snapshot = exchange_snapshot_gen::generate(options);
  if (!snapshot) {
    fmt::print(stderr, "Error: {}\n", snapshot.error());
    return 1;
  }
  std::string json = exchange_snapshot_gen::to_json(*snapshot);
  if (output == "-") {
    std::fwrite(json.data(), 1, json.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file.write(json.data(), static_cast<std::streamsize>(json.size()));
  file.close();
  if (!file) {
    fmt::print(stderr, "Error: cannot write {}\n", output);
    return 1;
  }
  return 0;
}
