/*
 * Answers pings and runs installs, streaming the progress while an install is under way. Install
 * starts InstallJob on a thread of its own and stays on the call's thread, sending one status
 * after another until the job is done. The two share a StatusReporter, which carries the progress,
 * and an InstallTasks, through which a cancelled call stops the job's tasks. Both are locals of
 * Install, so the job must end before Install returns.
 */
#include "torvy/cli/daemon/service.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "torvy/base/process/process_environment.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/sentry/grpc/grpc.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::daemon {
namespace {

constexpr int64_t kPrepareTimeoutMs = 600000;
constexpr int64_t kProgressWaitMs = 200;
constexpr size_t kInstallThreads = 4;

// The tasks of one Install call, which a cancelled call stops.
class InstallTasks {
 public:
  // A task that arrives after CancelAll is cancelled at once, so a client that leaves while
  // InstallJob is still collecting tasks stops those too. Cancel runs with the mutex held and must
  // not call back into this object.
  void Add(const std::shared_ptr<base::TaskContextBase>& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_) task->Cancel();
    tasks_.push_back(task);
  }
  void Add(const std::vector<std::shared_ptr<base::TaskContextBase>>& tasks) {
    for (const auto& task : tasks) Add(task);
  }
  void CancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    for (const auto& task : tasks_) task->Cancel();
  }

 private:
  std::mutex mutex_;
  bool cancelled_ = false;
  std::vector<std::shared_ptr<base::TaskContextBase>> tasks_;
};

void InstallJob(context::AppContext& app, base::StatusReporter& reporter,
                InstallTasks& tasks) {
  std::shared_ptr<context::TorvyContext> torvy = app.TryGetTorvyContext();
  CLI_LOG(debug, "Installing runtimes, linters, tools, etc...");
  base::TaskManager manager(&reporter);
  for (runtimes::Runtime* runtime : torvy->GetRuntimes()) {
    if (runtime->IsEnabled() && !runtime->use_system_version()) {
      tasks.Add(runtime->PrepareTask(manager, kPrepareTimeoutMs));
    }
  }
  lint::LintContext lint_context(app, lint::SessionType::kUnspecified,
                                 std::nullopt, false, {});
  for (const lint::Linter* linter : lint_context.EnabledLinterSet()) {
    tasks.Add(linter->PrepareTask(base::ProgramEnvironment(), manager,
                                  kPrepareTimeoutMs));
  }
  for (tools::Tool* tool : torvy->GetTools()) {
    if (tool->IsEnabled()) tasks.Add(tool->InstallTask(manager));
  }
  base::TaskExecutor executor(kInstallThreads, nullptr);
  executor.Execute(manager);
  // The manager and the lint context used to make the tasks are locals here, so the work has to
  // finish before this function returns.
  executor.Wait();
  CLI_LOG(debug, "Install done");
}

}  // namespace

grpc::Status Service::Ping(grpc::ServerContext*,
                           const proto::v1::PingRequest* request,
                           proto::v1::PingResponse* response) {
  // Checked first, because -1 converted to the string's unsigned length would be a huge number. A
  // size of 3 gives TTT.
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
  const auto start = std::chrono::steady_clock::now();
  try {
    base::StatusReporter reporter;
    InstallTasks tasks;
    // Declared after reporter and tasks and so destroyed before them. The destructor of a future
    // from std::async waits for the thread, so the job cannot outlive what it refers to, even when
    // the loop below throws.
    std::future<void> job = std::async(
        std::launch::async, [&] { InstallJob(context_, reporter, tasks); });
    // An install that is done before the first check sends no response.
    while (job.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      proto::v1::InstallResponse response;
      *response.mutable_status() = reporter.WaitForStatus(kProgressWaitMs);
      response.set_duration_ms(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start)
              .count()));
      if (context->IsCancelled() || !writer->Write(response)) {
        // Cancelling comes first, so that the wait does not last for the full install.
        tasks.CancelAll();
        job.wait();
        return grpc::Status(grpc::StatusCode::CANCELLED,
                            "Deadline exceeeded or Client cancelled");
      }
    }
    // Rethrows what InstallJob threw, and the handler below turns it into a status.
    job.get();
    return grpc::Status::OK;
  } catch (const std::exception& e) {
    return sentry::grpc::ExceptionToStatus(context_, e, __PRETTY_FUNCTION__);
  }
}

}  // namespace torvy::cli::daemon
