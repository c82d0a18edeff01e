/*
 * Carries an upgrade from resolved options to an exit code. RunUpgrade picks DryRun, NonCliRoad or
 * CliRoad from `dry_run` and the scopes, and each of them gathers what it learned in an
 * UpgradeState that the text functions read. On the program's road the order matters: the
 * configuration is saved before the daemon may rewrite it, the launcher is refreshed before
 * InvokeOnUpgrade runs through it, and the saved text goes back if the new version turns out not
 * to be installed.
 */
#include "torvy/cli/upgrade/command/run_upgrade.h"

#include <absl/strings/str_join.h>
#include <fmt/color.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/console/console.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/report/error_report.h"
#include "torvy/cli/upgrade/client/client.h"
#include "torvy/cli/upgrade/client/post_upgrade.h"
#include "torvy/cli/upgrade/client/prompt_and_apply.h"
#include "torvy/cli/upgrade/launcher_script.h"
#include "torvy/cli/upgrade/launcher_update.h"
#include "torvy/cli/upgrade/upgrade_state.h"
#include "torvy/cli/upgrade/upgrade_summary.h"

namespace torvy::cli {
namespace {

namespace pb = upgrade::proto::v1;

// Styles for the texts below. They are terminal palette colours, so the user's theme decides the
// exact shade.
constexpr fmt::text_style kGreen = fmt::fg(fmt::terminal_color::bright_green);
constexpr fmt::text_style kWhite = fmt::fg(fmt::terminal_color::bright_white);
constexpr fmt::text_style kHint = fmt::fg(fmt::terminal_color::bright_black);
constexpr fmt::text_style kCommand = fmt::fg(fmt::terminal_color::bright_cyan);
constexpr fmt::text_style kWarning =
    fmt::fg(fmt::terminal_color::bright_yellow);

// The exit codes of CLI11's parse errors: the child refused its arguments.
constexpr int kFirstParseErrorCode = 100;
// Both ends belong to the range: 100 and 127 count as refused arguments, 99 and 128 as ordinary
// failures.
constexpr int kLastParseErrorCode = 127;

// Counts upgrades and newly enabled components but leaves out `cli_upgrade`, so that DryRunText
// can tell a program upgrade on its own from one beside others. A state with a program upgrade and
// one plugin upgrade counts 1.
size_t UpgradeCount(const UpgradeState& state) {
  return state.plugin_upgrades.size() + state.check_upgrades.size() +
         state.check_enables.size() + state.runtime_upgrades.size() +
         state.tool_upgrades.size() + state.tool_enables.size();
}

// Flushes at once, so that the text is out before a child process or another stream writes to the
// same terminal.
void Write(context::AppContext& context, const std::string& text) {
  std::fputs(text.c_str(), context.out.stream());
  std::fflush(context.out.stream());
}

// Queries and prints without applying. Errors take the place of the list and give exit code 1;
// available upgrades still give 0, so the exit code does not tell whether there is something to
// upgrade.
int DryRun(context::AppContext& context,
           const std::shared_ptr<UpgradeOptions>& options,
           const process::Options& daemon_options) {
  UpgradeState state;
  state.FromUpgradeResult(QueryAvailableUpgrades(
      context, options, daemon_options, "Checking for upgrades"));
  if (HoldsUpgradeErrors(state)) {
    Write(context,
          FormatUpgradeErrors(context.color, state, /*applying=*/false));
    return 1;
  }
  Write(context, DryRunText(context.color, state));
  return 0;
}

// Upgrades everything but the program in this process. NonCliUpgrades fills `state`, and both the
// files to format and the summary are taken from it, so it has to run first.
int NonCliRoad(context::AppContext& context,
               const std::shared_ptr<UpgradeOptions>& options,
               const std::shared_ptr<process::Options>& daemon_options) {
  UpgradeState state;
  if (NonCliUpgrades(context, options, daemon_options, state)) return 1;
  std::vector<base::RelativePath> files = GetLinterConfigFiles(state);
  // The main configuration is formatted along with the linter configuration files even when
  // --apply-to names another file, which is then added as well.
  files.emplace_back(".torvy/torvy.yaml");
  if (options->apply_to) files.emplace_back(*options->apply_to);
  FormatConfigs(context, files, daemon_options);
  Write(context,
        fmt::format("\n{}", PrintUpgradeSummary(context.color, state)));
  return 0;
}

// Returns the whole text of the configuration, or nullopt when there are no repository paths or
// the file cannot be read. Failure is not an error here: it just means that CliRoad has nothing to
// restore.
std::optional<std::string> ReadPinnedConfig(
    const context::AppContext& context) {
  if (!context.paths) return std::nullopt;
  try {
    return base::ReadRegularFile(context.paths->settings_dir / "torvy.yaml");
  } catch (const std::exception& e) {
    CLI_LOG(debug, "No configuration to restore later: {}", e.what());
    return std::nullopt;
  }
}

// A release the launcher could not install (its digest did not match, say)
// must not stay pinned: every later start would fail on it.
void RestorePinWhenNotInstalled(context::AppContext& context,
                                const std::string& version,
                                const std::string& before) {
  // With the override set, InvokeOnUpgrade did not go through the launcher, so a missing build
  // says nothing about a failed installation.
  if (config::GetEnv("TORVY_OVERRIDE_ON_UPGRADE_PATH")) return;
  std::error_code error;
  // The child may also fail after a good installation, for example while upgrading a linter. The
  // build is then on disk and the new pin has to stay.
  if (std::filesystem::exists(config::GetCliBuildDir(version) / "torvy",
                              error)) {
    return;
  }
  // `paths` is set here: the caller passes `before` only when ReadPinnedConfig found text, and
  // that needs the paths.
  const std::filesystem::path file = context.paths->settings_dir / "torvy.yaml";
  try {
    // Puts back the complete earlier text, not just the version, so other edits made to the file
    // since it was read are undone too.
    base::ReplaceFileContents(file, before, 0644);
  } catch (const std::exception& e) {
    CLI_LOG(err, "Could not restore {}: {}", file.native(), e.what());
    return;
  }
  std::fputs(fmt::format("Torvy {} could not be installed; "
                         ".torvy/torvy.yaml is back to the version it pinned "
                         "before.\n",
                         version)
                 .c_str(),
             context.out.stream());
  std::fflush(context.out.stream());
}

// Upgrades the program alone, then leaves the remaining kinds to `on-upgrade`. The user's own
// `options` stay untouched for that second step, while `cli_options` serves the first query.
int CliRoad(context::AppContext& context,
            const std::shared_ptr<UpgradeOptions>& options,
            const std::shared_ptr<process::Options>& daemon_options) {
  auto cli_options =
      std::make_shared<UpgradeOptions>(DeriveUpgradeOptions(*options));
  // DeriveUpgradeOptions drops this choice, yet it decides which release the program query looks
  // for, so it is copied back by hand.
  cli_options->bleeding_edge = options->bleeding_edge;
  cli_options->scopes = {"cli"};
  // Must come before PromptAndApplyUpgrades, after which the file may already pin the new version.
  const std::optional<std::string> pinned_before = ReadPinnedConfig(context);
  pb::UpgradeResult result;
  try {
    PromptAndApplyUpgrades(context, cli_options, daemon_options, result,
                           "Checking for cli upgrade");
  } catch (const UpgradeErrorsException& e) {
    Write(context, e.what());
    return 1;
  }
  UpgradeState state;
  state.FromUpgradeResult(result);
  // Runs before the child is started, because the child is reached through the launcher.
  upgrade::OverwriteLauncherAfterUpgrade(context, state.launcher_record);
  if (!options->run_on_upgrade) return 0;
  // Runs even when the program was already current, since the other kinds still need their
  // upgrade; the flag only tells the child whether a version change took place.
  const int code =
      InvokeOnUpgrade(context, *options, state.cli_upgrade.has_value());
  // A restore needs a failed child, a program upgrade with a known version and a saved text.
  // Without a program upgrade the pin did not move, so the child's failure is just passed on.
  if (code != 0 && state.cli_upgrade && state.cli_upgrade->latest &&
      pinned_before) {
    RestorePinWhenNotInstalled(context, *state.cli_upgrade->latest,
                               *pinned_before);
  }
  return code;
}

}  // namespace

std::string DryRunText(int color, const UpgradeState& state) {
  using base::FormatStyled;
  // Failed lookups are shown beside the result but are no upgrades. If there is nothing else to
  // say they replace "Already up to date", which would claim more than the lookups showed.
  const std::string failed_lookups = FormatLookupFailures(color, state);
  if (!state.cli_upgrade && UpgradeCount(state) == 0 &&
      !HoldsUpgradeErrors(state)) {
    if (!failed_lookups.empty()) return failed_lookups;
    return FormatStyled(color, kGreen, "Already up to date") +
           FormatStyled(color, kWhite, "\n");
  }
  std::string text =
      failed_lookups + FormatUpgradeList(color, state, /*applied=*/false);
  text += FormatStyled(color, kHint, "Run");
  text += FormatStyled(color, kCommand, " torvy upgrade");
  text += FormatStyled(color, kHint, " to upgrade");
  // The narrower command is offered only when it differs from the full one, so a program upgrade
  // with no other upgrade ends at "to upgrade".
  if (state.cli_upgrade && UpgradeCount(state) != 0) {
    text += FormatStyled(color, kHint, " all\n or");
    text += FormatStyled(color, kCommand, " torvy upgrade cli");
    text += FormatStyled(color, kHint, " to just upgrade torvy");
  }
  text += FormatStyled(color, kHint, "\n");
  return text;
}

std::vector<std::string> OnUpgradeCommandLine(
    const std::string& executable, const CommonUpgradeOptions& options,
    const OnUpgradeFlags& flags) {
  // Each word is one argument of the child, with no shell quoting. The child is the new version,
  // so a flag changed here must still be understood by it.
  std::vector<std::string> command = {executable, "on-upgrade"};
  if (options.yes_to_all) command.emplace_back("-y");
  if (options.no_to_all) command.emplace_back("-n");
  if (options.single_player_only) command.emplace_back("--single-player-only");
  if (!options.filters.empty()) {
    command.push_back(
        fmt::format("--filter={}", absl::StrJoin(options.filters, ",")));
  }
  if (options.apply_to) {
    command.push_back(fmt::format("--apply-to={}", options.apply_to->string()));
  }
  if (options.bypass_validated) command.emplace_back("--bypass-validated");
  // The scopes are an ordered set: joined in sorted order.
  command.push_back(
      fmt::format("--scope={}", options.scopes.empty()
                                    ? std::string(kNonCliScopes)
                                    : absl::StrJoin(options.scopes, ",")));
  // The old version goes along only after a real program upgrade; its absence tells the child that
  // the version did not change.
  if (flags.cli_upgraded) {
    command.push_back(fmt::format("--old-cli={}", flags.old_cli));
  }
  command.emplace_back("--print-summary");
  if (flags.ci) command.emplace_back("--ci");
  if (flags.ci_progress) command.emplace_back("--ci-progress");
  if (flags.no_progress) command.emplace_back("--no-progress");
  return command;
}

int InvokeOnUpgrade(context::AppContext& context,
                    const CommonUpgradeOptions& options, bool cli_upgraded) {
  const std::filesystem::path launcher =
      upgrade::InstallLauncherScript(context.paths);
  const std::optional<std::string> override_path =
      config::GetEnv("TORVY_OVERRIDE_ON_UPGRADE_PATH");
  // The running executable is still the old one, so its own version is the right value for
  // `old_cli`.
  const std::vector<std::string> command =
      OnUpgradeCommandLine(override_path.value_or(launcher.string()), options,
                           {.cli_upgraded = cli_upgraded,
                            .old_cli = base::CliVersion().ToString(),
                            .ci = context.options.ci,
                            .ci_progress = context.options.ci_progress,
                            .no_progress = context.options.no_progress});
  CLI_LOG(debug, "on-upgrade executing {}", absl::StrJoin(command, " "));
  // The child's summary and messages reach the user directly.
  std::fflush(context.out.stream());
  // `env` is filled before the digest variable is set, because Set works on the value held in the
  // optional.
  base::ExecuteOptions execute;
  execute.run_from = context.paths->repo_root.string();
  // The new version carries on the user's command: it needs what the user's
  // environment says (release site, proxies, caches), not a clean one.
  execute.env = base::ProgramEnvironment();
  // A build reached through an upgrade runs only with its verified digest.
  if (cli_upgraded) execute.env->Set("TORVY_LAUNCHER_REQUIRE_SHA256", "1");
  const base::ExecutionResult result = base::Execute(command, execute);
  const int code = result.exit_code;
  if (code == 0) return 0;
  // Refused arguments are a mismatch between two program versions, not a failed upgrade, so they
  // are logged without a report file. The code is still returned, and CliRoad treats it as a
  // failure.
  if (code >= kFirstParseErrorCode && code <= kLastParseErrorCode) {
    CLI_LOG(warn, "Error in passing on-upgrade args: {}", result.std_err);
    return code;
  }
  const base::ExecutionException failure(result);
  const base::ReleaseType release = base::GetReleaseType();
  const ErrorReport report = ReportInternalError(
      failure, {.title = "Upgrade incomplete",
                .include_backtrace = release == base::ReleaseType::kTest ||
                                     release == base::ReleaseType::kDev});
  // The output directory may not exist yet, and the report is written into it.
  std::filesystem::create_directories(context.paths->out_dir);
  const std::filesystem::path file =
      WriteErrorReportFile(context.paths->out_dir, report);
  std::FILE* out = context.out.stream();
  // The warning is styled whatever the colour mode; the path follows it.
  std::fputs(fmt::format(kWarning, "Encountered errors while applying upgrades")
                 .c_str(),
             out);
  base::PrintStyled(context.color, out, kHint | fmt::emphasis::bold, " {}\n",
                    file.string());
  std::fflush(out);
  return code;
}

int RunUpgrade(context::AppContext& context,
               const std::shared_ptr<UpgradeOptions>& options,
               const std::shared_ptr<process::Options>& daemon_options) {
  // Tested first, so that a dry run applies nothing whatever the scopes are. Next, {"check"} goes
  // to NonCliRoad, while {"check", "cli"} and an empty set, which means every kind, go to CliRoad.
  if (options->dry_run) return DryRun(context, options, *daemon_options);
  if (!options->scopes.empty() && !options->scopes.contains("cli")) {
    return NonCliRoad(context, options, daemon_options);
  }
  return CliRoad(context, options, daemon_options);
}

}  // namespace torvy::cli
