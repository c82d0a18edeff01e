/*
 * Finds the newest version of a project by asking the runner's release service first and the code
 * host's releases when that gives no answer. GetLatestVersion does the lookup and throws; the Try
 * forms wrap it and turn some of its failures into nothing, and the download form adds a host
 * check and drops a leading "v". QueryValidatedVersions asks the service alone and answers a
 * failed call with an empty map. GetLatestRelease is separate: it reads the program's own version
 * from the metadata of a bucket object, with settings from the environment or the caller.
 */
#include "torvy/cli/releases/release_lookup.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/auth_manager.h"
#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/feature_flags.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/net/s3_client.h"
#include "torvy/base/version/build_version.h"
#include "torvy/cli/github/client.h"

namespace torvy::cli {
namespace {

constexpr char kReleaseChannel[] = "prod";
constexpr char kDefaultReleaseBucket[] = "torvy-releases";
constexpr char kReleaseRegion[] = "us-west-2";
constexpr char kValidatedVersionFlag[] = "enableCliValidatedVersionQuery";
constexpr std::chrono::seconds kReleaseTimeout{30};

// An unset variable and one set to "" both come back as "", so callers need a single empty() test
// for their fallback.
std::string NonEmptyEnv(std::string_view name) {
  return base::GetEnv(name).value_or("");
}

struct Repo {
  std::string owner;
  std::string name;
};

// Owner and name of a code-host URL, or nothing.
std::optional<Repo> ParseRepo(std::string_view url,
                              const CodeHostOptions& code_host) {
  Repo repo;
  // Takes what follows the repository in the URL and is then dropped:
  // github.com/acme/tools/releases/download/x still names acme and tools.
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
  // The two rethrows must stay ahead of the std::exception handler. Wrapped there, a JSON error
  // would become a GitHubException, and TryGetLatestVersion would swallow it instead of letting it
  // leave.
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
  // A release without a tag gives "", which the caller handles together with an empty tag. A tag
  // that is not a string, such as 7, throws json::type_error from get().
  if (!release.contains("tag_name")) return {};
  return release["tag_name"].get<std::string>();
}

}  // namespace

absl::StatusOr<std::vector<ReleaseVersionService::ValidatedVersionResult>>
ReleaseVersionService::GetLatestValidatedVersions(
    const ValidatedVersionsQuery& /*query*/) {
  return absl::UnimplementedError("validated versions are not available");
}

std::string GetLatestVersion(const std::string& url, GetReleaseRunner& runner) {
  const CodeHostOptions& code_host = runner.code_host();
  const std::optional<Repo> repo = ParseRepo(url, code_host);
  if (!repo) {
    throw GitHubException(fmt::format("Package is not a github url {}", url));
  }
  // A failed service call is not final: it is logged and control falls through to the code host,
  // as it does with no service at all.
  if (ReleaseVersionService* service = runner.service()) {
    absl::StatusOr<ReleaseVersionService::KnownVersion> known =
        service->GetLatestKnownVersion(repo->owner, repo->name);
    if (known.ok()) {
      // An answer for another project throws base::GslException. That is no GitHubException, so it
      // passes through TryGetLatestVersion as well.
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
  // A GitHubException from the first request leads to a second one for the whole list. A failure
  // of that second call goes to the caller; a JSON error in the first skips the fallback.
  try {
    releases = GetReleases(*repo, true, code_host);
  } catch (const GitHubException& e) {
    spdlog::debug("No latest release: {}", e.what());
    releases = GetReleases(*repo, false, code_host);
  }
  // Guards the at(0) below, which would throw on an empty array.
  if (!releases.is_array() || releases.empty()) {
    throw GitHubException(fmt::format("No releases found for {}", url));
  }
  // Takes the list's own order and compares no versions: of "v2.0.0-rc1" followed by "v1" it picks
  // "v2.0.0-rc1". The reference points into `releases`, which must outlive it.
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
    // Passed as an argument, not as the format, because the message may carry braces from a JSON
    // body.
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

std::map<std::string, std::string> QueryValidatedVersions(
    GetReleaseRunner& runner, const std::set<std::string>& linters,
    bool bypass_validated) {
  base::AuthManager* context = runner.context();
  // No context counts as telemetry disabled. The setting is read before the bypass check, so an
  // invalid TORVY_TELEMETRY throws even when `bypass_validated` is set.
  const bool telemetry_enabled =
      context != nullptr && context->IsTelemetryEnabled();
  const base::TelemetryMode mode =
      base::ReadEnvEnum(telemetry_enabled, "TORVY_TELEMETRY");
  // The flag can only switch the query off. With telemetry off or no flag client it stays on, and
  // the warning below is all that happens.
  bool enabled = true;
  if (mode != base::TelemetryMode::OFF && runner.flags() != nullptr) {
    enabled = runner.flags()->BoolVariation(kValidatedVersionFlag, true);
  } else {
    spdlog::warn("LD client failed initialization");
  }
  if (!enabled || bypass_validated) {
    // "ld" prints the flag inverted: true means the flag turned the query off.
    spdlog::debug(
        "Bypassing validated version query. bypass_validated: {}, ld: {}",
        bypass_validated, !enabled);
    return {};
  }

  ReleaseVersionService::ValidatedVersionsQuery query;
  // Coming from a set, the names are sorted and free of duplicates.
  query.linters.assign(linters.begin(), linters.end());
  query.cli_version = std::string(base::BuildVersionText());
  std::optional<std::string> ref;
  if (context != nullptr) ref = context->GetDefaultPluginsRef();
  query.plugin_version = ref.value_or("MISSING");

  ReleaseVersionService* service = runner.service();
  // A missing service is expressed as a failed status, so one branch below logs and returns for
  // both cases.
  absl::StatusOr<std::vector<ReleaseVersionService::ValidatedVersionResult>>
      results =
          service != nullptr ? service->GetLatestValidatedVersions(query)
                             : absl::UnavailableError("no backend client");
  if (!results.ok()) {
    spdlog::warn(
        "Querying validated version from ReleaseVersionService failed with "
        "message {}",
        std::string(results.status().message()));
    return {};
  }
  spdlog::info("Retrieved {} linter-version pairs from ReleaseVersionService",
               results->size());
  std::map<std::string, std::string> versions;
  size_t valid = 0;
  for (const auto& result : *results) {
    // Linters without a version are left out, so callers see a missing key and no empty string.
    if (!result.version || result.version->empty()) continue;
    versions[result.linter] = *result.version;
    ++valid;
  }
  spdlog::debug("{} linter-version pairs contained valid versions", valid);
  return versions;
}

ReleaseBucket DefaultReleaseBucket() {
  ReleaseBucket bucket;
  bucket.bucket = NonEmptyEnv("TORVY_RELEASE_BUCKET");
  if (bucket.bucket.empty()) bucket.bucket = kDefaultReleaseBucket;
  // The S3 variable wins over the general one; with neither set the endpoint stays empty.
  bucket.endpoint = NonEmptyEnv("AWS_ENDPOINT_URL_S3");
  if (bucket.endpoint.empty())
    bucket.endpoint = NonEmptyEnv("AWS_ENDPOINT_URL");
  return bucket;
}

std::optional<std::string> GetLatestRelease() {
  return GetLatestRelease(DefaultReleaseBucket());
}

std::optional<std::string> GetLatestRelease(const ReleaseBucket& bucket) {
  try {
    spdlog::info("Checking for latest torvy {} version...", kReleaseChannel);
    // Anonymous and with no instance-metadata lookup: the bucket is public,
    // and the user's own cloud credentials have no business here.
    net::S3Config config;
    config.region = kReleaseRegion;
    config.endpoint = bucket.endpoint;
    const net::S3Client client(std::move(config));
    const net::S3Response response =
        client.GetObject(bucket.bucket, "releases/latest", kReleaseTimeout);
    if (!response.ok()) return std::nullopt;
    // The version sits in the object's metadata; the body is not looked at and may be empty.
    const std::map<std::string, std::string> metadata = response.Metadata();
    const auto entry = metadata.find("release-version");
    if (entry == metadata.end()) return std::nullopt;
    spdlog::info("Successfully fetched latest torvy {} version: {}",
                 kReleaseChannel, entry->second);
    return entry->second;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace torvy::cli
