// The program's own upgrade. The program never replaces its executable: a
// repository pins the version and each platform's archive digest under
// `cli` in .torvy/torvy.yaml, and the launcher runs exactly that build. So
// upgrading means finding a newer release on the release site, verifying
// its signed release information, and rewriting the pinned values.
//
// Nothing is handed on before its signature is verified with the built-in
// key, which never comes from the release site.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/net/curl_downloader.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/upgrade/upgrade_state.h"

namespace torvy::base {
class TaskManager;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::upgrade::self_update {

// The header that carries a file's signature.
inline constexpr std::string_view kSignatureHeader = "x-amz-meta-signature";
inline constexpr std::string_view kUnableToVerifyMessage =
    "Unable to verify downloaded torvy release info.";

// Where releases come from and what vouches for them.
struct ReleaseSite {
  // Ends with "/releases/"; file names are appended as they are.
  std::string base_url;
  // RSA public key (PEM "PUBLIC KEY") with 256-byte signatures.
  std::string public_key_pem;
  // The running program's version.
  base::Version running;
};

// The key built into the program (the bash launcher carries it too).
std::string_view BuiltInReleaseKey();

// TORVY_RELEASE_URL when set and not empty (a missing trailing "/" added),
// else the maker's site; the
// built-in key, or in development builds the PEM file that
// TORVY_RELEASE_KEY_FILE names (unreadable: std::runtime_error);
// CliVersion().
ReleaseSite DefaultReleaseSite();

// DownloadReleaseFile()
//
// GET of base_url + `name` with its headers, within 30 s. Throws the
// downloader's std::runtime_error family, and std::runtime_error before any
// request when base_url is neither https nor http to a loopback host.
net::HttpResponse DownloadReleaseFile(const ReleaseSite& site,
                                      std::string_view name);

// VerifyReleaseSignature()
//
// Checks `signature` (the base64 text of a 256-byte RSA PKCS #1 v1.5
// signature over SHA-256 of `body`) with the key. Throws std::runtime_error
// kUnableToVerifyMessage for a bad size, a bad key or a wrong signature.
void VerifyReleaseSignature(std::string_view body, std::string_view signature,
                            std::string_view public_key_pem);

// RewritePinnedVersion()
//
// `text` with the value of the top-level `cli.version` set to `version` and
// each `cli.sha256.<platform>` that holds a 64-digit lowercase hex digest
// set to the digest of `sha256` for that platform. Without a `cli.sha256`
// key the digests of `sha256` are added below `cli.version`, so that the
// launcher checks the build it downloads; a flow-style `cli` section then
// throws std::runtime_error. Values are found by their YAML positions, so
// nothing else (comments, other sections' versions and digests) changes.
// Throws YAML::Exception for text that is not YAML.
std::string RewritePinnedVersion(
    std::string text, std::string_view version,
    const std::map<std::string, std::string>& sha256);

// GetTorvyUpgrade()
//
// Adds the task that sets `cli_upgrade` when the channel's release is newer
// than the running program, or `cli_error` when it cannot tell. Both are
// the caller's and are read after the task manager has run.
void GetTorvyUpgrade(const context::AppContext& app, base::TaskManager& tasks,
                     bool bleeding_edge,
                     std::optional<UpgradeState::UpgradeEntry>& cli_upgrade,
                     std::optional<UpgradeState::UpgradeErrorEntry>& cli_error,
                     const ReleaseSite& site = DefaultReleaseSite());

// ApplyCliUpgrade()
//
// The configuration text with the newer verified release pinned, the text
// unchanged when no release is newer, or nothing on any failure (logged).
// Sets `applied` when the text changed, and `launcher_record` to the
// channel's launcher text when that verifies too.
std::optional<std::string> ApplyCliUpgrade(
    std::string_view torvy_yaml, bool bleeding_edge,
    bool use_powershell_launcher, const UpgradeState::UpgradeEntry& requested,
    std::optional<UpgradeState::UpgradeEntry>& applied,
    std::optional<std::string>& launcher_record,
    const ReleaseSite& site = DefaultReleaseSite());

}  // namespace torvy::cli::upgrade::self_update
