/*
 * Declares the `upgrade` subcommand and turns its parsed words into a run. SetupCliUpgrade creates
 * one shared options record; the flags and callbacks registered there and in SetupCliUpgradeCommon
 * fill it while CLI11 parses, and names and paths are checked against the repository at that
 * point. Once parsing is done, RunAction resolves filters and scopes and then hands the record to
 * Notify or RunUpgrade. ResolveUpgradeScopes has to run before either, because both rely on the
 * scopes and name sets it fills in.
 */
#include "torvy/cli/upgrade/command/upgrade_command.h"

#include <absl/strings/str_join.h>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/options_validator.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/grpc/response_reader.h"
#include "torvy/base/protobuf/conversion.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/single_player.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/run/repo_paths.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/telemetry/telemetry.h"
#include "torvy/cli/upgrade/client/client.h"
#include "torvy/cli/upgrade/client/prompt_and_apply.h"
#include "torvy/cli/upgrade/command/run_upgrade.h"
#include "torvy/cli/upgrade/upgrade_notification.h"
#include "torvy/cli/upgrade/upgrade_state.h"

namespace torvy::cli {
namespace {

namespace pb = upgrade::proto::v1;
namespace config_pb = config::proto::v1;

constexpr std::string_view kNotSetUp =
    "Torvy is not set up in this context. Cannot get repo paths.";

// The outer braces are passed as arguments because fmt would read literal ones as a placeholder.
// The result ends in "{check | plugins | runtimes | tools | cli}".
std::string ScopeHelp() {
  std::vector<std::string> scopes(std::begin(kUpgradeScopes),
                                  std::end(kUpgradeScopes));
  return fmt::format("restrict the upgrade scope to {}{}{}", "{",
                     absl::StrJoin(scopes, " | "), "}");
}

// The runtime type a filter name reads as, when a definition has it.
bool IsDefinedRuntimeType(const config_pb::TorvyConfig& config,
                          const std::string& name) {
  const google::protobuf::EnumValueDescriptor* type =
      base::FindEnumValue(runtimes::proto::v1::RuntimeType_descriptor(), name);
  // A name that is no enum value cannot match. A known runtime type is still refused below unless
  // the configuration defines it.
  if (type == nullptr) return false;
  for (const auto& definition : config.runtimes().definitions()) {
    if (definition.type() == type->number()) return true;
  }
  return false;
}

bool IsLinter(const config_pb::TorvyConfig& config, const std::string& name) {
  for (const auto& definition : config.lint().definitions()) {
    if (definition.name() == name) return true;
  }
  return false;
}

// Plugin sources are matched by `id`, whereas linters and tools are matched by `name`.
bool IsPluginSource(const config_pb::TorvyConfig& config,
                    const std::string& name) {
  for (const auto& source : config.plugins().sources()) {
    if (source.id() == name) return true;
  }
  return false;
}

bool IsTool(const config_pb::TorvyConfig& config, const std::string& name) {
  for (const auto& definition : config.tools().definitions()) {
    if (definition.name() == name) return true;
  }
  return false;
}

// Whether the repository context offers the upgrade check's own action; when
// it does not, its stale notification goes too.
bool ShouldDeleteCheckUpgrade(context::AppContext& context) {
  const std::shared_ptr<context::TorvyContext> torvy =
      context.TryGetTorvyContext();
  // Without a repository context it is unknown which actions are enabled, so the notification is
  // left alone.
  if (!torvy) return false;
  for (const auto& definition : torvy->config().actions().definitions()) {
    // A definition that is present but disabled counts as not offered, so the loop goes on and the
    // function ends in true.
    if (definition.id() == "torvy-check-upgrade" && definition.enabled()) {
      return false;
    }
  }
  return true;
}

// Asks the daemon once and prints a notification, applying nothing and asking the user nothing.
// Errors go to the log and not to the output, with exit code 1 and no notification.
int Notify(context::AppContext& context,
           const std::shared_ptr<UpgradeOptions>& options,
           const process::Options& daemon_options) {
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  const std::unique_ptr<pb::UpgradeService::Stub> stub =
      pb::UpgradeService::NewStub(daemon.channel);
  CLI_LOG(debug, "Querying for upgrade --notify");
  pb::GetAvailableUpgradesResponse response;
  // The reader fills `response`, which is therefore read only after this call has returned.
  GetAvailableUpgradesFromDaemon(*stub, options,
                                 base::DefaultResponseReader(response));
  UpgradeState state;
  state.FromUpgradeResult(response.result());
  if (HoldsUpgradeErrors(state)) {
    CLI_LOG(err,
            "Error during upgrade --notify: cli: {} linter: {} plugin: {} "
            "runtime: {}",
            state.cli_error ? 1 : 0, state.check_errors.size(),
            state.plugin_errors.size(), state.runtime_errors.size());
    return 1;
  }
  const std::string text = BuildUpgradeNotification(
      context.color, state, ShouldDeleteCheckUpgrade(context));
  std::fputs((text + "\n").c_str(), context.out.stream());
  std::fflush(context.out.stream());
  return 0;
}

// Runs after parsing and leaves its result in `exit_code`. The steps build on each other: the
// single-player test may end the run early, the scopes are settled next, and only then is the kind
// of run chosen.
void RunAction(context::AppContext& context, int& exit_code,
               const std::shared_ptr<UpgradeOptions>& options,
               const std::shared_ptr<process::Options>& daemon_options) {
  // Being in a shared repository is a quiet success and not an error. A repository without a
  // configuration throws instead, from IsSinglePlayerRepository.
  if (options->single_player_only && !IsSinglePlayerRepository(context)) {
    exit_code = 0;
    return;
  }
  // The program's scope is not added here. With neither scope nor filter the set stays empty, and
  // RunUpgrade takes that to the program's road; adding "cli" would narrow the run to the program.
  ResolveUpgradeScopes(context, *options, /*include_cli=*/false);
  const auto start = std::chrono::steady_clock::now();
  if (options->notify) {
    // Nothing is applied on this path, so plugin releases that need another program version may be
    // listed too.
    options->bypass_plugin_constraint = true;
    exit_code = Notify(context, options, *daemon_options);
    return;
  }
  // The same holds for a dry run. A real upgrade keeps the constraint, so that it does not apply a
  // plugin release this program version does not match.
  options->bypass_plugin_constraint = options->dry_run;
  exit_code = RunUpgrade(context, options, daemon_options);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Reached only when RunUpgrade returns: an exception, a notification or a single-player no-op
  // sends no event. The scopes are the resolved ones, so `--filter=eslint` alone is recorded with
  // the scope "check".
  telemetry::TrackEvent(
      context, "upgrade",
      {{"duration_ms", std::to_string(elapsed.count())},
       {"dry-run", options->dry_run ? std::string("1") : std::string("0")},
       {"scopes", absl::StrJoin(options->scopes, ",")},
       {"filters", absl::StrJoin(options->filters, ",")}});
}

}  // namespace

// Rewrites the argument in place and returns an empty string, CLI11's sign for a valid value. The
// lambda holds `context` by reference, so the context must outlive the parser.
base::CliValidator PathValidator(context::AppContext& context) {
  return base::CliValidator{
      [&context](std::string& argument) {
        std::vector<std::filesystem::path> paths = {argument};
        lint::ResolveRepoPaths(context, paths);
        // The file is edited where it really is: a link must not lead the
        // edit out of the repository.
        std::error_code error;
        const std::filesystem::path root =
            std::filesystem::canonical(context.paths->repo_root, error);
        const std::filesystem::path target = std::filesystem::canonical(
            context.paths->repo_root / paths.front(), error);
        // Compares real locations. With the root /r, a target /r/configs/a.yaml becomes
        // configs/a.yaml and passes, while /etc/a.yaml becomes ../etc/a.yaml and is refused.
        const std::filesystem::path inside = target.lexically_relative(root);
        if (!error && (inside.empty() || *inside.begin() == "..")) {
          throw base::OptionsValidator::ValidationError({fmt::format(
              "'{}' leads out of the repository (to {}); name a file inside "
              "it",
              argument, target.native())});
        }
        // Stores the path relative to the root, not the resolved target, so a link inside the
        // repository keeps the name the user gave.
        argument = paths.front().string();
        return std::string();
      },
      "convert path from cwd-relative to workspace-root-relative"};
}

// Accepts a name found in any of the four kinds. ResolveUpgradeScopes uses the same four lookups,
// so a name that passed here is sure to find its kind there, given the same configuration.
bool IsUpgradeFilterName(context::AppContext& context,
                         const std::string& name) {
  const std::shared_ptr<const config_pb::TorvyConfig> config =
      context.GetTorvyConfigPb();
  return IsLinter(*config, name) || IsPluginSource(*config, name) ||
         IsDefinedRuntimeType(*config, name) || IsTool(*config, name);
}

// Sorts each filter name into the set of its kind, then fits the scopes to those sets: it derives
// them when the user gave none and otherwise checks that they agree. Throws UserException on a
// conflict.
void ResolveUpgradeScopes(context::AppContext& context,
                          CommonUpgradeOptions& options, bool include_cli) {
  const std::shared_ptr<const config_pb::TorvyConfig> config =
      context.GetTorvyConfigPb();
  // Noted before "cli" may be inserted below, which would make the set look as if the user had
  // chosen a scope.
  const bool no_scope = options.scopes.empty();
  for (const std::string& name : options.filters) {
    // The first match wins, so a name that is both a plugin source and a linter restricts plugins
    // only. It then needs the "plugins" scope, not "check".
    if (IsPluginSource(*config, name)) {
      options.plugins.insert(name);
    } else if (IsLinter(*config, name)) {
      options.linters.insert(name);
    } else if (IsTool(*config, name)) {
      options.tools.insert(name);
    } else if (IsDefinedRuntimeType(*config, name)) {
      options.runtimes.insert(name);
    }
  }
  if (include_cli) options.scopes.insert("cli");
  // With `--filter=eslint` and no scope, the scopes become {"check"}, which keeps the program and
  // the other kinds out of the run. With no filter they are left as they are.
  if (no_scope) {
    if (!options.linters.empty()) options.scopes.insert("check");
    if (!options.plugins.empty()) options.scopes.insert("plugins");
    if (!options.tools.empty()) options.scopes.insert("tools");
    if (!options.runtimes.empty()) options.scopes.insert("runtimes");
    return;
  }
  // Pairs each kind of name with the scope that must be present. The first conflict in this order
  // is the one reported.
  const struct {
    bool named;
    const char* scope;
    const char* message;
  } kinds[] = {
      {!options.linters.empty(), "check",
       "Cannot specify a linter and a non-check scope"},
      {!options.plugins.empty(), "plugins",
       "Cannot specify a plugin and a non-plugins scope"},
      {!options.tools.empty(), "tools",
       "Cannot specify a tool and a non-tools scope"},
      {!options.runtimes.empty(), "runtimes",
       "Cannot specify a runtime and a non-runtimes scope"},
  };
  for (const auto& kind : kinds) {
    // The scope must be among those given, not the only one: eslint with {"check", "tools"}
    // passes, with {"tools"} it throws.
    if (kind.named && !options.scopes.contains(kind.scope)) {
      throw base::UserException(kind.message);
    }
  }
}

bool IsSinglePlayerRepository(context::AppContext& context) {
  if (!context.HasTorvyYaml())
    throw base::UserException(std::string(kNotSetUp));
  // A dry run, because the question must not change the exclude file. Zero is the answer that
  // counts as single-player.
  return config::TryRemoveDotTorvyFromGitExclude(context.paths->repo_root,
                                                 /*dry_run=*/true) == 0;
}

// Registers the options that `upgrade` and `on-upgrade` share. Some flags write straight into
// fields of `options`, so the record has to live until parsing is over; the callbacks hold the
// shared pointer and help to keep it alive.
void SetupCliUpgradeCommon(context::AppContext& context,
                           const std::shared_ptr<CommonUpgradeOptions>& options,
                           base::CliCommand command) {
  // Triggered on parse, so that the last answer given wins.
  command
      .add_flag_callback(
          "-y,--yes-to-all",
          [options] {
            // Each answer also clears the other, which keeps the two from both being true: `-y -n`
            // ends as no to all, `-n -y` as yes to all.
            options->yes_to_all = true;
            options->no_to_all = false;
          },
          "answer yes to all upgrade prompts")
      ->trigger_on_parse();
  command
      .add_flag_callback(
          "-n,--no-to-all",
          [options] {
            options->yes_to_all = false;
            options->no_to_all = true;
          },
          "answer no to all upgrade prompts")
      ->trigger_on_parse();
  base::CliOption disable =
      command
          .add_flag_callback(
              "--disable", [] {},
              "mark rejected linters and actions to not suggest again")
          ->trigger_on_parse();
  base::ApplyCliVisibility(command.add_flag("--bypass-validated",
                                            options->bypass_validated,
                                            "bypass querying for validated "
                                            "linters"));
  // A transform and not a check, because the value itself changes: the callback receives the path
  // already made relative to the repository root.
  command
      .add_option_function<std::string>(
          "--apply-to",
          [options](const std::string& path) { options->apply_to = path; },
          "Apply upgrades to a specified file")
      ->transform(PathValidator(context));
  base::ApplyCliVisibility(
      command.add_flag("--single-player-only", options->single_player_only,
                       "only run for single-player. No-op otherwise"));
  base::ApplyCliVisibility(disable);
  // One value per occurrence (commas split it further): CLI11 2.1 cannot
  // stop a list at a value its check rejects, so a list of any length
  // would swallow the scope word that follows it.
  command
      .add_option_function<std::vector<std::string>>(
          "--filter",
          [options](const std::vector<std::string>& names) {
            // Appends, so the order of the command line is kept: `--filter=b,a --filter=c` gives
            // b, a, c.
            options->filters.insert(options->filters.end(), names.begin(),
                                    names.end());
          },
          "filter the upgraded linters")
      ->expected(1)
      ->delimiter(',')
      ->take_all()
      ->check(base::CliValidator{
          // Looks the name up while parsing, so an unknown one is reported as a usage error before
          // the run begins.
          [&context](std::string& name) {
            if (IsUpgradeFilterName(context, name)) return std::string();
            return fmt::format(
                "{} must be a valid linter, plugin, tool, or runtime name",
                name);
          },
          "linter/plugin/tool/runtime id filter validator"});
}

// Adds the subcommand to the root. `context` and `exit_code` are captured by reference and must
// outlive the parse, since the action runs from within it.
void SetupCliUpgrade(context::AppContext& context, CLI::App& root_app,
                     int& exit_code,
                     const std::shared_ptr<process::Options>& daemon_options) {
  base::CliCommand root(root_app);
  base::CliCommand command = root.add_subcommand(
      "upgrade", "upgrade torvy and its linters to the latest releases");
  auto options = std::make_shared<UpgradeOptions>();
  // A word that fails the scope check is not taken as the scope.
  command->validate_positionals();
  base::CliOption bleeding_edge =
      command->add_flag("--bleeding-edge", options->bleeding_edge,
                        "Upgrade to newest version, whether staging or prod");
  base::CliOption notify =
      command->add_flag("--notify", options->notify,
                        "Notify the user as to whether an upgrade can be done");
  SetupCliUpgradeCommon(context, options, command);
  command
      ->add_option_function<std::vector<std::string>>(
          "scope",
          [options](const std::vector<std::string>& scopes) {
            // Scopes form a set, so a repeated word counts once and the order given is lost.
            options->scopes.insert(scopes.begin(), scopes.end());
          },
          ScopeHelp())
      ->take_all()
      ->check_member(std::vector<std::string>(std::begin(kUpgradeScopes),
                                              std::end(kUpgradeScopes)));
  command->add_flag("--dry-run", options->dry_run,
                    "detect available upgrades, but do not apply changes");
  // On unless turned off. When off, CliRoad stops after refreshing the launcher and returns 0,
  // leaving linters, plugins, tools and runtimes as they were.
  base::CliOption on_upgrade =
      command->add_option("--on-upgrade", options->run_on_upgrade,
                          "run on_upgrade [default true].");
  for (base::CliOption hidden : {bleeding_edge, notify, on_upgrade}) {
    base::ApplyCliVisibility(hidden);
  }
  // Copies the shared pointers, so the options record lives on after this function returns and is
  // complete by the time the action reads it.
  command->callback([&context, &exit_code, options, daemon_options] {
    RunAction(context, exit_code, options, daemon_options);
  });
}

}  // namespace torvy::cli
