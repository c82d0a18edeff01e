// The cost on the caller's thread of reporting a message: building the
// event, applying the scope (a full breadcrumb buffer) and queueing it.
#include <benchmark/benchmark.h>

#include "torvy/cli/sentry/breadcrumbs.h"
#include "torvy/cli/sentry/reports.h"

namespace torvy::cli::error_reporting {
namespace {

void FillBreadcrumbs() {
  for (int i = 0; i < 100; ++i) {
    sentry::AddBreadcrumb({.type = "log",
                           .message = "[runner.cc:120] Linting 42 files with "
                                      "clang-tidy in bucket 7\n",
                           .category = "log",
                           .level = "debug",
                           .timestamp = 1700000000 + i});
  }
}

// The transport only hands the event over (to one slot, so the benchmark
// measures the caller's work rather than a growing heap).
void ReportWithQueueOnlyTransport(benchmark::State& state) {
  nlohmann::json slot;
  sentry::SetEventTransport([&](const nlohmann::json& event) {
    slot = event;
    return true;
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(sentry::TryReportMessage(
        "Applying init changes failed when trying to apply: lint\ngot: x",
        "UpgradeClient could not apply changes during init",
        {{sentry::SentryTag::kCallsite, "init"}}, {}));
  }
  sentry::SetEventTransport({});
}

void BM_TryReportMessageNoBreadcrumbs(benchmark::State& state) {
  sentry::GlobalBreadcrumbs().Clear();
  ReportWithQueueOnlyTransport(state);
}
BENCHMARK(BM_TryReportMessageNoBreadcrumbs);

void BM_TryReportMessageFullBreadcrumbs(benchmark::State& state) {
  FillBreadcrumbs();
  ReportWithQueueOnlyTransport(state);
}
BENCHMARK(BM_TryReportMessageFullBreadcrumbs);

}  // namespace
}  // namespace torvy::cli::error_reporting
