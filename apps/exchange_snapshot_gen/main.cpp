// exchange_snapshot_gen: writes a synthetic exchange-schedule snapshot (schema version 3) that the
// benchmark accepts, deterministic for a given seed.

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "generator.hpp"
#include "runtime/standard_output.hpp"

namespace {

using kelvo_runtime::standard_output::WriteFailure;

// Writes all of `text` to the open file `fd` (named `path` in a failure) and closes it.
std::expected<void, WriteFailure> write_file(int fd, const std::string& path, std::string_view text) {
  // Since write may accept fewer bytes than asked, the loop repeats with what is left: of 10000
  // bytes with 4096 taken, 5904 remain. Empty text skips the loop and goes straight to the close.
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    // An interrupted call that returns -1 has written nothing, so the same range can be sent
    // again.
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // The error is saved before close, which may overwrite errno. A return of 0 sets no errno,
      // so EIO is reported instead.
      const int error = wrote < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(WriteFailure{error, path});
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // A file system may report a failed write only when the file is closed.
  if (::close(fd) != 0) return std::unexpected(WriteFailure{errno, path});
  return {};
}

// The pattern names come from kPatternNames, but the default weights are literal text and must be
// edited together with GeneratorOptions::weights.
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
  kelvo_runtime::standard_output::die_on_broken_pipe();
  exchange_snapshot_gen::GeneratorOptions options;
  std::string mix;
  std::string output = "-";
  // Parsed at 32 bits and range-checked before it is narrowed into the 16-bit options.tiles, so
  // the later cast loses nothing.
  std::uint32_t tiles = options.tiles;

  CLI::App app{"Write a synthetic exchange-schedule snapshot for exchange_schedule_bench"};
  app.add_option("--seed", options.seed, "Seed of the pseudo-random generator; the same seed gives the same file")
      ->capture_default_str();
  // Both limits are held as int because CLI::Range deduces one type from its two arguments, and
  // the lower bounds are int literals.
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
  // Without --mix the default weights stay. With it the whole array is replaced, so "ring=3"
  // leaves ring as the sole pattern with a nonzero weight.
  if (!mix.empty()) {
    auto weights = exchange_snapshot_gen::parse_mix(mix);
    if (!weights) {
      fmt::print(stderr, "Error: --mix: {}\n", weights.error());
      return 2;
    }
    options.weights = *weights;
  }

  // Generation comes before the output is opened, so a failure here leaves an existing file
  // untouched.
  auto snapshot = exchange_snapshot_gen::generate(options);
  if (!snapshot) {
    fmt::print(stderr, "Error: {}\n", snapshot.error());
    return 1;
  }
  std::string json = exchange_snapshot_gen::to_json(*snapshot);
  std::expected<void, WriteFailure> written;
  if (output == "-") {
    kelvo_runtime::standard_output::write(json);
    written = kelvo_runtime::standard_output::finish();
  } else {
    // O_TRUNC discards earlier content, and the process umask narrows mode 0666.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      fmt::print(stderr, "Error: cannot write {}\n", output);
      return 1;
    }
    // write_file closes fd on success and failure alike, so it must not be closed again here.
    written = write_file(fd, output, json);
  }
  if (!written) {
    written.error().print();
    return 1;
  }
  return 0;
}
