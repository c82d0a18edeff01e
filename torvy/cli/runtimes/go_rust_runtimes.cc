/*
 * Installs Go and Rust packages by running each language's own tool in the install directory, and
 * looks up the latest release of a Go package. The Go install completes a child environment, lets
 * the go version pick the subcommand, builds all packages in one command and then drops the
 * caches. Rust runs cargo once per package, in list order. Go installs and lookups share one name
 * resolver: its failure ends an install, but a lookup goes on with the raw name.
 */
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <set>
#include <stdexcept>
#include <system_error>

#include "torvy/base/files/filesystem.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/range.h"
#include "torvy/base/version/sw.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/cli/runtimes/language_runtimes.h"

namespace torvy::cli::runtimes {
namespace {

namespace fs = std::filesystem;

// The package name with ${major_version} taken from its version. A package
// without a version resolves without that key.
std::string ResolvePackageName(const base::NameAtVersion& package) {
  base::TemplateResolver resolver;
  if (!package.version.empty()) {
    for (base::Replacer& replacer :
         base::MajorVersionReplacers(package.version)) {
      resolver.Add(std::move(replacer));
    }
  }
  std::set<std::string> used;
  // With version "2.3.4", "example.com/tool/v${major_version}" becomes "example.com/tool/v2".
  std::optional<std::string> name = resolver.Resolve(package.name, used);
  if (!name || name->empty()) {
    throw std::runtime_error(
        fmt::format("Go package name '{}' resolves to nothing", package.name));
  }
  return *name;
}

// Whether the absolute path `value` lies in `dir`.
bool Inside(std::string_view value, const fs::path& dir) {
  const fs::path path(value);
  return path.is_absolute() &&
         base::AbsolutePath(fs::absolute(dir)).Contains(path);
}

// `go clean --modcache` empties the module cache that the child sees: make
// sure that is one inside the install directory.
void KeepModuleCacheInside(base::ProcessEnvironment& env,
                           const fs::path& install_dir) {
  // An empty variable counts as unset. A GOMODCACHE outside the directory goes straight to the
  // override below, without GOPATH being asked.
  if (const auto cache = env.Get("GOMODCACHE"); cache && !cache->empty()) {
    if (Inside(*cache, install_dir)) return;
  } else if (const auto gopath = env.Get("GOPATH");
             gopath && !gopath->empty()) {
    // Without GOMODCACHE the cache is under the first GOPATH entry.
    if (Inside(base::Split(*gopath, ':').front(), install_dir)) return;
  }
  // Also reached when neither variable is set, where go would use its default under the user's
  // home.
  env.Set("GOMODCACHE", (install_dir / "pkg" / "mod").string());
}

void RemoveBuildCache(const fs::path& cache) {
  try {
    // A read-only directory could make remove_all() fail, hence the permissions first.
    // symlink_status() does not follow a link, so for a linked cache only the link is removed. A
    // missing cache is no error.
    if (fs::is_directory(fs::symlink_status(cache))) {
      base::AddOwnerPermissionsRecursively(cache);
    }
    fs::remove_all(cache);
  } catch (const std::exception& e) {
    // The packages are built by now, so a leftover cache is logged and does not fail the install.
    SPDLOG_ERROR("Failed to remove linter install cache {}: {}", cache.string(),
                 e.what());
  }
}

}  // namespace

void GoRuntime::InstallPackages(
    const base::ProcessEnvironment& caller_env,
    const std::filesystem::path& install_dir,
    const std::vector<base::NameAtVersion>& packages,
    const base::ProcessEnvironment& env, int64_t timeout_ms) {
  const fs::path go = base::SearchPath("go", env);
  base::ProcessEnvironment child = env;
  const std::optional<std::string_view> caller_path = caller_env.Get("PATH");
  if (!caller_path) throw std::out_of_range("PATH not found");
  for (std::string_view part : base::Split(*caller_path, ':')) {
    // Read again on each turn, since the last one changed it: "/a" and a caller's "/b:/c" end as
    // "/a:/b:/c".
    const std::optional<std::string_view> path = child.Get("PATH");
    child.Set("PATH",
              path ? fmt::format("{}:{}", *path, part) : std::string(part));
  }
  child.Set("GOCACHE", (install_dir / "cache").string());
  KeepModuleCacheInside(child, install_dir);

  base::ExecuteOptions options;
  options.run_from = install_dir.string();
  options.env = child;
  options.timeout = timeout_ms * 1000;

  const std::string version = GetVersion();
  // No answer means a version that cannot be compared; the install then throws instead of guessing
  // a subcommand. "1.16.15" gives "get", "1.17.0" gives "install".
  const std::optional<bool> old_go = base::TryInRange(version, "<1.17.0");
  if (!old_go) {
    throw std::runtime_error(
        fmt::format("Cannot tell whether go {} is older than 1.17.0", version));
  }
  std::vector<std::string> argv = {go.string(), *old_go ? "get" : "install"};
  for (const base::NameAtVersion& package : packages) {
    std::string name = ResolvePackageName(package);
    if (!package.version.empty()) name += "@v" + package.version;
    argv.push_back(std::move(name));
  }
  ExecuteOrThrow(argv, options);
  // Needs the build's own options: the caches it empties are the ones that environment names.
  ExecuteOrThrow({go.string(), "clean", "--cache", "--modcache"}, options);
  RemoveBuildCache(install_dir / "cache");
}

std::string GoRuntime::GetRepoPath(const base::NameAtVersion& package) const {
  try {
    return ResolvePackageName(package);
  } catch (const std::exception& e) {
    SPDLOG_ERROR("{}", e.what());
    return package.name;
  }
}

std::optional<std::string> GoRuntime::QueryLatestVersion(
    const base::NameAtVersion& package) const {
  cli::GetReleaseRunner runner = release_runner();
  std::optional<std::string> version =
      TryGetLatestVersion(GetRepoPath(package), runner);
  // InstallPackages() puts the "v" back, so keeping it here would give "@vv1.55.2".
  if (version && version->starts_with('v')) version->erase(0, 1);
  return version;
}

void RustRuntime::InstallPackages(
    const base::ProcessEnvironment& /*caller_env*/,
    const std::filesystem::path& install_dir,
    const std::vector<base::NameAtVersion>& packages,
    const base::ProcessEnvironment& env, int64_t timeout_ms) {
  const fs::path cargo = base::SearchPath("cargo", env);
  base::ExecuteOptions options;
  options.run_from = install_dir.string();
  options.env = WithSystemPath(env);
  options.timeout = timeout_ms * 1000;
  for (const base::NameAtVersion& package : packages) {
    std::vector<std::string> argv = {cargo.string(), "install", "--root",
                                     install_dir.string(), "--bins"};
    if (!package.version.empty()) {
      argv.push_back("--version");
      argv.push_back(package.version);
    }
    auto [crate, git] = base::SplitOnce(package.name, ':');
    if (!git.empty()) {
      argv.push_back("--git");
      argv.push_back(std::move(git));
    }
    argv.push_back(std::move(crate));
    // A failure throws out of the loop: crates before it stay installed, those after it are not
    // tried.
    ExecuteOrThrow(argv, options);
  }
}

}  // namespace torvy::cli::runtimes
