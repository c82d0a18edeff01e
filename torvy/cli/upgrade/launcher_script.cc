#include "torvy/cli/upgrade/launcher_script.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <system_error>

#include "torvy/base/blake3.h"
#include "torvy/base/download/path_lock.h"
#include "torvy/base/files/file.h"
#include "torvy/base/process/self.h"
#include "torvy/base/random_string.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/upgrade/data/torvy_cli_upgrade_data.h"

namespace torvy::cli::upgrade {
namespace {

namespace fs = std::filesystem;

// A name beside `path` that no other writer uses.
fs::path TemporaryBeside(const fs::path& path) {
  return path.parent_path() /
         fmt::format(".{}.{}", path.filename().string(),
                     base::RandomString(base::kAlphanumeric, 8));
}

void WriteLauncherFile(std::string_view text, const fs::path& path) {
  const fs::path temp = TemporaryBeside(path);
  try {
    base::File file =
        base::File::Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, "wb");
    file.Write(text);
    file.Close();
    fs::permissions(temp, fs::perms::owner_exec | fs::perms::group_exec,
                    fs::perm_options::add);
    fs::rename(temp, path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

// Points `link` at `target` by renaming a fresh link over it.
void ReplaceLink(const fs::path& target, const fs::path& link) {
  std::error_code error;
  if (fs::read_symlink(link, error) == target && !error) return;
  const fs::path temp = TemporaryBeside(link);
  fs::create_symlink(target, temp);
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    // A directory in the way cannot be renamed over.
    std::error_code ignored;
    fs::remove_all(link, ignored);
    if (::rename(temp.c_str(), link.c_str()) != 0) {
      const std::error_code cause(errno, std::generic_category());
      fs::remove(temp, ignored);
      throw fs::filesystem_error("cannot replace the launcher link", temp, link,
                                 cause);
    }
  }
}

}  // namespace

std::string_view LauncherText() { return data::kTorvy; }

std::string LauncherFileName(std::string_view text) {
  return fmt::format("torvy-{}.sh", base::Blake3Hex(text, 16));
}

std::filesystem::path InstallLauncherScript(
    const std::shared_ptr<const config::Paths>& paths) {
  fs::path launcher = internal::InstallLauncher(
      LauncherText(), config::GetLaunchersDir(), paths->tools_dir);
  LinkRunningBuild();
  return launcher;
}

void LinkRunningBuild() {
  const base::Version version = base::CliVersion();
  // Hooks refuse development builds, and no release carries their version.
  if (base::IsDevelopmentBuild(version)) return;
  try {
    internal::LinkBuild(base::GetSelfExecutablePath(),
                        config::GetCliBuildDir(version.ToString()));
  } catch (const std::exception& e) {
    spdlog::info("Cannot offer this program to the launcher: {}", e.what());
  }
}

namespace internal {

std::filesystem::path InstallLauncher(std::string_view text,
                                      const fs::path& launchers,
                                      const fs::path& tools_dir) {
  fs::create_directories(launchers);
  const fs::path path = fs::absolute(launchers / LauncherFileName(text));
  {
    base::ScopedPathLock lock(launchers);
    // The name encodes the content: a file under it is left as it is.
    if (!fs::exists(fs::symlink_status(path))) WriteLauncherFile(text, path);
  }
  fs::create_directories(tools_dir);
  ReplaceLink(path, tools_dir / "torvy");
  return path;
}

bool LinkBuild(const fs::path& program, const fs::path& build_dir) {
  const fs::path entry = build_dir / "torvy";
  std::error_code error;
  // A build there (downloaded, or linked before) is kept; a link whose
  // program has gone is not a build.
  if (fs::exists(fs::status(entry, error))) return false;
  fs::create_directories(build_dir);
  ReplaceLink(fs::absolute(program), entry);
  return true;
}

}  // namespace internal
}  // namespace torvy::cli::upgrade
