// The language runtimes, each built by the runtime base: how each installs
// packages, and the preparation, template keys and result checks where a
// language departs from the base.
#pragma once

#include <atomic>
#include <mutex>

#include "torvy/base/exceptions.h"
#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::runtimes {

// The Python package index did not answer a lookup.
class PypiException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What npm's error lines (`npm error` from npm 10, `npm ERR!` before) say
// went wrong.
struct NpmFailure {
  std::string code;      // "EINTEGRITY", "E404"; empty when npm named none
  std::string reason;    // "E404: Not Found - GET …", harmless and short
  bool lasting = false;  // another attempt would fail alike
};

// ReadNpmFailure()
//
// Reads npm's standard error; an empty reason when it holds no error lines.
NpmFailure ReadNpmFailure(std::string_view std_err);

// Installs packages with npm into a prefix directory. A package pinned by a
// lock of ours is installed with `npm ci` from that lock, and without
// install scripts; so is any other version of a pinned package.
class NodeRuntime final : public Runtime {
 public:
  using Runtime::Runtime;

  void InstallPackages(const base::ProcessEnvironment& caller_env,
                       const std::filesystem::path& install_dir,
                       const std::vector<base::NameAtVersion>& packages,
                       const base::ProcessEnvironment& env,
                       int64_t timeout_ms) override;
  void InstallFromManifest(const std::filesystem::path& install_dir,
                           const std::filesystem::path& manifest_path,
                           std::string_view content,
                           const base::ProcessEnvironment& env,
                           int64_t timeout_ms) override;
  // `npm show NAME version`; nothing when npm fails.
  std::optional<std::string> QueryLatestVersion(
      const base::NameAtVersion& package) const override;
  bool SupportsQueryLatestVersion() const override { return true; }

 protected:
  std::string_view InstallerConfigurationName() const override {
    return ".npmrc";
  }

 private:
  // `npm COMMAND --prefix DIR`, with the repository's .npmrc when present.
  void RunNpm(std::string_view command,
              const std::filesystem::path& install_dir,
              const base::ProcessEnvironment& env, int64_t timeout_ms,
              const std::vector<std::string>& install_args) const;
};

// Installs packages with pip into a virtual environment.
class PythonRuntime final : public Runtime {
 public:
  using Runtime::Runtime;

  void InstallPackages(const base::ProcessEnvironment& caller_env,
                       const std::filesystem::path& install_dir,
                       const std::vector<base::NameAtVersion>& packages,
                       const base::ProcessEnvironment& env,
                       int64_t timeout_ms) override;
  void InstallFromManifest(const std::filesystem::path& install_dir,
                           const std::filesystem::path& manifest_path,
                           std::string_view content,
                           const base::ProcessEnvironment& env,
                           int64_t timeout_ms) override;
  // The "info.version" of the package index's JSON answer; nothing on a
  // status other than 200 or a missing key. Other failures throw.
  std::optional<std::string> QueryLatestVersion(
      const base::NameAtVersion& package) const override;
  bool SupportsQueryLatestVersion() const override { return true; }

 protected:
  std::string_view InstallerConfigurationName() const override {
    return "pip.conf";
  }

 private:
  // Makes `install_dir` a virtual environment (with the repository's
  // pip.conf while it runs) and pip-installs `install_args` into it.
  void PipInstall(const std::filesystem::path& install_dir,
                  const base::ProcessEnvironment& env, int64_t timeout_ms,
                  const std::vector<std::string>& install_args) const;
};

// RewriteLongShebangs()
//
// Replaces "#!" first lines of 128 bytes or more in the regular files of
// `directory` (not links, not recursive), which the kernel would cut, by a
// /bin/sh header that runs the same interpreter.
void RewriteLongShebangs(const std::filesystem::path& directory);

// The Python package index; TORVY_PYPI_URL overrides the public one.
std::string PackageIndexUrl();
// `PATH` of `env` followed by the system directories "/bin:/usr/bin:
// /usr/local/bin", which package managers' scripts expect.
base::ProcessEnvironment WithSystemPath(base::ProcessEnvironment env);

// Builds Go packages with `go install` ("go get" before Go 1.17) into the
// install directory, and looks up their newest release on the code host.
class GoRuntime final : public Runtime {
 public:
  using Runtime::Runtime;

  // Runs with the caller's PATH after the install environment's, a build
  // cache inside `install_dir` that is removed afterwards, and a module
  // cache inside `install_dir` unless the environment already puts it
  // there: `go clean --modcache` must never empty a cache of the user's.
  // Throws std::out_of_range when `caller_env` has no PATH.
  void InstallPackages(const base::ProcessEnvironment& caller_env,
                       const std::filesystem::path& install_dir,
                       const std::vector<base::NameAtVersion>& packages,
                       const base::ProcessEnvironment& env,
                       int64_t timeout_ms) override;
  // The latest release of GetRepoPath(package), without a leading "v".
  std::optional<std::string> QueryLatestVersion(
      const base::NameAtVersion& package) const override;
  bool SupportsQueryLatestVersion() const override { return true; }

  // The package name with ${major_version} filled from its version; the
  // name unchanged (logged) when it cannot be resolved.
  std::string GetRepoPath(const base::NameAtVersion& package) const;
};

// Installs Rust crates with `cargo install`, one run per package. A name
// "crate:url" installs the crate from the git repository at url.
class RustRuntime final : public Runtime {
 public:
  using Runtime::Runtime;

  void InstallPackages(const base::ProcessEnvironment& caller_env,
                       const std::filesystem::path& install_dir,
                       const std::vector<base::NameAtVersion>& packages,
                       const base::ProcessEnvironment& env,
                       int64_t timeout_ms) override;
};

// Builds its hermetic Ruby from source with the downloaded ruby-build into
// a directory per version; installs gems.
class RubyRuntime final : public Runtime {
 public:
  using Runtime::Runtime;

  void Prepare(int64_t timeout_ms) const override;
  // The build directory once Prepare() has named it, "/" before.
  const base::AbsolutePath& GetRuntimeDir() const override;
  // `gem install --no-document`, with this process's PATH.
  void InstallPackages(const base::ProcessEnvironment& caller_env,
                       const std::filesystem::path& install_dir,
                       const std::vector<base::NameAtVersion>& packages,
                       const base::ProcessEnvironment& env,
                       int64_t timeout_ms) override;

 private:
  // Set once under the flag; readers on other threads see "/" until the
  // flag `ruby_dir_set_` is published.
  mutable std::once_flag ruby_dir_once_;
  mutable std::atomic<bool> ruby_dir_set_{false};
  mutable base::AbsolutePath ruby_dir_{"/"};
};

// Missing a Java class at run time: the details hold the message and the
// command's standard error.
class JavaClassNotFoundException : public base::TorvyException {
 public:
  explicit JavaClassNotFoundException(const std::string& std_err);
};

// Java installs nothing; it recognises a missing class in a finished run.
class JavaRuntime final : public Runtime {
 public:
  using Runtime::Runtime;

  // Throws JavaClassNotFoundException for a failed run whose standard
  // error names java.lang.ClassNotFoundException.
  void CheckExecutionResult(const base::ExecutionResult& result) const override;
  // Always throws std::runtime_error.
  void InstallPackages(const base::ProcessEnvironment& caller_env,
                       const std::filesystem::path& install_dir,
                       const std::vector<base::NameAtVersion>& packages,
                       const base::ProcessEnvironment& env,
                       int64_t timeout_ms) override;
};

// Git Bash installs nothing; its templates name its own directory.
class GitBashRuntime final : public Runtime {
 public:
  using Runtime::Runtime;

  // "runtime" and "git_bash" both answer GetRuntimeDir(), system or not.
  base::Replacer GetKeyReplacer() const override;
  // Always throws std::runtime_error.
  void InstallPackages(const base::ProcessEnvironment& caller_env,
                       const std::filesystem::path& install_dir,
                       const std::vector<base::NameAtVersion>& packages,
                       const base::ProcessEnvironment& env,
                       int64_t timeout_ms) override;
};

// PHP always comes from the system. Preparing it installs phive and, with
// phive, composer; packages are installed by composer from a generated
// composer.json. The "phive" and "composer" download definitions are kept
// as copies: the runtime is shared and may outlive the repository context
// whose definitions they come from.
class PhpRuntime final : public Runtime {
 public:
  using Runtime::Runtime;

  void SetPackageManagers(const base::Download* phive,
                          const base::Download* composer) {
    phive_ = phive ? std::optional<base::Download>(*phive) : std::nullopt;
    composer_ =
        composer ? std::optional<base::Download>(*composer) : std::nullopt;
  }
  const base::Download* phive() const { return phive_ ? &*phive_ : nullptr; }
  const base::Download* composer() const {
    return composer_ ? &*composer_ : nullptr;
  }

  // Downloads phive and installs composer with it, each once. Throws
  // UserException when either definition is missing.
  void Prepare(int64_t timeout_ms) const override;
  std::string GetPrepareDescription() const override;
  // Writes composer.json ("require": name to version) into `install_dir`
  // and runs `composer install` there.
  void InstallPackages(const base::ProcessEnvironment& caller_env,
                       const std::filesystem::path& install_dir,
                       const std::vector<base::NameAtVersion>& packages,
                       const base::ProcessEnvironment& env,
                       int64_t timeout_ms) override;

 private:
  const base::Download& Required(const std::optional<base::Download>& download,
                                 std::string_view name) const;

  std::optional<base::Download> phive_;
  std::optional<base::Download> composer_;
};

}  // namespace torvy::cli::runtimes
