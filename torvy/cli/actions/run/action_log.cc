#include "torvy/cli/actions/run/action_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/base/version/build_version.h"
#include "torvy/cli/actions/notification_manager.h"
#include "torvy/cli/actions/proto/v1/output.pb.h"
#include "torvy/cli/actions/run/action_command.h"
#include "torvy/cli/actions/run/run_context.h"
#include "torvy/cli/context/app_context.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
namespace pb = proto::v1;
namespace notify_pb = cli::proto::v1;

void AddFailureNotification(const ActionRunContext& run, pb::ActionLog& log) {
  const std::string& id = run.action().id;
  notify_pb::Notification* notification =
      log.mutable_action_output()->add_notifications();
  notification->set_id(FailureNotificationId(run.trigger_key()));
  notification->set_title(fmt::format("{} failed", id));
  notification->set_message(
      fmt::format("A recent run of action '{}' failed.", id));
  notification->set_rendered(base::FormatError(
      1,
      "A recent run of action '{0}' failed. Run `torvy actions history {0}` "
      "to see the full log.",
      id));
  notify_pb::Notification::Command* command = notification->add_commands();
  command->set_title("Show history");
  command->set_run(fmt::format("torvy actions history {}", id));
  notification->set_priority(notify_pb::PRIORITY_LOW);
  notification->set_timestamp(log.timestamp());
  *notification->mutable_full_timestamp() = log.full_timestamp();
}

}  // namespace

std::string FormatUtcTime(int64_t seconds, const char* format) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm broken{};
  char buffer[32];
  if (gmtime_r(&time, &broken) == nullptr ||
      std::strftime(buffer, sizeof(buffer), format, &broken) == 0) {
    throw std::runtime_error("Could not parse date");
  }
  return buffer;
}

std::string FailureNotificationId(const std::string& trigger_key) {
  const std::string id = fmt::format("{}-failure", trigger_key);
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    if (c == '/') {
      out += "__";
    } else if (c == '.') {
      out += '_';
    } else {
      out += c;
    }
  }
  return out;
}

pb::ActionLog BuildActionLog(const ActionRunContext& run,
                             const ExecutionResult& result,
                             std::chrono::system_clock::time_point now) {
  const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                             now.time_since_epoch())
                             .count();
  const Action& action = run.action();
  pb::ActionLog log;
  log.set_action_id(action.id);
  log.set_trigger(run.TriggerText());
  log.mutable_full_timestamp()->set_seconds(micros / 1000000);
  log.mutable_full_timestamp()->set_nanos(
      static_cast<int32_t>(micros % 1000000) * 1000);
  log.set_timestamp(static_cast<uint64_t>(micros / 1000000));
  log.set_date(FormatUtcTime(micros / 1000000, "%Y-%m-%d %H:%M:%S"));
  log.set_torvy_version(std::string(base::BuildVersionText()));
  log.set_run(action.run);
  log.set_run_from(action.run_from);
  for (const std::string& arg : run.args()) log.add_args(arg);
  pb::ExecutionResult* record = log.mutable_result();
  record->set_exit_code(result.exit_code);
  record->set_out(result.out);
  record->set_err(result.err);
  if (result.error_path) record->set_error_path(*result.error_path);

  if (action.output_type == OutputType::kNotification &&
      result.exit_code == 0) {
    pb::ActionOutput output;
    base::MergeFromYamlString(output, "Parsed result output", result.out, {});
    for (notify_pb::Notification& notification :
         *output.mutable_notifications()) {
      notification.set_timestamp(log.timestamp());
      *notification.mutable_full_timestamp() = log.full_timestamp();
    }
    log.mutable_action_output()->MergeFrom(output);
  }
  if (action.notify_on_error && result.exit_code != 0) {
    AddFailureNotification(run, log);
  }
  return log;
}

std::string LogFileName(const pb::ActionLog& log, int counter) {
  const std::string stem = fmt::format(
      "{}.{}",
      FormatUtcTime(log.full_timestamp().seconds(), "%Y-%m-%d-%H-%M-%S"),
      log.full_timestamp().nanos() / 1000000);
  if (counter > 0) return fmt::format("{}.{}.yaml", stem, counter);
  return fmt::format("{}.yaml", stem);
}

fs::path WriteLogFile(const pb::ActionLog& log, const fs::path& directory) {
  const std::string text = base::ToYamlString(log) + "\n";
  // Runs of one action in the same millisecond, in this process or
  // another, must each keep their record: neither the temporary file nor
  // the final name is ever shared.
  int counter = 0;
  for (;; ++counter) {
    const fs::path path = directory / LogFileName(log, counter);
    if (fs::exists(fs::symlink_status(path))) continue;
    const fs::path temp = fmt::format("{}.tmp", path.string());
    std::optional<base::File> file;
    try {
      file.emplace(base::File::Open(temp, O_WRONLY | O_CREAT | O_EXCL, "wb"));
    } catch (const base::ErrnoException& e) {
      if (e.error_number() == EEXIST) continue;
      throw;
    }
    file->Write(text);
    file->Close();
    for (;; ++counter) {
      const fs::path target = directory / LogFileName(log, counter);
      if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(),
                    RENAME_NOREPLACE) == 0) {
        return target;
      }
      if (errno != EEXIST) {
        throw base::ErrnoException("rename", target.c_str(), errno);
      }
    }
  }
}

fs::path RecordRun(const ActionLogger& logger, const pb::ActionLog& log) {
  if (!logger.app.paths) {
    base::ThrowUserException("Actions can only run inside a repository");
  }
  const fs::path directory = logger.app.paths->actions_dir / log.action_id();
  fs::create_directories(directory);
  if (log.has_action_output() && logger.notifications) {
    for (const auto& notification : log.action_output().notifications()) {
      logger.notifications->Write(notification);
    }
    for (const std::string& id :
         log.action_output().notifications_to_delete()) {
      logger.notifications->Delete(id);
    }
  }
  return WriteLogFile(log, directory);
}

}  // namespace torvy::cli::actions
