// Language runtimes (Node, Python, Go, Rust, Ruby, Java, Git Bash, PHP) that
// linters, tools and actions run on: their settings from the `runtimes`
// section, and the Runtime object that decides between the system
// installation and a hermetic copy in the download cache, fetches that copy,
// gives commands their environment and runs them. Installing packages is
// built by each language runtime.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/hardware/environment.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/strings/template.h"
#include "torvy/base/version/name_at_version.h"

namespace torvy::base {
class FieldHasher;
class TaskContextBase;
class TaskManager;
}  // namespace torvy::base

namespace torvy::cli {
class GetReleaseRunner;
}  // namespace torvy::cli

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::runtimes {

// Feeds environment settings (of a runtime or a tool) to an identity hash:
// an install made under other variables is another install.
void HashEnvironment(base::FieldHasher& hasher,
                     const std::vector<base::EnvsEntry>& entries);

namespace proto::v1 {
class RuntimeDefinition;
}  // namespace proto::v1

// A step that needs a part of the system that does not exist yet.
class NotImplementedException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A failed install whose installer said why: `reason` is that in one line
// fit for a terminal, and `lasting` marks a failure that another attempt
// meets again (a version the registry lacks, a tarball that fails its hash),
// unlike an unreachable registry.
class InstallException : public base::ExecutionException {
 public:
  InstallException(const base::ExecutionException& failure, std::string reason,
                   bool lasting)
      : base::ExecutionException(failure.what(), failure.result()),
        reason_(std::move(reason)),
        lasting_(lasting) {}

  const std::string& reason() const { return reason_; }
  bool lasting() const { return lasting_; }

 private:
  std::string reason_;
  bool lasting_;
};

// The configuration's RuntimeType numbers minus one.
enum class RuntimeType : int32_t {
  kUnspecified = 0,
  kNode = 1,
  kPython = 2,
  kGo = 3,
  kRust = 4,
  kRuby = 5,
  kJava = 6,
  kGitBash = 7,
  kPhp = 8,
};

enum class SystemVersion : int32_t {
  kUnspecified = 0,
  kIgnored = 1,
  kAllowed = 2,
  kRequired = 3,
};

// "node", "git_bash", ...; empty for a value outside the enumeration.
std::string RuntimeName(RuntimeType type);
// "unspecified", "ignored", "allowed", "required".
std::string SystemVersionName(SystemVersion value);

// RuntimeTypeFromProto()
//
// 2 to 9 give kNode to kPhp, anything else kUnspecified. Throws
// UserException "'{}' is not a valid runtime type" for the generated
// enumeration's two sentinel values (INT32_MIN, INT32_MAX).
RuntimeType RuntimeTypeFromProto(int32_t value);

// A command that prints the system version, and where the version is in
// its output.
struct VersionCommand {
  std::string run;
  std::string parse_regex;

  friend bool operator==(const VersionCommand&,
                         const VersionCommand&) = default;
};

// The settings of one runtime definition.
struct RuntimeConfig {
  RuntimeType type = RuntimeType::kUnspecified;
  bool enabled = false;
  // The download definition of the hermetic copy.
  std::string download;
  // An exact version, a range such as ">=3.10.8", or "SYSTEM".
  std::string version;
  SystemVersion system_version = SystemVersion::kUnspecified;
  // Variables of every command run with the runtime.
  std::vector<base::EnvsEntry> runtime_environment;
  // Added when linters and package installs run with it.
  std::vector<base::EnvsEntry> linter_environment;
  std::vector<VersionCommand> version_commands;
  std::string known_good_version;
  // Empty: every platform.
  absl::flat_hash_set<base::OperatingSystem> supported_platforms;
};

// MakeRuntimeConfig()
//
// Throws UserException for a sentinel runtime type, system version or
// platform. The definition's shims are not part of the settings.
RuntimeConfig MakeRuntimeConfig(const proto::v1::RuntimeDefinition& definition);

// TryReadFirstLine()
//
// The first line of the file at `path` without its line feed; nothing when
// the file does not exist. Errors of reading propagate.
std::optional<std::string> TryReadFirstLine(const std::filesystem::path& path);

using Digest = std::array<uint8_t, 16>;

// The repository's own settings file for a package installer, as read once.
struct InstallerConfig {
  // The file's name at the repository root; empty when the runtime's
  // installer reads none.
  std::string name;
  bool present = false;
  // The content of a present regular file; empty with `error` set when the
  // entry cannot serve (not a regular file, too large, unreadable).
  std::string content;
  std::string error;
};

// One runtime definition turned into an object. Runtimes are shared: tools,
// linters and running tasks hold them by shared pointer, so they outlive the
// repository context that made them.
class Runtime {
 public:
  // Keeps the definition of the `download` named by `config` (null when
  // none), chooses the system or hermetic version when enabled, and
  // computes the runtime's identity. Throws UserException "Runtime {} has no
  // download set" or "Runtime '{}' requires download" unless the system
  // version is required, and the failures of OnEnabled(). Without a
  // `release_runner` latest-version lookups go to the code host alone.
  Runtime(
      const base::Download* download, RuntimeConfig config,
      std::shared_ptr<const config::Paths> paths,
      std::shared_ptr<const Runtime> git_bash_runtime,
      base::TokenValues inherited_environment,
      std::shared_ptr<const cli::GetReleaseRunner> release_runner = nullptr);
  virtual ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Prepare()
  //
  // Nothing for a disabled runtime or one using the system installation;
  // checks the platform. Otherwise downloads the hermetic copy into its
  // directory unless a marker says it is complete; concurrent preparations
  // in this and other processes wait for each other.
  virtual void Prepare(int64_t timeout_ms) const;
  virtual const base::AbsolutePath& GetRuntimeDir() const;
  const RuntimeConfig& GetConfig() const { return config_; }
  // Answers "runtime" (and "git_bash" with a Git Bash runtime) with the
  // installation directories; for a system runtime "runtime" makes the whole
  // template resolve to nothing and every other key is declined.
  virtual base::Replacer GetKeyReplacer() const;
  // Checks a finished command of this runtime; nothing by default.
  virtual void CheckExecutionResult(
      const base::ExecutionResult& /*result*/) const {}
  // The newest published version of `package`; nothing when unknown.
  virtual std::optional<std::string> QueryLatestVersion(
      const base::NameAtVersion& package) const;
  virtual bool SupportsQueryLatestVersion() const { return false; }
  virtual std::string GetPrepareDescription() const;

  // Installs `packages` into `install_dir` with the environment `env`;
  // every language runtime has its own way.
  virtual void InstallPackages(const base::ProcessEnvironment& caller_env,
                               const std::filesystem::path& install_dir,
                               const std::vector<base::NameAtVersion>& packages,
                               const base::ProcessEnvironment& env,
                               int64_t timeout_ms) = 0;
  // Writes `content` into `install_dir` under the file name of
  // `manifest_path` and installs what it lists; nothing by default.
  virtual void InstallFromManifest(const std::filesystem::path& install_dir,
                                   const std::filesystem::path& manifest_path,
                                   std::string_view content,
                                   const base::ProcessEnvironment& env,
                                   int64_t timeout_ms);

  // PrepareTask()
  //
  // The one preparation task of this runtime in `manager`, created on the
  // first call; the Git Bash runtime's task is made its predecessor.
  std::shared_ptr<base::TaskContextBase> PrepareTask(base::TaskManager& manager,
                                                     int64_t timeout_ms) const;
  // Answers env.NAME from the inherited-environment map, then from the
  // process environment as it is now.
  base::Replacer GetInheritedEnvironmentReplacer() const;
  // InstallPackagesWithEnvironment()
  //
  // InstallPackages() with the runtime's environment plus its linter
  // environment resolved with `replacer`.
  void InstallPackagesWithEnvironment(
      const base::ProcessEnvironment& caller_env,
      const std::filesystem::path& install_dir,
      const std::vector<base::NameAtVersion>& packages,
      const base::Replacer& replacer, int64_t timeout_ms);
  // ExecuteOrThrow()
  //
  // Runs `argv` at niceness 10 (set in `options`). Throws ExecutionException
  // "Runtime {} execute failed" when it cannot run, "Expected exit code 0
  // but got {}" when it exits otherwise, followed by ":" and the last lines
  // of what it wrote (standard error, else standard output) when captured.
  void ExecuteOrThrow(const std::vector<std::string>& argv,
                      base::ExecuteOptions& options) const;

  // The runtime's name: "node", "git_bash", ...
  std::string name() const { return RuntimeName(config_.type); }
  bool IsEnabled() const { return config_.enabled; }

  // OnEnabled()
  //
  // Uses the system installation when the settings allow or require it and
  // it satisfies the version; otherwise names the hermetic download and
  // creates its directory (nothing is fetched).
  void OnEnabled();
  // Whether the system installation exists and satisfies the version; the
  // version commands run once per object.
  bool TryUseSystemVersion();
  // The system version in use, the hermetic version, or "DISABLED".
  std::string GetVersion() const;
  // Throws UserException "'{}' is not supported on your platform" unless
  // Linux is supported.
  void CheckPlatformSupported() const;

  const Runtime* git_bash_runtime() const { return git_bash_runtime_.get(); }
  bool use_system_version() const { return use_system_version_; }
  const std::optional<std::string>& system_version() const {
    return system_version_;
  }
  const std::optional<std::string>& hermetic_version() const {
    return hermetic_version_;
  }
  const std::shared_ptr<base::VersionedDownload>& download() const {
    return download_;
  }
  const base::Download& download_config() const { return download_config_; }
  const base::TokenValues& inherited_environment() const {
    return inherited_environment_;
  }
  // Identity for the caches of tools and linters; empty for a disabled
  // runtime and for a system runtime without inherited variables.
  const std::optional<Digest>& hash() const { return hash_; }

  // InstallerConfiguration()
  //
  // The repository's settings file for this runtime's installer (".npmrc"
  // for Node, "pip.conf" for Python), read on the first call. Installs hand
  // the installer this copy, so that what they ran with is what their
  // directory is keyed on.
  const InstallerConfig& InstallerConfiguration() const;
  // InstallerDigest()
  //
  // What an install with this runtime depends on besides its packages: the
  // installer configuration and the runtime environment. Install
  // directories are keyed on it, so that an install made under one
  // repository's registry settings never serves another repository.
  Digest InstallerDigest() const;

 protected:
  const config::Paths* paths() const { return paths_.get(); }
  // The name of the installer's settings file at the repository root;
  // empty when the installer reads none there.
  virtual std::string_view InstallerConfigurationName() const { return {}; }
  const cli::GetReleaseRunner& release_runner() const {
    return *release_runner_;
  }

 private:
  void DetectSystemVersion();

  std::shared_ptr<const config::Paths> paths_;
  std::shared_ptr<const cli::GetReleaseRunner> release_runner_;
  std::shared_ptr<const Runtime> git_bash_runtime_;
  std::shared_ptr<base::VersionedDownload> download_;
  RuntimeConfig config_;
  base::TokenValues inherited_environment_;
  base::Download download_config_;
  bool use_system_version_ = false;
  std::optional<std::string> system_version_;
  std::optional<std::string> hermetic_version_;
  std::once_flag system_version_once_;
  base::AbsolutePath runtime_dir_{"/"};
  std::optional<Digest> hash_;
  mutable std::once_flag installer_config_once_;
  mutable InstallerConfig installer_config_;
};

// ResolveRuntimeEnvironment()
//
// HOME and the runtime environment (with a hermetic Git Bash runtime's
// before it), resolved; a system runtime passes its variables through from
// the inherited map or the process. Throws UnknownTokensException for an
// entry that is not optional and cannot be resolved.
base::ProcessEnvironment ResolveRuntimeEnvironment(const Runtime& runtime);

// WithUserTrustSettings()
//
// `env` with the program's own certificate variables (SSL_CERT_FILE,
// NODE_EXTRA_CA_CERTS, PIP_CERT, ...) that it does not set already, so
// installs trust what the user's machine trusts.
base::ProcessEnvironment WithUserTrustSettings(base::ProcessEnvironment env);

}  // namespace torvy::cli::runtimes
