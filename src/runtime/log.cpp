/*
 * Turns the environment's filter and format settings into one process-wide installation and writes
 * log events through it. An event meets the cheap level floor in the header first, then the
 * per-target filter here, and is finally rendered into one string for the shared standard output.
 * The installation is published through an atomic pointer and the floor is lowered from off only
 * after that, so events logged before then are dropped.
 */
#include "runtime/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/utf8.hpp"
#include "runtime/standard_output.hpp"

namespace kelvo_runtime::log {

namespace detail {
// Starts at off, the highest value, so trace to error all lie below the floor and the inline check
// refuses them until a filter is installed.
std::atomic<std::uint8_t> g_floor{static_cast<std::uint8_t>(Level::off)};
}  // namespace detail

namespace {

// Filter and format sit in one object, so a single pointer load gives a thread a matching pair.
struct Installed {
  Filter filter;
  Format format;
};

// Set once by init_from_environment and never freed: events may be logged until the very end.
std::atomic<const Installed*> g_installed{nullptr};

// The result is a view into the caller's text and lives no longer than it. All-blank input comes
// back empty, which try_parse relies on to skip pieces.
std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, independent of the locale, so `WARN` and `Warn` both match. An unknown
// word gives nullopt, which makes try_parse reject the whole value.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool level_passes(Level event, Level threshold) {
  // Off needs its own test because it is also the highest number: an event at level off would
  // otherwise pass a threshold of off, as 5 >= 5.
  return threshold != Level::off && static_cast<std::uint8_t>(event) >= static_cast<std::uint8_t>(threshold);
}

// `directive` covers `target` when they are equal or `target` lies below it at a `::` boundary.
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // With directive `net`, target `net::tcp` leaves `::tcp` and matches, while `network` leaves
  // `work` and does not.
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

const char* level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
    case Level::off:
      return "OFF";
  }
  return "";
}

// Appends `s` as a quoted JSON string. Malformed UTF-8 becomes U+FFFD so the line stays valid JSON.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    char c = s.front();
    std::size_t n = 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // Where char is signed, bytes from 0x80 up are negative and would pass a plain `< 0x20`
        // test; the cast sends them on to the UTF-8 branch.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else if ((n = kelvo_common::utf8_sequence_length(s)) == 0) {
          // Length 0 means no valid sequence starts here. Consuming one byte keeps the loop moving
          // and lets it pick up again at the next byte.
          out += "\\ufffd";
          n = 1;
        } else {
          out.append(s.substr(0, n));
        }
    }
    s.remove_prefix(n);
  }
  out.push_back('"');
}

void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no spelling for infinity or NaN, so they become null; text lines show the
          // same, as both formats share this function.
          if (std::isfinite(v)) {
            out += fmt::format("{}", v);
          } else {
            out += "null";
          }
        } else {
          out += fmt::format("{}", v);
        }
      },
      value);
}

std::string now_timestamp() {
  auto now = std::chrono::system_clock::now();
  // Seconds and fraction both come from this one count, so they cannot disagree: 1'500'000 gives
  // second 1 and fraction 500000.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
}

}  // namespace

// Splits at commas and gives up at the first malformed piece, so one bad directive discards the
// whole value. Blank pieces are skipped, so `,info,` equals `info`. For `warn,a=debug,a::b=off`
// the fallback is warn and `a::b` is stored ahead of `a`.
std::optional<Filter> Filter::try_parse(std::string_view value) {
  Filter filter;
  bool any = false;
  while (true) {
    auto comma = value.find(',');
    auto piece = trim(value.substr(0, comma));
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        // A later bare level overwrites an earlier one: `info,warn` leaves warn.
        filter.fallback_ = *level;
      } else {
        auto target = trim(piece.substr(0, eq));
        auto level = parse_level(trim(piece.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        if (same != filter.directives_.end()) {
          same->level = *level;  // a later directive for the same target replaces the earlier one
        } else {
          filter.directives_.push_back({std::string(target), *level});
        }
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // Nothing but commas and blanks counts as no filter at all, not as one that switches everything
  // off.
  if (!any) return std::nullopt;
  // Directives that cover the same target are prefixes of one another, so the longer is the more
  // specific. Sorting it first lets `enabled` stop at its first match.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::parse(std::string_view value) {
  if (auto filter = try_parse(value)) return *std::move(filter);
  // Built afresh, so directives read before the bad piece have no effect.
  Filter info;
  info.fallback_ = Level::info;
  return info;
}

bool Filter::enabled(std::string_view target, Level level) const {
  for (const auto& d : directives_) {
    // The first covering directive decides alone, even when it refuses: with `a::b=off,a=debug`,
    // an event for `a::b::c` never reaches `a` or the fallback.
    if (covers(d.target, target)) return level_passes(level, d.level);
  }
  return fallback_ && level_passes(level, *fallback_);
}

Level Filter::floor() const {
  // Off is the largest level, so a missing fallback cannot hide a directive. `warn,a=debug` gives
  // debug: info events for other targets then pass the floor and are refused by `enabled`.
  auto lowest = fallback_.value_or(Level::off);
  for (const auto& d : directives_) lowest = std::min(lowest, d.level);
  return lowest;
}

std::string format_event(Format format, std::string_view timestamp, std::string_view target, Level level,
                         std::string_view message, std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(128);
  if (format == Format::json) {
    line += "{\"timestamp\":";
    append_quoted(line, timestamp);
    line += ",\"level\":";
    append_quoted(line, level_name(level));
    line += ",\"target\":";
    append_quoted(line, target);
    line += ",\"message\":";
    append_quoted(line, message);
    for (const auto& field : fields) {
      line.push_back(',');
      append_quoted(line, field.name);
      line.push_back(':');
      append_value(line, field.value);
    }
    line += "}\n";
  } else {
    line += fmt::format("{} {:>5} {}: {}", timestamp, level_name(level), target, message);
    for (const auto& field : fields) {
      line.push_back(' ');
      line.append(field.name);
      line.push_back('=');
      append_value(line, field.value);
    }
    line.push_back('\n');
  }
  return line;
}

namespace detail {
bool target_enabled(std::string_view target, Level level) {
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  // The floor is stored with relaxed ordering, so a thread may see it lowered before it sees the
  // pointer; the null test covers that moment.
  return installed != nullptr && installed->filter.enabled(target, level);
}
}  // namespace detail

void emit(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields) {
  const Installed* installed = g_installed.load(std::memory_order_acquire);
  if (installed == nullptr) return;
  // Log lines share standard output (and its buffer) with the report lines, so they interleave in
  // the order they were written.
  std::string line = format_event(installed->format, now_timestamp(), target, level, message, fields);
  standard_output::write(line);
}

void init_from_environment() {
  const char* filter_value = std::getenv("SPDLOG_LEVEL");
  // Only a missing variable stops here. An empty one goes on, and Filter::parse turns it into
  // info.
  if (filter_value == nullptr || g_installed.load(std::memory_order_acquire) != nullptr) return;
  const char* format = std::getenv("KELVO_LOG_FORMAT");
  bool json = format != nullptr && std::string_view(format) == "json";
  auto* installed = new Installed{Filter::parse(filter_value), json ? Format::json : Format::text};
  const Installed* expected = nullptr;
  // The release half publishes the finished filter to the acquire loads above. The exchange is
  // still needed after the earlier null check, because two callers can both get past that.
  if (!g_installed.compare_exchange_strong(expected, installed, std::memory_order_acq_rel)) {
    delete installed;  // someone else installed first; the first installation stays
    return;
  }
  // Reached only by the caller whose installation won, so the floor belongs to the filter in use.
  detail::g_floor.store(static_cast<std::uint8_t>(installed->filter.floor()), std::memory_order_relaxed);
}

}  // namespace kelvo_runtime::log
