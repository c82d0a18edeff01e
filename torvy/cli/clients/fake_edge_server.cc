// A stand-in backend for end-to-end tests: serves CliEdgeService on
// 127.0.0.1, answers UploadLinterVersions with the status code given as the
// first argument, prints its port on one line and appends one line per call
// to the file named by the second argument: the "x-" metadata, then the
// request as JSON. Runs until killed.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "torvy/services/proto/edge/v1/cli_edge_service.grpc.pb.h"

namespace {

namespace edge = torvy::services::edge::proto::v1;
namespace rv = torvy::services::release_version::proto::v1;

class Service final : public edge::CliEdgeService::Service {
 public:
  Service(int code, std::string log) : code_(code), log_(std::move(log)) {}

  grpc::Status UploadLinterVersions(grpc::ServerContext* context,
                                    const rv::UploadLinterVersionsRequest* request,
                                    rv::UploadLinterVersionsResponse*) override {
    std::map<std::string, std::string> metadata;
    for (const auto& [key, value] : context->client_metadata()) {
      std::string name(key.data(), key.size());
      if (name.starts_with("x-")) metadata[name] = std::string(value.data(), value.size());
    }
    std::string json;
    (void)google::protobuf::util::MessageToJsonString(*request, &json);
    std::lock_guard lock(mutex_);
    std::ofstream out(log_, std::ios::app);
    for (const auto& [name, value] : metadata) out << name << "=" << value << " ";
    out << json << "\n";
    if (code_ == 0) return grpc::Status::OK;
    return grpc::Status(static_cast<grpc::StatusCode>(code_), "scripted failure");
  }

 private:
  int code_;
  std::string log_;
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake_edge_server STATUS_CODE LOG_FILE\n";
    return 2;
  }
  Service service(std::stoi(argv[1]), argv[2]);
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
