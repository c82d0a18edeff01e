// The code host's REST client: a pull request (by number or by a commit it
// holds) with its issue comments, check-run updates and their output JSON,
// and a repository's releases. Every call is one synchronous HTTPS exchange
// through net::HttpRequest; nothing is paginated, retried or cached.
//
// This header carries nlohmann::json (pull requests are kept as the API
// returned them); include it from .cc files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/net/http_request.h"
#include "torvy/cli/github/code_host.h"

namespace torvy::cli::github {

// A repository and the credential for calls on it.
struct Client {
  // "owner/name".
  std::string repo_;
  // An access token; may be empty.
  std::string token_;
};

struct PullRequestQuery {
  // The pull request's number in decimal, or empty.
  std::string number = {};
  // A commit hash, or empty; used only without a number.
  std::string commit = {};
  // Skip pull requests that are not open (commit queries only).
  bool only_open = false;
};

struct PullRequest {
  // The issue or pull-request object as the API returned it.
  nlohmann::json pull_request;
  // The issue comments as returned, or null when they were not fetched.
  nlohmann::json comments;
};

struct CheckRunAnnotation {
  enum class Level { notice = 0, warning = 1, failure = 2 };

  std::string path;
  uint64_t start_line = 0;
  uint64_t end_line = 0;
  std::optional<uint64_t> start_column = {};
  std::optional<uint64_t> end_column = {};
  Level annotation_level = Level::notice;
  std::string message = {};
  std::optional<std::string> title = {};
};

struct CheckRunOutput {
  std::string summary = {};
  std::string title = {};
  std::string text = {};
  std::vector<CheckRunAnnotation> annotations = {};
};

struct CheckRunUpdate {
  enum class Status { queued = 0, in_progress = 1, completed = 2 };
  enum class Conclusion {
    action_required = 0,
    cancelled = 1,
    failure = 2,
    neutral = 3,
    success = 4,
    skipped = 5,
    stale = 6,
    timed_out = 7,
  };

  uint64_t id = 0;
  std::optional<std::string> completed_at = {};
  std::optional<Status> status = {};
  std::optional<Conclusion> conclusion = {};
  std::optional<CheckRunOutput> output = {};
};

// MakeGitHubRequest()
//
// An HttpRequest carrying the API's Accept field, the client's bearer token
// and the API version.
net::HttpRequest MakeGitHubRequest(const Client& client);

// ThrowOnGitHubError()
//
// The body parsed as JSON; throws GitHubException "GitHub Error:{} Body:{}"
// for a status of 400 or above (444: the host did not resolve), and the
// JSON library's parse error for a body that is not JSON.
nlohmann::json ThrowOnGitHubError(const net::HttpResponseMessage& response);

// GitHubGetJson()
//
// GET of the repository path `path` ("issues/7"), as ThrowOnGitHubError.
nlohmann::json GitHubGetJson(const Client& client, std::string_view path);

// GetPullRequest()
//
// The pull request `query` names, with its comments; nothing when the
// commit belongs to no (open) pull request or the query is empty.
std::optional<PullRequest> GetPullRequest(const Client& client,
                                          const PullRequestQuery& query);

// LoadPullRequestComments()
//
// Fetches the comments into `pull_request.comments`, unless the pull
// request says it has none.
void LoadPullRequestComments(const Client& client, PullRequest& pull_request);

// UpdateCheckRun()
//
// PATCHes the check run `update.id` with the members that are set.
void UpdateCheckRun(const Client& client, const CheckRunUpdate& update);

// CheckRunOutputJson()
//
// The "output" object of a check run.
nlohmann::json CheckRunOutputJson(const CheckRunOutput& output);

// GetLatestGitHubRelease()
//
// The releases of owner/name as a JSON array: only the latest one with
// `latest_only`, else the first page of all. Sends GITHUB_TOKEN, when set,
// as its only credential. Throws GitHubException "GitHub releases lookup
// failed for '{}' code:{} body:{}" (the URL) for any status but 200.
nlohmann::json GetLatestGitHubRelease(std::string_view owner,
                                      std::string_view name, bool latest_only);
// As above against the API at `api_base`, each exchange bounded by
// `timeout`.
nlohmann::json GetLatestGitHubRelease(std::string_view owner,
                                      std::string_view name, bool latest_only,
                                      std::string_view api_base,
                                      std::chrono::milliseconds timeout);

}  // namespace torvy::cli::github
