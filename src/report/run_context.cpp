/*
 * Gathers the facts that describe a run: build constants, host properties, start time and the
 * digest of given bytes. start_context combines the first three and leaves the remaining members
 * at their defaults for its caller. Host facts that cannot be read do not stop the run but fall
 * back to a default, while a failed digest is returned as an error.
 */
#include "report/run_context.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>

#include "report/build_info.hpp"

namespace kelvo_report {
namespace {

// The value of the first "model name" line of /proc/cpuinfo, if there is one.
std::string cpu_model_name() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (!line.starts_with("model name")) continue;
    const auto colon = line.find(':');
    // A line without a colon or with a blank value is passed over, and the search goes on to the
    // next match.
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(" \t", colon + 1);
    if (start != std::string::npos) return line.substr(start);
  }
  return "unknown";
}

}  // namespace

HostInfo collect_host() {
  HostInfo host;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; the count then stays 0, meaning unknown.
  if (cpus > 0) host.logical_cpus = static_cast<std::uint64_t>(cpus);
  host.cpu_model = cpu_model_name();
  std::array<double, 3> load{};
  // getloadavg may deliver fewer samples than asked for. Anything short of three leaves the member
  // absent, so zeros are not mistaken for measurements.
  if (::getloadavg(load.data(), 3) == 3) host.load_average = load;
  return host;
}

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

RunContext start_context(std::string tool_name, std::string package_name, std::string tool_version) {
  RunContext context;
  context.tool_name = std::move(tool_name);
  context.package_name = std::move(package_name);
  context.tool_version = std::move(tool_version);
  context.source_revision = build_info::kSourceRevision;
  context.build_type = build_info::kBuildType;
  context.compiler = fmt::format("{} {}", build_info::kCompilerId, build_info::kCompilerVersion);
  context.host = collect_host();
  context.started_utc = utc_timestamp(std::chrono::system_clock::now());
  return context;
}

std::expected<std::string, kelvo_runtime::Report> sha256_hex(std::string_view bytes) {
  using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The steps run in order and stop at the first failure. The smart pointer frees the context on
  // each way out.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return std::unexpected(kelvo_runtime::Report(std::string("computing the snapshot's SHA-256 failed")));
  }
  std::string hex;
  hex.reserve(2 * length);
  // Two digits per byte, zero-padded: 10 becomes 0a. The 32 bytes of a SHA-256 digest thus give 64
  // characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace kelvo_report
