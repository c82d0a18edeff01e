/*
 * Stores each notification as a YAML file named after its id in one directory and tells the
 * registered listeners when one is written or deleted. Ids are checked before they become file
 * names. A write goes to a swap file that is then renamed over the old one under a path lock, so a
 * listing finds whole files; a file that does not parse is removed during the listing. Listeners
 * are called on the thread that made the change, before Write() or Delete() returns.
 */
#include "torvy/cli/actions/notification_manager.h"

#include <fcntl.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include "torvy/base/download/path_lock.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/cli/log.h"
#include "torvy/cli/proto/v1/notification.pb.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;

// Only ASCII, whatever the locale. A slash is not in the set, so an id cannot name a place outside
// the directory.
bool IsNotificationIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The YAML text for a log record about a notification that may itself be
// the cause of the failure.
std::string ContentsForLog(const cli::proto::v1::Notification& notification) {
  try {
    return base::ToYamlString(notification);
  } catch (const std::exception&) {
    // The protobuf text form does not pass through the YAML conversion that has just thrown.
    return notification.ShortDebugString();
  }
}

}  // namespace

bool IsSafeNotificationId(std::string_view id) {
  // The leading dot rules out "..", hidden files and the like; a dot further on is fine, as in
  // "a.b". An empty id would give the bare name ".yaml".
  if (id.empty() || id.front() == '.') return false;
  for (char c : id) {
    if (!IsNotificationIdCharacter(c)) return false;
  }
  return true;
}

NotificationManager::NotificationManager(fs::path directory)
    : directory_(std::move(directory)) {
  // A directory that exists already is no error; any other failure throws out of the constructor.
  fs::create_directories(directory_);
}

void NotificationManager::Write(
    const cli::proto::v1::Notification& notification) {
  const std::string& id = notification.id();
  if (!IsSafeNotificationId(id)) {
    CLI_LOG(err, "Refusing to write notification with unsafe id '{}'", id);
    return;
  }
  const fs::path path = directory_ / (id + ".yaml");
  CLI_LOG(info, "Writing to {}", path.string());
  try {
    // Excludes other threads as well as other processes, which a lockf
    // lock alone would not.
    base::ScopedPathLock lock(path);
    // In the same directory, so that the rename stays within one file system and replaces the old
    // file in one step. For the id "a" the name is "a.yaml.swp", which does not end in ".yaml" and
    // so is passed over by ReadFile().
    const fs::path swap = directory_ / (id + ".yaml.swp");
    base::File file =
        base::File::Open(swap, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    file.Write(base::ToYamlString(notification));
    file.Write("\n");
    // Closed before the rename, so buffered bytes are in the file before it takes the place of the
    // old one.
    file.Close();
    fs::rename(swap, path);
    CLI_LOG(debug, "Successfully logged notification to {}", path.string());
    NotifyListeners();
  } catch (const std::exception& e) {
    CLI_LOG(err, "Error writing to {}: {}", path.string(), e.what());
    CLI_LOG(debug, "Contents:\n{}", ContentsForLog(notification));
  }
}

std::vector<cli::proto::v1::Notification> NotificationManager::ReadFile() {
  std::vector<cli::proto::v1::Notification> result;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory_)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".yaml")) continue;
    const fs::path path = directory_ / name;
    std::error_code error;
    // The overload with an error code does not throw for an entry that vanished after it was
    // listed; it is skipped like a link that leads nowhere.
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found ||
        status.type() == fs::file_type::none) {
      continue;
    }
    CLI_LOG(info, "Reading from {}", path.string());
    std::optional<base::File> opened;
    try {
      opened.emplace(base::File::Open(path, O_RDWR, "rb+"));
    } catch (const base::ErrnoException& e) {
      // Deleted since the listing: gone, not broken.
      if (e.error_number() == ENOENT) continue;
      // Any other failure to open ends the whole listing, and the notifications read so far are
      // not returned.
      throw;
    }
    base::File& file = *opened;
    base::FileLock lock(file);
    std::unique_lock guard(lock);
    cli::proto::v1::Notification notification;
    // The order of the handlers matters: an I/O error must be caught before the catch-all, which
    // deletes the file.
    try {
      const std::string text = file.ReadRemaining();
      base::MergeFromYamlString(notification, "notification-manager", text, {});
    } catch (const base::ErrnoException& e) {
      // The file may be fine; a passing I/O failure must not lose it.
      CLI_LOG(warn, "Could not read {}: {}", path.string(), e.what());
      continue;
    } catch (...) {
      // What is left are contents that could not be parsed; removing the file keeps it from
      // failing again at each listing.
      CLI_LOG(warn, "Removing unreadable notification {}", path.string());
      fs::remove(path);
      continue;
    }
    // Unlocked while the file is still open, since the lock works on that open file.
    guard.unlock();
    file.Close();
    result.push_back(std::move(notification));
  }
  return result;
}

void NotificationManager::Delete(const std::string& id) {
  if (!IsSafeNotificationId(id)) {
    CLI_LOG(err, "Refusing to delete notification with unsafe id '{}'", id);
    return;
  }
  const fs::path path = directory_ / (id + ".yaml");
  // Nothing to delete is no error, and the listeners are not called as nothing changed.
  if (!fs::exists(path)) return;
  base::ScopedPathLock lock(path);
  fs::remove(path);
  NotifyListeners();
}

// Only the pointer is kept, so the listener must stay valid until it is removed.
void NotificationManager::AddListener(NotificationListener* listener) {
  std::lock_guard guard(mutex_);
  listeners_.insert(listener);
}

void NotificationManager::RemoveListener(NotificationListener* listener) {
  // NotifyListeners() holds the same mutex for its whole round, so another thread returning from
  // here knows that the listener is no longer being called and can destroy it.
  std::lock_guard guard(mutex_);
  listeners_.erase(listener);
}

void NotificationManager::NotifyListeners() {
  std::lock_guard guard(mutex_);
  for (NotificationListener* listener : listeners_) {
    // An empty callback ends the round: Write() logs the exception, while Delete() lets it through
    // to its caller.
    if (!listener->callback) throw std::bad_function_call();
    listener->callback();
  }
}

}  // namespace torvy::cli::actions
