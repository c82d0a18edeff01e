/*
 * Runs the upgrades of plugins and of tools as separate exchanges with the daemon, then lists
 * dependency tools in the configuration, and can format the files that were touched. The steps add
 * to one shared UpgradeResult, which becomes the caller's UpgradeState only after the last step
 * succeeded. A step that reports failure ends the run at once with true, so true means failure
 * here. Formatting is a separate entry point: one overload connects to the daemon, the other runs
 * the lint session on a given channel.
 */
#include "torvy/cli/upgrade/client/post_upgrade.h"

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/tui/progress_bar.h"
#include "torvy/cli/upgrade/client/explicit_config.h"
#include "torvy/cli/upgrade/client/prompt_and_apply.h"
#include "torvy/cli/upgrade/proto/v1/upgrade.pb.h"
#include "torvy/cli/upgrade/upgrade_state.h"

namespace torvy::cli {
namespace {

namespace pb = upgrade::proto::v1;

// An empty set stands for every scope: {"tools"} wants only tools, while {} also wants plugins,
// check and runtimes.
bool Wants(const ClientUpgradeOptions& options, const char* scope) {
  return options.scopes.empty() || options.scopes.contains(scope);
}

// One exchange; false (its text printed) when it reported errors.
bool TryExchange(context::AppContext& context,
                 const std::shared_ptr<const ClientUpgradeOptions>& options,
                 const std::shared_ptr<const process::Options>& daemon_options,
                 pb::UpgradeResult& result, std::string_view title) {
  try {
    PromptAndApplyUpgrades(context, options, daemon_options, result, title);
    return true;
  } catch (const UpgradeErrorsException& e) {
    // Only reported upgrade errors end here; other exceptions, such as one from loading the
    // configuration, pass through to the caller.
    std::fputs(e.what(), context.out.stream());
    std::fflush(context.out.stream());
    return false;
  }
}

}  // namespace

bool NonCliUpgrades(
    context::AppContext& context,
    const std::shared_ptr<const ClientUpgradeOptions>& options,
    const std::shared_ptr<const process::Options>& daemon_options,
    UpgradeState& state) {
  pb::UpgradeResult result;
  if (Wants(*options, "plugins")) {
    auto plugins =
        std::make_shared<UpgradeOptions>(DeriveUpgradeOptions(*options));
    // Each exchange gets its own options object, so narrowing the scopes here leaves the caller's
    // shared options as they are.
    plugins->scopes = {"plugins"};
    plugins->plugins = options->plugins;
    if (!TryExchange(context, plugins, daemon_options, result,
                     "Checking for plugins upgrades")) {
      return true;
    }
  }
  if (Wants(*options, "check") || Wants(*options, "tools") ||
      Wants(*options, "runtimes")) {
    auto tools =
        std::make_shared<UpgradeOptions>(DeriveUpgradeOptions(*options));
    // Empty stays empty: the query then asks for every kind again.
    tools->scopes = options->scopes;
    // {"cli", "plugins", "tools"} becomes {"tools"}. A set that was not empty cannot become empty
    // here, since this branch needs check, tools or runtimes in it; otherwise the query would
    // widen to every kind.
    tools->scopes.erase("plugins");
    tools->scopes.erase("cli");
    tools->tools = options->tools;
    tools->linters = options->linters;
    tools->runtimes = options->runtimes;
    tools->bypass_validated = options->bypass_validated;
    if (!TryExchange(context, tools, daemon_options, result,
                     "Checking for tool upgrades")) {
      return true;
    }
  }
  // Has to come before the conversion below, because it adds its tool enables to `result`. It runs
  // for any choice of scopes.
  if (!MakeToolDependenciesExplicit(context, result, options->apply_to)) {
    CLI_LOG(err, "Failed to add tool dependencies to torvy.yaml");
    return true;
  }
  // The only place that writes `state`, so the caller's value is unchanged after each failure
  // above.
  state.FromUpgradeResult(result);
  return false;
}

void FormatConfigs(
    context::AppContext& context, const std::vector<base::RelativePath>& files,
    const std::shared_ptr<const process::Options>& daemon_options) {
  // The local keeps the connection for as long as the call below uses its channel.
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, *daemon_options);
  FormatConfigs(context, daemon.channel, files, "cli/on-upgrade");
}

void FormatConfigs(context::AppContext& context,
                   const std::shared_ptr<grpc::Channel>& channel,
                   const std::vector<base::RelativePath>& files,
                   std::string_view user_agent) {
  // The client goes first (ending the session), then the display.
  tui::ProgressBarProvider progress(2, "Formatting Configs",
                                    context.options.ci_progress,
                                    context.options.no_progress);
  lint::ClientOptions options;
  options.user_agent = std::string(user_agent);
  // The callbacks passed here come from `progress`, which therefore must be declared before the
  // client and outlive it.
  lint::Client client(
      channel, options,
      {.start =
           progress.GrpcStatusStreamConsumer<lint::proto::v1::StartResponse>(
               true),
       .lint = progress.GrpcStatusStreamConsumer<lint::proto::v1::LintResponse>(
           true)});
  std::vector<std::string> paths;
  paths.reserve(files.size());
  for (const base::RelativePath& file : files) paths.push_back(file.string());
  client.Format(paths);
}

}  // namespace torvy::cli
