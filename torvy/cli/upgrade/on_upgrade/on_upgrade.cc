/*
 * Registers a command whose options are gathered in one shared object, and runs the configuration
 * steps when the command is parsed. OnUpgrade applies the single-player gate, resolves the scopes,
 * lets RunSteps do the work, prints leftover notes and sends the usage event. The order inside
 * RunSteps matters: edits that make torvy.yaml usable come before it is loaded, and formatting
 * comes after the last edit. Problems that must not fail the run are collected as notes and shown
 * with the summary or, if none is printed, at the end.
 */
#include "torvy/cli/upgrade/on_upgrade/on_upgrade.h"

#include <absl/strings/str_join.h>
#include <fmt/color.h>
#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/plugins/plugin_ref.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/telemetry/telemetry.h"
#include "torvy/cli/upgrade/client/explicit_config.h"
#include "torvy/cli/upgrade/client/post_upgrade.h"
#include "torvy/cli/upgrade/command/upgrade_command.h"
#include "torvy/cli/upgrade/offer/builtin_actions.h"
#include "torvy/cli/upgrade/on_upgrade/settings_gitignore.h"
#include "torvy/cli/upgrade/service/apply_plugins.h"
#include "torvy/cli/upgrade/upgrade_state.h"
#include "torvy/cli/upgrade/upgrade_summary.h"

namespace torvy::cli {
namespace {

namespace fs = std::filesystem;

// An error met on the way that must reach the user with the summary
// without failing the run.
class Notes {
 public:
  // Keeps a reference, so the context must outlive this object.
  explicit Notes(context::AppContext& context) : context_(context) {}

  void Add(std::string text) { lines_.push_back(std::move(text)); }

  // The summary of `state` followed by the notes, after a line feed.
  void PrintSummary(const UpgradeState& state) {
    std::string text = "\n" + PrintUpgradeSummary(context_.color, state);
    context_.out.Write(text);
    // Notes printed here are cleared, so the later PrintRest call in OnUpgrade does not repeat
    // them.
    PrintRest();
  }

  // The notes that no summary carried yet.
  void PrintRest() {
    for (const std::string& line : lines_) {
      base::PrintError(context_.out.stream(), context_.color, "{}", line);
    }
    lines_.clear();
  }

 private:
  context::AppContext& context_;
  std::vector<std::string> lines_;
};

// The run after the single-player gate and the scopes: a step that fails
// returns 1 at once; the usage event is left to the caller.
int RunSteps(context::AppContext& context,
             const std::shared_ptr<OnUpgradeOptions>& shared_options,
             const std::shared_ptr<process::Options>& daemon_options,
             Notes& notes) {
  const OnUpgradeOptions& options = *shared_options;
  // The dereference below depends on this check.
  if (!context.paths) {
    CLI_LOG(err, "Paths not set when upgrading");
    base::PrintError(
        context.out.stream(), context.color,
        "Unable to upgrade to latest torvy version. Please check your "
        "connection, try again, see {}, or report this issue at {}",
        clients::StatusPageUrl(), clients::CommunityUrl());
    return 1;
  }
  const config::Paths& paths = *context.paths;

  // Plugin refs this version cannot use are raised first; the default
  // plugin is written out in a later run then.
  if (context.TryEditConfigYaml(paths.settings_dir / "torvy.yaml",
                                ApplyMinimumPluginRefPatch)) {
    // Reached when the edit reports success; the else branch is then skipped, so a single run does
    // not do both edits.
    base::PrintStyled(
        context.color, context.out.stream(),
        fmt::emphasis::bold | fmt::fg(fmt::terminal_color::bright_black),
        "Detected incompatible plugin version. Upgraded to {}\n",
        plugins::kMinimumCompatibleRef);
  } else if (!options.apply_to && !MakePluginExplicit(context)) {
    CLI_LOG(err, "Failed to add plugin to torvy.yaml");
    return 1;
  }

  try {
    // The value is discarded and the call is made for its exception: a configuration that does not
    // load ends the run here, before the ignore file and the upgrades are touched.
    std::ignore = context.GetTorvyConfigPb();
  } catch (const std::exception&) {
    // The loader logged why.
    return 1;
  }

  try {
    UpdateSettingsGitignore(paths.settings_dir / ".gitignore");
  } catch (const std::exception& e) {
    // An ignore file that cannot be updated does not stop the upgrade. The reason goes to the log
    // at once and to the user later, as a note.
    CLI_LOG(err, "Could not update .torvy/.gitignore: {}", e.what());
    notes.Add(fmt::format("Could not update .torvy/.gitignore: {}", e.what()));
  }

  UpgradeState state;
  // The program is already replaced at this point, so its upgrade is only recorded for the
  // summary: with --old-cli 1.2.0 the entry reads current 1.2.0 and latest the running version.
  // Without the option there is no entry.
  if (options.old_cli) {
    state.cli_upgrade = UpgradeState::UpgradeEntry{
        .latest = base::CliVersion().ToString(), .current = *options.old_cli};
  }

  // True means failure. The summary is then printed whatever the number of scopes, so the user
  // sees what the state holds before the run ends with 1.
  if (NonCliUpgrades(context, shared_options, daemon_options, state)) {
    notes.PrintSummary(state);
    return 1;
  }

  // The result is ignored, so the outcome of the offer does not change the exit code. An exception
  // would still leave the function.
  std::ignore = OfferBuiltInActions(
      context,
      {.yes_to_all = options.yes_to_all, .no_to_all = options.no_to_all},
      *daemon_options);

  if (!MakeRuntimesExplicit(context, options.apply_to)) {
    CLI_LOG(err, "Failed to add runtimes to torvy.yaml");
    return 1;
  }

  // Formatting covers the linter configurations named by the state, torvy.yaml and, if given, the
  // apply_to file. It stays behind MakeRuntimesExplicit so that lines added there are formatted
  // too.
  std::vector<base::RelativePath> files = GetLinterConfigFiles(state);
  files.emplace_back(fs::path(".torvy") / "torvy.yaml");
  if (options.apply_to) files.emplace_back(*options.apply_to);
  FormatConfigs(context, files, daemon_options);

  // With a single scope and no --print-summary nothing is printed here, and OnUpgrade prints the
  // notes on their own.
  if (options.scopes.size() > 1 || options.print_summary) {
    notes.PrintSummary(state);
  }
  return 0;
}

}  // namespace

// A run stopped by the gate returns 0 before scopes are resolved and sends no usage event. A run
// that RunSteps ends with 1 still prints its notes and sends the event; an exception passes
// through and skips both.
int OnUpgrade(context::AppContext& context,
              const std::shared_ptr<OnUpgradeOptions>& options,
              const std::shared_ptr<process::Options>& daemon_options) {
  // The gate only asks: the exclude file stays as it is, and a repository
  // not in single-player mode is left alone without a trace.
  if (options->single_player_only && !IsSinglePlayerRepository(context)) {
    return 0;
  }
  // Must precede RunSteps, which counts the scopes to decide on the summary, and the event, which
  // lists them.
  ResolveUpgradeScopes(context, *options, /*include_cli=*/true);
  // The measured time leaves out the gate and the resolving of scopes.
  const auto start = std::chrono::steady_clock::now();

  Notes notes(context);
  const int exit_code = RunSteps(context, options, daemon_options, notes);
  notes.PrintRest();
  std::fflush(context.out.stream());

  std::vector<std::string> paths;
  for (const base::RelativePath& path : options->paths) {
    paths.push_back(path.string());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  telemetry::TrackEvent(
      context, "on-upgrade",
      {{"duration_ms",
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)
                .count())},
       {"paths", absl::StrJoin(paths, ",")},
       {"scopes", absl::StrJoin(options->scopes, ",")},
       {"filters", absl::StrJoin(options->filters, ",")}});
  return exit_code;
}

// The callbacks hold the options through shared pointers, which keeps them alive after this
// function returns. The context and exit_code are captured by reference and must live until
// parsing is over.
void SetupCliOnUpgrade(context::AppContext& context, CLI::App& root_app,
                       int& exit_code,
                       std::shared_ptr<process::Options> daemon_options) {
  base::CliCommand root(root_app);
  auto options = std::make_shared<OnUpgradeOptions>();
  base::CliCommand command = root.add_subcommand(
      "on-upgrade",
      "run after upgrade operation to perform any post-upgrade operations");
  base::ApplyCliVisibility(command, base::CliVisibility::kHidden);
  // A path that fails the path check is not taken as a path.
  command->validate_positionals();
  SetupCliUpgradeCommon(context, options, command);
  command
      ->add_option_function<std::vector<std::string>>(
          "paths",
          [options](const std::vector<std::string>& paths) {
            for (const std::string& path : paths) {
              options->paths.emplace_back(path);
            }
          },
          "Config files to lint")
      ->type_name("TEXT")
      ->take_all()
      ->transform(PathValidator(context));
  command->add_flag("--print-summary", options->print_summary,
                    "Print upgrade summary");
  // One value per occurrence, split at commas: a longer list would swallow
  // the paths that follow it.
  command
      ->add_option_function<std::vector<std::string>>(
          "--scope",
          [options](const std::vector<std::string>& scopes) {
            // Values of repeated options add up: "--scope a,b --scope c" inserts a, b and c.
            options->scopes.insert(scopes.begin(), scopes.end());
          },
          fmt::format("restrict the upgrade scope to {}{}{}", "{",
                      absl::StrJoin(kUpgradeScopes, " | "), "}"))
      ->expected(1)
      ->delimiter(',')
      ->take_all()
      ->check_member(std::vector<std::string>(std::begin(kUpgradeScopes),
                                              std::end(kUpgradeScopes)));
  command->add_option_function<std::string>(
      "--old-cli",
      [options](const std::string& version) { options->old_cli = version; },
      "original CLI version before running upgrade");
  command->callback([&context, &exit_code, daemon_options, options] {
    exit_code = OnUpgrade(context, options, daemon_options);
  });
}

}  // namespace torvy::cli
