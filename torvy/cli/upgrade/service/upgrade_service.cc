/*
 * Answers the two upgrade calls by handing the work to a thread started for that call, while the
 * gRPC handler thread watches for cancellation. For a search, the linter discovery and the other
 * kinds' tasks fill one UpgradeState side by side; both are joined before the state becomes the
 * response. For an apply, the target is checked first and the edit then runs on the worker.
 * Handlers wait for their worker before returning, because it uses the call's request and the
 * service's context.
 */
#include "torvy/cli/upgrade/service/upgrade_service.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/clients/release_version_client.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/sentry/grpc/grpc.h"
#include "torvy/cli/upgrade/self_update/self_update.h"
#include "torvy/cli/upgrade/service/apply_upgrades.h"
#include "torvy/cli/upgrade/service/component_discovery.h"
#include "torvy/cli/upgrade/service/linter_discovery.h"
#include "torvy/cli/upgrade/upgrade_state.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli {
namespace {

namespace pb = upgrade::proto::v1;

// In milliseconds, the limit given to WaitForStatus() for one progress message. The handler looks
// for a finished worker and a cancelled call between such waits, so a larger value delays noticing
// both.
constexpr int64_t kUpgradeProgressWaitMs = 200;
// Belongs to one request's executor, not to the service: two simultaneous calls get four threads
// each. The linter runner's threads come on top.
constexpr size_t kUpgradeTaskThreads = 4;
// How long the apply handler waits for its worker between looks at whether
// the call was cancelled.
constexpr auto kApplyPollInterval = std::chrono::milliseconds(20);

// Takes any of the request's repeated name fields; a field the client left empty gives an empty
// set.
template <typename Names>
NameSet ToNameSet(const Names& names) {
  return NameSet(names.begin(), names.end());
}

// Runs on its own thread beside the other discoveries, so it writes the linter maps of `state`
// directly but reaches the tool enables, which the tool discovery also gets, through the shared
// updater.
void RunLinterDiscovery(context::AppContext& app,
                        base::StatusReporter& reporter,
                        const pb::GetAvailableUpgradesRequest& request,
                        const std::optional<std::filesystem::path>& apply_to,
                        UpgradeState& state,
                        UpgradeState::SharedUpdater& tool_enables) {
  try {
    GetLatestLinters(app, reporter,
                     std::vector<std::string>(request.linters().begin(),
                                              request.linters().end()),
                     request.bypass_validated(), apply_to, state.check_enables,
                     state.check_upgrades, state.check_errors,
                     state.check_not_enabled, tool_enables,
                     request.only_detected_fmt(), request.only_detected_lint());
  } catch (const base::UserException& e) {
    // A user error such as an unknown linter name becomes an entry of the result under the fixed
    // key "linters", and the call itself still succeeds. An entry already under that key stays.
    state.check_errors.try_emplace(
        "linters", UpgradeState::UpgradeErrorEntry{.error_message = e.what()});
  } catch (const std::exception& e) {
    // Ends the linter discovery alone; the other kinds still answer.
    spdlog::error("Linter upgrade discovery failed: {}", e.what());
  }
}

// The discoveries the request asks for, run to their end; the response
// carries the result and nothing else.
pb::GetAvailableUpgradesResponse FindUpgrades(
    context::AppContext& app, base::StatusReporter& reporter,
    const pb::GetAvailableUpgradesRequest& request) {
  // Taken before any discovery starts, so the notice requested at the end is given a time that
  // precedes all lookups of this request.
  const auto start = std::chrono::steady_clock::now();
  // Declared before `linters` on purpose: locals are destroyed in reverse order, and a future from
  // std::async waits for its thread when destroyed. If something below throws, the linter thread
  // thus ends before the state it writes to is gone.
  UpgradeState state;
  UpgradeState::SharedUpdater tool_enables(state.tool_enables);
  std::optional<std::filesystem::path> apply_to;
  if (request.has_apply_to()) apply_to = request.apply_to();

  // The linter discovery runs beside the tasks below.
  std::future<void> linters;
  if (request.upgrade_check()) {
    // Without std::launch::async the library may defer the work until get(), and the linters would
    // then run after the other tasks instead of beside them.
    linters = std::async(std::launch::async, [&] {
      RunLinterDiscovery(app, reporter, request, apply_to, state, tool_enables);
    });
  }
  base::TaskManager tasks(&reporter);
  if (request.upgrade_cli()) {
    upgrade::self_update::GetTorvyUpgrade(app, tasks, request.bleeding_edge(),
                                          state.cli_upgrade, state.cli_error);
  }
  if (request.upgrade_plugins()) {
    GetLatestPlugins(app, tasks, ToNameSet(request.plugins()),
                     request.bypass_plugin_constraint(), state.plugin_upgrades,
                     state.plugin_errors, state.plugin_lookup_failures);
  }
  if (request.upgrade_runtimes()) {
    GetLatestRuntimes(app, tasks, ToNameSet(request.runtimes()),
                      state.runtime_upgrades, state.runtime_errors);
  }
  if (request.upgrade_tools()) {
    GetLatestTools(app, tasks, ToNameSet(request.tools()), apply_to,
                   tool_enables, state.tool_upgrades, state.tool_errors);
  }
  // With linters alone requested no task is added, and no executor threads are started.
  if (tasks.size() > 0) {
    base::TaskExecutor executor(kUpgradeTaskThreads, nullptr);
    executor.Execute(tasks);
    executor.Wait();
  }
  // The future is valid only if the linter discovery was requested; get() may not be called on an
  // empty one.
  if (linters.valid()) linters.get();

  pb::GetAvailableUpgradesResponse response;
  // Both the executor and the linter thread have ended here, so the maps can be read without a
  // lock.
  state.ToUpgradeResult(*response.mutable_result());
  if (std::optional<std::string> notice =
          clients::UnansweredLookupNotice(start)) {
    response.mutable_result()->add_notices(*notice);
  }
  return response;
}

}  // namespace

grpc::Status UpgradeService::GetAvailableUpgrades(
    grpc::ServerContext* context,
    const pb::GetAvailableUpgradesRequest* request,
    grpc::ServerWriter<pb::GetAvailableUpgradesResponse>* writer) {
  return sentry::grpc::HandleRpc(context_, [&]() -> grpc::Status {
    const auto start = std::chrono::steady_clock::now();
    base::StatusReporter reporter;
    std::future<pb::GetAvailableUpgradesResponse> worker =
        std::async(std::launch::async, [this, &reporter, request] {
          return FindUpgrades(context_, reporter, *request);
        });
    // A zero timeout only polls; the pause between rounds comes from WaitForStatus() below.
    while (worker.wait_for(std::chrono::seconds(0)) !=
           std::future_status::ready) {
      pb::GetAvailableUpgradesResponse progress;
      *progress.mutable_status() =
          reporter.WaitForStatus(kUpgradeProgressWaitMs);
      progress.set_duration_ms(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(
              std::chrono::steady_clock::now() - start)
              .count()));
      if (context->IsCancelled() || !writer->Write(progress)) {
        // The discovery is not interrupted: wait for it, drop its answer.
        worker.wait();
        return grpc::Status(grpc::StatusCode::CANCELLED,
                            "Deadline exceeeded or Client cancelled");
      }
    }
    // Rethrows whatever escaped FindUpgrades(), so a failed search leaves through HandleRpc()
    // without a final message.
    pb::GetAvailableUpgradesResponse response = worker.get();
    *response.mutable_status() = reporter.WaitForStatus(0);
    // The last message; a client gone by now loses nothing it could use.
    writer->Write(response);
    return grpc::Status::OK;
  });
}

grpc::Status UpgradeService::ApplySpecifiedUpgrades(
    grpc::ServerContext* context,
    const pb::ApplySpecifiedUpgradesRequest* request,
    pb::ApplySpecifiedUpgradesResponse* response) {
  return sentry::grpc::HandleRpc(context_, [&]() -> grpc::Status {
    if (context_.paths == nullptr) {
      throw base::UserException(
          "Torvy is not set up in this context. Cannot get repo paths.");
    }
    // Resolved before the worker starts, so an invalid target is refused with nothing edited.
    // Other exceptions pass on to HandleRpc().
    std::filesystem::path target;
    try {
      target = ResolveApplyTarget(
          *context_.paths, request->has_apply_to()
                               ? std::optional<std::string>(request->apply_to())
                               : std::nullopt);
    } catch (const InvalidApplyTarget& e) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, e.what());
    }
    std::future<pb::ApplySpecifiedUpgradesResponse> worker =
        std::async(std::launch::async, [this, request, target] {
          return ApplyUpgrades(context_, *request, target);
        });
    // Wakes as soon as the worker finishes, so the interval delays only cancellation: a call
    // cancelled 5 ms into a wait is noticed about 15 ms later.
    while (worker.wait_for(kApplyPollInterval) != std::future_status::ready) {
      if (context->IsCancelled()) {
        // The edit is not interrupted: wait for it, drop its answer.
        worker.wait();
        return grpc::Status(grpc::StatusCode::CANCELLED,
                            "Deadline exceeeded or Client cancelled");
      }
    }
    *response = worker.get();
    return grpc::Status::OK;
  });
}

}  // namespace torvy::cli
