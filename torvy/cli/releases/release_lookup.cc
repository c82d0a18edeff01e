#include "torvy/cli/releases/release_lookup.h"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/net/curl_downloader.h"

namespace torvy::cli {
namespace {

struct Repo {
  std::string owner;
  std::string name;
};

// Owner and name of a code-host URL, or nothing.
std::optional<Repo> ParseGitHubRepo(std::string_view url,
                                    const CodeHostOptions& code_host) {
  const RE2 pattern(RE2::QuoteMeta(code_host.domain) +
                    R"([:/]([\w-]+)/([\w-]+)(.*))");
  Repo repo;
  if (!RE2::PartialMatch(url, pattern, &repo.owner, &repo.name)) {
    return std::nullopt;
  }
  return repo;
}

// The repository's releases as a list: the latest alone, or all of them.
nlohmann::json GetLatestGitHubRelease(const Repo& repo, bool latest,
                                      const CodeHostOptions& code_host) {
  const std::string slug = fmt::format("{}/{}", repo.owner, repo.name);
  const std::string url =
      fmt::format("{}/repos/{}/releases{}", code_host.api_base, slug,
                  latest ? "/latest" : "");
  std::vector<std::string> headers = {"Accept: application/vnd.github+json",
                                      "X-GitHub-Api-Version: 2022-11-28"};
  if (const char* token = std::getenv("GITHUB_TOKEN"); token && *token) {
    headers.push_back(fmt::format("Authorization: token {}", token));
  }
  net::HttpResult result;
  try {
    result = net::HttpGet(url, headers, code_host.timeout);
  } catch (const std::runtime_error& e) {
    // The client's own failures are code-host failures to the callers.
    throw GitHubException(fmt::format(
        "GitHub releases lookup failed for '{}': {}", slug, e.what()));
  }
  if (result.status != 200) {
    throw GitHubException(
        fmt::format("GitHub releases lookup failed for '{}' code:{} body:{}",
                    slug, result.status, result.body));
  }
  nlohmann::json releases = nlohmann::json::parse(result.body);
  if (latest) return nlohmann::json::array({std::move(releases)});
  return releases;
}

std::string TryGetVersion(const nlohmann::json& release) {
  if (!release.contains("tag_name")) return {};
  return release["tag_name"].get<std::string>();
}

}  // namespace

std::string GetLatestVersion(const std::string& url, GetReleaseRunner& runner) {
  const CodeHostOptions& code_host = runner.code_host();
  const std::optional<Repo> repo = ParseGitHubRepo(url, code_host);
  if (!repo) {
    throw GitHubException(fmt::format("Package is not a github url {}", url));
  }
  if (ReleaseVersionService* service = runner.service()) {
    absl::StatusOr<ReleaseVersionService::KnownVersion> known =
        service->GetLatestKnownVersion(repo->owner, repo->name);
    if (known.ok()) {
      PRECONDITION(repo->owner == known->owner);
      PRECONDITION(repo->name == known->name);
      spdlog::debug("Retrieved version {} from ReleaseVersionService for {}:{}",
                    known->version, repo->owner, repo->name);
      return known->version;
    }
    spdlog::warn("Querying ReleaseVersionService failed with message {}",
                 std::string(known.status().message()));
  } else {
    spdlog::warn("Querying ReleaseVersionService failed with message {}",
                 "no backend client in this build");
  }

  nlohmann::json releases;
  try {
    releases = GetLatestGitHubRelease(*repo, true, code_host);
  } catch (const GitHubException& e) {
    spdlog::debug("No latest release: {}", e.what());
    releases = GetLatestGitHubRelease(*repo, false, code_host);
  }
  if (!releases.is_array() || releases.empty()) {
    throw GitHubException(fmt::format("No releases found for {}", url));
  }
  const nlohmann::json& first = releases.at(0);
  std::string tag = TryGetVersion(first);
  if (tag.empty()) {
    spdlog::warn(
        "Tag name field was missing or empty. Cannot determine a version from "
        "this json object {}",
        first.dump());
    throw GitHubException(
        fmt::format("Could not determine version for {}", url));
  }
  return tag;
}

std::optional<std::string> TryGetLatestVersion(const std::string& url,
                                               GetReleaseRunner& runner) {
  try {
    return GetLatestVersion(url, runner);
  } catch (const GitHubException& e) {
    spdlog::warn("{}", e.what());
  } catch (const nlohmann::json::out_of_range& e) {
    spdlog::warn("Error parsing the github returned contents. {}", e.what());
  }
  return std::nullopt;
}

std::optional<std::string> TryGetLatestDownloadVersion(
    GetReleaseRunner& runner, std::string_view download_url) {
  const std::string web = "https://" + runner.code_host().domain;
  if (!download_url.starts_with(web)) return std::nullopt;
  download_url.remove_prefix(std::string_view("https://").size());
  std::optional<std::string> version =
      TryGetLatestVersion(std::string(download_url), runner);
  if (version && version->starts_with('v')) version->erase(0, 1);
  return version;
}

std::optional<std::string> TryGetLatestDownloadVersion(
    GetReleaseRunner& runner, const base::VersionedDownload& download) {
  return TryGetLatestDownloadVersion(runner, download.url());
}

}  // namespace torvy::cli
