/*
 * Turns a bare command name into a path by joining it to the PATH entries in turn and testing each
 * result with stat() and then access(). The first regular file with execute permission ends the
 * loop, and other candidates are passed over, some with a warning. When the entries run out, the
 * exception carries them as a list; the non-throwing variant turns that exception into an empty
 * result.
 */
#include "torvy/base/process/resolve_binary.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/strings/strings.h"

namespace torvy::base {
namespace {

void Warn(int line, std::string_view message) {
  spdlog::default_logger_raw()->log(
      spdlog::source_loc{__FILE__, line, "SearchPath"}, spdlog::level::warn,
      message);
}

}  // namespace

std::filesystem::path SearchPath(const std::filesystem::path& path,
                                 const ProcessEnvironment& env,
                                 const std::filesystem::path& base_dir) {
  if (path.has_parent_path() || path.is_absolute()) return path;

  const std::optional<std::string_view> path_value = env.Get("PATH");
  if (!path_value) throw BinaryNotFoundException(path.native(), {});

  const std::vector<std::string_view> directories = Split(*path_value, ':');
  for (const std::string_view directory : directories) {
    std::string candidate;
    // For base /w, entry bin and name tool, the steps build /w/, /w/bin/ and /w/bin/tool. An empty
    // entry adds nothing, which gives /w/tool, or plain tool without a base.
    if (!base_dir.empty() && (directory.empty() || directory[0] != '/')) {
      candidate = base_dir.native();
      if (candidate.back() != '/') candidate += '/';
    }
    candidate += directory;
    if (!candidate.empty() && candidate.back() != '/') candidate += '/';
    candidate += path.native();

    // stat() follows links, so a link to an executable counts and a
    // dangling one reads as missing.
    struct stat status;
    if (stat(candidate.c_str(), &status) != 0) {
      // Saved at once, because the formatting and logging below may overwrite errno.
      const int error = errno;
      if (error != ENOENT) {
        Warn(__LINE__,
             fmt::format("is_regular_file check failed for for {} // {}:{}",
                         candidate, error, ErrnoText(error)));
      }
      continue;
    }
    if (!S_ISREG(status.st_mode)) continue;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    Warn(__LINE__, fmt::format("File {} is not executable.", candidate));
  }
  throw BinaryNotFoundException(
      path.native(),
      std::vector<std::string>(directories.begin(), directories.end()));
}

std::optional<std::filesystem::path> TrySearchPath(
    const std::filesystem::path& path, const ProcessEnvironment& env,
    const std::filesystem::path& base_dir) {
  // Errors outside the TorvyException family, such as std::bad_alloc, still reach the caller.
  try {
    return SearchPath(path, env, base_dir);
  } catch (const TorvyException&) {
    return std::nullopt;
  }
}

}  // namespace torvy::base
