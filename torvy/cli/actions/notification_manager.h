// The repository's notifications: one YAML file per notification in the
// notifications directory, shared by the command-line client, the
// language-server proxy and the daemon of one repository. Writers and the
// deleter of an id serialise on that id's lock file; readers lock the file
// they read, and since writers replace it by a rename they always see a
// whole notification.
#pragma once

#include <absl/container/flat_hash_set.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::cli::proto::v1 {
class Notification;
}  // namespace torvy::cli::proto::v1

namespace torvy::cli::actions {

// Woken whenever a notification file is written or deleted. Registered by
// address; the owner keeps it alive while it is registered.
struct NotificationListener {
  std::function<void()> callback;
};

// IsSafeNotificationId()
//
// Whether `id` can name a file in the directory: one name component of
// letters, digits, '.', '_' and '-' that does not start with '.'. Ids come
// from the output of action commands, so nothing else is trusted.
bool IsSafeNotificationId(std::string_view id);

class NotificationManager {
 public:
  // Creates `directory` with its missing parents; throws when it cannot.
  explicit NotificationManager(std::filesystem::path directory);
  NotificationManager(const NotificationManager&) = delete;
  NotificationManager& operator=(const NotificationManager&) = delete;

  // Write()
  //
  // Stores `notification` as "<id>.yaml", replacing one of the same id, and
  // wakes the listeners. Never throws for a failure of its own: it logs it
  // (an unsafe id included) and returns.
  void Write(const cli::proto::v1::Notification& notification);

  // ReadFile()
  //
  // Every readable notification, in the directory's order. A file that does
  // not parse is removed; one that cannot be read is skipped and kept.
  // Throws when the directory cannot be listed or a file cannot be opened
  // or locked.
  std::vector<cli::proto::v1::Notification> ReadFile();

  // Delete()
  //
  // Removes the notification `id` when its file exists, and then wakes the
  // listeners. An unsafe id is refused with a log record. Throws when the
  // lock or the removal fails.
  void Delete(const std::string& id);

  void AddListener(NotificationListener* listener);
  void RemoveListener(NotificationListener* listener);
  // Calls every registered listener once. Throws std::bad_function_call for
  // a listener without a callback.
  void NotifyListeners();

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  // Guards listeners_ only; always taken after a file lock.
  std::mutex mutex_;
  absl::flat_hash_set<NotificationListener*> listeners_;
};

}  // namespace torvy::cli::actions
