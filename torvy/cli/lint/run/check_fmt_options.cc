/*
 * Registers the options that take a verb for their help text and turns some of their raw values
 * into the form a run uses. Plain options are bound straight to fields of ClientOptions, while
 * others go through callbacks that convert the value or change several fields at once. Options
 * that cannot be combined are handed to the validator in pairs. The remaining functions work on
 * filled options: one finds the index file git names in the environment, another reduces the flags
 * to a single run mode. An index file that does not exist is reported as a ValidationError in both
 * places that accept one.
 */
#include "torvy/cli/lint/run/check_fmt_options.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/options_validator.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/log.h"

namespace torvy::cli::lint {
namespace {

// The map is made on first use and deliberately not deleted, so the returned reference stays valid
// even while the program is shutting down.
const std::map<std::string, DiffMode>& DiffWords() {
  static const auto* const kWords =
      new std::map<std::string, DiffMode>{{"none", DiffMode::kNone},
                                          {"compact", DiffMode::kCompact},
                                          {"full", DiffMode::kFull}};
  return *kWords;
}

const std::map<std::string, CheckScope>& ScopeWords() {
  static const auto* const kWords = new std::map<std::string, CheckScope>{
      {"all", CheckScope::kAll}, {"security", CheckScope::kSecurity}};
  return *kWords;
}

// The --index-file value as stored: relative values are taken from the
// repository root (the current directory without a repository).
std::filesystem::path ResolveIndexFile(const context::AppContext& context,
                                       const std::string& value) {
  // With the repository at /w/repo, the value `idx` becomes /w/repo/idx, while /tmp/idx is kept as
  // it is. GitIndexFileOf resolves relative values differently, from the current directory.
  std::filesystem::path path(value);
  if (!path.has_root_directory()) {
    const std::filesystem::path base = context.paths
                                           ? context.paths->repo_root
                                           : std::filesystem::current_path();
    path = base / path;
  }
  // status() reports a missing path as not_found and throws for the
  // errors that are not about existence.
  if (!path.empty() &&
      !std::filesystem::exists(std::filesystem::status(path))) {
    throw base::OptionsValidator::ValidationError(
        {fmt::format("'{}' does not exist", path.string())});
  }
  CLI_LOG(info, "successfully parsed index-file {}", path.string());
  return path;
}

}  // namespace

// The environment variable is consulted just for --index without --index-file, so an explicit file
// wins over GIT_INDEX_FILE. An empty result means that no particular index file was named.
std::optional<std::filesystem::path> GitIndexFileOf(
    const ClientOptions& options) {
  if (!options.index || options.index_file) return options.index_file;
  const std::optional<std::string> value = config::GetEnv("GIT_INDEX_FILE");
  if (!value) return std::nullopt;
  // Git takes a relative value from the current directory; in a hook that
  // is the top of the work tree.
  const std::filesystem::path path = std::filesystem::absolute(*value);
  if (!std::filesystem::exists(std::filesystem::status(path))) {
    throw base::OptionsValidator::ValidationError(
        {fmt::format("'{}' (GIT_INDEX_FILE) does not exist", path.string())});
  }
  CLI_LOG(info, "using the index file {} that GIT_INDEX_FILE names",
          path.string());
  return path;
}

// The order matters: if both analyze and ci are set, the result is kAnalyze. With neither set, the
// run is an ordinary user run.
RunMode GetRunMode(const ClientOptions& options) {
  if (options.analyze) return RunMode::kAnalyze;
  if (options.ci) return RunMode::kCI;
  return RunMode::kUser;
}

// Puts a minus before the first item and after each comma. For example `eslint,shellcheck/SC2301`
// becomes `-eslint,-shellcheck/SC2301`, the form that --filter reads as exclusions.
std::string ExcludeToFilter(std::string_view exclude) {
  std::string filter = "-";
  for (char c : exclude) {
    filter += c;
    if (c == ',') filter += '-';
  }
  return filter;
}

// The verb goes into help texts, such as "check all files". Many options write directly into
// *options during parsing, so the caller must keep that object alive until then, and context as
// well, since callbacks hold a reference to it.
CLI::Option* SetupCliCommon(const std::shared_ptr<ClientOptions>& options,
                            std::string_view verb, context::AppContext& context,
                            CLI::App& app, base::OptionsValidator& validator) {
  ClientOptions& o = *options;
  const base::CliCommand command(app);
  base::CliOption all = command.add_flag(
      "-a,--all", o.all,
      fmt::format("{} all files instead of only changed files", verb));

  // Both act as the parser meets them, so that the last of --fix, --no-fix,
  // --analyze and the global --ci on the command line wins.
  auto set_autofix = [options, &context](AutofixMode mode) {
    // Choosing a fix mode also leaves analyze and CI mode. `--ci check --fix` therefore ends with
    // kApplyAll and ci off, whereas `check --fix --analyze` ends in analyze mode because the later
    // callback overwrites this one.
    options->autofix_mode = mode;
    options->analyze = false;
    context.options.ci = false;
  };
  base::CliOption fix =
      command
          .add_flag_callback(
              "-y,--fix",
              [set_autofix] { set_autofix(AutofixMode::kApplyAll); },
              "automatically apply all fixes without prompting")
          ->trigger_on_parse();
  command
      .add_flag_callback(
          "-n,--no-fix", [set_autofix] { set_autofix(AutofixMode::kSkipAll); },
          "don't automatically apply fixes")
      ->trigger_on_parse();

  command.add_flag("--include-existing-autofixes,--show-existing",
                   o.show_existing, "show autofixes for existing issues");
  command.add_flag(
      "--ignore-git-state", o.ignore_git_state,
      "run linters even if a merge, rebase, or revert is in progress");
  // take_all keeps every path even if the app's default policy is to keep the last value of a
  // repeated option. Under such a policy `check a.sh b.sh` would otherwise lose a.sh.
  base::CliOption paths =
      command
          .add_option("paths", o.paths,
                      fmt::format("files or directories to {} (if omitted, "
                                  "{}s all changed files)",
                                  verb, verb))
          ->type_name("TEXT")
          ->take_all();
  command.add_flag("--force", o.force, "run on all files, even if ignored");
  command
      .add_option("--diff", o.diff_mode,
                  "diff printing mode {none | compact | full}")
      // Names in any case, or the number of a listed value. The help
      // already lists the names, so the check describes none of its own.
      ->transform_checked(DiffWords(), /*ignore_case=*/true,
                          /*described=*/false)
      ->type_name("ENUM")
      ->default_str("compact");
  command.add_option(
      "--filter", o.filter,
      "comma separated list of linters and/or issue codes to include or "
      "exclude (use minus to exclude, e.g. '-eslint,-shellcheck/SC2301')");
  // Writes the same field as --filter and replaces its content, so the two are not merged when
  // both are given.
  command.add_option_function<std::string>(
      "--exclude",
      [options](const std::string& value) {
        options->filter = ExcludeToFilter(value);
      },
      "shorthand for an inverse --filter");
  // Needs take_all for the same reason as the paths: each use adds another pattern.
  command
      .add_option("--ignore", o.ignore,
                  "Glob pattern to exclude files from linting (e.g. "
                  "'docs/**/*.md')")
      ->take_all();
  command.add_flag("--cache", o.cache,
                   "disable to skip cache for all check actions");
  // Zero jobs is refused while parsing. The upper bound is the largest 32-bit unsigned value.
  command
      .add_option("-j,--jobs", o.jobs,
                  "number of concurrent jobs (does not affect background "
                  "linting)")
      ->check_range(1, 4294967295U);
  // Just the number is stored here. The implied --all and --no-fix are worked out later in the
  // run, once it is known whether paths were given.
  command
      .add_option("--sample", o.sample,
                  "run each linter on N files (implies --no-fix and --all if "
                  "no paths are given)")
      ->type_name("UINT");
  command.add_option(
      "--upstream", o.upstream,
      "upstream branch used to compute changed files (autodetected by "
      "default)");
  command
      .add_option("--scope", o.scope, "scope of checks to run {all | security}")
      ->transform_checked(ScopeWords(), /*ignore_case=*/true,
                          /*described=*/false)
      ->type_name("ENUM")
      ->default_str("all");
  command.add_flag("--print-failures", o.print_failures,
                   "print any failures that occur (default on for --ci)");
  base::CliOption index =
      command.add_flag("--index", o.index, "run linter on git-indexed files");
  // The value is resolved and checked in the callback, so a wrong path ends the run before the
  // command's own callback starts.
  base::CliOption index_file = command.add_option_function<std::string>(
      "--index-file",
      [options, &context](const std::string& value) {
        options->index_file = ResolveIndexFile(context, value);
      },
      "run linter on git-indexed files based on specified index");
  base::CliOption commit_ref = command.add_option(
      "--commit-ref", o.commit_ref,
      "commit ref to lint (instead of current working tree)");
  base::CliOption pre_push = command.add_option(
      "--commit-ref-from-pre-push", o.commit_ref_from_pre_push,
      "commit ref to lint from the stdin of a pre-push git hook (instead of "
      "current working tree)");

  // The option handles were kept for these pairs. An index and a commit are different sources of
  // file content, so --index and --index-file each exclude both commit options, and those two
  // exclude each other. --index together with --index-file is allowed, and GitIndexFileOf then
  // returns the given file.
  validator.MutuallyExclusive(all.get(), paths.get(),
                              "--all is incompatible with explicit file paths");
  validator.MutuallyExclusive(index.get(), commit_ref.get(),
                              "--index is incompatible with --commit-ref");
  validator.MutuallyExclusive(
      index.get(), pre_push.get(),
      "--index is incompatible with --commit-ref-from-pre-push");
  validator.MutuallyExclusive(index_file.get(), commit_ref.get(),
                              "--index-file is incompatible with --commit-ref");
  validator.MutuallyExclusive(
      index_file.get(), pre_push.get(),
      "--index-file is incompatible with --commit-ref-from-pre-push");
  validator.MutuallyExclusive(
      commit_ref.get(), pre_push.get(),
      "--commit-ref is incompatible with --commit-ref-from-pre-push");

  // Taken when the command is set up, not when it is parsed, and assigned first because
  // default_str below shows it in the help. A --root on the command line replaces it and must name
  // an existing directory.
  o.root = std::filesystem::current_path();
  base::ApplyCliVisibility(
      command.add_option("-r,--root", o.root, "root dir of the git repository")
          ->check_existing_directory()
          ->default_str(o.root.string()));
  // The option for --fix is returned so that a caller can adjust it further. It belongs to the
  // app, and SetupCliCheck ignores it.
  return fix.get();
}

}  // namespace torvy::cli::lint
