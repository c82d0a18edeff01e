// The newest version of things: of a project on the public code host (a
// plugin repository, a tool's or runtime's download), asked first from the
// backend's release-version service and from the code host's releases when
// that fails; of the program itself, from the public release bucket; and
// the linter versions the backend has validated.
//
//   GetReleaseRunner runner = clients::MakeReleaseRunner(context);
//   std::optional<std::string> tag =
//       TryGetLatestVersion("https://github.com/acme/tools", runner);
#pragma once

#include <absl/status/statusor.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/github/code_host.h"

namespace torvy::base {
class AuthManager;
class FeatureFlags;
class VersionedDownload;
}  // namespace torvy::base

namespace torvy::cli {

// A failed request to the code host, or an answer without a usable release.
using github::GitHubException;

// The backend's release-version service as the lookups use it. The backend
// API client provides it; a runner without one goes to the code host
// straight away.
class ReleaseVersionService {
 public:
  struct KnownVersion {
    std::string owner;
    std::string name;
    std::string version;
  };

  struct ValidatedVersionsQuery {
    std::vector<std::string> linters;
    std::string cli_version;
    std::string plugin_version;
  };
  struct ValidatedVersionResult {
    std::string linter;
    // Absent when the backend has validated no version of the linter.
    std::optional<std::string> version;
  };

  virtual ~ReleaseVersionService() = default;

  // The newest version the backend knows of the code-host project
  // owner/name, or the failed call's status.
  virtual absl::StatusOr<KnownVersion> GetLatestKnownVersion(
      std::string_view owner, std::string_view name) = 0;

  // One result per linter the backend answers for, or the failed call's
  // status. UNIMPLEMENTED unless overridden.
  virtual absl::StatusOr<std::vector<ValidatedVersionResult>>
  GetLatestValidatedVersions(const ValidatedVersionsQuery& query);
};

// Where the public code host is: by default where the code-host module
// says (github::WebDomain(), github::ApiBase()).
struct CodeHostOptions {
  std::string domain = github::WebDomain();
  // Its REST API; tests point this at a server of their own.
  std::string api_base = github::ApiBase();
  std::chrono::milliseconds timeout{30000};
};

// GetReleaseRunner
//
// What the lookups go through: the backend's release-version service (none:
// the code host alone), the code host, the surroundings the backend client
// reads (plugins ref, telemetry setting) and the feature flags, when a
// client of them exists. clients::MakeReleaseRunner() makes one over the
// application context.
class GetReleaseRunner {
 public:
  explicit GetReleaseRunner(
      std::shared_ptr<ReleaseVersionService> service = nullptr,
      CodeHostOptions code_host = {}, base::AuthManager* context = nullptr,
      std::shared_ptr<base::FeatureFlags> flags = nullptr)
      : service_(std::move(service)),
        code_host_(std::move(code_host)),
        context_(context),
        flags_(std::move(flags)) {}

  ReleaseVersionService* service() const { return service_.get(); }
  const CodeHostOptions& code_host() const { return code_host_; }
  base::AuthManager* context() const { return context_; }
  base::FeatureFlags* flags() const { return flags_.get(); }

 private:
  std::shared_ptr<ReleaseVersionService> service_;
  CodeHostOptions code_host_;
  base::AuthManager* context_;
  std::shared_ptr<base::FeatureFlags> flags_;
};

// GetLatestVersion()
//
// The latest release's tag (a leading "v" kept) of the project at `url`.
// Throws GitHubException "Package is not a github url {}", "No releases
// found for {}", "Could not determine version for {}" or the code host's
// request failure; nlohmann::json errors for an answer of the wrong shape;
// base::GslException when the backend answers for another project.
std::string GetLatestVersion(const std::string& url, GetReleaseRunner& runner);

// TryGetLatestVersion()
//
// GetLatestVersion() with GitHubException and missing JSON keys logged as
// warnings and turned into nothing; other exceptions leave.
std::optional<std::string> TryGetLatestVersion(const std::string& url,
                                               GetReleaseRunner& runner);

// TryGetLatestDownloadVersion()
//
// The latest version, without one leading "v", of a download whose URL is
// on the code host's web address; nothing for other URLs (no request made).
std::optional<std::string> TryGetLatestDownloadVersion(
    GetReleaseRunner& runner, const base::VersionedDownload& download);
std::optional<std::string> TryGetLatestDownloadVersion(
    GetReleaseRunner& runner, std::string_view download_url);

// QueryValidatedVersions()
//
// The version of each of `linters` that the backend has validated for this
// program and the default plugins ref ("MISSING" without one). Empty when
// `bypass_validated` is set, when the flag "enableCliValidatedVersionQuery"
// is off, or when the call fails (logged). Never throws for a failed call;
// an invalid TORVY_TELEMETRY value throws base::UserException.
std::map<std::string, std::string> QueryValidatedVersions(
    GetReleaseRunner& runner, const std::set<std::string>& linters,
    bool bypass_validated);

// Where the program's own releases are published.
struct ReleaseBucket {
  // TORVY_RELEASE_BUCKET when set and not empty, else the public bucket.
  std::string bucket;
  // The object-storage endpoint: AWS_ENDPOINT_URL_S3 or AWS_ENDPOINT_URL
  // when set, else the public regional one.
  std::string endpoint;
};
ReleaseBucket DefaultReleaseBucket();

// GetLatestRelease()
//
// The newest released version of the program: the "release-version"
// metadata of the object "releases/latest" in the release bucket, read
// anonymously. Empty when the request fails or the entry is missing. Never
// throws.
std::optional<std::string> GetLatestRelease();
std::optional<std::string> GetLatestRelease(const ReleaseBucket& bucket);

}  // namespace torvy::cli
