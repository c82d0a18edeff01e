// What a finished check becomes for the backend: its issues with a snippet
// of the source around each, the configuration it ran with, and the user's
// error when a backend call of the upload fails. Presigned upload addresses
// are also turned into what may be fetched and logged here.
//
//   services::check::proto::v1::CheckIssuesUpload upload;
//   ConvertToProto(state, root, "acme", "tools", sha, 1, &upload);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/files/relative_path.h"
#include "torvy/base/hardware/env_switches.h"

namespace grpc {
class Status;
}  // namespace grpc

namespace torvy::services::check::proto::v1 {
class CheckIssue;
class CheckIssuesUpload;
class Config;
}  // namespace torvy::services::check::proto::v1

namespace torvy::cli::lint {

class LintContext;
struct LandingState;

// ConvertToProto()
//
// Appends the state's issues (all but fixed ones), unformatted files and
// failures to `out`, each with a fresh random id. Throws std::runtime_error
// "Unsupported provider specified for CheckIssuesUpload" for a provider
// other than 1 (GitHub).
void ConvertToProto(const LandingState& state,
                    const base::AbsolutePath& repo_root,
                    const std::string& owner, const std::string& name,
                    const std::string& commit, int32_t provider,
                    services::check::proto::v1::CheckIssuesUpload* out);

// SetIssueSnippet()
//
// The snippet of `text` around 1-based `line`: from two lines before it to
// two after, its first 0-based line as the start index. Binary-looking or
// out-of-range snippets leave both empty.
void SetIssueSnippet(std::string_view text, uint64_t line,
                     services::check::proto::v1::CheckIssue& issue);

// LooksBinary()
//
// The text test of version control: a UTF-16/32 byte-order mark or a zero
// byte, or more control bytes than a 128th of the printable ones.
bool LooksBinary(std::string_view text);

// MakeCheckConfig()
//
// The program's version, the latest released one (empty when
// `latest_release` has none) and every enabled linter once, by name, with its
// configured version.
services::check::proto::v1::Config MakeCheckConfig(
    const LintContext& context,
    const std::function<std::optional<std::string>()>& latest_release);

// LogUploadFailure()
//
// Returns for OK. Otherwise prints the status for the user and throws
// base::UserException "Upload failed: [{}] {}" with the code's name in
// upper snake case and the status message.
void LogUploadFailure(const grpc::Status& status);

// LocalObjectStorageAddress()
//
// In a development build, every occurrence of the development object
// store's host (TORVY_DEV_OBJECT_STORAGE_HOST, "localstack" by default)
// becomes "localhost"; other builds keep `url` as given.
std::string LocalObjectStorageAddress(std::string url,
                                      const base::EnvLookup& env);
std::string LocalObjectStorageAddress(std::string url,
                                      const base::EnvLookup& env,
                                      bool development_build);

// LoggableAddress()
//
// `url` without its query: presigned addresses carry signatures and tokens.
std::string LoggableAddress(std::string_view url);

// TextWithoutQuery()
//
// `text` with every `url` in it cut to LoggableAddress().
std::string TextWithoutQuery(std::string text, const std::string& url);

// RethrowWithoutQuery()
//
// Inside a catch block: rethrows the current exception, a base::UserException
// or a std::runtime_error, with `url` in its text cut to LoggableAddress();
// others as they are.
[[noreturn]] void RethrowWithoutQuery(const std::string& url);

}  // namespace torvy::cli::lint
