/*
 * Builds random but reproducible exchange snapshots and prints them as JSON. generate checks the
 * options, then runs one PhaseGenerator per phase; each draws patterns by weight and appends their
 * transfers until the phase is full, taking most buffer addresses from a TileMemory of its own.
 * One Random is shared by all phases, so every draw shifts what follows it: adding, removing or
 * reordering a draw changes the snapshot for a given seed. parse_mix supplies the pattern weights
 * from text, and to_json writes the validated result.
 */
#include "generator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <numeric>
#include <random>

namespace exchange_snapshot_gen {
namespace {

using kelvo_codegen::exchange::ExchangeItemWidth;
using kelvo_codegen::exchange::ExchangeScheduleDestination;
using kelvo_codegen::exchange::ExchangeScheduleProblem;
using kelvo_codegen::exchange::ExchangeScheduleSnapshot;
using kelvo_codegen::exchange::ExchangeScheduleTransfer;

// Word counts at which the encoding of a row changes shape (receive-row layouts at 51/52, the
// explicit/offset send split at 64/65, the paired minimum 128, the offset-send limit and the maximum).
constexpr std::array<std::uint32_t, 8> kBoundaryWords = {1, 51, 52, 64, 65, 128, 4096,
                                                          kelvo_exchange::kMaxExchangeCount};

// Addresses stay below 1 MiB: receiver pointers and sender operands hold word addresses of 18 bits.
constexpr std::uint32_t kLowRegionEnd = 0x80000;
// 0x100000 bytes are 0x40000 words, so the highest word address, 0x3FFFF, just fits 18 bits. The
// two regions split at 0x80000 and are equally large.
constexpr std::uint32_t kMemoryEnd = 0x100000;
// Loopback multicasts whose own teardown falls on the send's second cycle cannot be encoded; keep
// loopback payloads clear of that band.
constexpr std::uint32_t kLoopbackAvoidLow = 20;
constexpr std::uint32_t kLoopbackAvoidHigh = 40;

// Source of all randomness in a snapshot. It avoids the standard distributions and std::shuffle,
// whose results may differ between library implementations even for the same engine output.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  // Uniform enough in 0..n-1; the engine's output sequence is fixed by the standard, so the
  // snapshot depends only on the seed.
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : engine_() % n; }
  // Both ends are included and lo must not exceed hi: between(2, 4) is 2 + below(3), so 2, 3 or 4.
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + below(hi - lo + 1); }
  bool chance(std::uint64_t one_in) { return below(one_in) == 0; }

  template <typename T>
  void shuffle(std::vector<T>& values) {
    // Fisher-Yates from the back: position i - 1 swaps with one of the first i positions, itself
    // included, so each value can end up anywhere. A vector of n values costs n - 1 draws.
    for (std::size_t i = values.size(); i > 1; --i) std::swap(values[i - 1], values[below(i)]);
  }

 private:
  std::mt19937_64 engine_;
};

// Per-tile bump allocation of byte ranges in both memory regions, wrapping around when a region is
// used up (wrapped ranges may then overlap older ones, as reused buffers do).
class TileMemory {
 public:
  // The low cursors start at 0 and the high ones at the region split, one of each per tile.
  explicit TileMemory(std::uint16_t tiles) : low_(tiles, 0), high_(tiles, kLowRegionEnd) {}

  // Takes one draw to choose the region, then advances that tile's cursor. Precondition: words * 4
  // fits in one region, since wrapping only moves the start of the range. The alignment is in
  // bytes, and both region starts are multiples of the 4 and 8 used here, so a wrapped address
  // stays aligned.
  std::uint32_t allocate(Random& random, std::uint16_t tile, std::uint32_t words, std::uint32_t align) {
    std::uint32_t bytes = words * 4;
    bool high = random.chance(2);
    std::uint32_t& cursor = high ? high_[tile] : low_[tile];
    std::uint32_t region_start = high ? kLowRegionEnd : 0;
    std::uint32_t region_end = high ? kMemoryEnd : kLowRegionEnd;
    // Rounds up to the alignment: with align 8, a cursor of 12 becomes (12 + 7) / 8 * 8 = 16, and
    // 16 stays 16.
    cursor = (cursor + align - 1) / align * align;
    if (cursor + bytes > region_end) cursor = region_start;
    std::uint32_t address = cursor;
    cursor += bytes;
    return address;
  }

  // One address that is free on both tiles (for partner pairs that receive at one address).
  std::uint32_t allocate_pair(std::uint16_t a, std::uint16_t b, std::uint32_t words) {
    std::uint32_t bytes = words * 4;
    // Starting from the further of the two cursors skips what either tile has already handed out.
    // With cursors at 0x80010 and 0x80024 the shared address is 0x80028, and both cursors then
    // move to the same end. Unlike allocate, this uses only the high region and takes no draw.
    std::uint32_t cursor = (std::max(high_[a], high_[b]) + 7) / 8 * 8;
    if (cursor + bytes > kMemoryEnd) cursor = kLowRegionEnd;
    high_[a] = high_[b] = cursor + bytes;
    return cursor;
  }

 private:
  std::vector<std::uint32_t> low_;
  std::vector<std::uint32_t> high_;
};

// One phase's transfers. The draws happen in statement order: the arguments of one call are evaluated
// in an unspecified order, so two draws among them would give other snapshots from another compiler.
class PhaseGenerator {
 public:
  PhaseGenerator(const GeneratorOptions& options, Random& random)
      : options_(options), random_(random), memory_(options.tiles) {}

  // Meant to be called once per object, as the transfers are moved out at the end. The loop keeps
  // drawing because one emit may add many transfers or, for a permutation that maps every tile to
  // itself, none.
  std::vector<ExchangeScheduleTransfer> run() {
    std::uint64_t total_weight = 0;
    for (auto w : options_.weights) total_weight += w;
    while (transfers_.size() < options_.transfers) {
      std::uint64_t pick = random_.below(total_weight);
      // Walks the weights until the remaining pick falls inside one. With weights 3, 0, 2 and pick
      // 3, the first weight leaves 0, the zero weight is passed over, and index 2 is chosen. Since
      // pick is below the total, the walk ends inside the array, and a pattern of weight 0 is
      // never picked.
      std::size_t pattern = 0;
      while (pick >= options_.weights[pattern]) pick -= options_.weights[pattern++];
      // The index is cast straight to Pattern, so the enumerators, kPatternNames and the weights
      // must keep the same order.
      emit(static_cast<Pattern>(pattern));
    }
    transfers_.resize(options_.transfers);
    return std::move(transfers_);
  }

 private:
  std::uint16_t tiles() const { return options_.tiles; }
  std::size_t room() const { return options_.transfers - transfers_.size(); }
  // Shifts and rings emit at most 128 transfers at once, so that a mixed phase really mixes its
  // patterns; the one permutation of a phase covers up to a tenth of it.
  std::size_t batch() const { return std::min<std::size_t>(room(), 128); }
  // A phase of 1000 transfers allows 100 here and one of 50 allows 16, in both cases cut to the
  // room that is left.
  std::size_t permutation_batch() const {
    return std::min<std::size_t>(room(), std::max<std::size_t>(16, options_.transfers / 10));
  }

  // About one draw in eight tries a boundary count, the rest are uniform in 1..max_words. The
  // result can therefore exceed max_words: with a limit of 50, a drawn 128 is always kept, while
  // 4096 is kept one time in four and otherwise replaced by a uniform draw.
  std::uint32_t ordinary_words() {
    if (random_.chance(8)) {
      std::uint32_t w = kBoundaryWords[random_.below(kBoundaryWords.size())];
      if (w <= std::max<std::uint32_t>(options_.max_words, 128) || random_.chance(4)) return w;
    }
    return static_cast<std::uint32_t>(random_.between(1, std::max<std::uint32_t>(options_.max_words, 1)));
  }

  std::uint16_t tile() { return static_cast<std::uint16_t>(random_.below(tiles())); }

  // Draws from one tile fewer and steps over the excluded one, so no retry is needed: with 4 tiles
  // and not_this = 1, the draws 0, 1, 2 give 0, 2, 3. Needs at least two tiles.
  std::uint16_t other_tile(std::uint16_t not_this) {
    auto t = static_cast<std::uint16_t>(random_.below(tiles() - 1u));
    return t >= not_this ? static_cast<std::uint16_t>(t + 1) : t;
  }

  // `count` distinct tiles other than `source`, in random order.
  std::vector<std::uint16_t> receivers(std::uint16_t source, std::size_t count) {
    count = std::min<std::size_t>(count, tiles() - 1u);
    std::vector<std::uint16_t> out;
    // When a quarter or more of the tiles is wanted, shuffling the full list is cheaper than
    // drawing until enough distinct tiles turn up. A count of 64 shuffles on 200 tiles (256 >=
    // 200) and draws one by one on 400.
    if (count * 4 >= tiles()) {
      std::vector<std::uint16_t> all(tiles());
      std::iota(all.begin(), all.end(), std::uint16_t{0});
      // The list still holds each tile at its own index, so this must come before the shuffle to
      // remove the source.
      all.erase(all.begin() + source);
      random_.shuffle(all);
      all.resize(count);
      return all;
    }
    while (out.size() < count) {
      auto t = other_tile(source);
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
  }

  void single(std::uint16_t source, std::uint16_t destination, std::uint32_t words) {
    ExchangeScheduleTransfer t;
    t.source = source;
    t.words = words;
    t.source_addresses.push_back(memory_.allocate(random_, source, words, 4));
    // The source address was drawn in the statement before, which fixes the order of the two
    // allocations' draws.
    t.destinations.push_back({destination, memory_.allocate(random_, destination, words, 4)});
    transfers_.push_back(std::move(t));
  }

  void to_many(std::uint16_t source, const std::vector<std::uint16_t>& to, std::uint32_t words,
               std::size_t iterations = 1) {
    ExchangeScheduleTransfer t;
    t.source = source;
    t.words = words;
    // One source buffer per iteration, while each destination below gets a single address however
    // many iterations there are.
    for (std::size_t i = 0; i < iterations; ++i) t.source_addresses.push_back(memory_.allocate(random_, source, words, 4));
    for (auto d : to) t.destinations.push_back({d, memory_.allocate(random_, d, words, 4)});
    transfers_.push_back(std::move(t));
  }

  void emit(Pattern pattern) {
    switch (pattern) {
      case Pattern::Permutation:
        return emit_permutation();
      case Pattern::Shift:
        return emit_shift(static_cast<std::uint16_t>(random_.between(1, tiles() - 1u)));
      case Pattern::Ring:
        return emit_shift(1);
      case Pattern::AllToAll:
        return emit_all_to_all();
      case Pattern::Gather:
        return emit_gather();
      case Pattern::Multicast:
        return emit_multicast();
      case Pattern::Broadcast:
        return emit_broadcast();
      case Pattern::Paired:
        return emit_paired();
      case Pattern::Repeat:
        return emit_repeat();
      case Pattern::Conflict:
        return emit_conflict();
      case Pattern::Loopback:
        return emit_loopback();
    }
  }

  void emit_permutation() {
    // One round per phase; later draws fall back to a shift so the destinations of the permutation keep
    // receiving a single transfer each.
    if (permutation_done_) return emit(Pattern::Shift);
    permutation_done_ = true;
    std::vector<std::uint16_t> image(tiles());
    std::iota(image.begin(), image.end(), std::uint16_t{0});
    random_.shuffle(image);
    // The limit counts transfers, not tiles, so tiles that map to themselves do not use it up.
    // When the limit is below the tile count, the senders are the lowest-numbered tiles.
    std::size_t limit = transfers_.size() + permutation_batch();
    for (std::uint16_t i = 0; i < tiles() && transfers_.size() < limit; ++i) {
      if (image[i] == i) continue;  // a tile does not send to itself
      single(i, image[i], ordinary_words());
    }
  }

  // A batch of consecutive tiles, each sending to the tile `k` further on (a ring for k = 1).
  void emit_shift(std::uint16_t k) {
    std::uint32_t words = ordinary_words();
    std::uint16_t start = tile();
    // Capping at the tile count lets each tile send and receive at most once per batch. With 8
    // tiles, start 6, k = 3 and n = 3, the sends are 6 to 1, 7 to 2 and 0 to 3. As k lies in
    // 1..tiles - 1, no tile sends to itself.
    std::size_t n = std::min<std::size_t>(batch(), tiles());
    for (std::size_t j = 0; j < n; ++j) {
      auto i = static_cast<std::uint16_t>((start + j) % tiles());
      single(i, static_cast<std::uint16_t>((i + k) % tiles()), words);
    }
  }

  // Every ordered pair of a group of 2 to 8 tiles, all with one word count; a full group of 8
  // gives 8 * 7 = 56 transfers. The group is cut short when the phase runs out of room.
  void emit_all_to_all() {
    auto first = tile();
    auto group = receivers(first, random_.between(1, 7));
    group.push_back(first);
    std::uint32_t words = ordinary_words();
    for (auto s : group)
      for (auto d : group)
        if (s != d && room() > 0) single(s, d, words);
  }

  void emit_gather() {
    auto sink = tile();
    // The senders are distinct tiles, and each draws its own word count. Once the room is used up,
    // the remaining senders take no further draws.
    for (auto s : receivers(sink, random_.between(2, 32)))
      if (room() > 0) single(s, sink, ordinary_words());
  }

  void emit_multicast() {
    auto source = tile();
    const std::uint32_t words = ordinary_words();
    to_many(source, receivers(source, random_.between(2, 16)), words);
  }

  void emit_broadcast() {
    auto source = tile();
    const std::uint32_t words = ordinary_words();
    // receivers cuts the count to the other tiles there are, so on 40 tiles this reaches 39 of
    // them.
    to_many(source, receivers(source, 64), words);
  }

  // One transfer to whole pairs of tiles (2p, 2p + 1), where both tiles of a pair receive at one
  // 8-byte aligned address.
  void emit_paired() {
    std::uint16_t pairs_available = tiles() / 2;
    // The source's own pair is never a destination, so at least one other pair must exist.
    if (pairs_available < 2) return emit(Pattern::Multicast);
    auto source = tile();
    std::uint16_t own_pair = source / 2;
    // Leaving one pair out of the maximum guarantees that the search below can end, since own_pair
    // is excluded from it. With an odd tile count the last tile belongs to no full pair, and its
    // own_pair then excludes nothing.
    std::size_t want = random_.between(1, std::min<std::uint64_t>(8, pairs_available - 1u));
    std::vector<std::uint16_t> chosen;
    while (chosen.size() < want) {
      auto p = static_cast<std::uint16_t>(random_.below(pairs_available));
      if (p != own_pair && std::find(chosen.begin(), chosen.end(), p) == chosen.end()) chosen.push_back(p);
    }
    // Drawing half the count and doubling it keeps it even and at least 128: max_words 1000 gives
    // 64..500, so 128..1000. Smaller limits still give 128, and one time in eight the next line
    // replaces the count by a large one.
    std::uint32_t words = static_cast<std::uint32_t>(random_.between(64, std::max<std::uint32_t>(64, options_.max_words / 2))) * 2;
    if (random_.chance(8)) words = random_.chance(2) ? 4096 : kelvo_exchange::kMaxExchangeCount;
    ExchangeScheduleTransfer t;
    t.source = source;
    t.words = words;
    t.source_addresses.push_back(memory_.allocate(random_, source, words, 8));
    for (auto p : chosen) {
      auto a = static_cast<std::uint16_t>(2 * p);
      auto b = static_cast<std::uint16_t>(2 * p + 1);
      std::uint32_t address = memory_.allocate_pair(a, b, words);
      t.destinations.push_back({a, address});
      t.destinations.push_back({b, address});
    }
    transfers_.push_back(std::move(t));
  }

  void emit_repeat() {
    auto source = tile();
    std::size_t iterations = random_.between(2, 4);
    const std::uint32_t words = ordinary_words();
    to_many(source, receivers(source, random_.between(1, 4)), words, iterations);
  }

  // Read back what an earlier transfer wrote (read after write), or overwrite what it read (write after
  // read), on the same tile.
  void emit_conflict() {
    if (transfers_.empty()) return emit(Pattern::Multicast);
    // This reference points into transfers_, so each branch reads what it needs before its
    // push_back, which may reallocate the vector and leave the reference dangling.
    const auto& earlier = transfers_[random_.below(transfers_.size())];
    if (random_.chance(2)) {
      const auto& written = earlier.destinations[random_.below(earlier.destinations.size())];
      std::uint32_t words = earlier.words;
      ExchangeScheduleTransfer t;
      t.source = written.tile;
      t.words = words;
      // Same tile, address and word count as the earlier write, so the read covers exactly the
      // range that was written.
      t.source_addresses.push_back(written.address);
      auto to = other_tile(written.tile);
      t.destinations.push_back({to, memory_.allocate(random_, to, words, 4)});
      transfers_.push_back(std::move(t));
    } else {
      std::uint16_t victim = earlier.source;
      std::uint32_t address = earlier.source_addresses.front();
      std::uint32_t words = earlier.words;
      ExchangeScheduleTransfer t;
      t.source = other_tile(victim);
      t.words = words;
      t.source_addresses.push_back(memory_.allocate(random_, t.source, words, 4));
      // Writes over the first source buffer of the earlier transfer; buffers of further iterations
      // are left alone.
      t.destinations.push_back({victim, address});
      transfers_.push_back(std::move(t));
    }
  }

  void emit_loopback() {
    auto source = tile();
    std::uint32_t words = ordinary_words();
    // Adding 40 moves the whole band 20..40 to 60..80, clear of it. The cap on the next line
    // cannot bring a count back into the band.
    if (words >= kLoopbackAvoidLow && words <= kLoopbackAvoidHigh) words += kLoopbackAvoidHigh;
    words = std::min<std::uint32_t>(words, 4096);
    ExchangeScheduleTransfer t;
    t.source = source;
    t.words = words;
    // Source in the low region, the loopback copy in the high region: never one element.
    t.source_addresses.push_back(low_address(words));
    t.destinations.push_back({source, high_address(words)});
    for (auto d : receivers(source, random_.between(1, 4))) t.destinations.push_back({d, memory_.allocate(random_, d, words, 4)});
    transfers_.push_back(std::move(t));
  }

  // Any word-aligned start from which the range still ends within the low region: for 4096 words
  // the last one is 0x7C000, ending at 0x80000. The draw bypasses TileMemory, so the range may
  // overlap ranges allocated there.
  std::uint32_t low_address(std::uint32_t words) {
    return static_cast<std::uint32_t>(random_.below((kLowRegionEnd - words * 4) / 4 + 1) * 4);
  }
  // Precondition, as for low_address: words * 4 must not exceed the region, or the unsigned
  // subtraction wraps. The cap of 4096 words in emit_loopback ensures it.
  std::uint32_t high_address(std::uint32_t words) {
    return kLowRegionEnd + static_cast<std::uint32_t>(random_.below((kMemoryEnd - kLowRegionEnd - words * 4) / 4) * 4);
  }

  const GeneratorOptions& options_;
  Random& random_;
  TileMemory memory_;
  std::vector<ExchangeScheduleTransfer> transfers_;
  bool permutation_done_ = false;
};

}  // namespace

// Reads entries such as ring=3,shift=1. Patterns that are not named keep weight 0, a repeated name
// takes its last value, and one trailing comma is accepted, whereas an empty entry elsewhere fails
// for lack of '='.
std::expected<std::array<std::uint32_t, kPatternCount>, std::string> parse_mix(std::string_view text) {
  std::array<std::uint32_t, kPatternCount> weights{};
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) return std::unexpected(fmt::format("mix entry '{}' is not name=weight", item));
    auto name = item.substr(0, eq);
    auto value = item.substr(eq + 1);
    auto it = std::find(kPatternNames.begin(), kPatternNames.end(), name);
    if (it == kPatternNames.end()) return std::unexpected(fmt::format("unknown pattern '{}'", name));
    // At most six digits means that std::stoul cannot throw and the value fits 32 bits.
    if (value.empty() || value.size() > 6 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(fmt::format("weight of '{}' is not a decimal number up to 999999", name));
    weights[static_cast<std::size_t>(it - kPatternNames.begin())] = static_cast<std::uint32_t>(std::stoul(std::string(value)));
  }
  // Also catches empty text, for which the loop never runs.
  if (std::all_of(weights.begin(), weights.end(), [](std::uint32_t w) { return w == 0; }))
    return std::unexpected("the mix gives every pattern weight 0");
  return weights;
}

std::expected<ExchangeScheduleSnapshot, std::string> generate(const GeneratorOptions& options) {
  if (options.tiles < 2 || options.tiles > kelvo_exchange::kQ780Tiles)
    return std::unexpected(fmt::format("--tiles {} is outside 2..{}", options.tiles, kelvo_exchange::kQ780Tiles));
  if (options.max_words < 1 || options.max_words > kelvo_exchange::kMaxExchangeCount)
    return std::unexpected(
        fmt::format("--max-words {} is outside 1..{}", options.max_words, kelvo_exchange::kMaxExchangeCount));
  // The sum is taken in 64 bits so that it cannot wrap. The last id is first_phase + phases - 1,
  // so first_phase 4294967295 with one phase still passes.
  if (static_cast<std::uint64_t>(options.first_phase) + options.phases > (std::uint64_t{1} << 32))
    return std::unexpected("phase ids pass 4294967295");
  std::uint64_t total_weight = 0;
  for (auto w : options.weights) total_weight += w;
  // Checked again because the options need not come from parse_mix. With a total of 0, the weight
  // walk in PhaseGenerator::run would pass the end of the array.
  if (total_weight == 0) return std::unexpected("the mix gives every pattern weight 0");

  Random random(options.seed);
  ExchangeScheduleSnapshot snapshot;
  snapshot.schema_version = kelvo_codegen::exchange::kSnapshotSchemaVersion;
  snapshot.tile_count = options.tiles;
  for (std::uint32_t p = 0; p < options.phases; ++p) {
    // A new generator per phase restarts the memory cursors and allows a new permutation, while
    // random carries on from the previous phase.
    PhaseGenerator phase(options, random);
    snapshot.phases.push_back({options.first_phase + p, phase.run()});
  }
  if (auto valid = snapshot.validate(); !valid)
    return std::unexpected(fmt::format("generated snapshot does not validate: {}", valid.error().message()));
  return snapshot;
}

std::string to_json(const ExchangeScheduleSnapshot& snapshot) {
  std::string out;
  // The iterator appends through a pointer to out, so it stays usable when the string grows and
  // can be mixed with the += calls below.
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{{\"schema_version\": {}, \"tile_count\": {}, \"phases\": [", snapshot.schema_version,
                 snapshot.tile_count);
  for (std::size_t p = 0; p < snapshot.phases.size(); ++p) {
    const auto& phase = snapshot.phases[p];
    // Doubled braces print as single ones, and the comma goes before every element but the first,
    // so none trails the last. Only numbers and fixed names are written, so nothing needs JSON
    // escaping.
    fmt::format_to(it, "{}\n{{\"phase\": {}, \"transfers\": [", p ? "," : "", phase.phase);
    for (std::size_t i = 0; i < phase.transfers.size(); ++i) {
      const auto& t = phase.transfers[i];
      fmt::format_to(it, "{}\n{{\"source\": {}, \"source_addresses\": [", i ? "," : "", t.source);
      for (std::size_t a = 0; a < t.source_addresses.size(); ++a)
        fmt::format_to(it, "{}{}", a ? ", " : "", t.source_addresses[a]);
      out += "], \"destinations\": [";
      for (std::size_t d = 0; d < t.destinations.size(); ++d)
        fmt::format_to(it, "{}{{\"tile\": {}, \"address\": {}}}", d ? ", " : "", t.destinations[d].tile,
                       t.destinations[d].address);
      fmt::format_to(it, "], \"words\": {}, \"width\": \"{}\"}}", t.words,
                     t.width == ExchangeItemWidth::Word32 ? "Word32" : "Paired64");
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

}  // namespace exchange_snapshot_gen
