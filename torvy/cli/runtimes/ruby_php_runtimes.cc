/*
 * Fills the download cache with what Ruby and PHP need and installs packages with it. Each cache
 * directory is guarded by a base::DirectoryMarker: whoever holds the lock does the work and writes
 * the marker last, so an interrupted fill is not taken for a finished one. Ruby has two such
 * stages, fetching a builder and then compiling with it; PHP fetches phive and lets phive install
 * composer. PhpRuntime::InstallPackages() runs the composer that Prepare() put there, so Prepare()
 * comes first, while Ruby's looks gem up in the environment it is given.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "torvy/base/download/path_lock.h"
#include "torvy/base/files/file.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/runtimes/language_runtimes.h"

namespace torvy::cli::runtimes {
namespace {

namespace fs = std::filesystem;

// Passed as pass_through_env, this gives the child the PATH of this process, even where
// options.env carries a PATH of its own.
constexpr std::string_view kPathName[] = {"PATH"};

[[maybe_unused]] std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// Fills `download`'s directory once: `fill` runs only while the directory
// is incomplete, under its lock, and the marker is written after it.
template <typename Fill>
void FillOnce(const base::VersionedDownload& download, Fill fill) {
  fs::create_directories(download.destination());
  base::DirectoryMarker marker(download.destination());
  if (!marker.HoldsLock()) return;
  fill();
  // An exception from fill skips this line, so the next call finds the directory incomplete and
  // fills it again.
  marker.WriteMarker();
}

}  // namespace

// The timeout is given to the download and to the build separately; the two do not share it.
void RubyRuntime::Prepare(int64_t timeout_ms) const {
  if (!IsEnabled()) {
    SPDLOG_ERROR(
        "Prepare called on runtime that is not enabled. Will do nothing");
    return;
  }
  // The directory depends on the version alone; it is named once, and
  // readers on other threads see either "/" or the whole path.
  std::call_once(ruby_dir_once_, [this] {
    // Version 3.2.2 gives <cache>/ruby/3.2.2.
    ruby_dir_ = base::AbsolutePath(fs::absolute(config::GetDownloadCacheDir() /
                                                base::ToSnakeCase("kRuby") /
                                                GetVersion()));
    // Pairs with the acquire load in GetRuntimeDir(): a thread that reads true also sees ruby_dir_
    // fully written.
    ruby_dir_set_.store(true, std::memory_order_release);
  });
  fs::create_directories(ruby_dir_.path());
  CheckPlatformSupported();
  // OnEnabled() creates a download for a hermetic runtime only, and the code below relies on
  // having one.
  if (use_system_version()) return;

  {
    // The inner scope destroys this marker before the one for the build is created.
    base::DirectoryMarker tool(download()->destination());
    if (tool.HoldsLock()) {
      download()->Download(std::chrono::milliseconds(timeout_ms));
      tool.WriteMarker();
    } else {
      SPDLOG_TRACE("Using previously downloaded {} at {}", name(),
                   download()->destination().string());
    }
  }

  base::DirectoryMarker build(ruby_dir_.path());
  // The stages are marked apart, so after a failed compile a retry repeats the build without
  // fetching the builder again.
  if (!build.HoldsLock()) return;
  SPDLOG_DEBUG("Building ruby@{}", GetVersion());
  // Timeouts here are in microseconds: milliseconds are multiplied by 1000, and 3'600'000'000 is
  // one hour.
  base::ExecuteOptions options;
  options.env =
      base::ProcessEnvironment{"RUBY_CONFIGURE_OPTS=--disable-install-doc"};
  options.pass_through_env = kPathName;
  std::vector<std::string> argv = {
      (download()->destination() / "bin" / "ruby-build").string(), GetVersion(),
      ruby_dir_.string()};
  const bool test_build = base::GetReleaseType() == base::ReleaseType::kTest;
  if (test_build) argv.push_back("--verbose");
  // Builds from source take long; test builds allow a fixed hour.
  options.timeout = test_build ? int64_t{3'600'000'000} : timeout_ms * 1000;
  SPDLOG_DEBUG("RubyBuild {}", Joined(argv));
  ExecuteOrThrow(argv, options);
  SPDLOG_DEBUG("Completed installing Ruby, adding marker");
  build.WriteMarker();
}

// Returns "/" until Prepare() has named the directory, then the build path, even if the build
// itself failed.
const base::AbsolutePath& RubyRuntime::GetRuntimeDir() const {
  static const base::AbsolutePath kRoot("/");
  return ruby_dir_set_.load(std::memory_order_acquire) ? ruby_dir_ : kRoot;
}

void RubyRuntime::InstallPackages(
    const base::ProcessEnvironment& /*caller_env*/,
    const std::filesystem::path& install_dir,
    const std::vector<base::NameAtVersion>& packages,
    const base::ProcessEnvironment& env, int64_t timeout_ms) {
  // The gem to run is chosen by the PATH in env, although the child then runs with the PATH of
  // this process.
  const fs::path gem = base::SearchPath("gem", env);
  std::vector<std::string> argv = {gem.string(), "install", "--no-document"};
  for (const base::NameAtVersion& package : packages) {
    // hello_local with version 1.0.0 becomes "hello_local:1.0.0"; without a version the bare name
    // leaves the choice to gem.
    argv.push_back(package.version.empty()
                       ? package.name
                       : fmt::format("{}:{}", package.name, package.version));
  }
  SPDLOG_DEBUG("RubyInstall {}", Joined(argv));
  base::ExecuteOptions options;
  options.run_from = install_dir.string();
  options.env = env;
  options.pass_through_env = kPathName;
  options.timeout = timeout_ms * 1000;
  ExecuteOrThrow(argv, options);
}

const base::Download& PhpRuntime::Required(
    const std::optional<base::Download>& download,
    std::string_view name) const {
  if (!download) {
    base::ThrowUserException(
        "The php runtime needs a download definition named '{}'", name);
  }
  return *download;
}

void PhpRuntime::Prepare(int64_t timeout_ms) const {
  SPDLOG_INFO("Prepare PHP");
  if (!IsEnabled()) {
    SPDLOG_ERROR(
        "Prepare called on runtime that is not enabled. Will do nothing");
    return;
  }
  // Both definitions are checked before any download, so a missing one fails early.
  const base::Download& phive_config = Required(phive_, "phive");
  const base::Download& composer_config = Required(composer_, "composer");
  SPDLOG_INFO("Using phive v{}", phive_config.version);
  const base::VersionedDownload phive(config::GetDownloadCacheDir(),
                                      phive_config, phive_config.version);
  FillOnce(phive,
           [&] { phive.Download(std::chrono::milliseconds(timeout_ms)); });

  const base::VersionedDownload composer(
      config::GetDownloadCacheDir(), composer_config, composer_config.version);
  // The command runs the phive binary from its cache directory, so that directory has to be filled
  // first.
  FillOnce(composer, [&] {
    const std::vector<std::string> argv = {
        (phive.destination() / "phive").string(),
        "install",
        "--trust-gpg-keys",
        composer.selected().gpg,
        "--target",
        composer.destination().string(),
        fmt::format("composer@{}", composer_config.version)};
    SPDLOG_DEBUG("Phive Install {}", Joined(argv));
    base::ExecuteOptions options;
    options.run_from = phive.destination().string();
    options.timeout = timeout_ms * 1000;
    ExecuteOrThrow(argv, options);
  });
}

std::string PhpRuntime::GetPrepareDescription() const {
  return fmt::format("Preparing php v{}", GetVersion());
}

void PhpRuntime::InstallPackages(
    const base::ProcessEnvironment& /*caller_env*/,
    const std::filesystem::path& install_dir,
    const std::vector<base::NameAtVersion>& packages,
    const base::ProcessEnvironment& env, int64_t timeout_ms) {
  // Checked before the manifest is written, so a missing definition leaves install_dir untouched.
  const base::Download& composer_config = Required(composer_, "composer");
  // Keys sorted; a repeated name keeps its last version.
  nlohmann::json require = nlohmann::json::object();
  for (const base::NameAtVersion& package : packages) {
    require[package.name] = package.version;
  }
  // No packages give {"require":{}}, because require starts as an object; a default json value
  // would dump as null.
  const std::string manifest = nlohmann::json{{"require", require}}.dump();
  {
    // The block ends the file's life before composer starts, so composer finds the whole manifest.
    base::File file =
        base::File::Open(install_dir / "composer.json",
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, "wb");
    file.Write(manifest);
  }
  // Recomputes where Prepare() put composer; nothing is fetched here.
  const base::VersionedDownload composer(
      config::GetDownloadCacheDir(), composer_config, composer_config.version);
  const std::vector<std::string> argv = {
      (composer.destination() / "composer").string(), "install"};
  SPDLOG_DEBUG("composer Install {}", Joined(argv));
  base::ExecuteOptions options;
  options.run_from = install_dir.string();
  options.env = env;
  options.timeout = timeout_ms * 1000;
  ExecuteOrThrow(argv, options);
}

}  // namespace torvy::cli::runtimes
