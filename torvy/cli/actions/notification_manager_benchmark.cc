// Writing and reading notification files as the daemon's readers do.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/actions/notification_manager.h"
#include "torvy/cli/proto/v1/notification.pb.h"

namespace torvy::cli::actions {
namespace {

cli::proto::v1::Notification Make(int i) {
  cli::proto::v1::Notification notification;
  notification.set_id("n-" + std::to_string(i));
  notification.set_title("A recent run failed");
  notification.set_rendered(std::string(200, 'x'));
  notification.add_commands()->set_run("torvy actions history x");
  return notification;
}

void BM_Write(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("notify-bench");
  NotificationManager manager(dir.path() / "n");
  int i = 0;
  for (auto _ : state) manager.Write(Make(i++ % 100));
}
BENCHMARK(BM_Write);

void BM_ReadFile(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("notify-bench");
  NotificationManager manager(dir.path() / "n");
  for (int i = 0; i < state.range(0); ++i) manager.Write(Make(i));
  for (auto _ : state) benchmark::DoNotOptimize(manager.ReadFile());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ReadFile)->Arg(10)->Arg(100);

}  // namespace
}  // namespace torvy::cli::actions
