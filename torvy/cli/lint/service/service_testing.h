// Test fixture of the lint service: a real git repository with its own
// cache, home and temporary directories, the service on a unix socket in a
// temporary directory, and a client stub of the generated code.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/proto/v1/service.grpc.pb.h"
#include "torvy/cli/lint/service/service.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint::testing {

namespace pb = ::torvy::cli::lint::proto::v1;
namespace fs = std::filesystem;

inline constexpr char kShellcheckConfig[] =
    "version: 0.1\nlint:\n  enabled: [shellcheck]\n";

// The outcome of one server-streaming call.
template <typename Response>
struct StreamResult {
  grpc::Status status;
  std::vector<Response> messages;
};

class LintServiceTest : public ::testing::Test {
 protected:
  LintServiceTest() {
    env_.Set("TORVY_CACHE", (dir_.path() / "cache").string());
    env_.Set("TORVY_PLUGINS_CACHE", std::nullopt);
    env_.Set("TORVY_TELEMETRY", "OFF");
    env_.Set("HOME", (dir_.path() / "home").string());
    env_.Set("XDG_CACHE_HOME", std::nullopt);
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(repo_ / ".torvy");
    fs::create_directories(dir_.path() / "home");
    fs::create_directories(bin_);
    const char* path = getenv("PATH");
    env_.Set("PATH", bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
    Git({"init", "-q", "-b", "main"});
    Write(".gitignore", ".torvy/*\n!.torvy/torvy.yaml\n");
  }

  ~LintServiceTest() override { StopService(); }

  std::string Git(const std::vector<std::string>& args) {
    return source_control::testing::Git(repo_, args);
  }
  void Write(const std::string& path, const std::string& text) {
    source_control::testing::WriteFile(repo_ / path, text);
  }
  std::string Commit(const std::string& message) {
    Git({"add", "-A"});
    Git({"commit", "-q", "-m", message});
    std::string sha = Git({"rev-parse", "HEAD"});
    sha.pop_back();
    return sha;
  }

  // An executable shell script `name` on the linters' PATH.
  void Script(const std::string& name, const std::string& body) const {
    const fs::path path = bin_ / name;
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
  }

  // Writes the configuration and serves the service on a fresh socket.
  void StartService(const std::string& config = kShellcheckConfig) {
    Write(".torvy/torvy.yaml", config);
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, dir_.path() / "cache"),
        context::RunMode::kDaemon, context::RepoKind::kGit);
    service_ = std::make_unique<Service>(
        *app_, false, [] {}, std::vector<std::shared_ptr<base::FileWatcher>>{});
    // An abstract socket: a path under the test's directory can pass the
    // 107 bytes a socket address holds.
    static int served = 0;
    const std::string address = "unix-abstract:torvy-lint-service-test-" +
                                std::to_string(::getpid()) + "-" +
                                std::to_string(++served);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(service_->grpc_service());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = pb::LintService::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  }

  void StopService() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    service_.reset();
  }

  static void AddAgent(grpc::ClientContext& context) {
    context.AddMetadata("lint-user-agent", "service-test/1");
  }

  StreamResult<pb::StartResponse> StartSession(
      const pb::StartRequest& request) {
    grpc::ClientContext context;
    AddAgent(context);
    StreamResult<pb::StartResponse> result;
    auto reader = stub_->Start(&context, request);
    pb::StartResponse response;
    while (reader->Read(&response)) result.messages.push_back(response);
    result.status = reader->Finish();
    return result;
  }

  // A new session's identifier; fails the test when Start does. Linters
  // run for named session types only, so the type defaults to the CLI's.
  uint64_t OpenSession(pb::StartRequest request = {}) {
    if (request.session_type() == pb::SESSION_TYPE_UNSPECIFIED) {
      request.set_session_type(pb::SESSION_TYPE_CLI);
    }
    StreamResult<pb::StartResponse> started = StartSession(request);
    EXPECT_TRUE(started.status.ok()) << started.status.error_message();
    if (started.messages.empty()) return 0;
    return started.messages.back().session_id();
  }

  grpc::Status EndSession(uint64_t sid) {
    grpc::ClientContext context;
    AddAgent(context);
    pb::EndRequest request;
    request.set_session_id(sid);
    request.set_skip_usage_tracking(true);
    pb::EndResponse response;
    return stub_->End(&context, request, &response);
  }

  // Calls a unary procedure with the user agent set.
  template <typename Request, typename Response, typename Method>
  grpc::Status Call(Method method, const Request& request, Response* response) {
    grpc::ClientContext context;
    AddAgent(context);
    return ((*stub_).*method)(&context, request, response);
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("lint-service-test");
  context::testing::EnvOverride env_;
  const fs::path repo_ = dir_.path() / "repo";
  const fs::path bin_ = dir_.path() / "bin";
  std::unique_ptr<context::AppContext> app_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb::LintService::Stub> stub_;
};

}  // namespace torvy::cli::lint::testing
