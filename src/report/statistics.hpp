#pragma once
// SampleStatistics: the spread of a series of durations, for judging whether timings are trustworthy.

#include <chrono>
#include <span>

namespace kelvo_report {

struct SampleStatistics {
  double mean_ns = 0;
  // Sample standard deviation (divisor n - 1); 0 with fewer than two samples.
  double standard_deviation_ns = 0;
  // Median of the absolute deviations from the median, unscaled; a median of an even count is the
  // mean of its two middle values.
  double median_absolute_deviation_ns = 0;
  // Standard deviation over mean; 0 when the mean is 0.
  double coefficient_of_variation = 0;
};

// Statistics of `samples` in any order; all zero when there are none.
SampleStatistics sample_statistics(std::span<const std::chrono::nanoseconds> samples);

}  // namespace kelvo_report
