// The one object that carries what a run knows about its surroundings: its
// paths, run mode and global options, the standard streams, the user
// configuration and identities, the repository configuration with the
// repository context built from it (loaded lazily, rebuilt when a
// configuration file changes), the source-control object, the analytics
// object and the lint engine's per-command concurrency limits.
//
// Start-up builds it once; every command receives it by reference. It is
// shared by all threads of the process.
//
// Locks: torvy_context_mutex may be held while user_config_mutex or
// concurrency_mutex is taken, never the other way round.
//
// Example:
//
//   std::unique_ptr<AppContext> context = PrepareAppContext(
//       {.start_dir = cwd, .mode = RunMode::kClient});
//   std::shared_ptr<const TorvyConfig> config = context->TryGetTorvyConfigPb();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "torvy/base/auth_manager.h"
#include "torvy/base/concurrency_group.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/change_detection.h"
#include "torvy/cli/context/options.h"
#include "torvy/cli/context/run_mode.h"
#include "torvy/cli/context/working_area.h"

namespace torvy::cli::config::proto::v1 {
class TorvyConfig;
class UserConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli::source_control {
class SourceControl;
}  // namespace torvy::cli::source_control

namespace torvy::cli::telemetry {
class Telemetry;
}  // namespace torvy::cli::telemetry

namespace torvy::cli::context {

class TorvyContext;

// Where the answers to interactive prompts are kept, and the clock that
// stamps them.
struct PromptStore {
  base::AbsolutePath dir;
  std::function<std::chrono::system_clock::time_point()> clock = [] {
    return std::chrono::system_clock::now();
  };
};

class AppContext : public base::AuthManager {
 public:
  using TorvyConfig = config::proto::v1::TorvyConfig;
  using UserConfig = config::proto::v1::UserConfig;
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A failed repository-context load is thrown again, without reading any
  // file, while less than this has passed since that load began.
  static constexpr std::chrono::microseconds kRetryWindow =
      std::chrono::seconds(5);

  // `paths` may be null (no repository root, or its cache could not be
  // made). Creates the prompts directory when there are paths; throws when
  // it cannot, or when the paths' prompts_dir is not absolute.
  AppContext(std::unique_ptr<config::Paths> paths, RunMode mode,
             RepoKind repo_kind);
  ~AppContext() override;
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // --- base::AuthManager ---------------------------------------------------

  // TORVY_API_ADDRESS when set (even empty), else the repository
  // configuration's api.address when not empty, else the built-in address.
  std::string GetApiAddress() override;
  // The first non-empty ref of a plugins source whose uri is the default
  // plugins repository.
  std::optional<std::string> GetDefaultPluginsRef() override;
  // The user configuration of the cache root's "user.yaml", created on first
  // use when missing and re-read when the file changes. Never null; throws
  // when the first load fails.
  std::shared_ptr<const UserConfig> GetUserConfig() override;
  // Replaces the held user configuration with a changed copy; writes
  // nothing. Throws std::bad_function_call for an empty `update` and
  // std::logic_error when no configuration was loaded yet.
  void UpdateUserConfig(
      const std::function<void(UserConfig&)>& update) override;
  // Writes the held user configuration to "user.yaml"; the next
  // GetUserConfig() reads it back. Throws std::logic_error when none is held.
  void SaveUserConfig() override;
  // True for the built-in address, TORVY_API_ADDRESS and an address set in
  // the repository's own "user.yaml" or "user_torvy.yaml"; false (logged)
  // for one that only the committed configuration or a plugin sets.
  bool MaySendUserTokens() override;

  // --- further virtual operations -------------------------------------------

  // Whether usage analytics may be sent: the repository configuration's
  // telemetry level, else a look at the repository's own "user.yaml",
  // "user_torvy.yaml" and "torvy.yaml" in .torvy. Never throws.
  bool IsTelemetryEnabled() override;

  // The current repository context, loaded or rebuilt as needed; the
  // built-in context when the repository is not set up. Throws when a load
  // fails (and again, unchanged, within kRetryWindow of that load's start
  // while no configuration file changes).
  virtual std::shared_ptr<TorvyContext> GetTorvyContext(bool force_reload);
  virtual std::shared_ptr<TorvyContext> GetTorvyContext();
  // The merged configuration of GetTorvyContext(). Throws UserException
  // "Torvy is not set up in this context. Cannot load config." without
  // .torvy/torvy.yaml.
  virtual std::shared_ptr<const TorvyConfig> GetTorvyConfigPb(
      bool force_reload);
  virtual std::shared_ptr<const TorvyConfig> GetTorvyConfigPb();

  // --- repository configuration ---------------------------------------------

  // Whether the repository is set up: there are paths and
  // .torvy/torvy.yaml exists.
  bool HasTorvyYaml() const;
  // GetTorvyContext(), falling back to the built-in context on failure.
  std::shared_ptr<TorvyContext> TryGetTorvyContext();
  // GetTorvyConfigPb() without making the runtimes and tools, which a
  // client makes only for GetTorvyContext() and GetTorvyConfigPb(): the
  // configuration alone, failing only where it does not load.
  std::shared_ptr<const TorvyConfig> GetTorvyConfigAlone();
  // GetTorvyConfigAlone(), falling back to the built-in configuration.
  std::shared_ptr<const TorvyConfig> TryGetTorvyConfigPb();

  // TryEditConfigYaml()
  //
  // Rewrites the configuration file at `path` through `edit`, which gets the
  // text without its leading "version: 0.1" line (kept at the top) and
  // returns the new text, or nothing to leave the file alone. The new text
  // must be valid YAML. The file is replaced through a temporary file in
  // the same directory, under the configuration lock, so that a failed
  // write never loses it. `edit` runs with that lock held and must not ask
  // the context for the repository context. Returns true when the file was
  // rewritten; a file that cannot be read throws, later failures are logged
  // and give false.
  bool TryEditConfigYaml(
      const std::filesystem::path& path,
      const std::function<std::optional<std::string>(const std::string&)>&
          edit);
  // TryEditConfigYaml() on .torvy/torvy.yaml; false without paths.
  bool TryEditTorvyYaml(
      const std::function<std::optional<std::string>(const std::string&)>&
          edit);

  // --- user configuration and identities ------------------------------------

  // GetUserConfig(), or null (logged) when it fails.
  std::shared_ptr<const UserConfig> TryGetUserConfig();
  // The installation's anonymous identifier; never empty.
  std::string AnonymousUserId();
  // The logged-in user's identifier, if any.
  std::optional<std::string> UserTorvyId();

  // --- source control --------------------------------------------------------

  // The repository's source-control object, built on first use (null for
  // kNone), with the repository settings of the configuration handed to it
  // again on every call. A failure to build it throws; a later call retries.
  std::shared_ptr<source_control::SourceControl> TryGetSourceControl();
  // TryGetSourceControl(); throws std::runtime_error "AppContext has no
  // source control" when there is none.
  std::shared_ptr<source_control::SourceControl> GetSourceControl();
  // Whether git tracks `file` (a path under the repository root), so that it
  // came with the repository rather than from the user. False when there is
  // no source control or the index cannot be read.
  bool IsTrackedByGit(const std::filesystem::path& file);
  // Where notices beside a command's result go (warnings, hints, what it
  // did on the side): standard output, but standard error while standard
  // output carries JSON, which must stay one document a program can read.
  std::FILE* NoticeStream() const;

  // --- testing ---------------------------------------------------------------

  // Replaces the clock of the retry window (the system clock by default).
  void SetClockForTesting(Clock clock);

  // Members, in construction order.
  Options options;
  std::mutex torvy_context_mutex;
  MtimeMap torvy_context_mtimes;
  // Set when a time of torvy_context_mtimes is too close to its load to
  // prove the load read the file's final state: the next request loads again.
  bool torvy_context_mtimes_racy = false;
  std::shared_ptr<TorvyContext> default_torvy_context;
  std::shared_ptr<TorvyContext> torvy_context;
  // Not a std::once_flag: an exception must not cross pthread_once, and a
  // failed opening is tried again by the next caller.
  std::mutex source_control_mutex;
  bool source_control_made = false;
  std::mutex user_config_mutex;
  const std::shared_ptr<const config::Paths> paths;
  // Why the repository has no paths although one was found; empty
  // otherwise.
  std::string workspace_error;
  std::filesystem::file_time_type user_config_mtime;
  std::shared_ptr<const UserConfig> user_config;
  // Created by the telemetry set-up, which lives above this module.
  std::shared_ptr<telemetry::Telemetry> telemetry;
  std::exception_ptr torvy_context_error;
  // Microseconds since the Unix epoch at which the last load began.
  int64_t torvy_context_load_time = 0;
  // The file clock when the last load began (the real one, not clock_).
  std::filesystem::file_time_type torvy_context_load_file_time;
  const RunMode mode;
  const RepoKind repo_kind;
  std::shared_ptr<source_control::SourceControl> source_control;
  base::File in;
  base::File out;
  // 1 styled output, 0 plain.
  int32_t color = 1;
  std::optional<PromptStore> prompt_store;
  std::mutex concurrency_mutex;
  // Keyed "<linter>/<command>".
  std::unordered_map<std::string, std::shared_ptr<base::ConcurrencyGroup>>
      concurrency_groups;
  // Set when loading the user configuration created "user.yaml"; the
  // telemetry set-up reads and clears it.
  std::atomic<bool> user_config_created = false;

 private:
  std::shared_ptr<TorvyContext> GetDefaultTorvyContext();
  // GetTorvyContext(), with the runtimes and tools made only when
  // `make_objects`.
  std::shared_ptr<TorvyContext> LoadTorvyContext(bool force_reload,
                                                 bool make_objects);
  std::shared_ptr<const TorvyConfig> LoadTorvyConfig(bool force_reload,
                                                     bool make_objects);
  void ReloadTorvyContext();
  int64_t NowMicros() const;

  Clock clock_ = [] { return std::chrono::system_clock::now(); };
};

// The event-analytics anonymous id of an analytics object, as the telemetry
// set-up (which lives above this module) registers it; AnonymousUserId()
// prefers it while the context holds an analytics object.
using TelemetryAnonymousIdReader =
    std::string (*)(const telemetry::Telemetry& telemetry);
void SetTelemetryAnonymousIdReader(TelemetryAnonymousIdReader reader);

// DefaultPluginsRefOf()
//
// The ref of the first plugins source whose uri is exactly the default
// plugins repository and whose ref is not empty.
std::optional<std::string> DefaultPluginsRefOf(
    const config::proto::v1::TorvyConfig& config);

// ApiAddressesOfUserFiles()
//
// The api.address values that the user's own layers in `settings_dir`
// ("user.yaml", "user_torvy.yaml") set; files that are missing or do not
// read give none, and so do files for which `is_tracked` is true.
std::vector<std::string> ApiAddressesOfUserFiles(
    const std::filesystem::path& settings_dir,
    const std::function<bool(const std::filesystem::path&)>& is_tracked = {});

// PrepareAppContext()
//
// PrepareTorvyspace() and the context built from its result: the start-up
// path and what `init` uses for the directory it sets up.
std::unique_ptr<AppContext> PrepareAppContext(const TorvyspaceRequest& request);

}  // namespace torvy::cli::context
