/*
 * Edits and inspects the exclude file in the git directory so that git ignores .torvy in this
 * clone. Adding appends to the file in place, while removal reads it all, filters out the marker
 * and replaces the file. Lines are handled with their line feed still attached, which is why they
 * can be compared with the marker constants directly and joined again unchanged.
 */
#include "torvy/cli/config/single_player.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::config {
namespace fs = std::filesystem;

namespace {

// A discovered path counts only if it is an existing directory. The error_code overload turns a
// failed check into "not found" instead of an exception.
std::optional<fs::path> FindGitDir(const fs::path& workspace) {
  std::optional<fs::path> git_dir = git::DiscoverGitDir(workspace);
  std::error_code error;
  if (!git_dir || !fs::is_directory(*git_dir, error)) {
    return std::nullopt;
  }
  return git_dir;
}

}  // namespace

int TryAddDotTorvyToGitExclude(const fs::path& workspace) {
  const std::optional<fs::path> git_dir = FindGitDir(workspace);
  if (!git_dir) {
    spdlog::error("Could not find git repo root for workspace {}",
                  workspace.native());
    return 2;
  }
  const fs::path exclude = *git_dir / "info" / "exclude";
  std::error_code error;
  if (!fs::exists(exclude, error)) {
    fs::create_directories(exclude.parent_path());
    spdlog::info("'{}' does not exist. will be created", exclude.native());
  }
  // O_APPEND puts each write at the end of the file, wherever reading stopped.
  base::File file =
      base::File::Open(exclude, O_RDWR | O_CREAT | O_APPEND, "rb+");
  std::string line;
  // Starts as true so that an empty or new file does not get a blank first line.
  bool ends_with_newline = true;
  while (true) {
    line.clear();
    if (!file.ReadLine(line)) break;
    // Any matching line ends the call, including one the user wrote. No comment is added then, so
    // the removal function will not find a marker there.
    if (line == kSinglePlayerPattern) {
      return 1;
    }
    ends_with_newline = line.back() == '\n';
  }
  // The marker must start a line of its own even after a last line that
  // has no line feed.
  if (!ends_with_newline) {
    file.Write("\n");
  }
  // The comment must come directly before the pattern, because removal recognises only that
  // sequence.
  file.Write(kSinglePlayerComment);
  file.Write(kSinglePlayerPattern);
  file.Close();
  return 0;
}

namespace {

// The exclude file of the repository at `workspace`, when there is one.
std::optional<fs::path> FindExcludeFile(const fs::path& workspace) {
  const std::optional<fs::path> git_dir = FindGitDir(workspace);
  if (!git_dir) return std::nullopt;
  std::error_code error;
  const fs::path exclude = *git_dir / "info" / "exclude";
  if (!fs::is_directory(*git_dir / "info", error) ||
      !fs::exists(exclude, error)) {
    return std::nullopt;
  }
  return exclude;
}

std::vector<std::string> ReadLines(const fs::path& file_path) {
  std::vector<std::string> lines;
  base::File file = base::File::Open(file_path, O_RDONLY, "rb");
  std::string line;
  while (file.ReadLine(line)) {
    lines.push_back(std::move(line));
    // A moved-from string has unspecified contents, so it is emptied before being reused.
    line.clear();
  }
  return lines;
}

}  // namespace

int TryRemoveDotTorvyFromGitExclude(const fs::path& workspace, bool dry_run) {
  const std::optional<fs::path> found_exclude = FindExcludeFile(workspace);
  if (!found_exclude) return 2;
  const fs::path& exclude = *found_exclude;
  const std::vector<std::string> lines = ReadLines(exclude);
  // Only the pair that hiding appended is ours; a "/.torvy" line of the
  // user's own stays.
  std::string kept;
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Both lines are skipped together, and a comment without the pattern after it is kept. For
    // "*.o", comment, "/.torvy", "/.torvy", what remains is "*.o" and the last "/.torvy".
    if (lines[i] == kSinglePlayerComment && i + 1 < lines.size() &&
        lines[i + 1] == kSinglePlayerPattern) {
      found = true;
      ++i;
    } else {
      kept += lines[i];
    }
  }
  if (found && !dry_run) {
    // A new file renamed into place: a run killed halfway leaves the old
    // contents, never a torn file.
    struct stat st {};
    // The replacement is a new file, so the old permission bits are carried over, with 0644 if
    // they cannot be read.
    const unsigned mode =
        ::stat(exclude.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    base::ReplaceFileContents(exclude, kept, mode);
  }
  return found ? 0 : 1;
}

bool HasOwnDotTorvyPattern(const fs::path& workspace) {
  const std::optional<fs::path> exclude = FindExcludeFile(workspace);
  if (!exclude) return false;
  // The pattern without its line feed, to match a last line that ends at the end of the file.
  const std::string_view bare =
      kSinglePlayerPattern.substr(0, kSinglePlayerPattern.size() - 1);
  const std::vector<std::string> lines = ReadLines(*exclude);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the line directly above decides: in comment, "/.torvy", "/.torvy", the second pattern
    // follows a pattern and counts as the user's own.
    const bool ours = i > 0 && lines[i - 1] == kSinglePlayerComment;
    if ((lines[i] == kSinglePlayerPattern || lines[i] == bare) && !ours) {
      return true;
    }
  }
  return false;
}

}  // namespace torvy::cli::config
