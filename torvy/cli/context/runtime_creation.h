// The factory of language-runtime objects: one runtime setting of the
// configuration becomes the runtime of its kind, with the download it names,
// the run's paths and the kind's own set-up (rbenv's PATH for Ruby, the
// package-manager downloads for PHP).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "torvy/base/download/download.h"
#include "torvy/base/strings/template.h"
#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::config {
struct Paths;
}  // namespace torvy::cli::config

namespace torvy::cli::context {

// A download definition by name; null when there is none of that name.
using DownloadLookup =
    std::function<const base::Download*(const std::string& name)>;

// ReadVersionFile()
//
// The first line of the file at `path` without one trailing line feed (an
// empty first line gives ""); nothing when the file is missing or cannot be
// read. Never throws.
std::optional<std::string> ReadVersionFile(const std::filesystem::path& path);

// MakeRubyOverrides()
//
// When `config` may use the system Ruby and both HOME and PATH are set,
// puts the bin directory of the rbenv version selected by
// `repo_root`/.ruby-version, else by $HOME/.rbenv/version, first on PATH.
// Otherwise, and when neither file gives a version, no overrides.
base::TokenValues MakeRubyOverrides(const runtimes::RuntimeConfig& config,
                                    const std::filesystem::path& repo_root);

// CreateRuntime()
//
// The runtime of `config.type`, built with the download named by
// `config.download` (none when empty or unknown), a copy of `config`,
// `paths` and `git_bash` (never for a Git Bash runtime). Throws
// std::runtime_error "Invalid runtime type" for kUnspecified, the failures
// of the runtime base, and for PHP the precondition that the system version
// is required and whatever resolving the "composer" download throws.
std::unique_ptr<runtimes::Runtime> CreateRuntime(
    const runtimes::RuntimeConfig& config,
    std::shared_ptr<const runtimes::Runtime> git_bash,
    std::shared_ptr<const config::Paths> paths,
    const DownloadLookup& downloads);

}  // namespace torvy::cli::context
