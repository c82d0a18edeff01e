/*
 * Turns the lint issues of a CI report into annotations and counts, then sends them as a check
 * run, either to the backend in one request or to the code host in batches followed by a closing
 * update. Both routes walk the whole report first, so an unusable issue throws before any
 * publishing request goes out. In code-host mode open_id_ ties the steps together: while it is
 * nonzero, the run still has to be completed, by Publish() or else by the destructor.
 */
#include "torvy/cli/lint/run/github_check_run.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/github/client.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

namespace check_pb = services::check::proto::v1;
namespace lint_pb = proto::v1;

constexpr char kGcrRunningSummary[] = "🏃 Running...";
constexpr char kGcrFailedSummary[] = "Torvy Check failed";
// The code host takes at most this many annotations per request.
constexpr size_t kGcrAnnotationBatch = 50;

// The counters include issues that get no annotation: with new_only, one new and four existing
// issues give one annotation and existing == 4.
struct GcrWalk {
  std::vector<github::CheckRunAnnotation> annotations;
  uint64_t new_issues = 0;
  uint64_t existing = 0;
  uint64_t failed = 0;
};

// Unspecified and none count as failure. A protobuf enum field can carry a number outside the
// listed values, such as 77, which ends in the throw of the default branch.
github::CheckRunAnnotation::Level GcrLevelOf(lint_pb::Level level) {
  using L = github::CheckRunAnnotation::Level;
  switch (level) {
    case lint_pb::LEVEL_UNSPECIFIED:
    case lint_pb::LEVEL_HIGH:
    case lint_pb::LEVEL_NONE:
      return L::failure;
    case lint_pb::LEVEL_MEDIUM:
      return L::warning;
    case lint_pb::LEVEL_LOW:
    case lint_pb::LEVEL_NOTE:
      return L::notice;
    default:
      throw std::runtime_error("unspecified annotation level");
  }
}

void GcrVisit(const lint_pb::LandingState::FileIssue& issue, bool new_only,
              GcrWalk& walk) {
  std::string message;
  switch (issue.issue_class()) {
    case lint_pb::ISSUE_CLASS_NEW:
      ++walk.new_issues;
      message = fmt::format("[new] {}", issue.message());
      break;
    case lint_pb::ISSUE_CLASS_EXISTING:
      ++walk.existing;
      // Counting comes before this return, so the headline still reports pre-existing issues that
      // are not annotated.
      if (new_only) return;
      message = fmt::format("[existing] {}", issue.message());
      break;
    case lint_pb::ISSUE_CLASS_FIXED:
      return;
    case lint_pb::ISSUE_CLASS_FAILURE:
      ++walk.failed;
      message = fmt::format("Internal {} failure, check CI log for details",
                            issue.linter());
      break;
    default:
      // Unspecified and unformatted issues land here: they are annotated without a prefix and
      // raise none of the counters.
      message = issue.message();
      break;
  }
  github::CheckRunAnnotation annotation;
  // RelativePath normalises, so "./b/../c.py" becomes "c.py", and it throws for an absolute path
  // or one that leaves the repository.
  annotation.path = base::RelativePath(issue.file()).string();
  // The code host numbers lines from 1; a whole-file issue says 0.
  annotation.start_line = annotation.end_line =
      std::max<uint64_t>(issue.line(), 1);
  annotation.annotation_level = GcrLevelOf(issue.level());
  annotation.message = std::move(message);
  // Linter shellcheck with code SC2086 gives "shellcheck(SC2086)"; without a code the title is
  // just "shellcheck".
  annotation.title = issue.code().empty()
                         ? issue.linter()
                         : fmt::format("{}({})", issue.linter(), issue.code());
  walk.annotations.push_back(std::move(annotation));
}

// Keeps the report's order, issues first and unformatted files after them, and the code-host
// batches are cut from that order. Both lists follow the same class rules, so an unformatted-file
// entry marked as new also raises new_issues.
GcrWalk GcrWalkIssues(const lint_pb::LandingState& state, bool new_only) {
  GcrWalk walk;
  for (const auto& issue : state.issues()) GcrVisit(issue, new_only, walk);
  for (const auto& issue : state.unformatted_files()) {
    GcrVisit(issue, new_only, walk);
  }
  return walk;
}

// Failures take precedence over issue counts: 5 new issues, 1 failed linter and 1 task failure
// give "2 unexpected failures", and the 5 are not mentioned.
std::string GcrHeadline(const GcrWalk& walk, int task_failures) {
  const uint64_t failures = walk.failed + static_cast<uint64_t>(task_failures);
  if (failures != 0) {
    return fmt::format("{} unexpected {}", failures,
                       failures > 1 ? "failures" : "failure");
  }
  if (walk.new_issues == 0) {
    return fmt::format("No new issues ({} pre-existing)", walk.existing);
  }
  return fmt::format("{} new {} ({} pre-existing)", walk.new_issues,
                     walk.new_issues > 1 ? "issues" : "issue", walk.existing);
}

void GcrSetRepo(const source_control::RepoConfig& repo,
                check_pb::UpdateGitHubPrCheckRequest& request) {
  request.mutable_repo()->set_host(repo.host);
  request.mutable_repo()->set_owner(repo.owner);
  request.mutable_repo()->set_name(repo.name);
}

// The request text holds no credential: the API token travels as metadata.
void GcrSendUpdate(clients::EdgeClient& edge, const std::string& api_token,
                   const check_pb::UpdateGitHubPrCheckRequest& request) {
  spdlog::trace("UpdateGithubPrCheckRequest\n{}", request.DebugString());
  const auto result =
      clients::CallUpdateGitHubPrCheck(edge, api_token, request);
  // Callers print their success line after this function returns, so a failed call leaves only the
  // exception, for example "[NOT_FOUND] no such run".
  if (!result.status.ok()) {
    base::ThrowUserException(
        "[{}] {}", base::GrpcStatusCodeName(result.status.error_code()),
        result.status.error_message());
  }
}

github::Client GcrHostClient(const GithubCheckRunOptions& options) {
  return github::Client{
      .repo_ = fmt::format("{}/{}", options.repo.owner, options.repo.name),
      .token_ = options.github_token};
}

// The arithmetic needs both enums to list the levels in the same order, with the backend's numbers
// one higher. Reordering or inserting a level in either one would still compile but send wrong
// levels.
check_pb::AnnotationLevel GcrBackendLevel(
    github::CheckRunAnnotation::Level level) {
  return static_cast<check_pb::AnnotationLevel>(static_cast<int>(level) + 1);
}

}  // namespace

std::string CheckRunTitle(const base::EnvLookup& env) {
  return env("TORVY_GITHUB_CHECK_RUN_TITLE").value_or("Torvy Check");
}

// Trailing slashes are all dropped, so "docs//" becomes "docs" and callers can append paths that
// begin with a slash.
std::string DocsSiteUrl(const base::EnvLookup& env) {
  std::string url = env("TORVY_DOCS_URL").value_or("");
  if (url.empty()) return "https://docs.torvy.dev";
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string CheckRunHelpText(const base::EnvLookup& env) {
  const std::string docs = DocsSiteUrl(env);
  return fmt::format(
      "To reproduce and test locally, run:\n"
      "`torvy check`\n"
      "\n"
      "For help resolving these issues, see our docs on [running on PRs]("
      "{0}/check/github-integration#checking-pull-requests) or [debugging "
      "Torvy Check]({0}/check/debugging)",
      docs);
}

// The title is read from the environment once, so later code-host updates of this run carry the
// same one. If the body throws, the destructor does not run and no closing update is sent.
GithubCheckRun::GithubCheckRun(GithubCheckRunOptions options,
                               context::AppContext& context,
                               std::string api_token)
    : options_(std::move(options)),
      context_(context),
      title_(CheckRunTitle()),
      api_token_(std::move(api_token)),
      edge_(std::make_unique<clients::EdgeClient>(context)) {
  if (options_.via_backend) {
    // Without an id there is no run to mark. open_id_ stays 0, and Publish() later sends a
    // completion that carries the commit but no id.
    if (options_.check_run_id == 0) return;
    check_pb::UpdateGitHubPrCheckRequest request;
    GcrSetRepo(options_.repo, request);
    request.set_check_run_id(options_.check_run_id);
    request.set_details_url(options_.details_url);
    request.set_status(check_pb::CHECK_RUN_PR_STATUS_IN_PROGRESS);
    request.mutable_output()->set_title(title_);
    request.mutable_output()->set_summary(kGcrRunningSummary);
    GcrSendUpdate(*edge_, api_token_, request);
    open_id_ = options_.check_run_id;
    base::PrintSuccess(context_.out.stream(), context_.color,
                       "Set check run in progress for commit {}",
                       options_.head_sha);
    return;
  }

  // The label goes into the name only: "lint" gives the name "Torvy Check [lint]", while the
  // output title stays "Torvy Check".
  const nlohmann::json body = {
      {"name", options_.label.empty()
                   ? title_
                   : fmt::format("{} [{}]", title_, options_.label)},
      {"head_sha", options_.head_sha},
      {"details_url", options_.details_url},
      {"status", "in_progress"},
      {"output",
       {{"summary", kGcrRunningSummary},
        {"title", title_},
        {"text", CheckRunHelpText()}}},
  };
  const github::Client host = GcrHostClient(options_);
  net::HttpRequest http = github::MakeGitHubRequest(host);
  const nlohmann::json created =
      github::ThrowOnGitHubError(http.SendPostRequest(
          fmt::format("{}/repos/{}/check-runs", github::ApiBase(), host.repo_),
          body.dump()));
  // The order of the checks matters: on a const json value, operator[] with a missing key is
  // undefined behaviour, so contains() has to pass first. Negative, fractional and string ids are
  // refused too.
  if (!created.is_object() || !created.contains("id") ||
      !created["id"].is_number_unsigned()) {
    throw github::GitHubException(
        fmt::format("GitHub Error: no check run id in {}", created.dump()));
  }
  open_id_ = created["id"].get<uint64_t>();
  options_.check_run_id = open_id_;
}

GithubCheckRun::~GithubCheckRun() {
  // Backend runs get no update here, published or not. For the code host, 0 means that the final
  // update already went through.
  if (options_.via_backend || open_id_ == 0) return;
  // Destructors are noexcept by default, so an escaping exception would terminate the process,
  // perhaps while another one from Publish() is still unwinding.
  try {
    github::CheckRunUpdate update;
    update.id = open_id_;
    update.status = github::CheckRunUpdate::Status::completed;
    update.conclusion = github::CheckRunUpdate::Conclusion::failure;
    update.output = github::CheckRunOutput{.summary = kGcrFailedSummary,
                                           .title = title_,
                                           .text = CheckRunHelpText()};
    github::UpdateCheckRun(GcrHostClient(options_), update);
  } catch (const std::exception& error) {
    // The run is over either way; the host shows it as still running.
    spdlog::warn("Could not close the check run {}: {}", open_id_,
                 error.what());
  } catch (...) {
    spdlog::warn("Could not close the check run {}", open_id_);
  }
}

void GithubCheckRun::Publish(
    const proto::v1::ContinuousIntegrationReport& report, bool new_only) {
  if (options_.via_backend) {
    PublishViaBackend(report, new_only);
  } else {
    PublishToCodeHost(report, new_only);
  }
}

void GithubCheckRun::PublishViaBackend(
    const proto::v1::ContinuousIntegrationReport& report, bool new_only) {
  const GcrWalk walk = GcrWalkIssues(report.landing_state(), new_only);
  check_pb::UpdateGitHubPrCheckRequest request;
  GcrSetRepo(options_.repo, request);
  request.mutable_pr_head_sha()->set_full(options_.head_sha);
  // Left unset rather than sent as 0, so that the backend can tell an absent id from a real one.
  if (open_id_ != 0) request.set_check_run_id(open_id_);
  request.set_status(check_pb::CHECK_RUN_PR_STATUS_COMPLETED);
  // The verdict comes from the report alone; the walk's counts only shape the title.
  request.set_conclusion(report.is_passing()
                             ? check_pb::CHECK_RUN_CONCLUSION_SUCCESS
                             : check_pb::CHECK_RUN_CONCLUSION_FAILURE);
  check_pb::CheckRunUpdateOutput& output = *request.mutable_output();
  output.set_title(
      GcrHeadline(walk, report.landing_state().task_failures_size()));
  // The help text is joined to the summary here, whereas the code-host route sends it in the
  // separate text field.
  output.set_summary(fmt::format("{}\n{}", report.short_markdown_content(),
                                 CheckRunHelpText()));
  for (const github::CheckRunAnnotation& annotation : walk.annotations) {
    check_pb::Annotation& sent = *output.add_annotations();
    sent.set_path(annotation.path);
    sent.set_start_line(annotation.start_line);
    sent.set_end_line(annotation.end_line);
    sent.set_annotation_level(GcrBackendLevel(annotation.annotation_level));
    sent.set_message(annotation.message);
    if (annotation.title) sent.set_title(*annotation.title);
  }
  GcrSendUpdate(*edge_, api_token_, request);
  base::PrintSuccess(
      context_.out.stream(), context_.color,
      "Uploaded {} {} to GitHub for commit {}", walk.annotations.size(),
      walk.annotations.size() == 1 ? "annotation" : "annotations",
      options_.head_sha);
}

void GithubCheckRun::PublishToCodeHost(
    const proto::v1::ContinuousIntegrationReport& report, bool new_only) {
  // A successful publish sets the id to 0, so a second call sends nothing.
  if (open_id_ == 0) return;
  GcrWalk walk = GcrWalkIssues(report.landing_state(), new_only);
  const github::Client host = GcrHostClient(options_);
  // For 120 annotations the ranges are [0, 50), [50, 100) and [100, 120). With none, the loop
  // sends nothing and only the final update follows.
  for (size_t start = 0; start < walk.annotations.size();
       start += kGcrAnnotationBatch) {
    const size_t end =
        std::min(start + kGcrAnnotationBatch, walk.annotations.size());
    // Status and conclusion stay unset, so a batch adds annotations without completing the run.
    github::CheckRunUpdate batch;
    batch.id = open_id_;
    batch.output = github::CheckRunOutput{
        .summary = kGcrRunningSummary,
        .title = title_,
        .text = "",
        .annotations = {walk.annotations.begin() + static_cast<long>(start),
                        walk.annotations.begin() + static_cast<long>(end)}};
    github::UpdateCheckRun(host, batch);
  }
  github::CheckRunUpdate final_update;
  final_update.id = open_id_;
  final_update.status = github::CheckRunUpdate::Status::completed;
  final_update.conclusion = report.is_passing()
                                ? github::CheckRunUpdate::Conclusion::success
                                : github::CheckRunUpdate::Conclusion::failure;
  final_update.output =
      github::CheckRunOutput{.summary = report.short_markdown_content(),
                             .title = title_,
                             .text = CheckRunHelpText()};
  github::UpdateCheckRun(host, final_update);
  // Cleared only after the final update has returned. If that update or a batch throws, the id
  // stays set and the destructor closes the run as failed.
  open_id_ = 0;
}

}  // namespace torvy::cli::lint
