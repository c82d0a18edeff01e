#include "torvy/cli/lint/run/run.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <git2.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "torvy/base/cli/command.h"
#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/client/client_stub.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/lint/run/check_fmt_options.h"
#include "torvy/cli/lint/run/check_modes.h"
#include "torvy/cli/lint/run/repo_paths.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/launch.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/source_control/git_branch_state.h"
#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/tui/progress_bar.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

// A push of some hundred thousand refs stays below it.
constexpr size_t kPrePushInputLimit = size_t{16} << 20;
constexpr std::string_view kDeletedRef =
    "0000000000000000000000000000000000000000";

// The fields of a pre-push line, split at every single space.
std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return fields;
}

// Whether `ref` names a commit once its tags are peeled: a branch, or a
// lightweight or annotated tag of a commit. A tag of a tree or a blob
// names none. Throws git::Exception when git finds no object by that name.
bool NamesCommit(const std::filesystem::path& root, const std::string& ref) {
  git::EnsureLibgit2Initialized();
  git_repository* raw = nullptr;
  git::CheckOpen(
      git_repository_open_ext(&raw, root.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                              nullptr),
      root);
  git::RepositoryPtr repository(raw);
  git_object* object = nullptr;
  git::Check(git_revparse_single(&object, repository.get(), ref.c_str()));
  git::ObjectPtr owned(object);
  git_object* commit = nullptr;
  if (git_object_peel(&commit, object, GIT_OBJECT_COMMIT) != 0) return false;
  git::ObjectPtr owned_commit(commit);
  return true;
}

// Whether the repository at `root` has no commit yet (HEAD names a branch
// that does not exist).
bool HasNoCommit(const std::filesystem::path& root) {
  try {
    git::GitClient client(root);
    return git_repository_head_unborn(client.repository()) == 1;
  } catch (const std::exception&) {
    return false;
  }
}

// Whether `line` of a pre-push input names a ref to check: not a deleted
// ref, nor a tag of anything but a commit. An annotated tag is checked as
// the commit it points at: it takes that commit to the remote.
bool IsCheckedRef(context::AppContext& context, const std::string& line,
                  const std::vector<std::string>& fields) {
  if (fields.size() >= 2 && fields[1] == kDeletedRef) {
    CLI_LOG(info, "Deleting a ref; not linting");
    return false;
  }
  bool commit = true;
  try {
    commit = !context.paths || NamesCommit(context.paths->repo_root, fields[0]);
  } catch (const git::Exception& e) {
    throw base::SituationException(
        fmt::format("The pre-push input line '{}' names no commit git can "
                    "find ({}); git gives '<local ref> <local object> <remote "
                    "ref> <remote object>'",
                    line, e.what()));
  }
  if (!commit) {
    CLI_LOG(info, "Pushed ref {} names no commit; not linting", fields[0]);
    return false;
  }
  return true;
}

// Reads the pre-push hook's input, one line per pushed ref; an exit code
// when there is nothing to check. Every ref left is checked on its own: a
// new remote ref (its remote object all zeros) as a new branch is, against
// the branching point of its own commit.
std::optional<int> ReadPrePush(context::AppContext& context,
                               ClientOptions& options) {
  const std::filesystem::path& file = *options.commit_ref_from_pre_push;
  std::ifstream input(file);
  if (!input) {
    throw base::ErrnoException("open", file.c_str(), errno);
  }
  // git writes one short line per pushed ref; anything past the bound is
  // not its input (a device or a file given by mistake), and must not be
  // read until memory runs out.
  std::vector<std::string> lines;
  std::string text;
  char chunk[65536];
  while (text.size() <= kPrePushInputLimit &&
         input.read(chunk, sizeof(chunk)).gcount() > 0) {
    text.append(chunk, static_cast<size_t>(input.gcount()));
  }
  if (input.bad()) {
    throw base::ErrnoException("read", file.c_str(), errno);
  }
  if (text.size() > kPrePushInputLimit) {
    throw base::SituationException(fmt::format(
        "The pre-push input {} is larger than {} MiB, so it is not what git "
        "gives a pre-push hook (one line per pushed ref); pass the file the "
        "hook reads from standard input",
        file.string(), kPrePushInputLimit >> 20));
  }
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
    if (!line.empty()) lines.emplace_back(line);
  }
  if (lines.empty()) {
    base::PrintSuccess(context.NoticeStream(), context.color,
                       "No changes to remote for push");
    return 0;
  }
  options.pushed_refs.clear();
  for (const std::string& line : lines) {
    const std::vector<std::string> fields = SplitFields(line);
    if (IsCheckedRef(context, line, fields)) {
      options.pushed_refs.push_back(fields[0]);
    }
  }
  if (options.pushed_refs.empty()) return 0;
  options.commit_ref = options.pushed_refs.front();
  return std::nullopt;
}

// Runs `action` when the scope ends, however it ends.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> action)
      : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> action_;
};

int RunSession(context::AppContext& context, ClientOptions& options,
               std::shared_ptr<grpc::Channel> channel,
               LandingState& landing_state);

int Analyze(Client& client) {
  pb::GetLintAnalyticsRequest request;
  request.set_session_id(client.session_id());
  pb::GetLintAnalyticsResponse response;
  std::unique_ptr<grpc::ClientContext> call = client.MakeContext();
  base::ExpectOkOrThrow(
      GetStub(client).GetLintAnalytics(call.get(), request, &response),
      /*cancelled_on_purpose=*/false);
  const std::string bytes = response.value().SerializeAsString();
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

std::optional<int> CommonCallback(context::AppContext& context,
                                  ClientOptions& options,
                                  base::CliCommand command) {
  // Even a run with nothing to check needs a configuration that loads: one
  // that cannot be read must never pass as a clean check.
  if (context.HasTorvyYaml()) static_cast<void>(context.GetTorvyConfigAlone());
  options.explicit_options = false;
  for (const base::CliOption& option : command.get_options()) {
    const bool given = option.count() > 0 || option.get_force_callback();
    if (given && option.get_envname().empty()) {
      options.explicit_options = true;
      break;
    }
  }
  if (options.upload) {
    // Loaded for its checks: an upload needs a readable configuration.
    static_cast<void>(context.GetTorvyContext());
    context.options.ci = true;
    context.options.ci_progress = true;
  }
  if (context.options.ci) {
    options.ci = true;
    options.session_type = ClientSessionType::kCi;
    options.autofix_mode = AutofixMode::kPromptUser;
    options.analyze = false;
  }
  if (context.options.verbose || context.options.debug) options.verbose = true;
  if (options.jobs && *options.jobs > kMaxJobs) {
    base::PrintWarning(context.NoticeStream(), context.color,
                       "--jobs {} is more than Torvy runs at once; running {} "
                       "jobs",
                       *options.jobs, kMaxJobs);
    options.jobs = kMaxJobs;
  }
  if (options.sample != 0 && options.paths.empty()) {
    options.all = true;
    options.autofix_mode = AutofixMode::kSkipAll;
  }
  if (options.commit_ref_from_pre_push) return ReadPrePush(context, options);
  return std::nullopt;
}

int Run(context::AppContext& context, ClientOptions& options,
        std::shared_ptr<grpc::Channel> channel, LandingState& landing_state) {
  if (!context.paths) {
    throw std::runtime_error("No paths set when trying to run lint");
  }
  if (!options.ignore_git_state) {
    const source_control::GitBranchState state =
        source_control::GetGitBranchState(context.paths->repo_root.string());
    if (state != source_control::GitBranchState::kNormal) {
      const std::string_view name = source_control::ToString(state).substr(1);
      CLI_LOG(warn, "{} in progress. Skipping torvy", name);
      const auto grey = fmt::fg(fmt::terminal_color::bright_black);
      std::FILE* notices = context.NoticeStream();
      if (options.trigger == Trigger::kGitCommit) {
        base::PrintStyled(context.color, notices, grey,
                          "{} detected. Skipping torvy\n", name);
      } else {
        base::PrintStyled(context.color, notices, grey,
                          "{} detected, use --ignore-git-state to continue "
                          "anyway\n",
                          name);
      }
      std::fflush(notices);
      return 0;
    }
  }
  if (context.repo_kind == context::RepoKind::kGit &&
      HasNoCommit(context.paths->repo_root)) {
    if (options.trigger == Trigger::kGitCommit ||
        options.trigger == Trigger::kGitPush) {
      // Blocking the first commit would leave no way to make one.
      base::PrintStyled(context.color, context.out.stream(),
                        fmt::fg(fmt::terminal_color::bright_black),
                        "No commit yet. Skipping torvy\n");
      std::fflush(context.out.stream());
      return 0;
    }
    throw base::SituationException(
        "This repository has no commit yet, so there is nothing to compare "
        "with: make a first commit, then run the check again");
  }
  if (options.upstream && options.upstream->empty()) {
    throw base::UserException(
        "--upstream invalid. Branch cannot be empty string");
  }
  // Said plainly before any linter runs, rather than as each run's failure:
  // no place for their sandboxes is closed to other users.
  std::ignore = base::GetScratchRoot();

  // Destroyed last, after every session: the client (ending the session)
  // and the progress display go first.
  ScopeExit guard([&context, &options] {
    if (options.analyze || !options.ci) return;
    try {
      process::Shutdown(*context.paths);
    } catch (const std::exception& e) {
      CLI_LOG(err, "Failed to shutdown daemon: {}", e.what());
    }
  });
  if (options.pushed_refs.size() <= 1) {
    return RunSession(context, options, std::move(channel), landing_state);
  }
  // A push of several refs passes only when each of them does. JSON output
  // stays one document per ref.
  const bool named = context.options.output != context::OutputType::kJson;
  int exit_code = 0;
  std::vector<std::string> failed;
  for (const std::string& ref : options.pushed_refs) {
    ClientOptions each = options;
    each.commit_ref = ref;
    if (named) {
      base::PrintStyled(context.color, context.out.stream(),
                        fmt::fg(fmt::terminal_color::bright_cyan),
                        "Checking {}\n", ref);
      std::fflush(context.out.stream());
    }
    LandingState state;
    const int code = RunSession(context, each, channel, state);
    // Kept: the state of the first failing ref, else of the last one.
    if (failed.empty()) landing_state = std::move(state);
    if (code != 0) {
      if (failed.empty()) exit_code = code;
      failed.push_back(ref);
    }
  }
  if (named && !failed.empty()) {
    base::PrintError(context.out.stream(), context.color,
                     "The check of {} did not pass", fmt::join(failed, ", "));
  }
  return exit_code;
}

namespace {

// One lint session of a check: opens it, queues the files and hands over to
// the mode of `options`.
int RunSession(context::AppContext& context, ClientOptions& options,
               std::shared_ptr<grpc::Channel> channel,
               LandingState& landing_state) {
  // The space key is read from a terminal only (see the listener), so the
  // prompt is not written into pipes and files either.
  if ((options.trigger == Trigger::kGitCommit ||
       options.trigger == Trigger::kGitPush) &&
      ::isatty(::fileno(context.in.stream())) == 1 &&
      ::isatty(::fileno(context.out.stream())) == 1) {
    base::PrintStyled(context.color, context.out.stream(),
                      fmt::fg(fmt::terminal_color::bright_cyan),
                      "Press spacebar to skip checks\n");
    std::fflush(context.out.stream());
  }
  auto progress = std::make_unique<tui::ProgressBarProvider>(
      2, "Checking", context.options.ci_progress, context.options.no_progress);
  Client::StreamConsumers consumers{
      .start = progress->GrpcStatusStreamConsumer<pb::StartResponse>(false),
      // CANCELLED passes: the user skipped the run with the space key.
      .lint = progress->GrpcStatusStreamConsumer<pb::LintResponse>(true),
  };
  auto client = std::make_unique<Client>(std::move(channel), options,
                                         std::move(consumers));
  const pb::QueueResponse queued = QueueFromOptions(*client, options);
  switch (GetRunMode(options)) {
    case RunMode::kAnalyze:
      return Analyze(*client);
    case RunMode::kCI:
      return RunCiMode(context, *client, options, *progress, landing_state);
    case RunMode::kUser:
      break;
  }
  return RunUserMode(context, *client, options, *progress, queued,
                     landing_state);
}

// RunTrackedCheck() under a watch of the daemon; `hung` says whether the
// watch killed the daemon for not answering.
int WatchedRun(context::AppContext& context, ClientOptions& options,
               const process::Options& daemon_options,
               const std::shared_ptr<grpc::Channel>& channel, bool& hung) {
  // A command that may not restart the daemon may not kill it either.
  std::optional<process::DaemonWatch> watch;
  if (daemon_options.allow_daemon_start) watch.emplace(context.paths);
  try {
    return RunTrackedCheck(context, options, channel);
  } catch (...) {
    hung = watch && watch->Stop();
    throw;
  }
}

}  // namespace

int RunCheckOnDaemon(context::AppContext& context, ClientOptions& options,
                     const process::Options& daemon_options,
                     process::DaemonConnection& daemon) {
  const ClientOptions first_options = options;
  // A CI run stops its daemon as it ends, failed or not, so there a daemon
  // gone tells nothing.
  const bool stops_its_daemon = first_options.ci && !first_options.analyze;
  bool hung = false;
  try {
    return WatchedRun(context, options, daemon_options, daemon.channel, hung);
  } catch (const std::exception& e) {
    if (hung && stops_its_daemon) {
      CLI_LOG(info, "The daemon stopped answering during the check: {}",
              e.what());
      throw base::SituationException(fmt::format(
          "The daemon stopped answering, so it was stopped; run the command "
          "again (its logs are in {})",
          context.paths->logs_dir.native()));
    }
    if (!hung && (stops_its_daemon || !context.paths ||
                  !process::WaitForDaemonGone(*context.paths))) {
      throw;
    }
    CLI_LOG(info, "The daemon {} during the check: {}",
            hung ? "stopped answering" : "stopped", e.what());
    base::PrintWarning(context.NoticeStream(), context.color, "{}",
                       hung ? "The daemon stopped answering; restarting it"
                            : "The daemon stopped unexpectedly; restarting");
  }
  options = first_options;
  daemon = process::ConnectToDaemon(context, daemon_options);
  hung = false;
  try {
    return WatchedRun(context, options, daemon_options, daemon.channel, hung);
  } catch (const std::exception&) {
    if (!hung && !process::WaitForDaemonGone(*context.paths)) throw;
    throw base::SituationException(
        fmt::format("The daemon {} again; its logs are in {}",
                    hung ? "stopped answering" : "stopped unexpectedly",
                    context.paths->logs_dir.native()));
  }
}

}  // namespace torvy::cli::lint
