/*
 * Talks to the code host's REST API and turns its answers into JSON. Repository calls build their
 * URL with RepositoryUrl, take their header fields from MakeGitHubRequest and pass the response
 * through ThrowOnGitHubError, which raises an exception or parses the body. GetPullRequest chains
 * two such calls, first the pull request and then its comments. The release lookup stands apart:
 * it takes its token from the environment and accepts status 200 alone. No state is kept between
 * calls.
 */
#include "torvy/cli/github/client.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "fmt/format.h"
#include "torvy/base/hardware/env_switches.h"

namespace torvy::cli::github {
namespace {

// `path` comes without a leading slash: "issues/7" for "acme/tools" gives
// "{base}/repos/acme/tools/issues/7". The base is read again for each URL, so a changed
// environment takes effect on the next call.
std::string RepositoryUrl(const Client& client, std::string_view path) {
  return fmt::format("{}/repos/{}/{}", ApiBase(), client.repo_, path);
}

const char* StatusWord(CheckRunUpdate::Status status) {
  switch (status) {
    case CheckRunUpdate::Status::in_progress:
      return "in_progress";
    case CheckRunUpdate::Status::completed:
      return "completed";
    // Covers `queued` as well as a value outside the enumerators.
    default:
      return "queued";
  }
}

const char* ConclusionWord(CheckRunUpdate::Conclusion conclusion) {
  using C = CheckRunUpdate::Conclusion;
  switch (conclusion) {
    case C::action_required:
      return "action_required";
    case C::cancelled:
      return "cancelled";
    case C::failure:
      return "failure";
    case C::neutral:
      return "neutral";
    case C::success:
      return "success";
    case C::skipped:
      return "skipped";
    case C::stale:
      return "stale";
    case C::timed_out:
      return "timed_out";
  }
  // Reached only by a value that is none of the enumerators, since each of them returns above.
  return "neutral";
}

const char* LevelWord(CheckRunAnnotation::Level level) {
  switch (level) {
    case CheckRunAnnotation::Level::warning:
      return "warning";
    case CheckRunAnnotation::Level::failure:
      return "failure";
    default:
      return "notice";
  }
}

}  // namespace

net::HttpRequest MakeGitHubRequest(const Client& client) {
  net::HttpRequest request;
  request.headers_ = {
      {"Accept", "application/vnd.github+json"},
      {"Authorization", fmt::format("Bearer {}", client.token_)},
      {"X-GitHub-Api-Version", "2022-11-28"}};
  return request;
}

nlohmann::json ThrowOnGitHubError(const net::HttpResponseMessage& response) {
  if (response.status >= 400) {
    throw GitHubException(
        fmt::format("GitHub Error:{} Body:{}", response.status, response.body));
  }
  // Statuses below 400 all get here, so even a successful answer must have a JSON body; an empty
  // one ends in the parse error.
  return nlohmann::json::parse(response.body);
}

nlohmann::json GitHubGetJson(const Client& client, std::string_view path) {
  net::HttpRequest request = MakeGitHubRequest(client);
  return ThrowOnGitHubError(
      request.SendGetRequest(RepositoryUrl(client, path)));
}

std::optional<PullRequest> GetPullRequest(const Client& client,
                                          const PullRequestQuery& query) {
  if (!query.number.empty()) {
    // A number is looked up through the issues path, whose object carries the "comments" count
    // that LoadPullRequestComments reads to save a request.
    PullRequest result{
        GitHubGetJson(client, fmt::format("issues/{}", query.number)), nullptr};
    LoadPullRequestComments(client, result);
    return result;
  }
  if (query.commit.empty()) return std::nullopt;
  nlohmann::json pulls =
      GitHubGetJson(client, fmt::format("commits/{}/pulls", query.commit));
  // An answer that is JSON but no list counts as "no pull request", not as an error.
  if (!pulls.is_array()) return std::nullopt;
  // The reference is mutable because the chosen element is moved out of the list, which is not
  // used afterwards.
  for (nlohmann::json& element : pulls) {
    // A missing "state" reads as "" and so counts as not open. An element that is no object makes
    // value() throw the JSON library's type_error, which is not a GitHubException.
    const std::string state = element.value("state", std::string());
    // The first match in the API's order wins. For [1 closed, 2 open], only_open gives 2, and
    // without it the result is 1.
    if (state == "open" || !query.only_open) {
      PullRequest result{std::move(element), nullptr};
      LoadPullRequestComments(client, result);
      return result;
    }
    spdlog::info("Skipping PR {} state is not open",
                 element.contains("number") ? element["number"].dump()
                                            : std::string("null"));
  }
  return std::nullopt;
}

void LoadPullRequestComments(const Client& client, PullRequest& pull_request) {
  const nlohmann::json& object = pull_request.pull_request;
  // Only a numeric count of 0 skips the fetch. If the count is absent, as it may be in an element
  // of a commit's list, the comments are requested. On the early return `comments` is left as it
  // was, null for GetPullRequest.
  if (object.is_object() && object.contains("comments") &&
      object["comments"].is_number() && object["comments"] == 0) {
    return;
  }
  // at() throws when the object has no "number", so the URL is never built from a made-up one.
  const uint64_t number = object.at("number").get<uint64_t>();
  pull_request.comments =
      GitHubGetJson(client, fmt::format("issues/{}/comments", number));
}

void UpdateCheckRun(const Client& client, const CheckRunUpdate& update) {
  // Unset members are left out rather than sent as null. The JSON object sorts its keys, so the
  // order of these lines doesn't affect the bytes sent.
  nlohmann::json body = nlohmann::json::object();
  if (update.completed_at) body["completed_at"] = *update.completed_at;
  if (update.conclusion)
    body["conclusion"] = ConclusionWord(*update.conclusion);
  if (update.status) body["status"] = StatusWord(*update.status);
  if (update.output) body["output"] = CheckRunOutputJson(*update.output);

  net::HttpRequestMessage request;
  request.method = "PATCH";
  request.body = body.dump();
  // Must follow the assignment of the body, whose size in bytes it states.
  request.fields.Add("Content-Length", std::to_string(request.body.size()));
  net::HttpRequest http = MakeGitHubRequest(client);
  // The parsed answer is dropped; the call is here for its exceptions.
  ThrowOnGitHubError(http.SendRequest(
      std::move(request),
      RepositoryUrl(client, fmt::format("check-runs/{}", update.id))));
}

nlohmann::json CheckRunOutputJson(const CheckRunOutput& output) {
  nlohmann::json json = {{"summary", output.summary},
                         {"title", output.title},
                         {"text", output.text}};
  // Without annotations the key is absent altogether, not an empty array.
  if (output.annotations.empty()) return json;
  nlohmann::json annotations = nlohmann::json::array();
  for (const CheckRunAnnotation& annotation : output.annotations) {
    nlohmann::json item = {
        {"path", annotation.path},
        {"start_line", annotation.start_line},
        {"end_line", annotation.end_line},
        {"annotation_level", LevelWord(annotation.annotation_level)},
        {"message", annotation.message}};
    if (annotation.start_column)
      item["start_column"] = *annotation.start_column;
    if (annotation.end_column) item["end_column"] = *annotation.end_column;
    if (annotation.title) item["title"] = *annotation.title;
    annotations.push_back(std::move(item));
  }
  json["annotations"] = std::move(annotations);
  return json;
}

nlohmann::json GetLatestGitHubRelease(std::string_view owner,
                                      std::string_view name, bool latest_only) {
  // A default-constructed request is made only to read its default timeout.
  return GetLatestGitHubRelease(owner, name, latest_only, ApiBase(),
                                net::HttpRequest().timeout_);
}

nlohmann::json GetLatestGitHubRelease(std::string_view owner,
                                      std::string_view name, bool latest_only,
                                      std::string_view api_base,
                                      std::chrono::milliseconds timeout) {
  const std::string url =
      fmt::format("{}/repos/{}/{}/releases{}", api_base, owner, name,
                  latest_only ? "/latest" : "");
  net::HttpRequest http;
  http.timeout_ = timeout;
  // Lowers the connect limit when `timeout` is shorter, so connecting alone can't outlast the
  // bound; a longer `timeout` doesn't raise it.
  http.connect_timeout_ = std::min(http.connect_timeout_, timeout);
  if (std::optional<std::string> token = base::GetEnv("GITHUB_TOKEN")) {
    http.headers_.emplace_back("Authorization",
                               fmt::format("token {}", *token));
  }
  const net::HttpResponseMessage& response = http.SendGetRequest(url);
  // Stricter than ThrowOnGitHubError: a 204, for instance, is an error here too.
  if (response.status != 200) {
    throw GitHubException(
        fmt::format("GitHub releases lookup failed for '{}' code:{} body:{}",
                    url, response.status, response.body));
  }
  nlohmann::json releases = nlohmann::json::parse(response.body);
  // The "latest" endpoint answers with one object; wrapping it gives callers the same shape in
  // both modes, {"tag_name":"v2"} becoming [{"tag_name":"v2"}].
  if (latest_only) return nlohmann::json::array({std::move(releases)});
  return releases;
}

}  // namespace torvy::cli::github
