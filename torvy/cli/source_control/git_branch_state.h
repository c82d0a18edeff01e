// Whether git is in the middle of a merge, a rebase or a revert, when the
// working tree holds half-finished content that is not worth linting.
#pragma once

#include <string>
#include <string_view>

namespace torvy::cli::source_control {

enum class GitBranchState {
  kNormal = 0,
  kMerge = 1,
  kRebase = 2,
  kRevert = 3,
};

// The enumerator's name, e.g. "kMerge".
std::string_view ToString(GitBranchState state);

// GetGitBranchState()
//
// The operation in progress in the repository at `root`, told by the marker
// files git leaves in its git directory (also for linked work trees).
// Never throws: an unreadable repository logs a warning and falls back to
// `root`/.git.
GitBranchState GetGitBranchState(const std::string& root);

}  // namespace torvy::cli::source_control
