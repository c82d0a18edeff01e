// The newest version of a project on the public code host (a plugin
// repository, a tool's or runtime's download): asked first from the
// backend's release-version service, and from the code host's releases
// when that fails.
//
//   GetReleaseRunner runner;  // no backend client: code host only
//   std::optional<std::string> tag =
//       TryGetLatestVersion("https://github.com/acme/tools", runner);
#pragma once

#include <absl/status/statusor.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "torvy/cli/github/code_host.h"

namespace torvy::base {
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

  virtual ~ReleaseVersionService() = default;

  // The newest version the backend knows of the code-host project
  // owner/name, or the failed call's status.
  virtual absl::StatusOr<KnownVersion> GetLatestKnownVersion(
      std::string_view owner, std::string_view name) = 0;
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
// What the lookups go through. The application context makes one with the
// backend client's release-version service once that client exists.
class GetReleaseRunner {
 public:
  explicit GetReleaseRunner(
      std::shared_ptr<ReleaseVersionService> service = nullptr,
      CodeHostOptions code_host = {})
      : service_(std::move(service)), code_host_(std::move(code_host)) {}

  ReleaseVersionService* service() const { return service_.get(); }
  const CodeHostOptions& code_host() const { return code_host_; }

 private:
  std::shared_ptr<ReleaseVersionService> service_;
  CodeHostOptions code_host_;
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

}  // namespace torvy::cli
