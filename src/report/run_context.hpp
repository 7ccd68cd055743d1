#pragma once
// RunContext: what a report records about the run besides its results, so that two reports can be
// judged comparable: the tool and its build, the host, the start time, the input and the options.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/report.hpp"

namespace kelvo_report {

struct HostInfo {
  std::uint64_t logical_cpus = 0;      // online logical CPUs, 0 when unknown
  std::string cpu_model = "unknown";   // the first processor's model name
  std::optional<std::array<double, 3>> load_average;  // 1, 5 and 15 minutes
};

struct FileIdentity {
  std::string path;          // as given on the command line
  std::uint64_t size_bytes = 0;
  std::string sha256;        // 64 lower-case hex digits
};

// An option's value with its JSON type: absent (an option without a default that was not given), a
// flag, a number, a text or a list of numbers.
using OptionValue = std::variant<std::monostate, bool, std::uint64_t, std::string, std::vector<std::uint64_t>>;

struct OptionSetting {
  std::string name;  // the long option name without dashes
  OptionValue value;
};

struct RunContext {
  std::string tool_name;
  std::string package_name;
  std::string tool_version;
  std::string source_revision;
  std::string build_type;
  std::string compiler;
  HostInfo host;
  std::string started_utc;  // ISO 8601 with a Z suffix, whole seconds
  FileIdentity snapshot;
  std::vector<OptionSetting> options;  // every option, defaults included, in help order
  bool logging_enabled = false;
};

// The build facts compiled into this binary, the host as it is now and the current time; the caller
// fills in the snapshot, the options and the logging state.
RunContext start_context(std::string tool_name, std::string package_name, std::string tool_version);

// The host's CPU count, CPU model and load average.
HostInfo collect_host();

// A time point as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp(std::chrono::system_clock::time_point when);

// SHA-256 of `bytes` as 64 lower-case hex digits.
std::expected<std::string, kelvo_runtime::Report> sha256_hex(std::string_view bytes);

}  // namespace kelvo_report
