/*
 * Times version parsing, range checks and range parsing. Each loop passes its result to
 * DoNotOptimize, so the compiler cannot drop the measured call as unused.
 */
#include <benchmark/benchmark.h>

#include "torvy/base/version/range.h"
#include "torvy/base/version/version.h"

namespace torvy::base {
namespace {

void BM_ParseVersion(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Version::Parse("1.23.0-beta.2"));
  }
}
BENCHMARK(BM_ParseVersion);

void BM_SatisfiesParsedRange(benchmark::State& state) {
  // Range and version are parsed before the loop, so only Satisfies is timed. 3.0.0 lies outside
  // the first alternative and inside the second.
  SemverRange range = SemverRange::Parse(">=1.2.0 <2.0.0 || >=3.0.0-rc.1");
  Version version = Version::Parse("3.0.0");
  for (auto _ : state) {
    benchmark::DoNotOptimize(range.Satisfies(version));
  }
}
BENCHMARK(BM_SatisfiesParsedRange);

// The configuration's path: both texts parsed on every check.
void BM_InRangeStrictVersion(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(InRange("1.22.2", ">=1.2.0 <2.0.0"));
  }
}
BENCHMARK(BM_InRangeStrictVersion);

// A loose version takes the regular-expression path.
void BM_InRangeCoercedVersion(benchmark::State& state) {
  for (auto _ : state) {
    // With two numbers instead of three, "1.22" is a text that Version::TryParse rejects.
    benchmark::DoNotOptimize(InRange("1.22", ">=1.2.0 <2.0.0"));
  }
}
BENCHMARK(BM_InRangeCoercedVersion);

void BM_ParseVersionRange(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseVersionRange(">=3.10.8"));
  }
}
BENCHMARK(BM_ParseVersionRange);

}  // namespace
}  // namespace torvy::base
