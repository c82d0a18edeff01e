#include "torvy/cli/releases/release_lookup.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/cli/github/client.h"

namespace torvy::cli {
namespace {

struct Repo {
  std::string owner;
  std::string name;
};

// Owner and name of a code-host URL, or nothing.
std::optional<Repo> ParseRepo(std::string_view url,
                              const CodeHostOptions& code_host) {
  Repo repo;
  std::string rest;
  if (!github::ParseGitHubRepo(url, code_host.domain, repo.owner, repo.name,
                               rest)) {
    return std::nullopt;
  }
  return repo;
}

// The repository's releases as a list: the latest alone, or all of them.
nlohmann::json GetReleases(const Repo& repo, bool latest,
                           const CodeHostOptions& code_host) {
  try {
    return github::GetLatestGitHubRelease(
        repo.owner, repo.name, latest, code_host.api_base, code_host.timeout);
  } catch (const GitHubException&) {
    throw;
  } catch (const nlohmann::json::exception&) {
    throw;
  } catch (const std::exception& e) {
    // Transport failures are code-host failures to the callers, which
    // turn those into "no version".
    throw GitHubException(
        fmt::format("GitHub releases lookup failed for '{}/{}': {}", repo.owner,
                    repo.name, e.what()));
  }
}

std::string TryGetVersion(const nlohmann::json& release) {
  if (!release.contains("tag_name")) return {};
  return release["tag_name"].get<std::string>();
}

}  // namespace

std::string GetLatestVersion(const std::string& url, GetReleaseRunner& runner) {
  const CodeHostOptions& code_host = runner.code_host();
  const std::optional<Repo> repo = ParseRepo(url, code_host);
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
    releases = GetReleases(*repo, true, code_host);
  } catch (const GitHubException& e) {
    spdlog::debug("No latest release: {}", e.what());
    releases = GetReleases(*repo, false, code_host);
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
