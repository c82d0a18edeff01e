#include "torvy/cli/upgrade/launcher_script.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cstdio>
#include <system_error>

#include "torvy/base/blake3.h"
#include "torvy/base/download/path_lock.h"
#include "torvy/base/files/file.h"
#include "torvy/base/random_string.h"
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
    base::File file = base::File::Open(
        temp, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, "wb");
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
      throw fs::filesystem_error("cannot replace the launcher link", temp,
                                 link, cause);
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
  return internal::InstallLauncher(LauncherText(), config::GetLaunchersDir(),
                                   paths->tools_dir);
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

}  // namespace internal
}  // namespace torvy::cli::upgrade
