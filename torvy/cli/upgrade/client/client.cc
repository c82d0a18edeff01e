#include "torvy/cli/upgrade/client/client.h"

#include <grpcpp/grpcpp.h>

#include <memory>
#include <tuple>
#include <utility>

#include "torvy/base/console/console.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/tui/progress_bar.h"

namespace torvy::cli {

namespace pb = upgrade::proto::v1;

UpgradeOptions DeriveUpgradeOptions(const ClientUpgradeOptions& from) {
  UpgradeOptions options;
  options.apply_to = from.apply_to;
  options.yes_to_all = from.yes_to_all;
  options.no_to_all = from.no_to_all;
  return options;
}

pb::GetAvailableUpgradesRequest MakeAvailableUpgradesRequest(
    const ClientUpgradeOptions& options) {
  const auto wants = [&options](const char* scope) {
    return options.scopes.empty() || options.scopes.contains(scope);
  };
  pb::GetAvailableUpgradesRequest request;
  request.set_upgrade_cli(wants("cli"));
  request.set_upgrade_check(wants("check"));
  request.set_upgrade_plugins(wants("plugins"));
  request.set_upgrade_runtimes(wants("runtimes"));
  request.set_upgrade_tools(wants("tools"));
  request.set_bleeding_edge(options.bleeding_edge);
  request.set_bypass_validated(options.bypass_validated);
  request.set_bypass_plugin_constraint(options.bypass_plugin_constraint);
  request.set_only_detected_fmt(options.only_detected_fmt);
  request.set_only_detected_lint(options.only_detected_lint);
  if (options.apply_to) request.set_apply_to(options.apply_to->string());
  for (const std::string& name : options.linters) request.add_linters(name);
  for (const std::string& name : options.plugins) request.add_plugins(name);
  for (const std::string& name : options.runtimes) request.add_runtimes(name);
  for (const std::string& name : options.tools) request.add_tools(name);
  return request;
}

void GetAvailableUpgradesFromDaemon(
    pb::UpgradeService::StubInterface& stub,
    const std::shared_ptr<const ClientUpgradeOptions>& options,
    const UpgradeStreamConsumer& consume) {
  grpc::ClientContext context;
  const pb::GetAvailableUpgradesRequest request =
      MakeAvailableUpgradesRequest(*options);
  std::unique_ptr<grpc::ClientReaderInterface<pb::GetAvailableUpgradesResponse>>
      reader = stub.GetAvailableUpgrades(&context, request);
  std::ignore = consume(&context, *reader);  // callers read their own response
}

bool UsesPowerShellLauncher(
    const std::optional<std::filesystem::path>& launcher) {
  return launcher && launcher->filename() == "torvy.ps1";
}

pb::ApplySpecifiedUpgradesResponse ApplySpecifiedUpgradesViaDaemon(
    pb::UpgradeService::StubInterface& stub, const pb::UpgradeSet& upgrades,
    bool bleeding_edge, const std::optional<std::string>& apply_to) {
  grpc::ClientContext context;
  pb::ApplySpecifiedUpgradesRequest request;
  *request.mutable_upgrades() = upgrades;
  request.set_bleeding_edge(bleeding_edge);
  if (apply_to) request.set_apply_to(*apply_to);
  request.set_use_powershell_launcher(
      UsesPowerShellLauncher(config::TryGetLauncherPath()));
  pb::ApplySpecifiedUpgradesResponse response;
  base::ExpectOkOrThrow(
      stub.ApplySpecifiedUpgrades(&context, request, &response));
  return response;
}

pb::UpgradeResult QueryAvailableUpgrades(
    context::AppContext& context,
    const std::shared_ptr<const ClientUpgradeOptions>& options,
    const process::Options& daemon_options, std::string_view title) {
  // Declared in this order so that the stub goes first, then the display
  // (joining its render thread), then the channel, also on a throw.
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  tui::ProgressBarProvider progress(1, std::string(title),
                                    context.options.ci_progress,
                                    context.options.no_progress);
  const std::unique_ptr<pb::UpgradeService::Stub> stub =
      pb::UpgradeService::NewStub(daemon.channel);
  pb::GetAvailableUpgradesResponse response;
  GetAvailableUpgradesFromDaemon(
      *stub, options,
      progress.GrpcStatusStreamReader(response, /*check_status=*/true));
  progress.WaitForStop();
  for (const std::string& notice : response.result().notices()) {
    base::PrintWarning(context.NoticeStream(), context.color, "{}", notice);
  }
  return response.has_result() ? response.result() : pb::UpgradeResult();
}

}  // namespace torvy::cli
