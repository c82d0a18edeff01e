#include "torvy/cli/upgrade/launcher_update.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "torvy/base/cli/prompt.h"
#include "torvy/base/console/console.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/version/version.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/upgrade/data/torvy_cli_upgrade_data.h"

namespace torvy::cli::upgrade {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kLauncherMode = 0755;

// The owner and group a launcher in `dir` gets, by id and, when the
// system knows them, by name.
struct LauncherOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  // Both names, when the system knows them.
  std::optional<std::pair<std::string, std::string>> names;
};

std::optional<LauncherOwner> OwnerOfDirectory(const fs::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return std::nullopt;
  LauncherOwner owner{.uid = info.st_uid, .gid = info.st_gid};
  const passwd* user = ::getpwuid(info.st_uid);
  std::string user_name = user ? user->pw_name : "";
  const group* group_entry = ::getgrgid(info.st_gid);
  if (user && group_entry) {
    owner.names = std::pair(std::move(user_name), group_entry->gr_name);
  }
  return owner;
}

// Writes `contents` to a new file beside `launcher_path`, with the mode of a
// launcher and the directory's owner, and renames it over the launcher.
// The error names what failed; the old launcher is untouched then.
std::optional<std::string> ReplaceInPlace(
    std::string_view contents, const fs::path& launcher_path,
    const std::optional<LauncherOwner>& owner) {
  const fs::path dir = launcher_path.parent_path();
  std::string name = (dir / ".torvy_launcher.XXXXXX").string();
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return fmt::format("cannot create a file in {}: {}", dir.string(),
                       std::strerror(errno));
  }
  const fs::path temp(name);
  std::optional<std::string> error;
  try {
    std::FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
      ::close(fd);
      throw std::system_error(errno, std::generic_category(), "fdopen");
    }
    base::File file(stream, temp.string());
    file.Write(contents);
    file.Flush();
    if (::fchmod(fd, kLauncherMode) != 0) {
      error = fmt::format("chmod: {}", std::strerror(errno));
    } else if (owner && ::fchown(fd, owner->uid, owner->gid) != 0) {
      error = fmt::format("chown {}:{}: {}", owner->uid, owner->gid,
                          std::strerror(errno));
    }
    file.Close();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error && ::rename(temp.c_str(), launcher_path.c_str()) != 0) {
    error = fmt::format("rename: {}", std::strerror(errno));
  }
  if (error) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return error;
}

// A copy of the launcher that the user can install with the printed
// command, in the private temporary root.
fs::path WriteCopyForTheUser(std::string_view contents) {
  base::EnsurePrivateDirectory(base::GetTempRoot());
  const fs::path copy = base::GetTempRoot() / "torvy_launcher";
  const fs::path temp = base::GetTempRoot() / "torvy_launcher.partial";
  base::File file =
      base::File::Open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, "wb");
  file.Write(contents);
  file.Close();
  fs::permissions(temp, fs::perms(kLauncherMode));
  fs::rename(temp, copy);
  return copy;
}

}  // namespace

bool IsLauncherOutdated(const std::optional<std::string>& launcher_version) {
  if (!launcher_version) return false;
  const std::optional<base::Version> version =
      base::Version::TryParse(*launcher_version);
  return !version || *version < base::Version::Parse(kMinimumLauncherVersion);
}

bool IsPackageManagedLauncher(const fs::path& path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text.find("/node_modules/@ridivav/launcher/torvy") !=
         std::string::npos;
}

void OverwriteTorvyLauncher(context::AppContext& app, std::string_view contents,
                            const fs::path& launcher_path, bool prompt) {
  if (!IsLauncherOutdated(base::GetEnv("TORVY_LAUNCHER_VERSION"))) return;
  if (IsPackageManagedLauncher(launcher_path)) return;

  std::FILE* out = app.out.stream();
  if (prompt) {
    bool answer = false;
    base::Tty(base::File::Duplicate(app.in, "r"),
              base::File::Duplicate(app.out, "w"))
        .Confirm(fmt::format("{} is out of date, would you like to upgrade it "
                             "now?",
                             launcher_path.string()),
                 answer);
    if (!answer) return;
  } else {
    app.out.Write(fmt::format(
        "An upgrade to Torvy's launcher script - located at {} - is "
        "required with this version. We'll upgrade it now; if it is not "
        "yours to replace, we'll say the command that does\n",
        launcher_path.string()));
  }
  app.out.Flush();

  const std::optional<LauncherOwner> owner =
      OwnerOfDirectory(launcher_path.parent_path());
  // The ids do without names; only the log says they are unknown.
  if (owner && !owner->names) {
    spdlog::warn("getpwuid/getgrgid returned nullptr");
  }
  const std::optional<std::string> error =
      ReplaceInPlace(contents, launcher_path, owner);
  if (!error) {
    base::PrintSuccess(out, app.color, "Successfully overwrote {}",
                       launcher_path.string());
    return;
  }
  spdlog::warn("Launcher replacement failed: {}", *error);
  base::PrintError(out, app.color, "Could not successfully overwrite {}",
                   launcher_path.string());
  // Never run sudo for the user: say what would do it.
  const fs::path copy = WriteCopyForTheUser(contents);
  std::string owner_option;
  if (owner && owner->names) {
    owner_option =
        fmt::format(" -o {} -g {}", owner->names->first, owner->names->second);
  } else if (owner) {
    owner_option = fmt::format(" -o {} -g {}", owner->uid, owner->gid);
  }
  app.out.Write(fmt::format(
      "To replace it yourself, run:\n  sudo install -m 0755{} {} {}\n",
      owner_option, copy.string(), launcher_path.string()));
  app.out.Flush();
}

void GetLauncherContentsAndOverwriteLauncher(context::AppContext& app,
                                             bool prompt) {
  const std::optional<fs::path> launcher = config::TryGetLauncherPath();
  if (!launcher || !app.paths) return;
  const std::string text = launcher->string();
  const std::string launchers = config::GetLaunchersDir().string();
  const std::string tools = app.paths->tools_dir.string();
  // An empty directory text begins every path, as it should: in doubt the
  // launcher is the program's own.
  if (text.starts_with(launchers) || text.starts_with(tools) ||
      text.find(".torvy/tools") != std::string::npos) {
    spdlog::debug("Not updating the in-cache launcher");
    return;
  }
  OverwriteTorvyLauncher(app, data::kFiles.at("torvy"), *launcher, prompt);
}

void OverwriteLauncherAfterUpgrade(
    context::AppContext& app,
    const std::optional<std::string>& launcher_record) {
  if (app.mode != context::RunMode::kClient || !launcher_record) return;
  if (const std::optional<fs::path> launcher = config::TryGetLauncherPath()) {
    OverwriteTorvyLauncher(app, *launcher_record, *launcher, /*prompt=*/false);
  }
}

bool ShouldCheckLauncherAtStartup(const context::AppContext& app) {
  return app.mode == context::RunMode::kClient && !app.options.ci &&
         (::isatty(STDOUT_FILENO) == 1 ||
          base::GetEnv("TORVY_PRETEND_TTY").has_value());
}

}  // namespace torvy::cli::upgrade
