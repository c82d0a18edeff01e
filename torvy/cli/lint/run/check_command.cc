// `check`: its options beyond those shared with `fmt`, its subcommands, the
// hidden top-level commands registered with it, and its callback.
#include <grpcpp/channel.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/options_validator.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/run/after_check.h"
#include "torvy/cli/lint/run/check_fmt_options.h"
#include "torvy/cli/lint/run/check_run_commands.h"
#include "torvy/cli/lint/run/check_subcommands.h"
#include "torvy/cli/lint/run/commands.h"
#include "torvy/cli/lint/run/latest_raw_output.h"
#include "torvy/cli/lint/run/repo_paths.h"
#include "torvy/cli/lint/run/run.h"
#include "torvy/cli/lint/upload/check_upload_options.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"

namespace torvy::cli::lint {
namespace {

constexpr std::string_view kUploadFlags = "upload flags";

// A flag whose text value is only taken when joined with "=", so that a
// following word stays a path of `check`. The value reaches the options when
// the command's callback applies it.
struct JoinedValueFlag {
  // Handle to the registered flag. Its count() is how ApplyJoinedValueFlags tells a flag given
  // bare from one that was not given, since the text is empty in both cases.
  base::CliOption option;
  // The parser writes into this string through a reference taken in AddJoinedValueFlag. It lives
  // on the heap so that its address stays the same when the vector of flags grows and moves its
  // elements.
  std::shared_ptr<std::string> value;
  // Copies the text into its field of ClientOptions. It is not called for a flag that is absent,
  // so an optional field then stays unset.
  std::function<void(const std::string&)> set;
};
using JoinedValueFlags = std::vector<JoinedValueFlag>;

// Registers the flag on the command and records in `flags` what is needed to apply it later. The
// returned option lets the caller go on to set its visibility. Nothing reaches ClientOptions until
// ApplyJoinedValueFlags runs on the same vector.
base::CliOption AddJoinedValueFlag(base::CliCommand command,
                                   JoinedValueFlags& flags,
                                   const std::string& name,
                                   std::function<void(const std::string&)> set,
                                   const std::string& help) {
  auto value = std::make_shared<std::string>();
  // "{}": given bare, the value is empty.
  base::CliOption option = command.add_flag(name + "{}", *value, help);
  // Storing the shared pointer keeps the bound string alive after this function returns. Parsing
  // happens later, and the parser would otherwise write into freed memory.
  flags.push_back({option, value, std::move(set)});
  return option;
}

// Has to run before anything reads the fields these flags fill. With `--dump-factories-path` given
// bare, count() is 1 and the value is empty, so the optional path ends up set but empty. Without
// the flag it stays unset.
void ApplyJoinedValueFlags(const JoinedValueFlags& flags) {
  for (const JoinedValueFlag& flag : flags) {
    if (flag.option.count() > 0) flag.set(*flag.value);
  }
}

// The main run of `check`. It settles the options first, then refuses combinations that cannot
// work, and contacts the daemon last, so a bad command line costs no connection. Results are
// reported through exit_code, while failures such as a missing index file or a refused connection
// leave as exceptions.
void CheckCallback(context::AppContext& context, int& exit_code,
                   ClientOptions& options,
                   const std::shared_ptr<process::Options>& daemon_options,
                   base::CliCommand check, const JoinedValueFlags& flags) {
  // A subcommand does its work in its own callback. Without this return, `check list` would list
  // the linters and then also run a check.
  if (!check.get_subcommands().empty()) return;
  ApplyJoinedValueFlags(flags);
  ResolveRepoPaths(context, options.paths);
  // Read here, in the client: the daemon's environment is not the hook's.
  options.index_file = GitIndexFileOf(options);
  // `check --all` starts from kPromptUser and becomes kSkipAll, so the user is not prompted for
  // fixes across the whole repository. `check --all --fix` arrives as kApplyAll and is left alone.
  if (options.all && options.autofix_mode != AutofixMode::kApplyAll) {
    options.autofix_mode = AutofixMode::kSkipAll;
  }
  // A returned code ends the run here, before any daemon is contacted. A pre-push input with
  // nothing left to check ends this way with code 0. An empty result means the check goes on.
  if (std::optional<int> code = CommonCallback(context, options, check)) {
    exit_code = *code;
    return;
  }
  // Both refusals below come after CommonCallback, so they judge the settled options, and before
  // the connection, so they work without a daemon. Each prints its error and ends with exit code
  // 1.
  if (context.options.output == context::OutputType::kJson) {
    if (options.trigger == Trigger::kGitCommit ||
        options.trigger == Trigger::kGitPush) {
      base::PrintError(context.out.stream(), context.color,
                       "--output=json is not valid when running as a git "
                       "trigger");
      exit_code = 1;
      return;
    }
    if (options.analyze) {
      base::PrintError(context.out.stream(), context.color,
                       "--output=json is not valid when running analyze or "
                       "ci modes");
      exit_code = 1;
      return;
    }
  }
  // The daemon gets the timeout as a plain count of milliseconds, so two seconds is sent as 2000.
  // With no timeout the field is cleared rather than set to 0, which keeps "no limit given"
  // distinct from a limit of zero.
  if (std::optional<std::chrono::milliseconds> timeout =
          context.options.ActionTimeout()) {
    options.action_timeout_ms = timeout->count();
  } else {
    options.action_timeout_ms.reset();
  }
  // Throws when no daemon is running and daemon_options forbids starting one. Nothing after this
  // line happens in that case, and exit_code keeps its earlier value.
  process::DaemonConnection daemon =
      process::ConnectToDaemon(context, *daemon_options);
  // Set after the connection succeeds, so options seen after a refused connection still carry the
  // default agent name.
  options.user_agent = "cli/check";
  exit_code = RunCheckOnDaemon(context, options, *daemon_options, daemon);
  // These extra steps are left out when ci is set without analyze. An interactive run (ci false)
  // and an analyze run both get them. They come after exit_code is assigned, and their outcome
  // does not change it.
  if (options.analyze || !options.ci) {
    // The last argument is true while the variable is unset. Setting it to any value, even an
    // empty one, makes getenv return non-null and turns the argument false.
    TryGitHooksSync(context, /*quiet=*/false,
                    std::getenv("TORVY_SKIP_GITHOOK_BUILD_CHECK") == nullptr);
    TryShowLatestNotifications(context, daemon.channel);
  }
}

// The CI flags are hidden flags, listed only at a visibility that shows them.
void AddCiFlags(base::CliCommand check,
                const std::shared_ptr<ClientOptions>& options,
                context::AppContext& context, JoinedValueFlags& flags) {
  // The options below bind to fields of this object by reference, and the parser writes to them
  // after this function has returned. The object must therefore outlive parsing, which the shared
  // pointers captured by the callbacks ensure.
  ClientOptions& o = *options;
  // trigger_on_parse makes this callback run when the parser reaches the flag, so position on the
  // command line matters. `--ci check --analyze` ends with analyze on and ci off, while `check
  // --analyze --ci` ends the other way round.
  base::ApplyCliVisibility(check
                               .add_flag_callback(
                                   "--analyze",
                                   [options, &context] {
                                     options->analyze = true;
                                     options->autofix_mode =
                                         AutofixMode::kPromptUser;
                                     // The global --ci value lives in the context, not in
                                     // ClientOptions, so it has to be cleared there for the later
                                     // flag to win.
                                     context.options.ci = false;
                                   },
                                   "run summary analysis")
                               ->trigger_on_parse());
  base::ApplyCliVisibility(
      check
          .add_option("--github-token", o.github_token,
                      "token to use to interact with a github pr in ci mode")
          ->envname("GITHUB_TOKEN"));
  base::ApplyCliVisibility(check.add_option("--github-commit", o.github_commit,
                                            "branch name or commit sha"));
  base::ApplyCliVisibility(
      check.add_option("--github-label", o.github_label,
                       "label to append to the check run name"));
  // expected(0, 1) allows the flag with no value, which leaves the ID at 0. A negative ID such as
  // -1 is a parse error.
  base::CliOption torvy_annotate =
      check
          .add_option("--torvy-annotate", o.torvy_annotate,
                      "post annotations using Torvy to this check run ID")
          ->expected(0, 1)
          ->check_non_negative();
  base::ApplyCliVisibility(torvy_annotate);
  // Kept so that later code can tell `--torvy-annotate` given bare from the flag being absent, as
  // the ID is 0 either way. The option belongs to the CLI app, so this pointer must not be used
  // after the app is gone.
  o.torvy_annotate_option = torvy_annotate.get();
  base::ApplyCliVisibility(check.add_flag(
      "--github-annotate", o.github_annotate, "post annotations to github"));
  base::ApplyCliVisibility(
      check.add_option("--github-annotate-file", o.github_annotate_file,
                       "save annotations to disk for uploading later"));
  base::ApplyCliVisibility(
      check.add_flag("--github-annotate-new-only", o.github_annotate_new_only,
                     "annotate only new issues on github prs"));
  base::ApplyCliVisibility(AddJoinedValueFlag(
      check, flags, "--github-annotate-details-url",
      [options](const std::string& url) {
        options->github_annotate_details_url = url;
      },
      "details url for github annotations"));
}

void AddUploadAndFactoryFlags(base::CliCommand check,
                              const std::shared_ptr<ClientOptions>& options,
                              JoinedValueFlags& flags) {
  ClientOptions& o = *options;
  static const std::map<std::string, Trigger> kTriggers = {
      {"manual", Trigger::kManual},
      {"git-commit", Trigger::kGitCommit},
      {"git-push", Trigger::kGitPush}};
  // Names match in any case, so GIT-PUSH works, and the number of a listed value is accepted too:
  // `--trigger 1` means kGitCommit. Other words are parse errors.
  base::ApplyCliVisibility(
      check.add_option("-t,--trigger", o.trigger, "source of torvy check call")
          ->transform_checked(kTriggers, /*ignore_case=*/true));

  const std::string group(kUploadFlags);
  // A token taken from TORVY_TOKEN also satisfies the needs() rules below, so `--upload --series
  // s` parses when the variable is set.
  base::CliOption token =
      check.add_option("--token", o.token, "torvy api token")
          ->envname("TORVY_TOKEN")
          ->group(group);
  base::CliOption upload =
      check
          .add_flag("--upload", o.upload,
                    "upload lint results to the torvy web app")
          ->group(group);
  base::ApplyCliVisibility(check
                               .add_option("--upload-id", o.upload_id,
                                           "upload ID for the check service")
                               ->group(group));
  base::CliOption series =
      check
          .add_option("--series", o.series,
                      "series name for this upload (usually the branch)")
          ->group(group);
  base::CliOption replace =
      check
          .add_flag("--replace", o.replace,
                    "overwrite previously uploaded check run if one exists")
          ->group(group);
  // Uploading requires both a token and a series, and --replace requires --upload and through it
  // the other two. `--upload --token t` and a lone `--replace` therefore fail while parsing,
  // before any callback of the command runs.
  upload->needs(token)->needs(series);
  series->needs(token);
  replace->needs(upload);

  base::ApplyCliVisibility(AddJoinedValueFlag(
      check, flags, "--htl-factories-path",
      [options](const std::string& path) {
        options->htl_factories_path = path;
      },
      "read lint factories from this path, and HTL against them"));
  base::ApplyCliVisibility(AddJoinedValueFlag(
      check, flags, "--dump-factories-path",
      [options](const std::string& path) {
        options->dump_factories_path = path;
      },
      "dump all lint result factories to this file"));
}

// Each subcommand callback puts its result in exit_code. The option structs made here are held by
// shared pointers that the callbacks copy, because parsing starts after this function returns.
// context and exit_code are captured by reference, so the caller must keep both alive until
// parsing has ended.
void AddSubcommands(context::AppContext& context, CLI::App& root,
                    base::CliCommand check, int& exit_code,
                    const std::shared_ptr<ClientOptions>& options,
                    const std::shared_ptr<process::Options>& daemon_options,
                    const std::shared_ptr<JoinedValueFlags>& flags) {
  base::CliCommand upgrade = check.add_subcommand(
      "upgrade", "deprecated: upgrade all linters to latest versions");
  base::ApplyCliVisibility(upgrade, base::CliVisibility::kHidden);
  upgrade->callback([&context, &exit_code] {
    base::PrintError(context.out.stream(), context.color,
                     "'torvy check upgrade' is deprecated. Please use 'torvy "
                     "upgrade --filter=check' instead");
    exit_code = 1;
  });

  auto annotate_file = std::make_shared<std::filesystem::path>();
  base::CliCommand annotate = check.add_subcommand(
      "github_annotate", "upload a previously saved annotation file to github");
  // A missing argument or a file that does not exist is reported as a parse error, so the callback
  // can count on a path that existed at that moment.
  annotate
      ->add_option("file", *annotate_file,
                   "annotations saved earlier with --github-annotate-file")
      ->required()
      ->check_existing_file();
  // CheckCallback returns early when a subcommand is present and so does not apply the joined
  // flags. Without applying them here, the details URL would be lost.
  annotate->callback([&context, &exit_code, annotate_file, options, flags] {
    // The details link of `check` is given before this subcommand.
    ApplyJoinedValueFlags(*flags);
    exit_code = GithubAnnotate(context, *options, *annotate_file);
  });

  auto enable_options = std::make_shared<EnableDisableOptions>();
  base::CliCommand enable = check.add_subcommand("enable", "enable linters");
  enable->add_option("linters", enable_options->linters, "linter(s) to enable");
  base::ApplyCliVisibility(
      enable->add_flag("--bypass-validated", enable_options->bypass_validated,
                       "bypass querying for validated linters"));
  enable->callback([&context, &exit_code, enable_options, daemon_options] {
    exit_code = EnableLinters(context, *enable_options, *daemon_options);
  });

  // Separate from enable_options, so linters named for one subcommand cannot show up in the other.
  auto disable_options = std::make_shared<EnableDisableOptions>();
  base::CliCommand disable = check.add_subcommand("disable", "disable linters");
  disable->add_option("linters", disable_options->linters,
                      "linter(s) to disable");
  disable->callback([&context, &exit_code, disable_options, daemon_options] {
    exit_code = DisableLinters(context, *disable_options, *daemon_options);
  });

  base::CliCommand list =
      check.add_subcommand("list", "list all available linters");
  list->callback([&context, &exit_code, options, daemon_options] {
    exit_code = ListLinters(context, *options, *daemon_options);
  });

  SetupCliFormatStdin(context, root);

  base::CliCommand query = check.add_subcommand(
      "query", "get a summary of which linters will run on which files");
  base::ApplyCliVisibility(query, base::CliVisibility::kHidden);
  query->callback([&context, &exit_code, options, daemon_options] {
    exit_code = QueryLinters(context, *options, *daemon_options);
  });

  auto upload_options = std::make_shared<CheckUploadOptions>();
  auto results = std::make_shared<std::string>();
  base::CliCommand raw = check.add_subcommand("get-latest-raw-output",
                                              "get latest raw check output");
  // This fills upload_options, not the token field of `check`. It is required, but TORVY_TOKEN
  // counts as giving it.
  raw->add_option("--token", upload_options->api_token, "torvy api token")
      ->envname("TORVY_TOKEN")
      ->required();
  raw->add_option("--series", upload_options->series_name,
                  "series name to get results for")
      ->required();
  raw->add_option("results", *results, "file to write serialized factories to")
      ->required();
  base::ApplyCliVisibility(raw, base::CliVisibility::kHidden);
  raw->callback([&context, &exit_code, upload_options, results] {
    exit_code = GetLatestRawOutput(context, *upload_options, *results);
  });

  auto finalize_options = std::make_shared<FinalizeOptions>();
  base::CliCommand finalize = check.add_subcommand(
      "finalize-github-check-run", "finalize a GitHub check run");
  finalize
      ->add_option("--target", finalize_options->target,
                   "GitHub repo containing the check run to finalize")
      ->required();
  finalize
      ->add_option("--check_run_id", finalize_options->check_run_id,
                   "check run to finalize")
      ->required();
  finalize->add_option("--token", finalize_options->token, "torvy api token")
      ->envname("TORVY_TOKEN")
      ->required();
  base::ApplyCliVisibility(finalize, base::CliVisibility::kHidden);
  finalize->callback([&context, &exit_code, finalize_options] {
    exit_code = FinalizeGithubCheckRun(context, *finalize_options);
  });
}

}  // namespace

// Registers `check` on the root app and returns the options that parsing will fill, so they hold
// just defaults until the caller parses. The callbacks keep references to context and exit_code,
// and both must outlive the parse.
std::shared_ptr<ClientOptions> SetupCliCheck(
    context::AppContext& context, CLI::App& root,
    base::OptionsValidator& validator, int& exit_code,
    const std::shared_ptr<process::Options>& daemon_options) {
  auto options = std::make_shared<ClientOptions>();
  const base::CliCommand check =
      base::CliCommand(root).add_subcommand("check", "universal code checker");
  SetupCliCommon(options, "check", context, check.app(), validator);
  // Shared because two callbacks read the list during parsing: the one of `check` and the one of
  // github_annotate. The two Add functions below fill it before either can run.
  auto flags = std::make_shared<JoinedValueFlags>();
  AddCiFlags(check, options, context, *flags);
  AddUploadAndFactoryFlags(check, options, *flags);
  // Runs once the whole command line has been parsed, when it is known whether a subcommand was
  // given, which CheckCallback tests first.
  check->final_callback([&context, &exit_code, options, daemon_options, check,
                         flags] {
    CheckCallback(context, exit_code, *options, daemon_options, check, *flags);
  });
  AddSubcommands(context, root, check, exit_code, options, daemon_options,
                 flags);
  return options;
}

}  // namespace torvy::cli::lint
