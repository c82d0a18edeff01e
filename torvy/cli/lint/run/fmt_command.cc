// `fmt`: the check machinery restricted to formatters, applying their
// changes without asking.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/options_validator.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/run/after_check.h"
#include "torvy/cli/lint/run/check_fmt_options.h"
#include "torvy/cli/lint/run/commands.h"
#include "torvy/cli/lint/run/repo_paths.h"
#include "torvy/cli/lint/run/run.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"

namespace torvy::cli::lint {
namespace {

// True unless the configuration is known to enable no formatter at all.
bool AnyFormatterEnabled(context::AppContext& context) {
  try {
    const LintContext formatters(context, SessionType::kCli, std::nullopt,
                                 /*formatters_only=*/true, {});
    return !formatters.EnabledLinterSet().empty();
  } catch (const std::exception&) {
    // The run reports a configuration it cannot read.
    return true;
  }
}

void FmtCallback(context::AppContext& context, int& exit_code,
                 ClientOptions& options, const process::Options& daemon_options,
                 base::CliCommand fmt) {
  ResolveRepoPaths(context, options.paths);
  // Read here, in the client: the daemon's environment is not the hook's.
  options.index_file = GitIndexFileOf(options);
  if (std::optional<int> code = CommonCallback(context, options, fmt)) {
    exit_code = *code;
    return;
  }
  process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  options.format_only = true;
  options.user_agent = "cli/fmt";
  // Asked by hand, fmt with nothing to format says how to get something.
  if (options.trigger == Trigger::kManual && !AnyFormatterEnabled(context)) {
    base::PrintMessage(
        context.NoticeStream(), "{}",
        "No formatter is enabled in .torvy/torvy.yaml, so there is nothing "
        "to format.\nEnable one with `torvy check enable NAME`, for example "
        "`torvy check enable prettier` (`torvy check list` names every "
        "linter and formatter).");
    exit_code = 0;
    return;
  }
  exit_code = RunCheckOnDaemon(context, options, daemon_options, daemon);
  if (options.analyze || !options.ci) {
    TryGitHooksSync(context, /*quiet=*/false,
                    std::getenv("TORVY_SKIP_GITHOOK_BUILD_CHECK") == nullptr);
    TryShowLatestNotifications(context, daemon.channel);
  }
}

}  // namespace

void SetupCliFmt(context::AppContext& context, CLI::App& root,
                 base::OptionsValidator& validator, int& exit_code,
                 const std::shared_ptr<process::Options>& daemon_options) {
  auto options = std::make_shared<ClientOptions>();
  options->format_only = true;
  const base::CliCommand fmt =
      base::CliCommand(root).add_subcommand("fmt", "universal code formatter");
  // Formatting is what fmt does, so there is no --fix to ask for it.
  fmt->remove_option(base::CliOption(
      SetupCliCommon(options, "format", context, fmt.app(), validator)));
  options->autofix_mode = AutofixMode::kApplyAll;

  // Only the commit hook runs fmt.
  static const std::map<std::string, Trigger> kFmtTriggers = {
      {"git-commit", Trigger::kGitCommit}};
  base::CliOption trigger =
      fmt->add_option("-t,--trigger", options->trigger,
                      "source of torvy fmt call")
          ->transform_checked(kFmtTriggers, /*ignore_case=*/true,
                              /*described=*/false)
          ->capture_default_str();
  base::ApplyCliVisibility(trigger);

  fmt->final_callback([&context, &exit_code, options, daemon_options, fmt] {
    FmtCallback(context, exit_code, *options, *daemon_options, fmt);
  });
}

}  // namespace torvy::cli::lint
