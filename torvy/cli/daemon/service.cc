#include "torvy/cli/daemon/service.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/sentry/reports.h"
#include "torvy/cli/sentry/user_output.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::daemon {
namespace {

constexpr int64_t kPrepareTimeoutMs = 600000;
constexpr int64_t kProgressWaitMs = 200;
constexpr size_t kInstallWorkers = 4;

void InstallJob(context::AppContext& app_context,
                base::StatusReporter& reporter) {
  std::shared_ptr<context::TorvyContext> context =
      app_context.TryGetTorvyContext();
  CLI_LOG(debug, "Installing runtimes, linters, tools, etc...");
  base::TaskManager manager(&reporter);
  if (context) {
    for (runtimes::Runtime* runtime : context->GetRuntimes()) {
      if (!runtime->IsEnabled()) continue;
      manager.AddTask({.key = {"install", "runtime " + runtime->name()},
                       .type = torvy::proto::v1::JOB_TYPE_PREPARE,
                       .name = runtime->GetPrepareDescription()},
                      [runtime] { runtime->Prepare(kPrepareTimeoutMs); });
    }
    for (tools::Tool* tool : context->GetTools()) {
      if (!tool->IsEnabled()) continue;
      manager.AddTask({.key = {"install", "tool " + tool->name()},
                       .type = torvy::proto::v1::JOB_TYPE_PREPARE,
                       .name = "Installing " + tool->name()},
                      [tool] { tool->Install(); });
    }
  }
  base::TaskExecutor executor(kInstallWorkers, nullptr);
  executor.Execute(manager);
  executor.Wait();
  CLI_LOG(debug, "Install done");
}

}  // namespace

grpc::Status Service::Ping(grpc::ServerContext*,
                           const proto::v1::PingRequest* request,
                           proto::v1::PingResponse* response) {
  // Clients send 0; a negative size must not become a huge allocation.
  if (request->response_size() < 0) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "response_size must not be negative");
  }
  response->set_payload(std::string(request->response_size(), 'T'));
  return grpc::Status::OK;
}

grpc::Status Service::Install(
    grpc::ServerContext* context, const proto::v1::InstallRequest*,
    grpc::ServerWriter<proto::v1::InstallResponse>* writer) {
  try {
    const auto start = std::chrono::steady_clock::now();
    base::StatusReporter reporter;
    std::future<void> job = std::async(std::launch::async, InstallJob,
                                       std::ref(context_), std::ref(reporter));
    while (job.wait_for(std::chrono::seconds(0)) !=
           std::future_status::ready) {
      proto::v1::InstallResponse response;
      *response.mutable_status() = reporter.WaitForStatus(kProgressWaitMs);
      response.set_duration_ms(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start)
              .count());
      if (context->IsCancelled() || !writer->Write(response)) {
        job.wait();
        return grpc::Status(grpc::StatusCode::CANCELLED,
                            "Deadline exceeeded or Client cancelled");
      }
    }
    job.get();
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    std::optional<std::filesystem::path> report_dir;
    if (context_.paths) report_dir = context_.paths->out_dir;
    return grpc::Status(
        grpc::StatusCode::INTERNAL,
        sentry::ExceptionToUserOutput(
            context_.options.output == context::OutputType::kJson, report_dir,
            e, {{sentry::SentryTag::kRpc, __PRETTY_FUNCTION__}}, {}));
  }
}

}  // namespace torvy::cli::daemon
