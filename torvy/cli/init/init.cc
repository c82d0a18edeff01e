/*
 * Implements `torvy init`, which writes a first .torvy/torvy.yaml, has the daemon choose and apply
 * linters, and reports the outcome. SetupCliInit registers the flags and a callback. Callback
 * finds the root, refuses unsuitable places and prepares a context for that root. Run then does
 * the work and hands back an exit code with analytics properties, which Callback sends. Within Run
 * the order matters: the head commit is checked before .torvy is created, and the seed config is
 * on disk before the daemon is contacted.
 */
#include "torvy/cli/init/init.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <git2.h>
#include <grpcpp/channel.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/options_validator.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/analytics/analytics.h"
#include "torvy/cli/clients/release_version_client.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/single_player.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/init/first_scan.h"
#include "torvy/cli/init/init_options.h"
#include "torvy/cli/init/init_properties.h"
#include "torvy/cli/init/section_comments.h"
#include "torvy/cli/init/seed_config.h"
#include "torvy/cli/launchdarkly/launchdarkly.h"
#include "torvy/cli/log.h"
#include "torvy/cli/logging/logging.h"
#include "torvy/cli/login/login.h"
#include "torvy/cli/plugins/plugin_version.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/log_stream.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/cli/sentry/reports.h"
#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/cli/telemetry/telemetry.h"
#include "torvy/cli/tui/progress_bar.h"
#include "torvy/cli/upgrade/client/client.h"
#include "torvy/cli/upgrade/client/post_upgrade.h"
#include "torvy/cli/upgrade/offer/builtin_actions.h"
#include "torvy/cli/upgrade/proto/v1/service.grpc.pb.h"
#include "torvy/cli/upgrade/self_update/self_update.h"
#include "torvy/cli/upgrade/upgrade_state.h"
#include "torvy/cli/upgrade/upgrade_summary.h"

namespace torvy::cli {
namespace {

namespace fs = std::filesystem;
namespace upb = upgrade::proto::v1;

// The signed release information of the running version, for a program the
// launcher did not install (one built from source, say): the release site's
// when it announces this very version. Otherwise nothing, and `why` says so.
std::optional<std::string> FetchRunningReleaseInfo(std::string& why) {
  namespace su = upgrade::self_update;
  const base::Version running = base::CliVersion();
  // Only a staging build asks for the staging name; the other release types read "latest".
  const std::string_view name =
      base::GetReleaseType() == base::ReleaseType::kStaging ? "latest-staging"
                                                            : "latest";
  try {
    const su::ReleaseSite site = su::DefaultReleaseSite();
    const net::HttpResponse info = su::DownloadReleaseFile(site, name);
    // The signature comes as a header of the same response, so one download yields both the body
    // and what it is checked against.
    const auto signature = info.headers.find(std::string(su::kSignatureHeader));
    if (signature == info.headers.end()) {
      // Thrown inside the try so that the handler below words `why` in the same way as for a
      // failed download or a body that does not parse.
      throw std::runtime_error("the release information carries no signature");
    }
    // Stands before the parsing, so that the version is read from a body whose signature has been
    // checked first.
    su::VerifyReleaseSignature(info.body, signature->second,
                               site.public_key_pem);
    const std::string version =
        YAML::Load(info.body)["version"].as<std::string>();
    // Compares parsed versions, not text. Information for another release is of no use here: a
    // running 1.2.0 against a signed 1.3.0 returns nothing, and `why` names both versions.
    if (base::Version::Parse(version) == running) return info.body;
    why = fmt::format(
        "this Torvy ({}) was not installed by the launcher, and the signed "
        "release information on the release site is for {}",
        running.ToString(), version);
  } catch (const std::exception& e) {
    why = fmt::format(
        "this Torvy ({}) was not installed by the launcher, and the signed "
        "release information could not be read: {}",
        running.ToString(), e.what());
  }
  return std::nullopt;
}
using init::InitOptions;

constexpr char kCheckingDocs[] = "https://docs.torvy.dev/check";
constexpr char kDocsHome[] = "https://docs.torvy.dev";
constexpr char kSinglePlayerDocs[] = "https://docs.torvy.dev/single-player";
constexpr char kAlreadyEnabled[] = "Torvy is already enabled in this repo";
constexpr char kNotAtRoot[] =
    "Torvy can only init if it's run at the root of a git repo";

constexpr fmt::text_style kBold = fmt::emphasis::bold;
constexpr fmt::text_style kGrey = fmt::fg(fmt::terminal_color::bright_black);
constexpr fmt::text_style kLink =
    fmt::fg(fmt::terminal_color::bright_black) | fmt::emphasis::underline;

struct RunOptions {
  // Empty when there is no repository with a working tree around the current directory; `root` is
  // then the current directory itself.
  std::optional<std::string> git_workdir;
  fs::path root;
  // Taken at the start of Callback, so the duration in the analytics properties includes the time
  // spent on the login prompt.
  std::chrono::steady_clock::time_point start_time;
};

struct RunResult {
  int exit_code = 0;
  // Callback adds `exit_code` before it sends these, so an early return may leave them empty.
  analytics::PropertyMap properties;
};

// Text under `style` when the context styles its output.
template <typename... Args>
std::string Styled(int color, const fmt::text_style& style,
                   fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (color != 1) return text;
  // The finished text goes through "{}" so that braces in the inserted values are not read as a
  // format string a second time.
  return fmt::format(style, "{}", text);
}

bool IsTerminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

// The working directory of the repository around `dir`, without a trailing
// separator; nothing for a bare repository or none.
std::optional<std::string> FindGitWorkdir(const fs::path& dir) {
  // libgit2 must be initialised before any other of its functions is called.
  git::EnsureLibgit2Initialized();
  git_repository* raw = nullptr;
  // Without flags libgit2 looks in `dir` and then in its parents, so init also finds the
  // repository from a subdirectory; Callback refuses that case with a message of its own.
  if (git_repository_open_ext(&raw, dir.c_str(), 0, "/") != 0) {
    return std::nullopt;
  }
  // Takes over the handle, so that each return below releases it.
  git::RepositoryPtr repository(raw);
  if (git_repository_is_bare(raw)) return std::nullopt;
  const char* workdir = git_repository_workdir(raw);
  if (workdir == nullptr) return std::nullopt;
  // Copied, because the pointer belongs to the repository, which is released on return. The loop
  // then turns "/work/app/" into "/work/app" and, through its length test, keeps a lone "/".
  std::string path = workdir;
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// Compares the paths as text without asking the file system, so two names that meet only through a
// symbolic link count as different. "/work/./app" and "/work/app" agree once normalised.
bool SamePath(const fs::path& a, const fs::path& b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal() ||
         std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Goes on to the login only when input and output are terminals, telemetry is not off, the flag
// service requires a login and the user is not logged in yet. A skipped or failed login is
// recorded as an event and does not stop init, as nothing is returned to the caller.
void LoginGate(context::AppContext& context) {
  if (!IsTerminal(context.out.stream()) || !IsTerminal(context.in.stream())) {
    return;
  }
  if (base::ReadEnvEnum(context.IsTelemetryEnabled(), "TORVY_TELEMETRY") ==
      base::TelemetryMode::OFF) {
    return;
  }
  launchdarkly::FlagClient* flags = launchdarkly::GetClient();
  // Without a flag client no login is required, and the default of false gives the same answer
  // when the flag has no value.
  if (flags == nullptr ||
      !flags->BoolVariation(launchdarkly::kRequireLoginFlag, false)) {
    return;
  }
  if (login::GetWhoAmi(context).status == login::LoginStatus::kLoggedIn) {
    telemetry::TrackEvent(context, "init-login",
                          {{"status", std::string("already_logged_in")}});
    return;
  }
  std::FILE* out = context.out.stream();
  base::PrintStyled(context.color, out, kBold, "{}", "\nWelcome to Torvy!\n\n");
  std::fputs(
      " The Torvy CLI provides multi-language static analysis, formatting, "
      "image\n optimization, and more. You can use it alone, but it's built "
      "for teams; see\n ",
      out);
  base::PrintStyled(context.color, out, kLink, "{}", kCheckingDocs);
  std::fputs(" for more info.\n\n", out);
  telemetry::TrackEvent(context, "init-login-started", {});
  base::PrintStyled(context.color, out, kBold, "{}", "\nSign up or log in\n\n");
  // Sends the welcome text out before Login starts to wait for the user.
  std::fflush(out);
  const login::LoginResult result = login::Login(
      context,
      " To use all of Torvy's features, open the following url (expires in "
      "15min)",
      /*allow_skip=*/true);
  const std::string error = result.error.value_or("unknown error");
  analytics::PropertyMap properties;
  switch (result.status) {
    case login::LoginStatus::kLoggedIn:
      properties["status"] = std::string("logged_in");
      break;
    case login::LoginStatus::kSkipped:
      properties["status"] = std::string("skipped");
      break;
    case login::LoginStatus::kFailed:
      properties["status"] = std::string("error");
      properties["error_message"] = error;
      break;
    default:
      properties["status"] = std::string("logged_out");
      properties["error_message"] = error;
      break;
  }
  telemetry::TrackEvent(context, "init-login", properties);
  std::fputs("\n", out);
  std::fflush(out);
}

RunResult AlreadyInitialised(context::AppContext& context,
                             const InitOptions& options, const fs::path& root) {
  std::FILE* out = context.out.stream();
  // The dry run leaves the exclude file alone and only tells whether there is something to ask
  // about. The real removal happens after the user has agreed.
  if (config::TryRemoveDotTorvyFromGitExclude(root, /*dry_run=*/true) == 0) {
    bool share = false;
    std::fflush(out);
    base::Tty(base::File::Duplicate(context.in, "r"),
              base::File::Duplicate(context.out, "w"))
        .Confirm(
            "Torvy is initialized, but is currently excluded from your Git "
            "repository. Would you like to add it?",
            share);
    // Any result but 2 counts as done. After a 2, or when the user declines, control falls through
    // to the ordinary answer for an existing config.
    if (share &&
        config::TryRemoveDotTorvyFromGitExclude(root, /*dry_run=*/false) != 2) {
      base::PrintSuccess(out, context.color, "{}",
                         "Torvy is now being shared with the rest of your "
                         "repository.");
      return {.exit_code = 0, .properties = {}};
    }
  }
  // The same state gives exit code 0 and a plain message with --allow-existing, and exit code 1
  // and an error without it, so a script can run init repeatedly with the flag.
  if (options.allow_existing) {
    base::PrintMessage(out, "{}", kAlreadyEnabled);
    return {.exit_code = 0, .properties = {}};
  }
  base::PrintError(out, context.color, "{}", kAlreadyEnabled);
  base::PrintMessage(
      out, "{}",
      "Run `torvy check` to check your changes (`torvy check --all` checks "
      "every file). `torvy init --allow-existing` makes this no error, and "
      "`torvy init --force` writes a new .torvy/torvy.yaml.");
  return {.exit_code = 1, .properties = {}};
}

std::string EnableSummary(int color, const UpgradeState& state) {
  std::ostringstream text;
  // One entry gives "1 linter was enabled"; any other count, including 0, takes the plural, and
  // the heading is printed even when the list below it is empty.
  const size_t count = state.check_enables.size();
  text << Styled(color, fmt::fg(fmt::terminal_color::green) | kBold, "\n✔ ");
  text << Styled(color, kBold, "{} {} enabled ", count,
                 count == 1 ? "linter was" : "linters were");
  text << Styled(color, kGrey, "(") << Styled(color, kLink, ".torvy/torvy.yaml")
       << Styled(color, kGrey, ")\n\n");
  for (const auto& [name, entry] : state.check_enables) {
    // The map key serves as the name of a linter that has no display name.
    text << "  " << entry.linter.display_name.value_or(name);
    // value_or yields a new string here; binding it to a const reference keeps it alive until the
    // end of the iteration.
    const std::string& version = entry.linter.latest.value_or("");
    text << (version.empty() ? Styled(color, kGrey, "")
                             : Styled(color, kGrey, " {}", version));
    PrintFileTypeCounts(color, text, entry.file_type_counts);
    if (const std::optional<std::string> config = LinterConfigLabel(entry)) {
      text << Styled(color, kGrey, " (created {})", *config);
    }
    text << "\n";
    if (entry.note) {
      text << Styled(color, kGrey, "    {}\n",
                     base::HarmlessText(*entry.note, false));
    }
  }
  return text.str();
}

// The linters the repository calls for that init left off, and why.
std::string NotEnabledSummary(int color, const UpgradeState& discovered) {
  std::string text;
  for (const auto& [name, entry] : discovered.check_not_enabled) {
    text += Styled(color, kGrey, "  not enabled: {}\n", entry.error_message);
  }
  // Stays empty when no linter was left off, so that no stray blank line is printed; otherwise one
  // blank line closes the list.
  return text.empty() ? text : text + "\n";
}

void PrintNextSteps(context::AppContext& context, bool single_player) {
  const int color = context.color;
  // The whole text is gathered first and written with one call, with Styled deciding piece by
  // piece whether escape codes go in.
  std::string text = Styled(color, kBold, "\nNext Steps\n\n");
  if (single_player) {
    text += Styled(color, kBold, " 1. Share Torvy with your team\n");
    text += Styled(color, kGrey,
                   "    Torvy is currently in single-player mode.\n    Learn "
                   "more at ");
    text += Styled(color, kLink, "{}", kSinglePlayerDocs);
    text += "\n\n";
    text += Styled(color, kBold, " 2. Get help and give feedback\n");
    text += Styled(color, kGrey, "    Join the Torvy community at ");
    text += Styled(color, kLink, "{}", clients::CommunityUrl());
    text += "\n\n";
  } else {
    text += Styled(color, kBold, " 1. Read documentation\n");
    text += Styled(color, kGrey, "    Our documentation can be found at ");
    text += Styled(color, kLink, "{}", kDocsHome);
    text += "\n\n";
    text += Styled(color, kBold, " 2. Get help and give feedback\n");
    text += Styled(color, kGrey, "    Join the Torvy community at ");
    text += Styled(color, kLink, "{}", clients::CommunityUrl());
    text += "\n";
  }
  context.out.Write(text);
  std::fflush(context.out.stream());
}

void FormatConfigFiles(context::AppContext& context,
                       const process::DaemonConnection& daemon,
                       const UpgradeState& state) {
  std::vector<base::RelativePath> files = GetLinterConfigFiles(state);
  // Added to whatever files `state` names, so torvy.yaml is formatted even when no linter brought
  // a config file of its own.
  files.emplace_back(fs::path(".torvy") / "torvy.yaml");
  FormatConfigs(context, daemon.channel, files, "cli/init");
}

// Works in stages: refuse an existing config or a repository without a commit, gather the seed
// settings, write the seed, let the daemon choose and apply linters, then report and offer the
// extras. Exceptions from the daemon calls are not caught here and reach the caller.
RunResult Run(context::AppContext& context,
              const std::shared_ptr<process::Options>& daemon_options,
              const std::shared_ptr<InitOptions>& shared_options,
              const RunOptions& run) {
  const InitOptions& options = *shared_options;
  std::FILE* out = context.out.stream();
  const fs::path settings_dir = run.root / ".torvy";
  const fs::path config_file = settings_dir / "torvy.yaml";

  std::error_code error;
  // This overload reports errors through `error` and does not throw. A missing file gives
  // not_found, and both that and none let init go on; anything else at this path, even a
  // directory, counts as an existing config unless --force is given.
  const fs::file_status status = fs::status(config_file, error);
  if (status.type() != fs::file_type::none &&
      status.type() != fs::file_type::not_found && !options.force) {
    return AlreadyInitialised(context, options, run.root);
  }

  // Kept until the end: the daemon's choices come from this commit's files.
  std::unique_ptr<source_control::Commit> head;
  try {
    std::shared_ptr<source_control::SourceControl> source =
        context.TryGetSourceControl();
    // Missing source control and a missing commit are both turned into exceptions, so that a
    // single handler prints the message and returns before .torvy is created.
    if (source == nullptr) throw std::runtime_error("no source control");
    head = source->GetHeadCommit();
    if (head == nullptr) throw std::runtime_error("no head commit");
  } catch (const std::exception& e) {
    CLI_LOG(debug, "No head commit: {}", e.what());
    base::PrintError(
        out, context.color,
        "{}, unable to analyze files. `torvy init` enables linters "
        "automatically based on the contents of your repo, so you must have "
        "something in your repo for it to work.",
        run.git_workdir ? "No committed files in repo" : "No files in repo");
    return {.exit_code = 1, .properties = {}};
  }

  // Comes after the checks above, so that nobody is asked to log in for a repository that init
  // then refuses.
  if (!options.vscode) LoginGate(context);

  fs::create_directories(settings_dir, error);

  init::SeedSettings seed_settings{
      .lock = options.lock,
      .release = base::GetReleaseType(),
      .version_file = config::GetCliVersionDir() / "version",
      .plugin_source = std::nullopt};
  // Said once, whether this process or the daemon went without the answer.
  std::set<std::string> notices;
  {
    const auto start = std::chrono::steady_clock::now();
    GetReleaseRunner runner = clients::MakeReleaseRunner(context);
    // Looked up here because the seed config needs a plugin source before there is any daemon
    // connection to ask through.
    seed_settings.plugin_source =
        plugins::DefaultPluginSource(runner, run.root);
    if (std::optional<std::string> notice =
            clients::UnansweredLookupNotice(start)) {
      base::PrintWarning(context.NoticeStream(), context.color, "{}", *notice);
      notices.insert(*notice);
    }
  }
  // The version file stands for an install by the launcher. When it is absent, --lock needs the
  // signed information from the release site; a development build skips the download, as does a
  // run without --lock.
  if (options.lock && !base::IsDevelopmentBuild(base::CliVersion()) &&
      !fs::exists(seed_settings.version_file, error)) {
    std::string why;
    seed_settings.release_info = FetchRunningReleaseInfo(why);
    // Returning here, ahead of WriteSeedFiles, means that a --lock which cannot be honoured does
    // not leave a new config without its digests.
    if (!seed_settings.release_info) {
      base::PrintError(out, context.color,
                       "Cannot pin the release digests with --lock: {}.", why);
      return {.exit_code = 1, .properties = {}};
    }
  }
  config::proto::v1::TorvyConfig seed;
  try {
    // Only the digest error becomes a message and exit code 1; any other exception goes on to the
    // caller.
    seed = init::BuildSeedConfig(seed_settings);
  } catch (const init::ReleaseDigestsError& e) {
    base::PrintError(out, context.color,
                     "Cannot pin the release digests with --lock: {}.",
                     e.what());
    return {.exit_code = 1, .properties = {}};
  }
  // Uses the settings directory of the prepared context when it has paths, and otherwise the
  // .torvy directory under the root.
  const fs::path gitignore = context.paths
                                 ? context.paths->settings_dir / ".gitignore"
                                 : settings_dir / ".gitignore";
  // Has to come before the daemon is asked for upgrades, because the daemon then applies them to
  // this torvy.yaml and says whether it updated the file.
  init::WriteSeedFiles(config_file, init::SeedConfigText(seed), gitignore);

  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, *daemon_options);
  // Declared at this level so that the log is streamed until Run returns. A stream that cannot be
  // opened costs a warning in the log, and init goes on without it.
  std::unique_ptr<process::DaemonLogStream> daemon_log;
  if (context.options.debug && context.HasTorvyYaml()) {
    try {
      daemon_log = std::make_unique<process::DaemonLogStream>(
          context, *daemon_options, std::string(logging::kDaemonLoggerName));
    } catch (const std::exception& e) {
      CLI_LOG(warn, "Could not stream the daemon's log: {}", e.what());
    }
  }
  const std::unique_ptr<upb::UpgradeService::Stub> stub =
      upb::UpgradeService::NewStub(daemon.channel);

  upb::GetAvailableUpgradesResponse available;
  {
    // Limited to this block, so that the progress display is gone before the notices and the
    // summary are printed.
    tui::ProgressBarProvider progress(1, "Initializing",
                                      context.options.ci_progress,
                                      context.options.no_progress);
    auto query = std::make_shared<ClientUpgradeOptions>();
    // Asks for the "check" scope alone; the two options below narrow the answer further to
    // formatters or linters that were detected in use.
    query->scopes = {"check"};
    query->only_detected_fmt = options.only_detected_formatters;
    query->only_detected_lint = options.only_detected_linters;
    GetAvailableUpgradesFromDaemon(
        *stub, query,
        progress.GrpcStatusStreamReader(available, /*check_status=*/true));
    // The stream reader fills `available` while the call runs, so the response must not be read
    // before this returns.
    progress.WaitForStop();
  }
  CLI_LOG(debug, "Calculated {} linters to enable",
          available.result().upgrades().check_enables_size());
  for (const std::string& notice : available.result().notices()) {
    // insert reports false for a text already in the set. A notice printed above by this process,
    // or one that the daemon lists twice, is therefore shown once.
    if (notices.insert(notice).second) {
      base::PrintWarning(context.NoticeStream(), context.color, "{}", notice);
    }
  }

  // The daemon's whole proposal is sent back to be applied; init makes no selection of its own in
  // between.
  const upb::ApplySpecifiedUpgradesResponse applied =
      ApplySpecifiedUpgradesViaDaemon(*stub, available.result().upgrades(),
                                      /*bleeding_edge=*/false, std::nullopt);
  if (!applied.updated_torvy_yaml()) {
    // Both states go into the report: `expected` is what the daemon proposed, `reported` what it
    // says it applied.
    UpgradeState expected;
    expected.FromUpgradeResult(available.result());
    UpgradeState reported;
    reported.FromUpgradeResult(applied.result());
    // Empty when the report yields no reference, in which case the message below leaves out the
    // bracket with the id.
    const std::optional<std::string> reference = sentry::TryReportMessage(
        fmt::format("Applying init changes failed when trying to apply: "
                    "{}\ngot: {}",
                    FormatUpgradeState(expected), FormatUpgradeState(reported)),
        "UpgradeClient could not apply changes during init",
        {{sentry::SentryTag::kCallsite, "init"}}, {});
    base::PrintError(
        out, context.color,
        "Something went wrong while creating .torvy/torvy.yaml - please reach "
        "out at {}{}",
        clients::CommunityUrl(),
        reference ? fmt::format(" (reference id: {})", *reference) : "");
    // Built from the proposed state, as the applied one did not reach torvy.yaml. The null stands
    // for the built-in actions, which have not been offered at this point.
    return {.exit_code = 1,
            .properties = init::BuildInitProperties(
                expected, run.start_time, std::chrono::steady_clock::now(),
                nullptr)};
  }

  // From here on the enabled linters are those that the daemon applied, while the list of linters
  // left off is still taken from its first answer, `available`.
  UpgradeState state;
  state.FromUpgradeResult(applied.result());
  // Runs before the formatting, so that the inserted comments are formatted together with the rest
  // of torvy.yaml.
  context.TryEditTorvyYaml(init::AddSectionComments);
  FormatConfigFiles(context, daemon, state);
  context.out.Write(EnableSummary(context.color, state));
  {
    UpgradeState discovered;
    discovered.FromUpgradeResult(available.result());
    context.out.Write(NotEnabledSummary(context.color, discovered));
  }
  std::fflush(out);
  // Taken before the questions and the scan that follow, so that the recorded duration does not
  // include the time a user spends on them.
  const auto end_time = std::chrono::steady_clock::now();

  // With --vscode init ends here: neither the built-in actions nor the scan is offered, and the
  // properties get a null in place of the offers.
  if (options.vscode) {
    PrintNextSteps(context, /*single_player=*/true);
    return {.exit_code = 0,
            .properties = init::BuildInitProperties(state, run.start_time,
                                                    end_time, nullptr)};
  }
  const OfferedActionsResult offered = OfferBuiltInActions(
      context,
      {.yes_to_all = options.yes_to_all, .no_to_all = options.no_to_all},
      *daemon_options);
  // Comes after the linters have been applied and their configs formatted, so that the scan works
  // with the finished setup.
  init::MaybeRunRepoScan(context, *daemon_options, shared_options);
  PrintNextSteps(context, /*single_player=*/false);
  return {.exit_code = 0,
          .properties = init::BuildInitProperties(state, run.start_time,
                                                  end_time, &offered)};
}

// Returns the exit code of the command. A refusal here returns 1 without an event; once Run has
// returned, its result is tracked whatever the exit code.
int Callback(context::AppContext& context,
             const std::shared_ptr<process::Options>& daemon_options,
             const std::shared_ptr<InitOptions>& options,
             base::CliOption single_player_option) {
  // --vscode turns on single-player mode only when that flag was not given at all. The count tells
  // an explicit --single-player-mode=false, which is respected, from a flag left out.
  if (options->vscode && single_player_option->count() == 0) {
    options->single_player_mode = true;
  }
  RunOptions run;
  run.start_time = std::chrono::steady_clock::now();
  const fs::path cwd = fs::current_path();
  run.git_workdir = FindGitWorkdir(cwd);
  run.root = run.git_workdir ? fs::path(*run.git_workdir) : cwd;

  std::FILE* out = context.out.stream();
  // The exclude entry is added before Run creates .torvy, so that git does not list the new
  // directory as untracked in the meantime. Only a result of 2 stops init.
  if (options->single_player_mode &&
      config::TryAddDotTorvyToGitExclude(run.root) == 2) {
    base::PrintError(out, context.color, "{}",
                     "Please run `torvy init` to initialize Torvy (cannot "
                     "initialize silently here).");
    return 1;
  }
  // Outside a repository --force lets init use the current directory as the root. Inside one the
  // command must run at the top: in /work/app/src with the root /work/app it is refused, with or
  // without --force.
  if (!run.git_workdir) {
    if (!options->force) {
      base::PrintError(out, context.color, "{}",
                       context::kNotInRepositoryMessage);
      return 1;
    }
  } else if (!SamePath(run.root, cwd)) {
    base::PrintError(out, context.color, "{}", kNotAtRoot);
    return 1;
  }

  // A second context built around `run.root`. It takes over the options and the colour setting of
  // the caller's context, and the events and output from here on go through it.
  std::unique_ptr<context::AppContext> prepared = context::PrepareAppContext(
      {.start_dir = run.root,
       .mode = context::RunMode::kClient,
       .kind = run.git_workdir ? context::RepoKind::kNone
                               : context::RepoKind::kTorvy});
  prepared->options = context.options;
  prepared->color = context.color;
  // Comes before the first event tracked on this context, so that telemetry has the command line
  // by then.
  telemetry::GetTelemetry(*prepared, options->command_line);

  if (options->vscode) {
    telemetry::TrackEvent(*prepared, "init-vscode-requested", {});
  }
  RunResult result = Run(*prepared, daemon_options, options, run);
  result.properties["exit_code"] = std::to_string(result.exit_code);
  telemetry::TrackEvent(*prepared, "init", result.properties);
  // A run with --vscode sends this second event beside the general one, with the same properties.
  if (options->vscode) {
    telemetry::TrackEvent(*prepared, "init-vscode", result.properties);
  }
  std::fflush(prepared->out.stream());
  return result.exit_code;
}

}  // namespace

// Only registers the command. Nothing of init runs until the command line has been parsed and the
// final callback fires.
void SetupCliInit(context::AppContext& context, CLI::App& root_app,
                  int& exit_code,
                  std::shared_ptr<process::Options> daemon_options,
                  const std::string& command_line,
                  base::OptionsValidator& validator) {
  base::CliCommand root(root_app);
  // The flags below keep plain references to fields of this object. The lambdas that copy the
  // pointer keep it alive, and those references valid, after this function has returned.
  auto options = std::make_shared<InitOptions>();
  options->command_line = command_line;
  base::CliCommand command =
      root.add_subcommand("init", "setup torvy in this repo");
  command->add_flag("--lock", options->lock,
                    "add sha256s to torvy.yaml for additional verification");
  // A callback and not a bound field, because the two answers depend on each other: each flag sets
  // its own field and clears the other, so both are never true at once.
  base::CliOption yes = command->add_flag_callback(
      "-y,--yes-to-all,--check-sample",
      [options] {
        options->yes_to_all = true;
        options->no_to_all = false;
      },
      "answer yes to all init prompts");
  base::CliOption no = command->add_flag_callback(
      "-n,--no-to-all,--nocheck-sample",
      [options] {
        options->yes_to_all = false;
        options->no_to_all = true;
      },
      "answer no to all init prompts");
  base::CliOption single_player = command->add_flag(
      "--single-player-mode", options->single_player_mode,
      "initialize torvy with a gitignored config, run 'torvy config share' to "
      "undo");
  base::ApplyCliVisibility(command->add_flag("--vscode", options->vscode,
                                             "implies --single-player-mode"));
  base::CliOption force = command->add_flag("--force", options->force,
                                            "overwrite existing torvy.yaml");
  command->add_flag("--only-detected-formatters",
                    options->only_detected_formatters,
                    "Only enable formatters that are detected to be in use");
  command->add_flag("--only-detected-linters", options->only_detected_linters,
                    "Only enable linters that are detected to be in use");
  base::CliOption allow_existing = command->add_flag(
      "--allow-existing", options->allow_existing,
      "Allow init to run in an existing repo without returning an error");
  // --force overwrites an existing config while --allow-existing leaves it in place and succeeds,
  // so the two together have no consistent meaning.
  validator.MutuallyExclusive(force.get(), allow_existing.get(),
                              "cannot use --force with --allow-existing");
  validator.MutuallyExclusive(yes.get(), no.get(),
                              "cannot use --yes-to-all with --no-to-all");
  // CLI11 calls this after the parsing, when the options hold their final values. `context` and
  // `exit_code` are captured by reference, so the caller must keep both alive until then; the
  // shared pointers are copied.
  command->final_callback(
      [&context, &exit_code, daemon_options, options, single_player] {
        exit_code = Callback(context, daemon_options, options, single_player);
      });
}

}  // namespace torvy::cli
