// When the repository context must be rebuilt: the configuration files that
// feed it, with their modification times. Comparing two results tells
// whether a file was created, deleted or touched in between; no file is
// opened or read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace torvy::cli::context {

// Normalised absolute path text to last-write time, at the file clock's
// full resolution. Files that are missing or cannot be examined have no
// entry. The same type as the application context's MtimeSet.
using MtimeMap =
    std::unordered_map<std::string, std::filesystem::file_time_type>;

// ConfigMtimes()
//
// The times of "torvy.yaml", "user.yaml" and "user_torvy.yaml" in
// `settings_dir`; of "torvy.yaml", "plugin.yaml" and every "plugin.yaml"
// below each of `local_plugin_dirs` (skipping a ".torvy" directly beneath
// it); of `repo_root`/.ruby-version; and of `home`/.rbenv/version when
// `home` is given. Throws std::filesystem::filesystem_error when a plugin
// directory cannot be walked, and std::runtime_error for an existing
// candidate with a relative path.
MtimeMap ConfigMtimes(
    const std::filesystem::path& settings_dir,
    const std::filesystem::path& repo_root,
    const std::vector<std::filesystem::path>& local_plugin_dirs,
    const std::optional<std::filesystem::path>& home);

// TimesMayHideAChange()
//
// Whether a file of `times` may have been written again after a load that
// began at `load_start` read it, without its time moving: the kernel stamps
// files with a clock that ticks in milliseconds, so a file truncated and
// refilled within one tick keeps the time of its torn state. True for a time
// from shortly before `load_start` to shortly after now; older times, and
// times further ahead (files dated in the future), are trusted.
bool TimesMayHideAChange(const MtimeMap& times,
                         std::filesystem::file_time_type load_start);

}  // namespace torvy::cli::context
