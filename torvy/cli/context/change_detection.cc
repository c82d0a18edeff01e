/*
 * Gathers the times of the files that feed the configuration and judges whether equal times can be
 * relied on. A caller compares two maps for a difference and asks TimesMayHideAChange() about a
 * match.
 */
#include "torvy/cli/context/change_detection.h"

#include <system_error>

#include "torvy/base/files/filesystem.h"
#include "torvy/base/files/relative_path.h"

namespace torvy::cli::context {
namespace fs = std::filesystem;

MtimeMap ConfigMtimes(const fs::path& settings_dir, const fs::path& repo_root,
                      const std::vector<fs::path>& local_plugin_dirs,
                      const std::optional<fs::path>& home) {
  std::vector<fs::path> candidates = {settings_dir / "torvy.yaml",
                                      settings_dir / "user.yaml",
                                      settings_dir / "user_torvy.yaml"};
  for (const fs::path& dir : local_plugin_dirs) {
    candidates.push_back(dir / "torvy.yaml");
    candidates.push_back(dir / "plugin.yaml");
    base::WalkTree(dir, [&](const fs::directory_entry& entry) {
      if (entry.path().filename() == "plugin.yaml") {
        candidates.push_back(entry.path());
      }
    });
  }
  candidates.push_back(repo_root / ".ruby-version");
  if (home) candidates.push_back(*home / ".rbenv/version");

  MtimeMap times;
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    const fs::file_time_type time = fs::last_write_time(candidate, error);
    // Leaving the file out makes its creation or deletion show up as a difference between maps.
    if (error) continue;
    // Drops repeats: a plugin's top plugin.yaml is listed by name and found again by the walk.
    times.try_emplace(base::AbsolutePath(candidate).string(), time);
  }
  return times;
}

bool TimesMayHideAChange(const MtimeMap& times, fs::file_time_type load_start) {
  // Far more than a clock tick of any kernel configuration.
  constexpr std::chrono::milliseconds kSlack(100);
  const fs::file_time_type now = fs::file_time_type::clock::now();
  for (const auto& [path, time] : times) {
    // For a load begun at 10.00 s, a time of 9.95 is doubtful and 9.80 is trusted.
    if (time >= load_start - kSlack && time <= now + kSlack) return true;
  }
  return false;
}

}  // namespace torvy::cli::context
