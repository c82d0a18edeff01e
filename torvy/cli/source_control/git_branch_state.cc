/*
 * Finds the git operation under way by looking for marker entries in the git directory. libgit2
 * names that directory if it can open the repository, and the default path stands in if it cannot.
 * The markers are then tried in table order and the first hit decides.
 */
#include "torvy/cli/source_control/git_branch_state.h"

#include <array>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/source_control/log.h"

namespace torvy::cli::source_control {

std::string_view ToString(GitBranchState state) {
  switch (state) {
    case GitBranchState::kNormal:
      return "kNormal";
    case GitBranchState::kMerge:
      return "kMerge";
    case GitBranchState::kRebase:
      return "kRebase";
    case GitBranchState::kRevert:
      return "kRevert";
  }
  // Reached only by a value outside the enumerators; running off the end would be undefined
  // behaviour.
  return "kNormal";
}

GitBranchState GetGitBranchState(const std::string& root) {
  const std::filesystem::path default_git_dir =
      std::filesystem::path(root) / ".git";
  std::filesystem::path git_dir = default_git_dir;
  try {
    // libgit2 knows the real git directory, also when ".git" is a file.
    git::GitClient client(root);
    // The returned pointer belongs to the repository, so the path is copied before `client` is
    // destroyed.
    git_dir = git_repository_path(client.repository());
  } catch (const std::exception&) {
    SOURCE_CONTROL_LOG(warn, "Failed to read git file {}",
                       default_git_dir.string());
  }
  // Order is priority: with MERGE_HEAD and rebase-merge both present, the answer is kMerge.
  static constexpr std::array<std::pair<const char*, GitBranchState>, 4>
      kMarkers = {{{"MERGE_HEAD", GitBranchState::kMerge},
                   {"rebase-merge", GitBranchState::kRebase},
                   {"rebase-apply", GitBranchState::kRebase},
                   {"REVERT_HEAD", GitBranchState::kRevert}}};
  for (const auto& [name, state] : kMarkers) {
    std::error_code error;
    // The error_code overload does not throw; a failed check counts as an absent marker.
    if (std::filesystem::exists(git_dir / name, error)) {
      return state;
    }
  }
  return GitBranchState::kNormal;
}

}  // namespace torvy::cli::source_control
