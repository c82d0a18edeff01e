// A stand-in backend for end-to-end tests: serves CliEdgeService on
// 127.0.0.1, prints its port on one line and runs until killed.
//
//   fake_edge_server STATUS_CODE LOG_FILE [KNOWN_VERSION]
//
// Every call answers STATUS_CODE; GetLatestKnownVersion answers OK with
// KNOWN_VERSION for the project asked about when the code is 0 and a version
// is given, NOT_FOUND when none is. One line per call is appended to
// LOG_FILE: the method, the "x-" metadata, then the request as JSON.
//
// The CI debugger's calls, when the code is 0: GetBreakpoint answers an
// enabled breakpoint with id "bp-1" (disabled with FAKE_BREAKPOINT_DISABLED
// set, none with FAKE_BREAKPOINT_NONE set); EvaluateRule fires rule "rule-1"
// for the triggers FAKE_RULE_FIRES names ("enter", "exit", both with a comma)
// and answers EVALUATION_STATUS_FAILURE otherwise.
//
// The merge-queue calls, LookupRepo, CreateRepo, GetLatestValidatedVersions,
// the check-run calls, the check-usage event, the latest raw output, the
// debugging session's calls (session metadata, upload and download addresses)
// and the sign-in calls (InitiateDeviceAuth, GetDeviceTokens, GetUser, Refresh)
// follow the script that FAKE_SCRIPT names, a JSON object from method name to a
// list of answers, each {"code": N, "message": TEXT, "response": {...}} with
// every member optional; each call takes the next answer and the last one
// repeats.
// A method the script leaves out answers STATUS_CODE with an empty response.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "torvy/services/proto/edge/v1/cli_edge_service.grpc.pb.h"

namespace {

namespace edge = torvy::services::edge::proto::v1;
namespace rv = torvy::services::release_version::proto::v1;
namespace cd = torvy::services::ci_debugger::proto::v1;
namespace merge = torvy::services::merge::proto::v1;
namespace mq = torvy::services::mergequeue::proto::v1;
namespace repo = torvy::services::repo::proto::v1;
namespace check = torvy::services::check::proto::v1;
namespace user = torvy::services::user::proto::v1;

// Runs once, from the Service constructor, so edits to the file after startup have no effect. An
// unset FAKE_SCRIPT gives an empty object, in which Scripted() finds no method, so it falls back
// to the status of Record(). parse() throws on malformed JSON and main() has no handler, so a
// broken script ends the process before a port is printed.
nlohmann::json LoadScript() {
  const char* path = std::getenv("FAKE_SCRIPT");
  if (path == nullptr) return nlohmann::json::object();
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// Serves one scripted method: records the call, then answers.
#define TORVY_SCRIPTED(method, Request, Response)                           \
  grpc::Status method(grpc::ServerContext* context, const Request* request, \
                      Response* response) override {                        \
    return Scripted(#method, *context, *request, response);                 \
  }

// Tests presence alone: FAKE_BREAKPOINT_NONE=0 counts as set, so a caller must unset the variable
// to turn it off.
bool EnvSet(const char* name) { return std::getenv(name) != nullptr; }

// Implements the synchronous gRPC API, whose handlers may run on several threads at once, hence
// mutex_. Each handler calls Record() first, so a call is logged even when it is then answered
// with an error. Methods not overridden here get the generated base's UNIMPLEMENTED and leave no
// log line.
class Service final : public edge::CliEdgeService::Service {
 public:
  Service(int code, std::string log, std::string known_version)
      : code_(code),
        log_(std::move(log)),
        known_version_(std::move(known_version)),
        script_(LoadScript()) {}

  // The macro stringizes the method name, so the RPC's own name is both the key looked up in the
  // script and the first word of the log line. A script key has to match it exactly, case
  // included; a misspelt key is never read and raises no error.
  TORVY_SCRIPTED(LookupRepo, repo::LookupRepoRequest, repo::LookupRepoResponse)
  TORVY_SCRIPTED(CreateMergeItem, merge::CreateMergeItemRequest,
                 merge::CreateMergeItemResponse)
  TORVY_SCRIPTED(GetMergeItem, merge::GetMergeItemRequest,
                 merge::GetMergeItemResponse)
  TORVY_SCRIPTED(GetMergeInstance, merge::GetMergeInstanceRequest,
                 merge::GetMergeInstanceResponse)
  TORVY_SCRIPTED(ListMergeItems, merge::ListMergeItemsRequest,
                 merge::ListMergeItemsResponse)
  TORVY_SCRIPTED(CancelMergeItem, merge::CancelMergeItemRequest,
                 merge::CancelMergeItemResponse)
  TORVY_SCRIPTED(CancelQueueItemByPr, mq::CancelQueueItemByPrRequest,
                 mq::CancelQueueItemByPrResponse)
  TORVY_SCRIPTED(PauseQueue, mq::PauseQueueRequest, mq::PauseQueueResponse)
  TORVY_SCRIPTED(ResumeQueue, mq::ResumeQueueRequest, mq::ResumeQueueResponse)
  TORVY_SCRIPTED(ListItemsForPrWithUser, mq::ListItemsForPrRequest,
                 edge::ListItemsForPrResponse)
  TORVY_SCRIPTED(GetQueue, mq::GetQueueRequest, edge::GetQueueResponse)
  TORVY_SCRIPTED(CreateQueueItemWithUser, edge::CreateQueueItemRequest,
                 edge::CreateQueueItemResponse)
  TORVY_SCRIPTED(CreateDebuggerSessionMetadata,
                 cd::CreateDebuggerSessionMetadataRequest,
                 cd::CreateDebuggerSessionMetadataResponse)
  TORVY_SCRIPTED(CreateFilePutUrl, cd::CreateFilePutUrlRequest,
                 cd::CreateFilePutUrlResponse)
  TORVY_SCRIPTED(CreateFileGetUrl, cd::CreateFileGetUrlRequest,
                 cd::CreateFileGetUrlResponse)
  TORVY_SCRIPTED(UpdateGitHubPrCheck, check::UpdateGitHubPrCheckRequest,
                 check::UpdateGitHubPrCheckResponse)
  TORVY_SCRIPTED(FinalizeGitHubPrCheck, check::FinalizeGitHubPrCheckRequest,
                 check::FinalizeGitHubPrCheckResponse)
  TORVY_SCRIPTED(CreateRepo, repo::CreateRepoRequest, repo::CreateRepoResponse)
  TORVY_SCRIPTED(InitiateDeviceAuth, edge::InitiateDeviceAuthRequest,
                 edge::InitiateDeviceAuthResponse)
  TORVY_SCRIPTED(GetDeviceTokens, edge::GetDeviceTokensRequest,
                 edge::GetDeviceTokensResponse)
  TORVY_SCRIPTED(GetUser, user::GetUserRequest, user::GetUserResponse)
  TORVY_SCRIPTED(Refresh, edge::RefreshRequest, edge::RefreshResponse)
  TORVY_SCRIPTED(GetLatestRawCheckOutput, check::GetLatestRawCheckOutputRequest,
                 check::GetLatestRawCheckOutputResponse)
  TORVY_SCRIPTED(GetCheckRunStatus, check::GetCheckRunStatusRequest,
                 check::GetCheckRunStatusResponse)
  TORVY_SCRIPTED(CreateCheckRun, check::CreateCheckRunRequest,
                 check::CreateCheckRunResponse)
  TORVY_SCRIPTED(CreateCheckRunIssuesUploadUrl,
                 check::CreateCheckRunIssuesUploadUrlRequest,
                 check::CreateCheckRunIssuesUploadUrlResponse)
  TORVY_SCRIPTED(CreateCheckRunRawUploadUrl,
                 check::CreateCheckRunRawUploadUrlRequest,
                 check::CreateCheckRunRawUploadUrlResponse)
  TORVY_SCRIPTED(CreateCheckRunUpload, check::UpsertCheckRunUploadRequest,
                 check::UpsertCheckRunUploadResponse)
  TORVY_SCRIPTED(TrackCheckUsageEvent, edge::TrackCheckUsageEventRequest,
                 edge::TrackCheckUsageEventResponse)

  grpc::Status UploadLinterVersions(
      grpc::ServerContext* context,
      const rv::UploadLinterVersionsRequest* request,
      rv::UploadLinterVersionsResponse*) override {
    return Record("UploadLinterVersions", *context, *request);
  }

  // Takes its answer from the command line: an entry for this method in the script is never looked
  // up.
  grpc::Status GetLatestKnownVersion(
      grpc::ServerContext* context,
      const rv::GetLatestKnownVersionRequest* request,
      rv::GetLatestKnownVersionResponse* response) override {
    grpc::Status status = Record("GetLatestKnownVersion", *context, *request);
    if (!status.ok()) return status;
    if (known_version_.empty()) {
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no known version");
    }
    *response->mutable_repo() = request->repo();
    response->set_version(known_version_);
    return grpc::Status::OK;
  }

  TORVY_SCRIPTED(GetLatestValidatedVersions,
                 rv::GetLatestValidatedVersionsRequest,
                 rv::GetLatestValidatedVersionsResponse)

  grpc::Status GetBreakpoint(grpc::ServerContext* context,
                             const cd::GetBreakpointRequest* request,
                             cd::GetBreakpointResponse* response) override {
    grpc::Status status = Record("GetBreakpoint", *context, *request);
    // With FAKE_BREAKPOINT_NONE the call still succeeds: the status is OK and the response's
    // breakpoint field stays unset, so "none" differs from an error.
    if (!status.ok() || EnvSet("FAKE_BREAKPOINT_NONE")) return status;
    cd::Breakpoint* breakpoint = response->mutable_breakpoint();
    breakpoint->mutable_id()->set_value("bp-1");
    breakpoint->set_name(request->alt_id().name());
    breakpoint->set_is_enabled(!EnvSet("FAKE_BREAKPOINT_DISABLED"));
    return status;
  }

  grpc::Status EvaluateRule(grpc::ServerContext* context,
                            const cd::EvaluateRuleRequest* request,
                            cd::EvaluateRuleResponse* response) override {
    grpc::Status status = Record("EvaluateRule", *context, *request);
    if (!status.ok()) return status;
    const char* fires = std::getenv("FAKE_RULE_FIRES");
    const std::string triggers = fires != nullptr ? fires : "";
    // A substring search, so order and separators do not matter: with "enter,exit" both triggers
    // fire; with "exit" an ON_ENTER request gets FAILURE and an ON_EXIT request SUCCESS.
    const bool fired = (request->trigger() == cd::BREAKPOINT_TRIGGER_ON_ENTER &&
                        triggers.find("enter") != std::string::npos) ||
                       (request->trigger() == cd::BREAKPOINT_TRIGGER_ON_EXIT &&
                        triggers.find("exit") != std::string::npos);
    response->set_status(fired ? cd::EVALUATION_STATUS_SUCCESS
                               : cd::EVALUATION_STATUS_FAILURE);
    // Set whether or not the rule fired, so a FAILURE answer names the rule too.
    response->mutable_rule_id()->set_value("rule-1");
    return status;
  }

 private:
  // A scripted answer replaces the status from Record() altogether: with STATUS_CODE 14 and a
  // script entry {"code": 0}, the call succeeds.
  grpc::Status Scripted(const char* method, const grpc::ServerContext& context,
                        const google::protobuf::Message& request,
                        google::protobuf::Message* response) {
    // Must come before the lock below: Record() takes mutex_ itself, and a std::mutex must not be
    // locked twice by one thread.
    grpc::Status status = Record(method, context, request);
    nlohmann::json answer;
    {
      std::lock_guard lock(mutex_);
      // contains() goes first because operator[] on a non-const json object inserts a null for a
      // missing key. The empty() test keeps size() - 1 below from wrapping round to a huge index
      // when the list is [].
      if (!script_.contains(method) || script_[method].empty()) return status;
      // A method's first call creates its counter at 0. The counter keeps growing while the index
      // is clamped: with two answers, calls one to four read entries 0, 1, 1, 1.
      size_t& next = next_answer_[method];
      answer = script_[method][std::min(next, script_[method].size() - 1)];
      ++next;
    }
    // An answer without "code" counts as OK. With a non-zero code, a "response" member is ignored.
    // The answer is a copy, so this part needs no lock.
    const int code = answer.value("code", 0);
    if (code != 0) {
      return grpc::Status(
          static_cast<grpc::StatusCode>(code),
          answer.value("message", std::string("scripted failure")));
    }
    if (answer.contains("response")) {
      // The sub-object is turned back into text because protobuf's converter reads JSON strings.
      // With its default options it rejects unknown field names, so a typo in the script shows up
      // as INTERNAL with the parser's message.
      const auto parsed = google::protobuf::util::JsonStringToMessage(
          answer["response"].dump(), response);
      if (!parsed.ok()) {
        return grpc::Status(grpc::StatusCode::INTERNAL,
                            "bad scripted response: " + parsed.ToString());
      }
    }
    return grpc::Status::OK;
  }

  // Writes one log line and returns the status its callers start from. A GetUser call with x-b 2,
  // x-a 1 and an empty request logs "GetUser x-a=1 x-b=2 {}".
  grpc::Status Record(const char* method, const grpc::ServerContext& context,
                      const google::protobuf::Message& request) {
    // Sorted by name, so the log line does not depend on the order in which the metadata arrived.
    // If a key is repeated, the last value iterated replaces the earlier ones.
    std::map<std::string, std::string> metadata;
    for (const auto& [key, value] : context.client_metadata()) {
      std::string name(key.data(), key.size());
      if (name.starts_with("x-"))
        metadata[name] = std::string(value.data(), value.size());
    }
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(request, &json);
    std::lock_guard lock(mutex_);
    // Opened per call and, being declared after the lock, closed before it is released. The line
    // is therefore written out before the caller gets its answer, and lines of concurrent calls do
    // not mix.
    std::ofstream out(log_, std::ios::app);
    out << method << " ";
    for (const auto& [name, value] : metadata)
      out << name << "=" << value << " ";
    out << json << "\n";
    // Any other number is cast as it is: 5 becomes NOT_FOUND, 16 UNAUTHENTICATED.
    if (code_ == 0) return grpc::Status::OK;
    return grpc::Status(static_cast<grpc::StatusCode>(code_),
                        "scripted failure");
  }

  int code_;
  std::string log_;
  std::string known_version_;
  nlohmann::json script_;
  // Calls answered from the script so far, per method.
  std::map<std::string, size_t> next_answer_;
  // Guards script_, next_answer_ and the appends to the log file.
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr
        << "usage: fake_edge_server STATUS_CODE LOG_FILE [KNOWN_VERSION]\n";
    return 2;
  }
  // Declared before the server so that it is destroyed after it: the server uses this object by
  // pointer. std::stoi throws when STATUS_CODE is not a number, which ends the process.
  Service service(std::stoi(argv[1]), argv[2], argc == 4 ? argv[3] : "");
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free one, so several servers can run side by side. The number
  // is written through &port during BuildAndStart(), so it must not be read earlier.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) return 1;
  // std::endl flushes, which matters because stdout to a pipe is buffered and Wait() blocks: a
  // parent waiting for the port would otherwise hang. The server is already listening by now.
  std::cout << port << std::endl;
  server->Wait();
  return 0;
}
