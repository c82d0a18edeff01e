/*
 * Reads an ignore file if there is one, works out which of the required lines it lacks, and
 * replaces the file only when some are missing.
 */
#include "torvy/cli/upgrade/on_upgrade/settings_gitignore.h"

#include <fcntl.h>

#include <set>
#include <string>

#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"

namespace torvy::cli {
namespace {

constexpr unsigned kFileMode = 0644;

// The lines of `text` without their line ends.
std::set<std::string_view> Lines(std::string_view text) {
  std::set<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Lets "*out" match in a file with CRLF line ends.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.insert(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

bool UpdateSettingsGitignore(const std::filesystem::path& file) {
  std::string text;
  if (base::FileStatus(file).type() != std::filesystem::file_type::not_found) {
    text = base::File::Open(file, O_RDONLY | O_CLOEXEC, "rb").ReadAll();
  }
  // These views point into text, so text must stay unchanged until the missing lines are
  // collected.
  const std::set<std::string_view> present = Lines(text);
  std::string missing;
  std::string_view wanted = kSettingsGitignore;
  while (!wanted.empty()) {
    const size_t end = wanted.find('\n');
    const std::string_view line = wanted.substr(0, end);
    if (!present.contains(line)) missing.append(line).push_back('\n');
    // Relies on the constant ending with a line feed: otherwise end + 1 would wrap to 0 and the
    // loop would not finish.
    wanted.remove_prefix(end + 1);
  }
  if (missing.empty()) return false;
  if (!text.empty() && !text.ends_with('\n')) text.push_back('\n');
  text += missing;
  base::ReplaceFileContents(file, text, kFileMode);
  return true;
}

}  // namespace torvy::cli
