#include "torvy/cli/ci_debugger/ci_debugger_server.h"

#include <fmt/format.h>
#include <grpcpp/client_context.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "torvy/base/console/console.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/ci_debugger/session_record.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/services/proto/ci_debugger/v1/service.pb.h"

namespace torvy::cli::ci_debugger {

namespace cd = ::torvy::services::ci_debugger::proto::v1;
using Json = nlohmann::json;

namespace {

google::protobuf::Value TextValue(const std::string& text) {
  google::protobuf::Value value;
  value.set_string_value(text);
  return value;
}

// A signed decimal that fits 32 bits: leading blanks and a sign allowed,
// parsing stops at the first non-digit; nothing without leading digits.
std::optional<int> ParseInt32(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || value < INT_MIN ||
      value > INT_MAX) {
    return std::nullopt;
  }
  return static_cast<int>(value);
}

google::protobuf::Value ToValue(const Json& json) {
  google::protobuf::Value value;
  if (json.is_string()) {
    value.set_string_value(json.get<std::string>());
  } else if (json.is_boolean()) {
    value.set_bool_value(json.get<bool>());
  } else if (json.is_number()) {
    value.set_number_value(json.get<double>());
  } else {
    throw std::runtime_error("Cannot store complex objects");
  }
  return value;
}

struct Entry {
  const char* variable;
  const char* key;
  bool integer;
};

void ReadEntries(const std::vector<Entry>& entries,
                 const base::EnvLookup& getenv, CiMetadata& metadata,
                 std::FILE* out, int color) {
  for (const Entry& entry : entries) {
    std::optional<std::string> text = getenv(entry.variable);
    if (!text) continue;
    if (!entry.integer) {
      metadata.key_values[entry.key] = TextValue(*text);
      continue;
    }
    // A CI variable the rules cannot use must not fail the CI step.
    std::optional<int> number = ParseInt32(*text);
    if (!number) {
      base::PrintWarning(out, color,
                         "Ignoring {}={}: not a whole number; breakpoint "
                         "rules will not see \"{}\".",
                         entry.variable, *text, entry.key);
      continue;
    }
    google::protobuf::Value value;
    value.set_number_value(*number);
    metadata.key_values[entry.key] = value;
  }
}

void ReadGithubContext(const std::string& text, CiMetadata& metadata,
                       std::FILE* out, int color) {
  Json context;
  try {
    context = Json::parse(text);
  } catch (const std::exception& e) {
    base::PrintWarning(out, color,
                       "Ignoring TORVY_GITHUB_CONTEXT: it is not valid JSON "
                       "({}).",
                       e.what());
    return;
  }
  if (!context.is_object()) return;
  auto store = [&](const Json& json, const char* member, const char* key) {
    try {
      metadata.key_values[key] = ToValue(json);
    } catch (const std::exception& e) {
      base::PrintWarning(out, color,
                         "Ignoring \"{}\" of TORVY_GITHUB_CONTEXT: {}.", member,
                         e.what());
    }
  };
  const std::pair<const char*, const char*> members[] = {
      {"job", "job_id"},     {"triggering_actor", "author"},
      {"sha", "git_commit"}, {"head_ref", "git_branch"},
      {"run_id", "run_id"},
  };
  for (const auto& [member, key] : members) {
    if (context.contains(member)) store(context[member], member, key);
  }
  if (!context.contains("event") || !context["event"].is_object()) return;
  const Json& event = context["event"];
  if (!event.contains("pull_request")) return;
  if (event.contains("number")) store(event["number"], "number", "pr_number");
  const Json& pull_request = event["pull_request"];
  if (pull_request.is_object() && pull_request.contains("html_url")) {
    if (pull_request["html_url"].is_string()) {
      metadata.key_links["pr_number"] =
          pull_request["html_url"].get<std::string>();
    } else {
      base::PrintWarning(out, color,
                         "Ignoring \"html_url\" of TORVY_GITHUB_CONTEXT: not "
                         "a string.");
    }
  }
}

}  // namespace

google::protobuf::Value JsonToValue(const std::string& json) {
  return ToValue(Json::parse(json));
}

CiMetadata CollectCiMetadata(base::CiProvider provider,
                             const base::EnvLookup& getenv, std::FILE* out,
                             int color) {
  CiMetadata metadata;
  switch (provider) {
    case base::CiProvider::kBuildKite:
      ReadEntries({{"BUILDKITE_GIT_BRANCH", "git_branch", false},
                   {"BUILDKITE_COMMIT", "git_commit", false},
                   {"BUILDKITE_JOB_ID", "run_id", true},
                   {"BUILDKITE_PIPELINE_NAME", "pipeline", false},
                   {"BUILDKITE_BUILD_AUTHOR", "author", false},
                   {"BUILDKITE_AGENT_NAME", "agent", false},
                   {"BUILDKITE_SOURCE", "source", false},
                   {"BUILDKITE_PULL_REQUEST", "pr_number", true}},
                  getenv, metadata, out, color);
      break;
    case base::CiProvider::kCircleCI:
      ReadEntries({{"CIRCLE_SHA1", "git_commit", false},
                   {"CIRCLE_BRANCH", "git_branch", false},
                   {"CIRCLE_JOB", "pipeline", false},
                   {"CIRCLE_BUILD_NUM", "run_id", true}},
                  getenv, metadata, out, color);
      break;
    case base::CiProvider::kJenkins:
      ReadEntries({{"GIT_BRANCH", "git_branch", false},
                   {"BUILD_NUMBER", "run_id", true},
                   {"JOB_NAME", "job_id", false},
                   {"GIT_COMMIT", "git_commit", false},
                   {"JENKINS_AGENT_NAME", "agent", false}},
                  getenv, metadata, out, color);
      break;
    case base::CiProvider::kGithubActions:
      if (std::optional<std::string> context = getenv("TORVY_GITHUB_CONTEXT")) {
        ReadGithubContext(*context, metadata, out, color);
      } else {
        ReadEntries({{"GITHUB_JOB", "job_id", false},
                     {"GITHUB_ACTOR", "author", false},
                     {"GITHUB_RUN_ID", "run_id", false}},
                    getenv, metadata, out, color);
      }
      break;
    default:
      break;
  }
  return metadata;
}

std::string CiDebuggerDocsUrl() {
  const char* value = std::getenv("TORVY_DOCS_URL");
  const std::string base =
      value != nullptr && *value != '\0' ? value : "https://docs.torvy.dev";
  return base + "/docs/ci-debugger";
}

CiDebuggerServer::CiDebuggerServer(context::AppContext& context,
                                   std::vector<std::string> command,
                                   std::string breakpoint_name,
                                   std::string organization,
                                   CiMetadata metadata)
    : context_(context),
      edge_client_(std::make_unique<clients::EdgeClient>(context)),
      command_(std::move(command)),
      breakpoint_name_(std::move(breakpoint_name)),
      organization_(std::move(organization)),
      metadata_(std::move(metadata)) {
  if (const char* token = std::getenv("TORVY_TOKEN")) api_token_ = token;
  const auto repo = context.GetSourceControl()->GetRepoConfig();
  repo_.set_host(repo.host);
  repo_.set_owner(repo.owner);
  repo_.set_name(repo.name);
}

std::optional<torvy::proto::v1::UUID> CiDebuggerServer::EvaluateRule(
    const torvy::proto::v1::UUID& breakpoint_id,
    cd::BreakpointTrigger trigger) {
  cd::EvaluateRuleRequest request;
  *request.mutable_breakpoint_id() = breakpoint_id;
  request.set_trigger(trigger);
  auto& fields = *request.mutable_context_payload()->mutable_fields();
  for (const auto& [key, value] : metadata_.key_values) fields[key] = value;
  grpc::ClientContext client_context;
  clients::BoundBackendCall(client_context);
  clients::AddApiTokenMetadata(context_, client_context, api_token_);
  cd::EvaluateRuleResponse response;
  const grpc::Status status = edge_client_->GetStub()->EvaluateRule(
      &client_context, request, &response);
  if (!status.ok()) {
    CLI_LOG(debug, "EvaluateRule failed: {}", status.error_message());
  }
  if (response.status() != cd::EVALUATION_STATUS_SUCCESS) return std::nullopt;
  return response.rule_id();
}

std::unique_ptr<ShellCommand> CiDebuggerServer::BuildShellCommand() const {
  if (command_.empty()) throw std::invalid_argument("No command to run");
  const char* shell_variable = std::getenv("SHELL");
  std::string shell = shell_variable != nullptr ? shell_variable : "bash";
  // Only these take "-euo pipefail"; dash, fish, tcsh and the like refuse
  // it, so the command goes through bash there.
  const std::string name = std::filesystem::path(shell).filename().string();
  if (name != "bash" && name != "zsh" && name != "ksh") {
    if (shell != "bash") {
      CLI_LOG(debug, "Running the command through bash instead of {}", shell);
    }
    shell = "bash";
  }
  // One word is the step's shell text. Several are its argv as the CI
  // runner split them: each is quoted, since joined bare and split again
  // quoted words fell apart and `sh -c 'exit 5'` lost its exit code.
  const std::string text =
      command_.size() == 1 ? command_.front() : base::JoinQuoted(command_);
  auto command = std::make_unique<ShellCommand>();
  command->program =
      base::SearchPath(shell, base::ProgramEnvironment()).string();
  command->arguments = {shell, "-euo", "pipefail", "-c", text};
  return command;
}

absl::StatusOr<int> CiDebuggerServer::RunCommandSync() {
  try {
    std::unique_ptr<ShellCommand> command = BuildShellCommand();
    boost::asio::io_context io;
    // Descriptors that the loop cannot watch (a regular file) are handed to
    // the child as they are.
    std::optional<base::io::BoostStreamWriter<base::io::PosixStream>> out, err;
    try {
      out.emplace(io.get_executor());
    } catch (const boost::system::system_error& e) {
      CLI_LOG(debug, "Standard output passed to the command: {}", e.what());
    }
    const int err_fd = ::dup(2);
    if (err_fd >= 0) {
      base::io::PosixStream stream(io.get_executor());
      boost::system::error_code error;
      stream.assign(err_fd, error);
      if (error) {
        ::close(err_fd);
      } else {
        err.emplace(std::move(stream));
      }
    }
    command->output = out ? &*out : nullptr;
    command->error = err ? &*err : nullptr;
    command->inherit_streams = true;
    std::promise<absl::Status> done;
    boost::asio::co_spawn(
        io, ProcessRun(*command, io.get_executor()),
        [&done](std::exception_ptr error, absl::Status status) {
          if (error) {
            done.set_exception(error);
          } else {
            done.set_value(std::move(status));
          }
        });
    io.run();
    const absl::Status status = done.get_future().get();
    if (!status.ok()) {
      CLI_LOG(err, "Could not execute command: {}",
              std::string(status.message()));
      return absl::InternalError("Could not execute command");
    }
    command_has_run_ = true;
    const int code = command->exit_info->exit_code;
    if (!exit_code_set_) exit_code_ = code;
    RecordExitCode();
    return code;
  } catch (const base::BinaryNotFoundException& e) {
    return absl::InvalidArgumentError(
        fmt::format("Could not find binary {} in PATH", e.binary()));
  } catch (const std::exception& e) {
    CLI_LOG(debug, "Caught unknown error: {}", e.what());
    return absl::InvalidArgumentError("Could not execute command");
  }
}

void CiDebuggerServer::RecordExitCode() {
  google::protobuf::Value value;
  value.set_number_value(exit_code_);
  metadata_.key_values["exit_code"] = value;
}

int ContinueWithoutBreakpoints(CiDebuggerServer& server, std::FILE* out,
                               int color) {
  base::PrintMessage(out, "Please see {} for help getting started.",
                     CiDebuggerDocsUrl());
  base::PrintMessage(
      out,
      "No breakpoints will trigger until corrected; execution will now "
      "continue.\n");
  std::fflush(out);
  const absl::StatusOr<int> code = server.RunCommandSync();
  if (!code.ok()) {
    base::PrintError(out, color, "{}", std::string(code.status().message()));
    return 1;
  }
  return *code;
}

}  // namespace torvy::cli::ci_debugger
