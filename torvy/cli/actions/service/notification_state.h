// Which notifications are due for a kind of client: the sleep settings per
// client type and priority, and when each notification was last shown to
// each client type, kept across daemon restarts in the notifications-state
// file.
//
//   NotificationState state(repo_cache_dir / kNotificationsStateFile);
//   state.Read();
//   state.BuildSleepConfig(config.notifications());
//   auto due = state.Select(all, CLIENT_TYPE_CLI, NOTIFICATION_POLICY_ALL);
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/time/time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace torvy::cli::config::proto::v1 {
class NotificationConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli::proto::v1 {
class Notification;
}  // namespace torvy::cli::proto::v1

namespace torvy::cli::actions {

// The file's name in the repository's cache directory.
inline constexpr char kNotificationsStateFile[] = "notifications-state";

class NotificationState {
 public:
  // Wall-clock microseconds since the Unix epoch.
  using Clock = std::function<int64_t()>;

  // `clock` empty: the system clock.
  explicit NotificationState(std::filesystem::path file, Clock clock = {});

  // BuildSleepConfig()
  //
  // Replaces the sleep settings. Client type and priority keys are value
  // names in full or short form ("cli", "low"); durations use Abseil's
  // syntax. Throws std::runtime_error "Unknown client type {}", "Unknown
  // priority {}" or "Could not parse duration {}", keeping the entries read
  // before.
  void BuildSleepConfig(const config::proto::v1::NotificationConfig& config);

  // Select()
  //
  // The due notifications of `all` for `client` under `policy` (enum
  // values of torvy.cli.proto.v1), newest first. Every notification whose
  // sleep has passed counts as shown now, taken or not; the state file is
  // written afterwards. Throws what Write() throws.
  std::vector<cli::proto::v1::Notification> Select(
      const std::vector<cli::proto::v1::Notification>& all, int client,
      int policy);

  // Write()
  //
  // Writes the state file whole, through a temporary file and a rename.
  // Throws ErrnoException or std::filesystem::filesystem_error.
  void Write();

  // Read()
  //
  // Loads the state file. A missing file gives an empty state; one that
  // does not parse is deleted and gives an empty state. Throws
  // ErrnoException when it exists but cannot be read.
  void Read();

  // When `id` was last shown to `client`, in microseconds; 0 for never.
  int64_t LastShown(int client, const std::string& id) const;

  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  Clock clock_;
  // Taken before sleep_mutex_ when both are needed.
  mutable std::mutex state_mutex_;
  absl::flat_hash_map<int, absl::flat_hash_map<std::string, int64_t>> shown_;
  std::mutex sleep_mutex_;
  absl::flat_hash_map<int, absl::flat_hash_map<int, absl::Duration>> sleep_;
};

}  // namespace torvy::cli::actions
