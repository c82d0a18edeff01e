// The user and CI modes on a real lint client: the client, its stub and the
// progress display seen through the loop's session interface.
#include "torvy/cli/lint/run/check_modes.h"

#include <google/protobuf/arena.h>
#include <grpcpp/client_context.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <string>
#include <vector>

#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/github/bot_commands.h"
#include "torvy/cli/github/client.h"
#include "torvy/cli/lint/client/client_stub.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/lint/run/ci_check.h"
#include "torvy/cli/lint/run/github_check_run.h"
#include "torvy/cli/lint/run/user_check.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/cli/telemetry/telemetry.h"
#include "torvy/cli/tui/progress_bar.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

// Keeps references only, so the client, the progress display and the options must outlive the
// session; both modes below create it on the stack for one run. The calls made here through the
// stub pass their status to ExpectOkOrThrow(), as the interface has no return value for an error.
class ClientCheckSession : public CheckSession {
 public:
  ClientCheckSession(Client& client, tui::ProgressBarProvider& progress,
                     const ClientOptions& options)
      : client_(client), progress_(progress), options_(options) {}

  // Separate from Lint() so that the caller holds the context while the stream runs and is able to
  // cancel it. A gRPC client context serves a single call, so each pass needs a new one.
  std::unique_ptr<grpc::ClientContext> NewLintContext() override {
    return client_.MakeContext();
  }
  void Lint(grpc::ClientContext& context) override {
    client_.Lint(context);
    // Lint() returns only after the display has stopped, so lines the caller prints next do not
    // mix with a bar that is still being drawn.
    progress_.WaitForStop();
  }
  void FinishDisplay() override {
    // The order matters: the display is told to finish first, and only then waited for.
    progress_.Finish();
    progress_.WaitForStop();
  }
  std::optional<Diagnostic> GetCurrentDiagnostic(PromptFilter filter) override {
    return client_.GetCurrentDiagnostic(filter);
  }
  void Apply(uint32_t index) override { client_.Apply(index); }
  void Discard() override { client_.Discard(); }
  LandingState GetLandingState() override {
    // Read once into the model: on an arena, the message's thousands of
    // strings cost no allocation or free of their own.
    google::protobuf::Arena arena(LandingArenaOptions());
    // The arena owns the message, so it is never deleted by hand and disappears when the function
    // returns.
    auto* response =
        google::protobuf::Arena::CreateMessage<pb::GetLandingStateResponse>(
            &arena);
    client_.GetLandingState(*response);
    // The model is built before the arena is destroyed, so it has to hold its own copies and must
    // not point into the message.
    return LandingState(response->state());
  }
  void QueueOverwritten() override {
    // The request lists no paths; the session id and the `overwritten` flag are what the service
    // gets to go by.
    pb::QueueRequest request;
    request.set_session_id(client_.session_id());
    request.set_overwritten(true);
    // Sent again here because each queue request carries its own `force` value.
    request.set_force(options_.force);
    pb::QueueResponse response;
    auto context = client_.MakeContext();
    base::ExpectOkOrThrow(
        GetStub(client_).Queue(context.get(), request, &response), false);
  }
  bool DoneLinting() override {
    pb::DoneLintingRequest request;
    request.set_session_id(client_.session_id());
    pb::DoneLintingResponse response;
    auto context = client_.MakeContext();
    base::ExpectOkOrThrow(
        GetStub(client_).DoneLinting(context.get(), request, &response), false);
    // Read only after the status check, since a failed call leaves no meaningful value in the
    // response.
    return response.value();
  }
  void RestoreFiles(const std::vector<std::string>& paths) override {
    pb::RestoreFilesRequest request;
    request.set_session_id(client_.session_id());
    // The paths are copied into the request in the caller's order; an empty list still sends a
    // request, with no files in it.
    for (const std::string& path : paths) request.add_files(path);
    pb::RestoreFilesResponse response;
    auto context = client_.MakeContext();
    base::ExpectOkOrThrow(
        GetStub(client_).RestoreFiles(context.get(), request, &response),
        false);
  }
  void SkipUsageTracking() override { client_.set_skip_usage_tracking(true); }
  std::string UploadResults() override { return client_.UploadResults(); }

 private:
  Client& client_;
  tui::ProgressBarProvider& progress_;
  const ClientOptions& options_;
};

// Looks for a skip-check command on the pull request of the commit; a
// failing code host only costs the waiver.
bool QueryBotWaiver(context::AppContext& context,
                    const ClientOptions& options) {
  spdlog::info("Checking skip-check using github_commit:{}",
               options.github_commit);
  // The block covers the repository lookup as well as the requests. Whatever standard exception
  // they raise is logged and answered with false, so the checks run as if no command had been
  // found.
  try {
    const source_control::RepoConfig repo =
        context.GetSourceControl()->GetRepoConfig();
    // The host is addressed as "owner/name": owner "acme" and name "app" give "acme/app".
    const github::Client host{
        .repo_ = fmt::format("{}/{}", repo.owner, repo.name),
        .token_ = options.github_token};
    const std::optional<github::PullRequest> pull_request =
        github::GetPullRequest(host, {.commit = options.github_commit});
    // A commit without a pull request has no comments to search, so there is no waiver.
    if (!pull_request) return false;
    const github::PullRequestBotCommands commands =
        github::GetBotCommands(*pull_request);
    const std::shared_ptr<github::BotSkipCheck> skip =
        github::HasSkipCheckCommand(commands.commands.begin(),
                                    commands.commands.end());
    if (!skip) return false;
    spdlog::info("Bot is skipped");
    telemetry::TrackEvent(
        context, "torvybot",
        {{"trigger", skip->trigger_}, {"command", skip->Name()}});
    return true;
  } catch (const std::exception& error) {
    spdlog::error("Failed to query GitHub. {}", error.what());
    return false;
  }
}

}  // namespace

int RunUserMode(context::AppContext& context, Client& client,
                const ClientOptions& options,
                tui::ProgressBarProvider& progress,
                const proto::v1::QueueResponse& queued,
                LandingState& landing_state) {
  const CheckIo io = CheckIoOf(context);
  ClientCheckSession session(client, progress, options);
  UserCheckResult result = UserCheck(io, session, options, queued.num_files());
  // The state reaches the caller before the results are printed, so it is filled in even if
  // printing throws. From here on `result.state` is moved from; only the file count is still read
  // from `result`.
  landing_state = std::move(result.state);
  return FinishUserCheck(io, landing_state, result.checked_file_count, options);
}

int RunCiMode(context::AppContext& context, Client& client,
              const ClientOptions& options, tui::ProgressBarProvider& progress,
              LandingState& landing_state) {
  const CheckIo io = CheckIoOf(context);
  ClientCheckSession session(client, progress, options);
  // The hooks put off work that needs the code host until CiCheck() asks for it. They capture this
  // function's parameters by reference, so they must not be kept beyond this call.
  const CiHooks hooks{
      .env = base::GetEnv,
      .waived = [&context,
                 &options] { return QueryBotWaiver(context, options); },
      .open_check_run = [&context,
                         &options]() -> std::unique_ptr<CheckRunPublisher> {
        // Every call creates a new publisher that the caller owns. It is given `options.token`,
        // whereas the waiver lookup uses `options.github_token`; the two are separate settings.
        return std::make_unique<GithubCheckRun>(
            CiCheckRunOptions(options,
                              context.GetSourceControl()->GetRepoConfig(),
                              base::GetEnv),
            context, options.token);
      },
  };
  return CiCheck(io, session, options, hooks, landing_state);
}

}  // namespace torvy::cli::lint
