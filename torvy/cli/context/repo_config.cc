// The application context's access to the repository configuration: the
// lazily loaded, automatically rebuilt repository context, the fallback to
// the built-in configuration, the lint engine's concurrency groups and the
// edits of configuration files.
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/config/loader/config_manager.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/user_config.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;

constexpr char kTorvyYaml[] = "torvy.yaml";

// Writes `text` to a private temporary file beside `path` and renames it
// into place, so the configuration is either the old or the new one, never
// a torn one. The file keeps its permission bits.
void ReplaceFile(const fs::path& path, const fs::path& repo_root,
                 const std::string& text) {
  // Edit the file a link leads to, not the link; but only inside the
  // repository, since a clone's links may lead anywhere.
  std::error_code error;
  // symlink_status looks at the link itself, not its target. A missing path is no link and no
  // exception, so it goes on as a plain path.
  const bool is_link = fs::is_symlink(fs::symlink_status(path, error));
  if (is_link && !base::IsInsideDirectory(path, repo_root)) {
    base::ThrowUserException(
        "{} is a link that leads out of the repository; not editing it",
        path.native());
  }
  // canonical() throws for a link whose target is missing, in which case nothing is written.
  // Renaming onto `path` itself would replace the link with a regular file.
  const fs::path target = is_link ? fs::canonical(path) : path;
  struct stat st;
  // Keeps the set-id and sticky bits along with the usual nine; a file that cannot be examined
  // gets 0644.
  const mode_t mode = ::stat(target.c_str(), &st) == 0
                          ? (st.st_mode & 07777)
                          : static_cast<mode_t>(0644);
  base::ReplaceFileContents(target, text, mode);
}

// Gives a value only when api.address is a scalar. A map, a list or no entry at all gives nothing,
// and so does a document that is not valid YAML.
std::optional<std::string> ApiAddressOf(const fs::path& file) {
  try {
    const YAML::Node address =
        YAML::Load(base::ReadRegularFile(file))["api"]["address"];
    if (address.IsScalar()) return address.as<std::string>();
  } catch (const std::exception&) {
    // Missing or unreadable: it sets nothing.
  }
  return std::nullopt;
}

}  // namespace

// The result holds at most two addresses, user.yaml's before user_torvy.yaml's, with duplicates
// kept. Files that `is_tracked` accepts are skipped unread; with an empty function both files are
// read.
std::vector<std::string> ApiAddressesOfUserFiles(
    const fs::path& settings_dir,
    const std::function<bool(const fs::path&)>& is_tracked) {
  std::vector<std::string> addresses;
  for (const char* name : {"user.yaml", "user_torvy.yaml"}) {
    const fs::path file = settings_dir / name;
    if (is_tracked && is_tracked(file)) continue;
    if (auto address = ApiAddressOf(file)) {
      addresses.push_back(std::move(*address));
    }
  }
  return addresses;
}

// A file system error counts as "no file", since exists() is called in its non-throwing form.
// Callers then act as if Torvy were not set up.
bool AppContext::HasTorvyYaml() const {
  if (paths == nullptr) return false;
  std::error_code error;
  return fs::exists(paths->settings_dir / kTorvyYaml, error);
}

std::shared_ptr<TorvyContext> AppContext::GetTorvyContext() {
  return GetTorvyContext(false);
}

std::shared_ptr<TorvyContext> AppContext::GetTorvyContext(bool force_reload) {
  return LoadTorvyContext(force_reload, /*make_objects=*/true);
}

// Every load runs under torvy_context_mutex. GetDefaultTorvyContext and ReloadTorvyContext do not
// take that mutex themselves and rely on it being held here. The first call loads; later calls
// reload when forced, when file times differ or cannot be relied on, or when an earlier failure is
// old enough to retry.
std::shared_ptr<TorvyContext> AppContext::LoadTorvyContext(bool force_reload,
                                                           bool make_objects) {
  std::lock_guard lock(torvy_context_mutex);
  if (!HasTorvyYaml()) {
    spdlog::trace(
        "Torvy is not set up in this context; Using default built in "
        "configuration");
    torvy_context = GetDefaultTorvyContext();
    // Outside the try block below, so a failure here goes straight to the caller and is not
    // remembered for the retry window.
    if (make_objects) torvy_context->MakeObjects();
    return torvy_context;
  }
  // The racy flag has to be computed before `times` is moved away. While it is set, the next call
  // reloads even if the times are equal.
  const auto keep_mtimes = [this](MtimeMap times) {
    torvy_context_mtimes_racy =
        TimesMayHideAChange(times, torvy_context_load_file_time);
    torvy_context_mtimes = std::move(times);
  };
  bool retry_window_open = false;
  try {
    if (torvy_context == nullptr) {
      ReloadTorvyContext();
      // On a first load the times can only be taken afterwards, because the loaded context is what
      // supplies them.
      keep_mtimes(torvy_context->MtimeSet());
    } else {
      MtimeMap current = torvy_context->MtimeSet();
      if (force_reload || torvy_context_mtimes_racy ||
          current != torvy_context_mtimes) {
        ReloadTorvyContext();
        // Keeps the times read before the reload, not after it: a file written while the reload
        // was running then differs at the next call and is loaded again.
        keep_mtimes(std::move(current));
      } else if (torvy_context_error) {
        // Reached when the files are unchanged since a failure. The window counts from the start
        // of the last attempt, in microseconds; once it has passed, one more load is tried, which
        // covers failures that no file change would cure.
        if (NowMicros() - torvy_context_load_time < kRetryWindow.count()) {
          retry_window_open = true;
        } else {
          ReloadTorvyContext();
        }
      }
    }
    // Fails as a failed load does.
    if (make_objects && !retry_window_open) torvy_context->MakeObjects();
  } catch (const std::exception&) {
    // The built-in context takes the failed one's place, so TryGetTorvyContext still has something
    // to return. Its times are stored as well, so that the next call finds them equal and gets to
    // the retry check instead of reloading at once.
    torvy_context = GetDefaultTorvyContext();
    keep_mtimes(torvy_context->MtimeSet());
    torvy_context_error = std::current_exception();
    throw;
  }
  // A broken configuration is parsed at most once per window.
  if (retry_window_open) std::rethrow_exception(torvy_context_error);
  // Reached only on success, which ends any retry window.
  torvy_context_error = nullptr;
  return torvy_context;
}

std::shared_ptr<TorvyContext> AppContext::TryGetTorvyContext() {
  try {
    return GetTorvyContext();
  } catch (const std::exception&) {
    spdlog::info("GetTorvyContext failed");
  }
  // The failed call released the mutex while unwinding, so it is taken again to read the pointer.
  // After a failed load this is the built-in context.
  std::lock_guard lock(torvy_context_mutex);
  return torvy_context;
}

std::shared_ptr<const AppContext::TorvyConfig> AppContext::GetTorvyConfigPb() {
  return GetTorvyConfigPb(false);
}

std::shared_ptr<const AppContext::TorvyConfig> AppContext::GetTorvyConfigPb(
    bool force_reload) {
  return LoadTorvyConfig(force_reload, /*make_objects=*/true);
}

std::shared_ptr<const AppContext::TorvyConfig>
AppContext::GetTorvyConfigAlone() {
  return LoadTorvyConfig(false, /*make_objects=*/false);
}

std::shared_ptr<const AppContext::TorvyConfig> AppContext::LoadTorvyConfig(
    bool force_reload, bool make_objects) {
  // LoadTorvyContext would quietly supply the built-in configuration here; callers of this
  // function get an exception instead.
  if (!HasTorvyYaml()) {
    throw base::UserException(
        "Torvy is not set up in this context. Cannot load config.");
  }
  return LoadTorvyContext(force_reload, make_objects)->config_ptr();
}

std::shared_ptr<const AppContext::TorvyConfig>
AppContext::TryGetTorvyConfigPb() {
  try {
    // Tried without making objects, so a configuration that parses is returned even if its objects
    // cannot be built. Without a torvy.yaml this throws, and the fallback below ends up with the
    // built-in configuration.
    return GetTorvyConfigAlone();
  } catch (const std::exception&) {
    spdlog::info("TryGetTorvyConfigPb failed");
  }
  std::shared_ptr<TorvyContext> context = TryGetTorvyContext();
  return context ? context->config_ptr() : nullptr;
}

std::shared_ptr<TorvyContext> AppContext::GetDefaultTorvyContext() {
  // Built once and then shared. If the built-in YAML does not parse, an empty configuration is
  // cached in its place, so the parse is not repeated.
  if (default_torvy_context != nullptr) return default_torvy_context;
  TorvyConfig config;
  try {
    config = config::LoadDefault(nullptr);
  } catch (const base::YamlParseException& e) {
    spdlog::error("Failed to load default config: {}", e.what());
  }
  default_torvy_context = std::make_shared<TorvyContext>(
      this, std::make_shared<const TorvyConfig>(std::move(config)),
      config::ConfigContext{});
  return default_torvy_context;
}

void AppContext::ReloadTorvyContext() {
  // Both clocks are read before any file is, so a failed attempt also starts a new retry window
  // and the file clock marks a moment before the first read.
  torvy_context_load_time = NowMicros();
  torvy_context_load_file_time = fs::file_time_type::clock::now();
  std::shared_ptr<const UserConfig> user = TryGetUserConfig();
  config::ConfigContext config_context;
  // If loading throws, nothing below has run: the concurrency groups and the current context are
  // untouched.
  auto config = std::make_shared<const TorvyConfig>(
      config::ConfigManager::LoadTorvy(*paths, user, &config_context));

  // Lock order is torvy_context_mutex, then concurrency_mutex, then a group's own mutex; taking
  // them in another order elsewhere could deadlock.
  std::lock_guard lock(concurrency_mutex);
  for (const auto& linter : config->lint().definitions()) {
    for (const auto& command : linter.commands()) {
      const std::string key =
          fmt::format("{}/{}", linter.name(), command.name());
      if (command.max_concurrency() == 0) {
        // Zero means no group. Erasing drops only the map's reference, so work that holds the
        // group keeps it alive.
        concurrency_groups.erase(key);
        continue;
      }
      // Groups are changed in place, never replaced: running lint work
      // shares them with later work.
      std::shared_ptr<base::ConcurrencyGroup>& group = concurrency_groups[key];
      if (group == nullptr) group = std::make_shared<base::ConcurrencyGroup>();
      std::lock_guard group_lock(group->mutex);
      group->limit = command.max_concurrency();
    }
  }
  // Replaced last, once everything else has succeeded. Holders of the previous context keep it
  // through their shared pointers.
  torvy_context =
      std::make_shared<TorvyContext>(this, config, std::move(config_context));
}

bool AppContext::TryEditConfigYaml(
    const fs::path& path,
    const std::function<std::optional<std::string>(const std::string&)>& edit) {
  std::lock_guard lock(torvy_context_mutex);
  // Outside the try block: an unreadable file throws to the caller, whereas later failures are
  // logged and return false.
  std::string text = base::ReadRegularFile(path);
  try {
    const std::string format_line =
        fmt::format("version: {}\n", config::kConfigVersion);
    // The version line is hidden from `edit` and put back afterwards, so the callback sees and
    // returns only the text that follows it. It is recognised only as the exact first line.
    const bool had_format_line = text.starts_with(format_line);
    if (had_format_line) text.erase(0, format_line.size());
    std::optional<std::string> updated = edit(text);
    // No value means that the callback wants no change, and the file is not rewritten.
    if (!updated) return false;
    if (had_format_line) updated->insert(0, format_line);
    std::ignore = YAML::Load(*updated);  // invalid YAML never reaches disk
    // Without paths, the file's own directory is the boundary that a link may not leave.
    ReplaceFile(path, paths != nullptr ? paths->repo_root : path.parent_path(),
                *updated);
    return true;
  } catch (const std::exception& e) {
    spdlog::warn(
        "Encountered error while trying to edit torvy.yaml, bailing out: {}",
        e.what());
    return false;
  }
}

bool AppContext::TryEditTorvyYaml(
    const std::function<std::optional<std::string>(const std::string&)>& edit) {
  if (paths == nullptr) {
    spdlog::warn("Cannot edit torvy.yaml outside a repository");
    return false;
  }
  return TryEditConfigYaml(paths->settings_dir / kTorvyYaml, edit);
}

}  // namespace torvy::cli::context
