#include "torvy/cli/tools/manage/service.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/strings/str_join.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "torvy/base/exceptions.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/yaml/edit.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/sentry/grpc/grpc.h"
#include "torvy/cli/tools/installer/tool_installer.h"
#include "torvy/cli/tools/manage/enable_tools.h"
#include "torvy/cli/tools/proto/v1/service.grpc.pb.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::tools::manage {

namespace pb = proto::v1;

namespace internal {
namespace {

const base::YamlKeyPath kServiceEnabledPath = {"tools", "enabled"};
const base::YamlKeyPath kServiceDisabledPath = {"tools", "disabled"};
const base::YamlKeyPath kServiceRuntimesPath = {"tools", "runtimes"};

// The longest wait between two progress messages.
constexpr int64_t kProgressWaitMs = 200;

const grpc::Status kSessionNotFound(grpc::StatusCode::NOT_FOUND,
                                    "Install session not found");

// `text` without any entry at `path` that fully matches `pattern`.
std::string ServiceRemoveAll(std::string text, const base::YamlKeyPath& path,
                             const std::string& pattern) {
  while (std::optional<std::string> removed =
             base::RemoveFromSequence(text, path, pattern, false)) {
    text = std::move(*removed);
  }
  return text;
}

// `text` with `entries` appended at `path`; an empty list leaves it as is.
std::optional<std::string> Append(std::string text,
                                  const base::YamlKeyPath& path,
                                  const std::vector<std::string>& entries) {
  if (entries.empty()) return text;
  return base::EditYamlSequence(std::move(text), path, entries);
}

}  // namespace

class ToolsServiceImpl final : public pb::ToolsService::Service {
 public:
  ToolsServiceImpl(context::AppContext& app,
                   std::chrono::steady_clock::duration session_lifetime)
      : app_context_(app),
        torvy_context_(app.TryGetTorvyContext()),
        session_lifetime_(session_lifetime) {
    spdlog::debug("Tools service initialized");
  }

  grpc::Status Enable(grpc::ServerContext*, const pb::EnableRequest* request,
                      pb::EnableResponse* response) override {
    return sentry::grpc::HandleRpc(app_context_, [&] {
      const EnableToolsResult result = EnableTools(
          app_context_, std::vector<std::string>(request->tool_name().begin(),
                                                 request->tool_name().end()));
      for (const auto& [name, version] : result.enabled) {
        pb::EnabledTool* tool = response->add_enabled_tool();
        tool->set_name(name);
        tool->set_version(version);
      }
      for (const UpdatedToolVersion& update : result.updated) {
        pb::UpdatedTool* tool = response->add_updated_tool();
        tool->set_name(update.name);
        tool->set_old_version(update.old_version);
        tool->set_new_version(update.new_version);
      }
      pb::EnableResponse::Error* error = response->mutable_error();
      for (const std::string& name : result.already_enabled) {
        error->add_already_enabled_tool(name);
      }
      for (const std::string& name : result.undefined) {
        error->add_undefined_tool(name);
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status Disable(grpc::ServerContext*, const pb::DisableRequest* request,
                       pb::DisableResponse* response) override {
    return sentry::grpc::HandleRpc(app_context_, [&] {
      if (request->tool_name().empty()) {
        throw base::UserException(
            "Must specify at least one tool name to disable.");
      }
      absl::flat_hash_set<std::string> requested(request->tool_name().begin(),
                                                 request->tool_name().end());
      const std::shared_ptr<context::TorvyContext> torvy =
          app_context_.TryGetTorvyContext();
      // The entries exactly as written: "t@1" does not disable t.
      const auto& written = torvy->definitions().tool_config.disabled();
      const absl::flat_hash_set<std::string> disabled(written.begin(),
                                                      written.end());
      pb::DisableResponse::Error* error = response->mutable_error();
      std::vector<std::string> plain_disables;
      std::vector<std::string> runtime_disables;
      for (const ToolSettings& definition : torvy->definitions().tools) {
        const std::string& name = definition.name;
        if (!requested.contains(name)) continue;
        if (disabled.contains(name)) {
          error->add_already_disabled_tool(name);
        } else if (std::holds_alternative<RuntimeProps>(definition.source)) {
          runtime_disables.push_back(name);
        } else {
          plain_disables.push_back(name);
        }
        requested.erase(name);
      }
      for (const std::string& name : requested) error->add_undefined_tool(name);
      std::sort(error->mutable_already_disabled_tool()->begin(),
                error->mutable_already_disabled_tool()->end());
      std::sort(error->mutable_undefined_tool()->begin(),
                error->mutable_undefined_tool()->end());
      if (plain_disables.empty() && runtime_disables.empty()) {
        return grpc::Status::OK;
      }

      bool edited = false;
      try {
        edited = app_context_.TryEditTorvyYaml(
            [&](const std::string& text) -> std::optional<std::string> {
              std::string out = text;
              for (const std::string& name : plain_disables) {
                out = ServiceRemoveAll(std::move(out), kServiceEnabledPath,
                                       base::VersionedEntryPattern(name));
              }
              for (const std::string& name : runtime_disables) {
                out = ServiceRemoveAll(std::move(out), kServiceRuntimesPath,
                                       base::EntryPattern(name));
              }
              std::optional<std::string> with_runtimes = Append(
                  std::move(out), kServiceDisabledPath, runtime_disables);
              if (!with_runtimes) return std::nullopt;
              return Append(std::move(*with_runtimes), kServiceDisabledPath,
                            plain_disables);
            });
      } catch (const std::exception& e) {
        spdlog::warn("Could not read torvy.yaml to edit it: {}", e.what());
      }
      if (!edited) {
        base::ThrowUserException(
            "Failed to update .torvy/torvy.yaml with disabled tools: {}",
            absl::StrJoin(plain_disables, ","));
      }
      for (const std::string& name : plain_disables) {
        response->add_disabled_tool(name);
      }
      for (const std::string& name : runtime_disables) {
        response->add_disabled_tool(name);
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status StartInstall(grpc::ServerContext*,
                            const pb::StartInstallRequest*,
                            pb::StartInstallResponse* response) override {
    return sentry::grpc::HandleRpc(app_context_, [&] {
      std::lock_guard lock(mutex_);
      DropStaleSessions();
      response->set_session_id(next_session_id_++);
      return grpc::Status::OK;
    });
  }

  grpc::Status Install(
      grpc::ServerContext* context, const pb::InstallRequest* request,
      grpc::ServerWriter<pb::InstallResponse>* writer) override {
    return sentry::grpc::HandleRpc(app_context_, [&] {
      const auto start = std::chrono::steady_clock::now();
      base::StatusReporter reporter;
      const std::vector<std::string> names(request->tool_name().begin(),
                                           request->tool_name().end());
      const uint64_t session_id = request->session_id();
      std::future<void> installation = std::async(std::launch::async, [&] {
        installer::ToolInstaller installer(app_context_, &reporter);
        std::vector<installer::ToolInstallResult> results =
            installer.Install(names);
        std::lock_guard lock(mutex_);
        DropStaleSessions();
        sessions_[session_id] = {std::move(results),
                                 std::chrono::steady_clock::now()};
      });
      const auto send_status = [&] {
        pb::InstallResponse response;
        *response.mutable_status() = reporter.WaitForStatus(kProgressWaitMs);
        response.set_duration_ms(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count()));
        return writer->Write(response);
      };
      const grpc::Status cancelled(grpc::StatusCode::CANCELLED,
                                   "Client cancelled");
      while (installation.wait_for(std::chrono::seconds(0)) !=
             std::future_status::ready) {
        if (context->IsCancelled() || !send_status()) {
          // The installation still owns the reporter on this stack.
          installation.wait();
          return cancelled;
        }
      }
      installation.get();
      if (context->IsCancelled() || !send_status()) return cancelled;
      return grpc::Status::OK;
    });
  }

  grpc::Status GetInstallResults(
      grpc::ServerContext*, const pb::GetInstallResultsRequest* request,
      pb::GetInstallResultsResponse* response) override {
    return sentry::grpc::HandleRpc(app_context_, [&] {
      std::lock_guard lock(mutex_);
      DropStaleSessions();
      const auto found = sessions_.find(request->session_id());
      if (found == sessions_.end()) return kSessionNotFound;
      found->second.last_used = std::chrono::steady_clock::now();
      for (const installer::ToolInstallResult& result : found->second.results) {
        pb::ToolInstallResult* out = response->add_tool_install_result();
        out->set_name(result.name);
        out->set_version(result.version);
        if (result.error_path) out->set_error_path(*result.error_path);
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status EndInstall(grpc::ServerContext*,
                          const pb::EndInstallRequest* request,
                          pb::EndInstallResponse*) override {
    return sentry::grpc::HandleRpc(app_context_, [&] {
      std::lock_guard lock(mutex_);
      DropStaleSessions();
      if (sessions_.erase(request->session_id()) == 0) return kSessionNotFound;
      return grpc::Status::OK;
    });
  }

  void OnChanged(bool config_updated) {
    if (!config_updated || !torvy_context_->definitions().tools_auto_sync) {
      return;
    }
    const config::proto::v1::TorvyConfig old_config = torvy_context_->config();
    std::shared_ptr<context::TorvyContext> current;
    try {
      current = app_context_.GetTorvyContext();
    } catch (const std::exception&) {
      return;
    }
    if (old_config.cli().version() != current->config().cli().version()) {
      spdlog::info("CLI version change; do not update tools");
      return;
    }
    torvy_context_ = current;
    if (google::protobuf::util::MessageDifferencer::Equals(old_config,
                                                           current->config()) &&
        !first_update_pending_) {
      return;
    }
    spdlog::info("Tools config updated; updating tools");
    // Runs on the file monitor's thread: a failure must not end it.
    try {
      base::NullStatusReporter reporter;
      installer::ToolInstaller installer(app_context_, &reporter);
      installer.Install({});
    } catch (const std::exception& e) {
      spdlog::error("Automatic tool installation failed: {}", e.what());
    }
    first_update_pending_ = false;
  }

 private:
  struct Session {
    std::vector<installer::ToolInstallResult> results;
    std::chrono::steady_clock::time_point last_used;
  };

  // Must hold mutex_. Results of sessions whose client went away without
  // ending them do not stay for the daemon's whole life.
  void DropStaleSessions() {
    const auto now = std::chrono::steady_clock::now();
    absl::erase_if(sessions_, [&](const auto& entry) {
      return now - entry.second.last_used > session_lifetime_;
    });
  }

  context::AppContext& app_context_;
  std::shared_ptr<context::TorvyContext> torvy_context_;
  bool first_update_pending_ = true;
  const std::chrono::steady_clock::duration session_lifetime_;
  std::mutex mutex_;
  uint64_t next_session_id_ = 1;
  absl::flat_hash_map<uint64_t, Session> sessions_;
};

}  // namespace internal

Service::Service(context::AppContext& app,
                 std::chrono::steady_clock::duration session_lifetime)
    : impl_(std::make_unique<internal::ToolsServiceImpl>(app,
                                                         session_lifetime)) {}

Service::~Service() = default;

grpc::Service* Service::grpc_service() { return impl_.get(); }

void Service::OnChanged(const std::vector<std::string>&,
                        const std::vector<std::string>&, bool config_updated) {
  impl_->OnChanged(config_updated);
}

}  // namespace torvy::cli::tools::manage
