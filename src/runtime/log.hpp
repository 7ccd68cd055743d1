#pragma once
// Structured logging: events with a target, a level, a message and named fields.
//
// Nothing is installed unless the driver calls `init_from_environment` and SPDLOG_LEVEL is present.
// When nothing is installed an event costs one relaxed atomic load: `KELVO_LOG` evaluates neither
// its message nor its fields.
//
//   KELVO_LOG("kelvo_exchange", kelvo_runtime::log::Level::debug, "assembled point-to-point exchange",
//             {"sender_logical", sender}, {"receiver_logical", receiver}, {"count", count});

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace kelvo_runtime::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// A field value keeps its JSON type: booleans, unsigned and signed integers, and text (a string or a
// structured debug form).
using FieldValue = std::variant<bool, std::uint64_t, std::int64_t, double, std::string>;

struct Field {
  std::string_view name;
  FieldValue value;

  template <typename T>
  Field(std::string_view field_name, const T& v) : name(field_name), value(convert(v)) {}

 private:
  template <typename T>
  static FieldValue convert(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return FieldValue(std::in_place_type<bool>, v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      return FieldValue(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      return FieldValue(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
      return FieldValue(std::in_place_type<double>, static_cast<double>(v));
    } else {
      return FieldValue(std::in_place_type<std::string>, std::string(std::string_view(v)));
    }
  }
};

namespace detail {
// Lowest level that any directive of the installed filter enables; Level::off when nothing is installed.
extern std::atomic<std::uint8_t> g_floor;
bool target_enabled(std::string_view target, Level level);
}  // namespace detail

// True when an event of this target and level would be written.
inline bool enabled(std::string_view target, Level level) {
  auto floor = detail::g_floor.load(std::memory_order_relaxed);
  if (static_cast<std::uint8_t>(level) < floor) return false;
  return detail::target_enabled(target, level);
}

// True when some event could be written: logging is installed and its filter enables some level.
inline bool any_enabled() {
  return detail::g_floor.load(std::memory_order_relaxed) != static_cast<std::uint8_t>(Level::off);
}

// Writes one event (call only after `enabled` said yes; KELVO_LOG does that).
void emit(std::string_view target, Level level, std::string_view message, std::initializer_list<Field> fields);

// Installs logging when SPDLOG_LEVEL is present in the environment (even empty); the format comes from
// KELVO_LOG_FORMAT ("json" for JSON lines, anything else for text lines). A second call does nothing.
void init_from_environment();

// The level filter read from SPDLOG_LEVEL: comma-separated directives, each `level` or `target=level`
// (levels trace, debug, info, warn, error, off). A target directive covers that target and every
// `target::...` below it; the directive with the longest matching target wins, a bare level covers the
// rest, and a target that nothing covers is off.
class Filter {
 public:
  // An empty or unparsable value yields the filter "info".
  static Filter parse(std::string_view value);

  bool enabled(std::string_view target, Level level) const;
  // The lowest level that any directive enables (Level::off when none enables anything).
  Level floor() const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  static std::optional<Filter> try_parse(std::string_view value);

  std::optional<Level> fallback_;       // the bare-level directive, if any
  std::vector<Directive> directives_;   // longest target first
};

enum class Format : std::uint8_t { text, json };

// One event as a complete line ending in '\n'. Text: timestamp, level, target, message, then
// `name=value` per field (strings quoted). JSON: one object with "timestamp", "level", "target",
// "message" and each field under its own name with its JSON type.
std::string format_event(Format format, std::string_view timestamp, std::string_view target, Level level,
                         std::string_view message, std::initializer_list<Field> fields);

}  // namespace kelvo_runtime::log

#define KELVO_LOG(target, level, message, ...)                                        \
  do {                                                                                \
    if (::kelvo_runtime::log::enabled((target), (level))) {                           \
      ::kelvo_runtime::log::emit((target), (level), (message), {__VA_ARGS__});        \
    }                                                                                 \
  } while (false)
