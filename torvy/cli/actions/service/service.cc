/*
 * Answers the RPCs that serve notifications and run, list, enable or disable actions, and reacts
 * to the file monitor's reports. The handlers that work on actions fetch the configuration context
 * anew per call, while the monitor's thread keeps an older one to tell what changed. A report goes
 * through the configuration check first, which may drop it whole, then through trigger matching to
 * the runner. Notification files and the record of what was shown are shared between calls; a
 * stream sleeps until those files change and polls for stop and cancellation.
 */
#include "torvy/cli/actions/service/service.h"

#include <absl/strings/str_join.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/strings/template.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/base/yaml/edit.h"
#include "torvy/cli/actions/hooks/git_hooks.h"
#include "torvy/cli/actions/notification_manager.h"
#include "torvy/cli/actions/proto/v1/service.grpc.pb.h"
#include "torvy/cli/actions/run/action_log.h"
#include "torvy/cli/actions/run/dag_builder.h"
#include "torvy/cli/actions/run/run_context.h"
#include "torvy/cli/actions/service/file_triggers.h"
#include "torvy/cli/actions/service/notification_state.h"
#include "torvy/cli/actions/service/runner.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/proto/v1/notification.pb.h"
#include "torvy/cli/sentry/grpc/grpc.h"

namespace torvy::cli::actions {

namespace pb = proto::v1;
namespace cpb = cli::proto::v1;

namespace internal {
namespace {

namespace fs = std::filesystem;
using google::protobuf::util::MessageDifferencer;

// Enable moves ids from the second path to the first, Disable the other way round.
const base::YamlKeyPath kActionsEnabledPath = {"actions", "enabled"};
const base::YamlKeyPath kActionsDisabledPath = {"actions", "disabled"};
// Neither Stop() nor a client's cancellation notifies a waiting stream, so this period bounds how
// long a stream can take to notice them.
constexpr auto kStreamWake = std::chrono::seconds(1);
constexpr size_t kRunActionThreads = 4;

// Removes `ids` from the list at `remove_from` and appends them to the list
// at `add_to`.
std::optional<std::string> MoveBetweenLists(
    std::string text, const std::vector<std::string>& ids,
    const base::YamlKeyPath& remove_from, const base::YamlKeyPath& add_to) {
  for (const std::string& id : ids) {
    // When no edited text comes back, the text stays as it was and the next id is tried. An action
    // that is off by its definition alone has no entry under actions.disabled, so enabling it
    // comes down to the insertion below.
    if (std::optional<std::string> removed = base::RemoveFromSequence(
            text, remove_from, base::EntryPattern(id), true)) {
      text = std::move(*removed);
    }
  }
  // A missing result is passed on as it is; the callers report an edit that could not be made as a
  // user error.
  return base::EditYamlSequence(std::move(text), add_to, ids);
}

// Sorts in place, so that the answer does not depend on the order of ids in the request.
void SortStrings(google::protobuf::RepeatedPtrField<std::string>* list) {
  std::sort(list->begin(), list->end());
}

// Runs in the constructor's initializer list, so an app without a repository is refused before a
// path is taken from it.
const config::Paths& RepoPaths(const context::AppContext& app) {
  if (!app.paths) {
    throw std::runtime_error("The actions service needs a repository");
  }
  return *app.paths;
}

}  // namespace

class ActionsServiceImpl final : public pb::ActionsService::Service {
 public:
  // Members are initialized in their order of declaration, whatever the order written here: the
  // context and the notification files exist before the body hands the latter to the runner.
  ActionsServiceImpl(context::AppContext& app, bool has_monitor,
                     std::function<void()> keep_alive,
                     const RunnerOptions& runner_options)
      : app_(app),
        torvy_context_(app.TryGetTorvyContext()),
        notifications_(std::make_shared<NotificationManager>(
            RepoPaths(app).notifications_dir)),
        state_(RepoPaths(app).repo_cache_dir / kNotificationsStateFile) {
    if (has_monitor) {
      runner_ = std::make_shared<Runner>(app, std::move(keep_alive),
                                         notifications_, runner_options);
    }
    // Both calls may throw. The destructor does not run for an object whose constructor failed, so
    // a state file that could not be read is not written over on the way out.
    state_.Read();
    state_.BuildSleepConfig(torvy_context_->config().notifications());
  }

  ~ActionsServiceImpl() override {
    // Streams poll this flag. The runner goes next, while the notification files and the state it
    // may touch through its last run still exist, and the state is written last.
    stopping_.exchange(true);
    runner_.reset();
    // An exception that left a destructor would end the process, so a failed write is logged
    // instead.
    try {
      state_.Write();
    } catch (const std::exception& e) {
      CLI_LOG(err, "Could not write the notification state: {}", e.what());
    }
  }

  void Stop() { stopping_.store(true); }
  Runner* runner() { return runner_.get(); }

  // Reading has a side effect: what Select returns counts as shown to that client type. With a
  // sleep in force, a second identical call therefore comes back without those notifications.
  grpc::Status GetNotifications(
      grpc::ServerContext*, const pb::GetNotificationsRequest* request,
      pb::GetNotificationsResponse* response) override {
    return sentry::grpc::HandleRpc(app_, [&] {
      for (cpb::Notification& notification :
           state_.Select(notifications_->ReadFile(), request->client(),
                         request->policy())) {
        *response->add_notifications() = std::move(notification);
      }
      return grpc::Status::OK;
    });
  }

  // Sends the current selection at once, then a whole new selection after each wake-up with a
  // change. The handler occupies its gRPC thread until the client goes away, the service stops or
  // a write fails.
  grpc::Status GetNotificationsStream(
      grpc::ServerContext* call,
      const pb::GetNotificationsStreamRequest* request,
      grpc::ServerWriter<pb::GetNotificationsStreamResponse>* writer) override {
    return sentry::grpc::HandleRpc(app_, [&] {
      std::mutex mutex;
      std::condition_variable wake;
      // A flag and not a counter: several changes before the stream wakes collapse into one batch,
      // which loses nothing because a batch is read afresh from the files.
      bool changed = false;
      NotificationListener listener{[&] {
        // Setting the flag under the mutex closes the gap between the stream's check of the flag
        // and its going to sleep; a change in that gap would otherwise wait for the next timeout.
        std::lock_guard lock(mutex);
        changed = true;
        wake.notify_one();
      }};
      // Registered before the first batch is read: a change that comes in during that read leaves
      // the flag set and leads to a second batch, instead of being missed.
      notifications_->AddListener(&listener);
      // Removes the listener on each way out, exceptions included. It is declared after the mutex,
      // the condition variable and the flag, so it is destroyed before them and the manager is not
      // left with a listener that points at dead locals.
      struct Unsubscribe {
        NotificationManager& manager;
        NotificationListener* listener;
        ~Unsubscribe() { manager.RemoveListener(listener); }
      } unsubscribe{*notifications_, &listener};

      const auto send = [&] {
        pb::GetNotificationsStreamResponse batch;
        for (cpb::Notification& notification :
             state_.Select(notifications_->ReadFile(), request->client(),
                           request->policy())) {
          *batch.add_notifications() = std::move(notification);
        }
        return writer->Write(batch);
      };
      // Write returns false once the stream is broken. The call then ends with OK, as there is no
      // client left to read another status.
      if (!send()) return grpc::Status::OK;
      std::unique_lock lock(mutex);
      while (true) {
        // The deadline is taken anew in each round, so a quiet stream wakes about once a second
        // just to look at the stop flag and the call.
        const auto deadline = std::chrono::steady_clock::now() + kStreamWake;
        wake.wait_until(lock, deadline,
                        [&] { return stopping_.load() || changed; });
        // Stopping comes before a pending change: no further batch is sent once the flag is seen.
        if (stopping_.load()) return grpc::Status::OK;
        if (changed) {
          changed = false;
          if (!send()) return grpc::Status::OK;
        }
        if (call->IsCancelled()) return grpc::Status::OK;
      }
    });
  }

  grpc::Status DeleteNotification(grpc::ServerContext*,
                                  const pb::DeleteNotificationRequest* request,
                                  pb::DeleteNotificationResponse*) override {
    return sentry::grpc::HandleRpc(app_, [&] {
      notifications_->Delete(request->notification_id());
      return grpc::Status::OK;
    });
  }

  grpc::Status RunAction(grpc::ServerContext*,
                         const pb::RunActionRequest* request,
                         pb::RunActionResponse* response) override {
    return sentry::grpc::HandleRpc(app_, [&] {
      const std::shared_ptr<context::TorvyContext> torvy =
          app_.TryGetTorvyContext();
      // The registry is a reference into the context. The shared pointer above keeps it valid
      // through the whole run, even if the app loads another context meanwhile.
      const ActionRegistry& registry = torvy->definitions().actions;
      const std::string& id = request->action_id();
      // Tested before the lookup so that a defined but disabled action is refused as not enabled,
      // and the second message is left for unknown ids.
      if (registry.disabled().contains(id)) {
        base::ThrowUserException("Action '{}' is not enabled.", id);
      }
      std::optional<Action> action = registry.TryGetAction(id);
      if (!action) base::ThrowUserException("Action '{}' is not defined.", id);
      std::vector<std::string> args(request->args().begin(),
                                    request->args().end());
      base::TemplateResolver resolver;
      // Numbering starts at one: with the arguments "one" and "two words", ${1} gives the first
      // and ${2} the second.
      resolver.Add(base::CreateOneBasedPositionalReplacer(args));
      // The constructor throws on a relative or empty path. That happens before a logger or a task
      // exists, so a refused request leaves no action log.
      base::AbsolutePath current_path(request->current_path());
      RunOptions options;
      options.current_path = std::move(current_path);
      ActionRunContext run(app_, std::move(*action), std::move(args),
                           std::move(options));
      // Stays null when the client wants no log; the result then has no log path. Otherwise the
      // logger gets the service's own notification manager, so that notifications an action puts
      // out wake the streams.
      std::shared_ptr<ActionLogger> logger;
      if (request->log()) {
        logger =
            std::make_shared<ActionLogger>(ActionLogger{app_, notifications_});
      }
      // Declared before the manager, which keeps a pointer to it, and so destroyed after it.
      base::NullStatusReporter reporter;
      base::TaskManager manager(&reporter);
      DagBuilder builder(app_);
      // Fills the manager with the tasks of the run; nothing is executed yet. The returned task is
      // the one whose output carries the log and the optional path.
      const std::shared_ptr<base::TaskContextBase> final_task =
          builder.BuildDag(std::move(run), manager, std::move(logger),
                           std::move(resolver), std::nullopt);
      {
        // The inner scope ends the executor's life before the output is taken from the final task.
        base::TaskExecutor executor(kRunActionThreads, nullptr);
        executor.Execute(manager);
        executor.Wait();
      }
      auto [log, path] = base::WaitForOutput<ActionRunValue>(final_task);
      *response->mutable_action_log() = std::move(log);
      if (path) response->set_action_log_path(path->string());
      return grpc::Status::OK;
    });
  }

  grpc::Status Enable(grpc::ServerContext*, const pb::EnableRequest* request,
                      pb::EnableResponse* response) override {
    return sentry::grpc::HandleRpc(app_, [&] {
      if (request->action_id().empty()) {
        throw base::UserException(
            "Must specify at least one action id to enable.");
      }
      const std::shared_ptr<context::TorvyContext> torvy =
          app_.TryGetTorvyContext();
      const ActionRegistry& registry = torvy->definitions().actions;
      std::vector<std::string> to_enable;
      // Asking for the mutable record creates it, so clients find an error record in the answer
      // even when its lists are empty.
      pb::EnableResponse::Error* error = response->mutable_error();
      for (const std::string& id : request->action_id()) {
        // An id falls into exactly one of three groups: off and to be moved, on already, or
        // unknown. Refused ids do not stop the others from being enabled.
        if (registry.disabled().contains(id)) {
          to_enable.push_back(id);
        } else if (registry.enabled().contains(id)) {
          error->add_already_enabled_action(id);
        } else {
          error->add_undefined_action(id);
        }
      }
      std::sort(to_enable.begin(), to_enable.end());
      for (const std::string& id : to_enable) response->add_enabled_action(id);
      SortStrings(error->mutable_already_enabled_action());
      SortStrings(error->mutable_undefined_action());
      // Nothing to move: the file stays as it is, without empty keys.
      if (to_enable.empty()) return grpc::Status::OK;
      // The answer is filled by now, but when the edit fails the exception turns into an error
      // status, and gRPC sends no response message with that.
      if (!app_.TryEditTorvyYaml([&](const std::string& text) {
            return MoveBetweenLists(text, to_enable, kActionsDisabledPath,
                                    kActionsEnabledPath);
          })) {
        base::ThrowUserException(
            "Failed to update .torvy/torvy.yaml with enabled actions: {}",
            absl::StrJoin(to_enable, ", "));
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status List(grpc::ServerContext*, const pb::ListRequest*,
                    pb::ListResponse* response) override {
    return sentry::grpc::HandleRpc(app_, [&] {
      const std::shared_ptr<context::TorvyContext> torvy =
          app_.TryGetTorvyContext();
      *response = ListActions<pb::ListResponse>(torvy->definitions().actions);
      return grpc::Status::OK;
    });
  }

  grpc::Status Disable(grpc::ServerContext*, const pb::DisableRequest* request,
                       pb::DisableResponse* response) override {
    return sentry::grpc::HandleRpc(app_, [&] {
      if (request->action_id().empty()) {
        throw base::UserException(
            "Must specify at least one action id to disable.");
      }
      const std::shared_ptr<context::TorvyContext> torvy =
          app_.TryGetTorvyContext();
      const ActionRegistry& registry = torvy->definitions().actions;
      // The ids written under actions.disabled in the configuration. The registry's disabled set
      // is wider, as it also holds actions that are off by their own definition.
      const auto& listed = registry.config().disabled();
      std::vector<std::string> to_disable;
      pb::DisableResponse::Error* error = response->mutable_error();
      for (const std::string& id : request->action_id()) {
        // The order of the branches decides. An enabled action is moved; one that is off but not
        // listed is added with disable_anyway; one that is off otherwise is reported as disabled
        // already; the rest are undefined.
        if (registry.enabled().contains(id)) {
          to_disable.push_back(id);
        } else if (registry.disabled().contains(id) &&
                   request->disable_anyway() &&
                   std::find(listed.begin(), listed.end(), id) ==
                       listed.end()) {
          // Only defined ids: an undefined name in actions.disabled would
          // make the configuration fail to load.
          to_disable.push_back(id);
        } else if (registry.disabled().contains(id)) {
          error->add_already_disabled_action(id);
        } else {
          error->add_undefined_action(id);
        }
      }
      std::sort(to_disable.begin(), to_disable.end());
      for (const std::string& id : to_disable) {
        response->add_disabled_action(id);
      }
      SortStrings(error->mutable_already_disabled_action());
      SortStrings(error->mutable_undefined_action());
      // Nothing to move: the file stays as it is, without empty keys.
      if (to_disable.empty()) return grpc::Status::OK;
      if (!app_.TryEditTorvyYaml([&](const std::string& text) {
            return MoveBetweenLists(text, to_disable, kActionsEnabledPath,
                                    kActionsDisabledPath);
          })) {
        base::ThrowUserException(
            "Failed to update .torvy/torvy.yaml with disabled actions: {}",
            absl::StrJoin(to_disable, ", "));
      }
      return grpc::Status::OK;
    });
  }

  void OnChanged(const std::vector<std::string>& modified,
                 bool config_changed) {
    // The configuration comes first so that the triggers below are matched against the new
    // actions. Without a runner it is still followed, but no action is started.
    if (config_changed && !FollowConfigChange()) return;
    if (!runner_) return;
    const std::shared_ptr<context::TorvyContext> torvy =
        runner_->torvy_context();
    std::vector<FileTriggerGroup> groups =
        GroupFileTriggers(torvy->definitions().actions, modified);
    CLI_LOG(debug, "{} changed paths start {} file-triggered actions",
            modified.size(), groups.size());
    if (groups.empty()) return;
    // Called once per report and after the check for no groups, so changes that match no trigger
    // do not prolong the daemon's life.
    runner_->KeepAlive();
    std::vector<ActionRunContext> runs;
    runs.reserve(groups.size());
    // One run per group, with the group's paths together: README.md and NOTES.md under one pattern
    // make a single run with two files. An action that cannot be prepared is left out and the
    // others still run.
    for (FileTriggerGroup& group : groups) {
      try {
        RunOptions options;
        options.files.assign(group.paths.begin(), group.paths.end());
        runs.emplace_back(runner_->app(), std::move(group.action),
                          std::vector<std::string>{}, std::move(options));
      } catch (const std::exception& e) {
        CLI_LOG(err, "Could not prepare {}: {}", group.action.name, e.what());
      }
    }
    runner_->RunActions(runs);
  }

 private:
  // Returns false when the change is to be ignored whole.
  bool FollowConfigChange() {
    // A copy, because the context it comes from may be released when the member is replaced
    // further down.
    const config::proto::v1::TorvyConfig old_config = torvy_context_->config();
    // Throws when the configuration does not load; the member then still holds the last context
    // that was followed.
    std::shared_ptr<context::TorvyContext> fresh = app_.GetTorvyContext();
    const config::proto::v1::TorvyConfig& new_config = fresh->config();
    // Returning here leaves the old context and the pending hook sync in place. Later reports are
    // compared with the old version again, so going from 1.0.0 to 2.0.0 and back to 1.0.0 resumes
    // the work.
    if (old_config.cli().version() != new_config.cli().version()) {
      CLI_LOG(info, "CLI version change; do not run file-triggered actions");
      CLI_LOG(warn,
              "The configuration pins torvy '{}' now, not '{}': this daemon "
              "stops following it until the next torvy command replaces it",
              new_config.cli().version(), old_config.cli().version());
      return false;
    }
    // The reference to the new configuration stays valid, since the member now owns the context it
    // points into.
    torvy_context_ = std::move(fresh);
    if (!MessageDifferencer::Equals(old_config.notifications(),
                                    new_config.notifications())) {
      CLI_LOG(info, "Notifications config has changed");
      state_.BuildSleepConfig(new_config.notifications());
    } else {
      CLI_LOG(info, "Notifications config has not changed");
    }
    const bool actions_changed =
        !MessageDifferencer::Equals(old_config.actions(), new_config.actions());
    // The pending flag starts out true, so the first change followed after a start refreshes the
    // hooks even if the actions are the same. After that it takes a change to the actions.
    if (actions_changed || git_hooks_sync_pending_) {
      // Only hooks already taken over are refreshed here: taking them over
      // is left to the commands that tell the user, and which hooks of the
      // user's stop running.
      if (ManagingGitHooks()) {
        // The variable's presence alone counts, whatever its value.
        const bool check_build =
            std::getenv("TORVY_SKIP_GITHOOK_BUILD_CHECK") == nullptr;
        TryGitHooksSync(app_, /*quiet=*/true, check_build);
      }
      git_hooks_sync_pending_ = false;
    }
    if (actions_changed && runner_) runner_->OnChanged();
    return true;
  }

  // A git configuration that cannot be opened counts as not managed, so the rest of the
  // configuration change is still followed.
  bool ManagingGitHooks() {
    try {
      return OpenGitHooksConfig(app_).hooks_path_is_ours;
    } catch (const std::exception& e) {
      CLI_LOG(info, "Not syncing git hooks: {}", e.what());
      return false;
    }
  }

  context::AppContext& app_;
  // Read and replaced only on the file monitor's thread.
  std::shared_ptr<context::TorvyContext> torvy_context_;
  // Shared with the runner and with the loggers of single runs, so that their writes reach the
  // listeners registered here.
  std::shared_ptr<NotificationManager> notifications_;
  NotificationState state_;
  // Atomic because it is set by the thread that shuts down and read by stream handlers, without a
  // common mutex.
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Runner> runner_;
  bool git_hooks_sync_pending_ = true;
};

}  // namespace internal

Service::Service(context::AppContext& app, bool has_monitor,
                 std::function<void()> keep_alive)
    : Service(app, has_monitor, std::move(keep_alive), RunnerOptions{}) {}

Service::Service(context::AppContext& app, bool has_monitor,
                 std::function<void()> keep_alive,
                 const RunnerOptions& runner_options)
    : impl_(std::make_unique<internal::ActionsServiceImpl>(
          app, has_monitor, std::move(keep_alive), runner_options)) {}

// Defined here because the implementation class is incomplete in the header, where the unique
// pointer could not delete it.
Service::~Service() = default;

// The server keeps this raw pointer, so it has to be shut down before the Service is destroyed.
grpc::Service* Service::grpc_service() { return impl_.get(); }

void Service::Stop() { impl_->Stop(); }

Runner* Service::runner() { return impl_->runner(); }

void Service::OnChanged(const std::vector<std::string>& modified,
                        const std::vector<std::string>&, bool config_changed) {
  impl_->OnChanged(modified, config_changed);
}

}  // namespace torvy::cli::actions
