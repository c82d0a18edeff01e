/*
 * Turns one runtime setting into an object of the matching runtime class. CreateRuntime looks up
 * the named download, picks the class by type and builds it through Make, which gives every
 * constructor the same five arguments. Ruby first gets a PATH override worked out from rbenv's
 * version files, while PHP receives its package managers and is checked after construction. A
 * download that is not found is passed on as null, for the runtime's constructor to accept or
 * refuse.
 */
#include "torvy/cli/context/runtime_creation.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <stdexcept>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/runtimes/language_runtimes.h"

namespace torvy::cli::context {
namespace {

using runtimes::RuntimeConfig;
using runtimes::RuntimeType;
using runtimes::SystemVersion;

template <typename Kind>
std::unique_ptr<Kind> Make(const base::Download* download,
                           const RuntimeConfig& config,
                           std::shared_ptr<const config::Paths> paths,
                           std::shared_ptr<const runtimes::Runtime> git_bash,
                           base::TokenValues overrides = {}) {
  return std::make_unique<Kind>(download, config, std::move(paths),
                                std::move(git_bash), std::move(overrides));
}

}  // namespace

std::optional<std::string> ReadVersionFile(const std::filesystem::path& path) {
  try {
    return runtimes::TryReadFirstLine(path);
  } catch (const std::exception& e) {
    // An unreadable version file selects no version, like a missing one.
    SPDLOG_DEBUG("Could not read {}: {}", path.string(), e.what());
    return std::nullopt;
  }
}

base::TokenValues MakeRubyOverrides(const RuntimeConfig& config,
                                    const std::filesystem::path& repo_root) {
  // Under other settings the system's Ruby is not used, so PATH is left alone and no file is read.
  if (config.system_version != SystemVersion::kAllowed &&
      config.system_version != SystemVersion::kRequired) {
    return {};
  }
  const char* home = getenv("HOME");
  const char* path = getenv("PATH");
  // HOME locates rbenv and the old PATH is appended to the new one, so neither can be missing.
  if (home == nullptr || path == nullptr) return {};

  std::optional<std::string> version =
      ReadVersionFile(repo_root / ".ruby-version");
  // Tests for presence, not content: an empty .ruby-version gives "", which still counts and keeps
  // the global file from being read.
  if (version) {
    SPDLOG_INFO("Added {} to PATH for local ruby version", *version);
  } else {
    version = ReadVersionFile(std::filesystem::path(home) / ".rbenv/version");
    if (version) {
      SPDLOG_INFO("Added {} to PATH for global ruby version", *version);
    }
  }
  if (!version) return {};
  // With HOME=/home/u, version 3.2.2 and PATH=/usr/bin this gives
  // /home/u/.rbenv/versions/3.2.2/bin:/usr/bin. Whether that directory exists is not checked.
  return {{"PATH",
           fmt::format("{}/.rbenv/versions/{}/bin:{}", home, *version, path)}};
}

std::unique_ptr<runtimes::Runtime> CreateRuntime(
    const RuntimeConfig& config,
    std::shared_ptr<const runtimes::Runtime> git_bash,
    std::shared_ptr<const config::Paths> paths,
    const DownloadLookup& downloads) {
  const base::Download* download =
      config.download.empty() ? nullptr : downloads(config.download);
  switch (config.type) {
    case RuntimeType::kUnspecified:
      // Leaves the switch for the throw at the end, where values outside the enumeration also
      // arrive.
      break;
    case RuntimeType::kNode:
      return Make<runtimes::NodeRuntime>(download, config, paths, git_bash);
    case RuntimeType::kPython:
      return Make<runtimes::PythonRuntime>(download, config, paths, git_bash);
    case RuntimeType::kGo:
      return Make<runtimes::GoRuntime>(download, config, paths, git_bash);
    case RuntimeType::kRust:
      return Make<runtimes::RustRuntime>(download, config, paths, git_bash);
    case RuntimeType::kRuby: {
      base::TokenValues overrides;
      // Without paths there is no repository root to search, so Ruby gets no override, not even
      // from the global file.
      if (paths != nullptr) {
        overrides = MakeRubyOverrides(config, paths->repo_root);
      }
      return Make<runtimes::RubyRuntime>(download, config, paths, git_bash,
                                         std::move(overrides));
    }
    case RuntimeType::kJava:
      return Make<runtimes::JavaRuntime>(download, config, paths, git_bash);
    case RuntimeType::kGitBash:
      // Git Bash is what others run on; it has none of its own.
      return Make<runtimes::GitBashRuntime>(download, config, paths, nullptr);
    case RuntimeType::kPhp: {
      // PHP only runs as the system's copy; a configuration that allows
      // another without saying where from is the user's mistake.
      if (config.system_version != SystemVersion::kRequired &&
          config.download.empty()) {
        base::ThrowUserException("Runtime php has no download set");
      }
      // Either may be null; a missing definition does not stop the runtime from being created.
      const base::Download* phive = downloads("phive");
      const base::Download* composer = downloads("composer");
      auto php = Make<runtimes::PhpRuntime>(download, config, paths, git_bash);
      php->SetPackageManagers(phive, composer);
      // Fails for a PHP setting that names a download but does not require the system version. It
      // comes after construction, so errors from the constructor are reported first.
      PRECONDITION(config.system_version == SystemVersion::kRequired);
      // Proves that composer resolves for this platform; without a
      // definition there is nothing to check, and installing PHP packages
      // reports it.
      if (composer != nullptr) {
        // Only the constructor's exception matters; the object is discarded. If it throws, `php`
        // is freed on the way out.
        [[maybe_unused]] const base::VersionedDownload resolved(
            config::GetDownloadCacheDir(), *composer, composer->version);
      }
      return php;
    }
  }
  throw std::runtime_error("Invalid runtime type");
}

}  // namespace torvy::cli::context
