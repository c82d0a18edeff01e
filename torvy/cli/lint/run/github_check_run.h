// One run of `check` reported as a check run on a pull-request commit of the
// code host, either through the host's REST API with a code-host token or
// through the backend, which updates a check run it opened.
//
//   GithubCheckRun run(options, context, api_token);  // marks it running
//   ... lint ...
//   run.Publish(report, new_only);  // annotations, title, conclusion
//
// A code-host run destroyed before Publish() finished is closed as failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "torvy/base/hardware/env_switches.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::clients {
class EdgeClient;
}  // namespace torvy::cli::clients

namespace torvy::cli::lint {

namespace proto::v1 {
class ContinuousIntegrationReport;
}  // namespace proto::v1

struct GithubCheckRunOptions {
  // Through the backend when true, the code host's REST API when false.
  bool via_backend = false;
  // Backend: the check run to update, 0 for none. Code host: replaced by
  // the id of the created run.
  uint64_t check_run_id = 0;
  // The full commit hash the check run belongs to.
  std::string head_sha;
  // Host, owner and name as source control derived them from the remote.
  source_control::RepoConfig repo;
  std::string github_token;
  // Appended to the check run's name as "[label]".
  std::string label;
  std::string details_url;
};

// What the CI mode needs of a check run: a way to publish the report. The
// destructor ends what was not published.
class CheckRunPublisher {
 public:
  virtual ~CheckRunPublisher() = default;
  // `new_only` leaves issues that existed before the change unannotated.
  virtual void Publish(const proto::v1::ContinuousIntegrationReport& report,
                       bool new_only) = 0;
};

class GithubCheckRun final : public CheckRunPublisher {
 public:
  // Opens the check run (code host) or marks it in progress (backend, only
  // with a check-run id). Throws github::GitHubException for a refused
  // request and base::UserException "[CODE] message" for a failed backend
  // call.
  GithubCheckRun(GithubCheckRunOptions options, context::AppContext& context,
                 std::string api_token);
  ~GithubCheckRun() override;
  GithubCheckRun(const GithubCheckRun&) = delete;
  GithubCheckRun& operator=(const GithubCheckRun&) = delete;

  // Sends the annotations and the conclusion. Throws std::runtime_error
  // "unspecified annotation level" for an unknown issue level and the
  // relative-path error for an issue file outside the repository, both
  // before anything is sent; request failures as the constructor.
  void Publish(const proto::v1::ContinuousIntegrationReport& report,
               bool new_only) override;

  // The id of the open code-host check run, 0 when none is open.
  uint64_t open_id() const { return open_id_; }
  const std::string& title() const { return title_; }

 private:
  void PublishViaBackend(const proto::v1::ContinuousIntegrationReport& report,
                         bool new_only);
  void PublishToCodeHost(const proto::v1::ContinuousIntegrationReport& report,
                         bool new_only);

  GithubCheckRunOptions options_;
  context::AppContext& context_;
  std::string title_;
  std::string api_token_;
  std::unique_ptr<clients::EdgeClient> edge_;
  uint64_t open_id_ = 0;
};

// CheckRunTitle()
//
// TORVY_GITHUB_CHECK_RUN_TITLE when set (even empty), else "Torvy Check".
std::string CheckRunTitle(const base::EnvLookup& env = base::GetEnv);

// CheckRunHelpText()
//
// The Markdown that tells how to reproduce a check locally and where the
// documentation on checking pull requests and debugging lives.
std::string CheckRunHelpText(const base::EnvLookup& env = base::GetEnv);

// DocsSiteUrl()
//
// The product documentation site without a trailing slash: TORVY_DOCS_URL
// when set and not empty, else "https://docs.torvy.dev".
std::string DocsSiteUrl(const base::EnvLookup& env = base::GetEnv);

}  // namespace torvy::cli::lint
