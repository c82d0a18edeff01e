#include "torvy/cli/upgrade/offer/lfs.h"

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "torvy/cli/log.h"
#include "torvy/cli/source_control/git_attributes.h"

namespace torvy::cli {
namespace {

namespace fs = std::filesystem;
namespace sc = source_control;

bool AssignsLfs(const sc::AttributesSets& sets) {
  for (const sc::AttributeValue* value : sc::GetGitAttributes(sets)) {
    const auto* text = std::get_if<std::string>(&**value);
    if (text != nullptr && *text == "lfs") return true;
  }
  return false;
}

// The rules of `file` (for `directory`), or none when the file is missing or
// does not compile: one broken file must not hide the others.
sc::AttributesSets LoadOne(sc::AttributesSetCache& cache,
                           const fs::path& directory, const fs::path& file) {
  try {
    if (auto set = sc::GetOrLoadAttributesSet(cache, directory, file)) {
      return {std::move(set)};
    }
  } catch (const std::exception& e) {
    CLI_LOG(warn, "Skipping {}: {}", file.string(), e.what());
  }
  return {};
}

bool DirectoryAssignsLfs(sc::AttributesSetCache& cache,
                         const fs::path& directory) {
  const fs::path file = directory / ".gitattributes";
  if (!AssignsLfs(LoadOne(cache, directory, file))) return false;
  CLI_LOG(info, "Found lfs in {}", file.string());
  return true;
}

// Every directory below `root`, never through a link. The working area and
// git's own directories hold no attribute files of the repository (git's
// "info/attributes" is read apart), and git's object store can be large.
bool WalkAssignsLfs(sc::AttributesSetCache& cache, const fs::path& root) {
  bool found = false;
  std::error_code error;
  fs::recursive_directory_iterator it(
      root, fs::directory_options::skip_permission_denied, error);
  const fs::recursive_directory_iterator end;
  while (!error && it != end) {
    const fs::directory_entry& entry = *it;
    const fs::path name = entry.path().filename();
    std::error_code type_error;
    const bool directory =
        entry.is_directory(type_error) && !entry.is_symlink(type_error);
    if (!directory) {
      // Nothing to examine.
    } else if (name == ".git" || (it.depth() == 0 && name == ".torvy")) {
      it.disable_recursion_pending();
    } else {
      // Every hit is logged, so the walk goes on after the first.
      found = DirectoryAssignsLfs(cache, entry.path()) || found;
    }
    it.increment(error);
  }
  if (error) {
    CLI_LOG(warn, "Stopped looking for LFS rules below {}: {}", root.string(),
            error.message());
  }
  return found;
}

}  // namespace

bool DetectLfs(const base::AbsolutePath& root) {
  sc::AttributesSetCache cache(root);
  const fs::path info = (root / ".git/info/attributes").path();
  if (AssignsLfs(LoadOne(cache, root.path(), info))) {
    CLI_LOG(info, "Found lfs in {}", info.string());
    return true;
  }
  if (DirectoryAssignsLfs(cache, root.path())) return true;
  return WalkAssignsLfs(cache, root.path());
}

}  // namespace torvy::cli
