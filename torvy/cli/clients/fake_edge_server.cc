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
#include <google/protobuf/util/json_util.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "torvy/services/proto/edge/v1/cli_edge_service.grpc.pb.h"

namespace {

namespace edge = torvy::services::edge::proto::v1;
namespace rv = torvy::services::release_version::proto::v1;
namespace cd = torvy::services::ci_debugger::proto::v1;

bool EnvSet(const char* name) { return std::getenv(name) != nullptr; }

class Service final : public edge::CliEdgeService::Service {
 public:
  Service(int code, std::string log, std::string known_version)
      : code_(code),
        log_(std::move(log)),
        known_version_(std::move(known_version)) {}

  grpc::Status UploadLinterVersions(grpc::ServerContext* context,
                                    const rv::UploadLinterVersionsRequest* request,
                                    rv::UploadLinterVersionsResponse*) override {
    return Record("UploadLinterVersions", *context, *request);
  }

  grpc::Status GetLatestKnownVersion(
      grpc::ServerContext* context, const rv::GetLatestKnownVersionRequest* request,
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

  grpc::Status GetLatestValidatedVersions(
      grpc::ServerContext* context,
      const rv::GetLatestValidatedVersionsRequest* request,
      rv::GetLatestValidatedVersionsResponse*) override {
    return Record("GetLatestValidatedVersions", *context, *request);
  }

  grpc::Status GetBreakpoint(grpc::ServerContext* context,
                             const cd::GetBreakpointRequest* request,
                             cd::GetBreakpointResponse* response) override {
    grpc::Status status = Record("GetBreakpoint", *context, *request);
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
    const bool fired =
        (request->trigger() == cd::BREAKPOINT_TRIGGER_ON_ENTER &&
         triggers.find("enter") != std::string::npos) ||
        (request->trigger() == cd::BREAKPOINT_TRIGGER_ON_EXIT &&
         triggers.find("exit") != std::string::npos);
    response->set_status(fired ? cd::EVALUATION_STATUS_SUCCESS
                               : cd::EVALUATION_STATUS_FAILURE);
    response->mutable_rule_id()->set_value("rule-1");
    return status;
  }

 private:
  grpc::Status Record(const char* method, const grpc::ServerContext& context,
                      const google::protobuf::Message& request) {
    std::map<std::string, std::string> metadata;
    for (const auto& [key, value] : context.client_metadata()) {
      std::string name(key.data(), key.size());
      if (name.starts_with("x-")) metadata[name] = std::string(value.data(), value.size());
    }
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(request, &json);
    std::lock_guard lock(mutex_);
    std::ofstream out(log_, std::ios::app);
    out << method << " ";
    for (const auto& [name, value] : metadata) out << name << "=" << value << " ";
    out << json << "\n";
    if (code_ == 0) return grpc::Status::OK;
    return grpc::Status(static_cast<grpc::StatusCode>(code_), "scripted failure");
  }

  int code_;
  std::string log_;
  std::string known_version_;
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: fake_edge_server STATUS_CODE LOG_FILE [KNOWN_VERSION]\n";
    return 2;
  }
  Service service(std::stoi(argv[1]), argv[2], argc == 4 ? argv[3] : "");
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) return 1;
  std::cout << port << std::endl;
  server->Wait();
  return 0;
}
