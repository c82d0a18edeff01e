// What analytics cost a command: building the telemetry object at start-up,
// and TrackEvent() on the caller's thread, which only builds the two
// messages and hands them to the senders' queues.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/mixpanel/service.h"
#include "torvy/cli/segment/service.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli::telemetry {
namespace {

// Hands each message to a background queue whose job does nothing.
template <typename Interface, typename Message>
class QueueingSender final : public Interface {
 public:
  // The job gets its own copy of the message, because it may run after the caller's message is
  // gone. That copy is made on the calling thread and so counts in the timings below.
  void Enqueue(const Message& message) override {
    queue_.Post([message] { benchmark::DoNotOptimize(message); });
  }

 private:
  analytics::SendQueue queue_;
};

// Both factories ignore the mode, so messages are built and queued whatever the switches say, and
// nothing goes over the network.
SenderFactories Queueing() {
  return {.product =
              [](base::TelemetryMode) {
                return std::make_unique<QueueingSender<
                    mixpanel::SendInterface, mixpanel::proto::v1::Message>>();
              },
          .event =
              [](base::TelemetryMode) {
                return std::make_unique<QueueingSender<
                    segment::SendInterface, segment::proto::v1::Message>>();
              }};
}

// Sets up a repository with an e-mail of its own, so that construction has a git identity to read.
// Only repo_root is filled in.
std::shared_ptr<config::Paths> RepositoryPaths(const base::AutoDeleteDir& dir) {
  const std::string init = "git init -q " + dir.path().string() +
                           " && git -C " + dir.path().string() +
                           " config user.email ann@example.com";
  // Without the repository the benchmark would time a different path, so a failing git ends the
  // program.
  if (std::system(init.c_str()) != 0) std::abort();
  auto paths = std::make_shared<config::Paths>();
  paths->repo_root = dir.path();
  return paths;
}

void BM_TelemetryConstruction(benchmark::State& state) {
  ::setenv("TORVY_SENTRY", "off", 1);
  ::setenv("TORVY_TELEMETRY", "dev", 1);
  ::setenv("TORVY_FEATURE_FLAG_URL", "http://127.0.0.1:1", 1);
  // The directory and the repository are made before the loop, which keeps git init out of the
  // timing. `dir` has to stay in scope while `paths` points into it.
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("bench");
  const std::shared_ptr<config::Paths> paths = RepositoryPaths(dir);
  // The object dies at the end of the loop body, so an iteration times construction and
  // destruction together.
  for (auto _ : state) {
    Telemetry telemetry({.client_kind = "kClient",
                         .command_line = "check --all",
                         .paths = paths,
                         .anonymous_id = "6fb7edc9-d5a2-51b4-9a44-27e7ae8f308e",
                         .telemetry_enabled = true},
                        Queueing());
    benchmark::DoNotOptimize(telemetry.distinct_id());
  }
}
BENCHMARK(BM_TelemetryConstruction)->Unit(benchmark::kMicrosecond);

void BM_TrackEvent(benchmark::State& state) {
  ::setenv("TORVY_SENTRY", "off", 1);
  ::setenv("TORVY_TELEMETRY", "dev", 1);
  // Built once and without paths, so the loop below times just the two Track() calls, made on the
  // clients directly.
  Telemetry telemetry({.client_kind = "kClient",
                       .command_line = "check --all",
                       .anonymous_id = "6fb7edc9-d5a2-51b4-9a44-27e7ae8f308e",
                       .telemetry_enabled = true},
                      Queueing());
  // One plain string and one list, built once outside the timed loop.
  const Properties properties = {
      {"exit_code", std::string("0")},
      {"linters", std::vector<std::string>{"clang-tidy", "shellcheck"}}};
  for (auto _ : state) {
    telemetry.mixpanel->Track("check", properties);
    telemetry.segment->Track("check", properties);
  }
}
BENCHMARK(BM_TrackEvent);

}  // namespace
}  // namespace torvy::cli::telemetry
