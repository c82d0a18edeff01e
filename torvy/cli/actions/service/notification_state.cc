/*
 * Decides which notifications a client gets by comparing the time each was last shown with the
 * sleep set for its priority. Read() and BuildSleepConfig() fill the two tables, Select() consults
 * both and records the new times, and Write() saves them. Times are microseconds in memory but
 * whole seconds in the file, so a reload can move a time back by just under a second. Each table
 * has its own mutex, and Write() takes the state mutex itself, so its caller must not hold it.
 */
#include "torvy/cli/actions/service/notification_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/protobuf/conversion.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/cli/config/proto/v1/notification.pb.h"
#include "torvy/cli/log.h"
#include "torvy/cli/proto/v1/metadata.pb.h"
#include "torvy/cli/proto/v1/notification.pb.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
namespace cpb = cli::proto::v1;

constexpr int64_t kStateMicrosPerSecond = 1'000'000;

// Wall-clock time, not a steady clock, because the values are saved across restarts and compared
// with the notifications' own timestamps.
int64_t SystemMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The sleep in microseconds, whole milliseconds as configured; an infinite
// or huge sleep saturates.
int64_t SleepMicros(absl::Duration sleep) {
  // Drops fractions of a millisecond: 1.5 ms becomes 1 and then 1000 microseconds. An infinite
  // duration gives the largest int64_t, whose product with 1000 overflows and is caught below.
  const int64_t millis = absl::ToInt64Milliseconds(sleep);
  int64_t micros = 0;
  if (__builtin_mul_overflow(millis, int64_t{1000}, &micros)) {
    return millis < 0 ? 0 : std::numeric_limits<int64_t>::max();
  }
  // A negative sleep counts as none.
  return std::max<int64_t>(micros, 0);
}

// Whether a notification shown at `last` (0: never) has slept long enough
// at `now`. Never-shown notifications are due whatever the sleep, so that
// an infinite sleep means "once".
bool SleepPassed(int64_t now, int64_t last, int64_t sleep_micros) {
  if (last == 0) return true;
  // Covers a clock that was set back: the notification stays asleep until the clock has passed the
  // recorded time again.
  if (now < last) return false;
  // The comparison is strict. With a sleep of 0 a notification is due again one microsecond later,
  // but not within the same microsecond.
  return now - last > sleep_micros;
}

// A notification without a timestamp reads as 0 seconds and 0 nanoseconds and so sorts behind
// those dated after the epoch. Equal timestamps compare false both ways, which leaves them in
// input order under the stable sort.
bool NewerFirst(const cpb::Notification& a, const cpb::Notification& b) {
  const auto& ta = a.full_timestamp();
  const auto& tb = b.full_timestamp();
  if (ta.seconds() != tb.seconds()) return ta.seconds() > tb.seconds();
  return ta.nanos() > tb.nanos();
}

// `what` is the start of the error message, and the key that was not found follows it.
int ResolveEnum(const google::protobuf::EnumDescriptor* type,
                const std::string& key, const char* what) {
  const google::protobuf::EnumValueDescriptor* value =
      base::FindEnumValue(type, key);
  if (value == nullptr)
    throw std::runtime_error(fmt::format("{} {}", what, key));
  return value->number();
}

}  // namespace

NotificationState::NotificationState(fs::path file, Clock clock)
    : file_(std::move(file)),
      clock_(clock ? std::move(clock) : Clock(SystemMicros)) {}

void NotificationState::BuildSleepConfig(
    const config::proto::v1::NotificationConfig& config) {
  std::lock_guard lock(sleep_mutex_);
  // Clearing comes first, so a throw further down leaves just the new entries read so far. The old
  // settings are gone by then, and combinations not reached sleep 0.
  sleep_.clear();
  for (const auto& [client_key, settings] : config.sleep()) {
    const int client = ResolveEnum(cpb::ClientType_descriptor(), client_key,
                                   "Unknown client type");
    for (const auto& [priority_key, text] : settings.priority()) {
      const int priority = ResolveEnum(cpb::Priority_descriptor(), priority_key,
                                       "Unknown priority");
      absl::Duration duration;
      if (!absl::ParseDuration(text, &duration)) {
        throw std::runtime_error(
            fmt::format("Could not parse duration {}", text));
      }
      // The full and the short form of a name resolve to the same number and share one slot. If a
      // config holds both, the one visited last wins, and protobuf maps have no fixed order.
      sleep_[client][priority] = duration;
    }
  }
}

std::vector<cpb::Notification> NotificationState::Select(
    const std::vector<cpb::Notification>& all, int client, int policy) {
  std::vector<cpb::Notification> result;
  // With no notification and a client already known the state stays as it
  // was, and so does its file.
  bool changed = !all.empty();
  {
    // Both locks end with this block. Write() locks state_mutex_ again, and a std::mutex must not
    // be locked twice by one thread.
    std::lock_guard state_lock(state_mutex_);
    std::lock_guard sleep_lock(sleep_mutex_);
    // Has to be asked before the next line, whose operator[] adds the client.
    changed = changed || !shown_.contains(client);
    auto& shown = shown_[client];
    auto& sleeps = sleep_[client];
    for (const cpb::Notification& notification : all) {
      const int64_t now = clock_();
      const int priority = notification.has_priority()
                               ? notification.priority()
                               : cpb::PRIORITY_UNSPECIFIED;
      // A priority without a setting gets a zero duration here, so it is due again as soon as the
      // clock has moved on.
      const int64_t sleep = SleepMicros(sleeps[priority]);
      // A new id starts at 0, which means never shown. The reference holds until the next
      // insertion into `shown`, which happens no earlier than the next round.
      int64_t& last = shown[notification.id()];
      if (!SleepPassed(now, last, sleep)) continue;
      bool take = false;
      if (policy == cpb::NOTIFICATION_POLICY_LATEST) {
        // Whole seconds only; nanoseconds do not make a notification newer.
        int64_t created = 0;
        if (__builtin_mul_overflow(notification.full_timestamp().seconds(),
                                   kStateMicrosPerSecond, &created)) {
          created = std::numeric_limits<int64_t>::max();
        }
        // Compares with the previous showing, so it must run before `last` is overwritten. Without
        // a timestamp `created` is 0, and 0 < 0 is false: such a notification is not taken even
        // the first time.
        take = last < created;
      } else if (policy == cpb::NOTIFICATION_POLICY_ALL) {
        take = true;
      }
      if (take) result.push_back(notification);
      last = now;
    }
  }
  std::stable_sort(result.begin(), result.end(), NewerFirst);
  // If this throws, the caller gets no list, yet the times recorded above stay in memory.
  if (changed) Write();
  return result;
}

void NotificationState::Write() {
  // Held until after the rename, so two writers of this object cannot mix their output in the one
  // temporary file.
  std::lock_guard lock(state_mutex_);
  CLI_LOG(info, "Writing notification state to file");
  cpb::NotificationsState state;
  // Hash maps iterate in no fixed order; the file lists clients and
  // notifications sorted, so that writing what was read gives it back.
  std::map<int, std::map<std::string, int64_t>> sorted;
  for (const auto& [client, shown] : shown_) {
    // Indexing creates the client's entry even when it has no notifications, so the file remembers
    // that the client has asked.
    sorted[client].insert(shown.begin(), shown.end());
  }
  for (const auto& [client, shown] : sorted) {
    cpb::NotificationsState::ByClientState* by_client = state.add_by_client();
    by_client->set_client_type(static_cast<cpb::ClientType>(client));
    for (const auto& [id, last] : shown) {
      cpb::NotificationsState::NotificationState* entry =
          by_client->add_notifications();
      entry->set_notification_id(id);
      // Rounds down: 10,900,000 microseconds are saved as 10. Raising negative times to 0 keeps
      // the cast to unsigned from turning them into huge values.
      entry->set_last_shown(static_cast<uint64_t>(std::max<int64_t>(last, 0) /
                                                  kStateMicrosPerSecond));
    }
  }
  const std::string text = base::ToYamlString(state);
  // A crash mid-write must not leave a partial file, which the next start
  // would find corrupt and delete.
  fs::path temporary = file_;
  // The temporary file sits beside the target, so the rename stays within one directory. It is
  // closed before the rename, so file_ does not come to name a half-written file.
  temporary += ".tmp";
  base::File out =
      base::File::Open(temporary, O_WRONLY | O_CREAT | O_TRUNC, "wb");
  out.Write(text);
  out.Write("\n");
  out.Close();
  fs::rename(temporary, file_);
}

void NotificationState::Read() {
  std::error_code error;
  // With an error code, exists() does not throw; a failed check returns false and is handled like
  // a missing file.
  if (!fs::exists(file_, error)) {
    CLI_LOG(info, "File does not exist {}", file_.string());
    return;
  }
  cpb::NotificationsState state;
  try {
    base::MergeFromYamlFile(state, file_.parent_path(), file_.filename(), {});
  } catch (const base::ErrnoException&) {
    // Passed on so that a file that could not be read is not taken for corrupt and deleted below.
    throw;
  } catch (const std::exception& e) {
    CLI_LOG(info, "Notification state file corrupted....{}", e.what());
    fs::remove(file_, error);
    return;
  }
  // Reached only after the whole file has parsed, so a corrupt one adds nothing. Entries are laid
  // over those in memory: the same id is overwritten, others stay.
  std::lock_guard lock(state_mutex_);
  for (const auto& by_client : state.by_client()) {
    auto& shown = shown_[by_client.client_type()];
    for (const auto& entry : by_client.notifications()) {
      int64_t micros = 0;
      // The range check comes before the cast, since a larger unsigned value would not fit
      // int64_t. Seconds that overflow when scaled saturate too.
      if (entry.last_shown() >
              static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
          __builtin_mul_overflow(static_cast<int64_t>(entry.last_shown()),
                                 kStateMicrosPerSecond, &micros)) {
        micros = std::numeric_limits<int64_t>::max();
      }
      shown[entry.notification_id()] = micros;
    }
  }
}

int64_t NotificationState::LastShown(int client, const std::string& id) const {
  std::lock_guard lock(state_mutex_);
  // Uses find() rather than operator[], which would add the client and make Select() take it for
  // one already known.
  auto by_client = shown_.find(client);
  if (by_client == shown_.end()) return 0;
  auto entry = by_client->second.find(id);
  return entry == by_client->second.end() ? 0 : entry->second;
}

}  // namespace torvy::cli::actions
