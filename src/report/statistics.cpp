/*
 * Reduces durations to their mean and spread; one scratch vector is sorted for the median and then
 * overwritten with deviations, so the mean and standard deviation must come first.
 */
#include "report/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvo_report {
namespace {

// Sorts the caller's vector in place and needs at least one value, since n / 2 - 1 would wrap for
// n = 0.
double median_of(std::vector<double>& values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

SampleStatistics sample_statistics(std::span<const std::chrono::nanoseconds> samples) {
  SampleStatistics stats;
  const std::size_t n = samples.size();
  if (n == 0) return stats;

  std::vector<double> values;
  values.reserve(n);
  for (auto sample : samples) values.push_back(static_cast<double>(sample.count()));

  double sum = 0;
  for (double v : values) sum += v;
  stats.mean_ns = sum / static_cast<double>(n);
  if (n > 1) {
    double squares = 0;
    for (double v : values) squares += (v - stats.mean_ns) * (v - stats.mean_ns);
    stats.standard_deviation_ns = std::sqrt(squares / static_cast<double>(n - 1));
  }
  // For 10, 12, 14 and 20 the median is 13, the deviations are 3, 1, 1 and 7, and their median is
  // 2.
  const double median = median_of(values);
  for (double& v : values) v = std::abs(v - median);
  stats.median_absolute_deviation_ns = median_of(values);
  if (stats.mean_ns > 0) stats.coefficient_of_variation = stats.standard_deviation_ns / stats.mean_ns;
  return stats;
}

}  // namespace kelvo_report
