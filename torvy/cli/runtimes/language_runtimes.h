// The language runtimes. Each is built by the runtime base. Node and Python
// install packages with npm and pip; the installers of the others come with
// their own work and throw NotImplementedException until then.
#pragma once

#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::runtimes {

// A runtime whose package installer is not built yet.
class LanguageRuntime : public Runtime {
 public:
  using Runtime::Runtime;

  void InstallPackages(const base::ProcessEnvironment& caller_env,
                       const std::filesystem::path& install_dir,
                       const std::vector<base::NameAtVersion>& packages,
                       const base::ProcessEnvironment& env,
                       int64_t timeout_ms) override;
};

// The Python package index did not answer a lookup.
class PypiException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Installs packages with npm into a prefix directory.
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

 private:
  // `npm install --prefix DIR`, with the repository's .npmrc when present.
  void NpmInstall(const std::filesystem::path& install_dir,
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
class GoRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};
class RustRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};
class RubyRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};
class JavaRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};
class GitBashRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};

// PHP also keeps the "phive" and "composer" download definitions. They are
// copies: the runtime is shared and may outlive the repository context
// whose definitions they come from.
class PhpRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;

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

 private:
  std::optional<base::Download> phive_;
  std::optional<base::Download> composer_;
};

}  // namespace torvy::cli::runtimes
