/*
 * Turns the paths a user typed into paths relative to the repository root, then queues files on a
 * client session from the same options. Resolving must come before queueing, since
 * QueueFromOptions() passes the paths on as they stand. The containment test works on path text
 * first and consults symbolic links only when that fails. Paths inside a nested repository are
 * refused, with a message that names the directory to run from.
 */
#include "torvy/cli/lint/run/repo_paths.h"

#include <fmt/format.h>
#include <fmt/std.h>

#include <string>
#include <system_error>

#include "torvy/base/cli/options_validator.h"
#include "torvy/base/exceptions.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// `path` made absolute and normal, without the trailing separator that
// normalising "dir/.." leaves.
fs::path Normal(const fs::path& path) {
  fs::path normal = fs::absolute(path).lexically_normal();
  // Normalising "/repo/dir/.." leaves "/repo/", which becomes "/repo" here. The second condition
  // keeps a bare "/" as it is, since it has nothing to strip.
  if (!normal.has_filename() && normal.has_relative_path()) {
    normal = normal.parent_path();
  }
  return normal;
}

// `path` below `root`, or nothing when it would leave it.
std::optional<fs::path> Below(const fs::path& root, const fs::path& path) {
  const fs::path relative = path.lexically_relative(root);
  // The result is empty when no relative form exists, for instance between different root names.
  // For the root itself it is "." and counts as inside.
  if (relative.empty()) return std::nullopt;
  const auto first = relative.begin();
  // Whole path elements are compared, so "../other" is refused while a file named "..notes" is
  // accepted.
  if (first != relative.end() && *first == "..") return std::nullopt;
  return relative;
}

// The directory of `relative` (or `relative` itself) below `root` that holds
// a repository of its own: a submodule, or another clone inside this one.
std::optional<fs::path> NestedRepository(const fs::path& root,
                                         const fs::path& relative) {
  fs::path directory;
  for (const fs::path& part : relative) {
    // The root itself arrives as "."; skipping it keeps the repository's own .git from being taken
    // for a nested one.
    if (part == ".") continue;
    directory /= part;
    std::error_code error;
    // The walk goes from the root downwards, so of several nested repositories the outermost is
    // returned. The error overload makes an unreadable directory count as having no .git instead
    // of throwing.
    if (fs::exists(root / directory / ".git", error)) return directory;
  }
  return std::nullopt;
}

}  // namespace

// Rewrites the paths in place, one at a time; when one is refused, those before it have already
// been changed. An empty list passes without a check for a configuration.
void ResolveRepoPaths(context::AppContext& context,
                      std::vector<fs::path>& paths) {
  for (fs::path& path : paths) {
    std::error_code error;
    if (!fs::exists(path, error)) {
      throw base::OptionsValidator::ValidationError(
          {fmt::format("'{}' does not exist", path.string())});
    }
    if (!context.HasTorvyYaml()) {
      throw base::UserException(
          "Torvy is not set up in this context. Cannot get repo paths.");
    }
    const fs::path root = Normal(context.paths->repo_root);
    const fs::path absolute = Normal(path);
    std::optional<fs::path> relative = Below(root, absolute);
    if (!relative) {
      // The same place reached through a symbolic link (a linked home or
      // temporary directory) is still inside.
      const fs::path real_root = fs::weakly_canonical(root, error);
      const fs::path real_path = fs::weakly_canonical(absolute, error);
      // If the root is reached through a link from /home/u to /data/u, the path /data/u/repo/x
      // fails the text comparison with /home/u/repo but resolves to "x" here.
      if (!error) relative = Below(real_root, real_path);
    }
    if (!relative) {
      throw base::OptionsValidator::ValidationError(
          {fmt::format("'{}' is not in the repository", path.string())});
    }
    if (std::optional<fs::path> nested = NestedRepository(root, *relative)) {
      std::error_code ignored;
      // Git normally gives a submodule a .git file that points elsewhere, while a separate clone
      // has a .git directory. This affects just the wording; both are refused.
      const bool submodule =
          fs::is_regular_file(root / *nested / ".git", ignored);
      throw base::OptionsValidator::ValidationError({fmt::format(
          "'{}' is in {} '{}', which this repository does not track file by "
          "file; run torvy inside '{}'",
          path.string(),
          submodule ? "the git submodule" : "the nested repository",
          nested->string(), nested->string())});
    }
    path = *relative;
  }
}

// The all option wins even when paths are given. Without it, an empty list means the changed
// files, not nothing, and otherwise exactly the listed paths are queued.
proto::v1::QueueResponse QueueFromOptions(Client& client,
                                          const ClientOptions& options) {
  if (options.all) return client.QueueEverything();
  if (options.paths.empty()) return client.QueueChanged();
  std::vector<std::string> paths;
  paths.reserve(options.paths.size());
  for (const fs::path& path : options.paths) paths.push_back(path.string());
  return client.QueuePaths(paths);
}

}  // namespace torvy::cli::lint
