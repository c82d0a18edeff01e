// The tools service through a real gRPC channel, on a repository whose
// tool downloads come from a server on 127.0.0.1.
#include "torvy/cli/tools/manage/service.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/download/test_archives.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/runtimes/runtimes_testing.h"
#include "torvy/cli/tools/proto/v1/service.grpc.pb.h"
#include "torvy/test_support/scoped_env.h"

namespace torvy::cli::tools::manage {
namespace {

namespace fs = std::filesystem;
namespace pb = proto::v1;
using test_support::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ServiceNames = std::vector<std::string>;

// greet is enabled, idle and a.b are not, node is a runtime's tool.
constexpr char kServiceConfig[] = R"yaml(version: 0.1
cli:
  version: {cli}
downloads:
  - name: greet
    downloads:
      - url: {server}/greet-${{version}}.tar.gz
runtimes:
  enabled: [node@SYSTEM]
  definitions:
    - type: node
      known_good_version: 18.12.1
      runtime_environment:
        - {{name: PATH, list: ["${{env.PATH}}"]}}
      version_commands:
        - {{run: node --version, parse_regex: "v${{semver}}"}}
      shims: [{{name: node, target: node}}]
tools:
{extra}  runtimes:
    - node
  definitions:
    - {{name: greet, download: greet, known_good_version: 1.2.3, shims: [{{name: greet, target: "${{tool}}/greet"}}]}}
    - {{name: idle, download: greet, known_good_version: 1.2.3, shims: [{{name: idle, target: "${{tool}}/greet"}}]}}
    - {{name: a.b, download: greet, known_good_version: 1.2.3, shims: [{{name: ab, target: "${{tool}}/greet"}}]}}
    - {{name: axb, download: greet, known_good_version: 1.2.3, shims: [{{name: axb, target: "${{tool}}/greet"}}]}}
  enabled:
{enabled})yaml";

class ToolsServiceTest : public ::testing::Test {
 protected:
  ToolsServiceTest()
      : dir_(base::AutoDeleteDir::Create("tools_service_test")),
        cache_env_("TORVY_CACHE", (dir_.path() / "cache").c_str()),
        download_env_("TORVY_DOWNLOAD_CACHE", nullptr),
        home_env_("HOME", (dir_.path() / "home").c_str()) {
    fs::create_directories(dir_.path() / "home");
    server_.Serve("/greet-1.2.3.tar.gz",
                  {.body = base::testing::TarGz(
                       {{.name = "greet",
                         .content = "#!/bin/sh\necho greet 1.2.3\n",
                         .executable = true}})});
  }
  ~ToolsServiceTest() override { Stop(); }

  void WriteConfig(
      const std::string& enabled = "    - greet@1.2.3\n    - axb@1.2.3\n",
      const std::string& extra = "", const std::string& cli = "1.0.0") {
    runtimes::testing::WriteFile(
        config_path(),
        fmt::format(kServiceConfig, fmt::arg("server", server_.Url("")),
                    fmt::arg("enabled", enabled), fmt::arg("extra", extra),
                    fmt::arg("cli", cli)));
  }

  void Start(
      std::chrono::steady_clock::duration lifetime = kInstallSessionLifetime) {
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(dir_.path() / "repo", dir_.path() / "cache"),
        context::RunMode::kDaemon, context::RepoKind::kTorvy);
    service_ = std::make_shared<Service>(*app_, lifetime);
    static int served = 0;
    const std::string address = fmt::format(
        "unix-abstract:torvy-tools-service-test-{}-{}", ::getpid(), ++served);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(service_->grpc_service());
    server_grpc_ = builder.BuildAndStart();
    ASSERT_NE(server_grpc_, nullptr);
    stub_ = pb::ToolsService::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  }

  void Stop() {
    if (server_grpc_) server_grpc_->Shutdown(std::chrono::system_clock::now());
    server_grpc_.reset();
    service_.reset();
  }

  fs::path config_path() const {
    return dir_.path() / "repo" / ".torvy" / "torvy.yaml";
  }
  std::string ConfigText() const {
    return runtimes::testing::ReadFile(config_path());
  }
  ServiceNames List(const std::string& key) const {
    ServiceNames out;
    for (const auto& entry :
         YAML::LoadFile(config_path().string())["tools"][key]) {
      out.push_back(entry.as<std::string>());
    }
    return out;
  }
  fs::path ShimPath(const std::string& name) const {
    return app_->paths->tools_dir / name;
  }
  size_t Downloads() const {
    size_t count = 0;
    for (const auto& request : server_.requests()) {
      if (request.path.starts_with("/greet-")) ++count;
    }
    return count;
  }

  uint64_t StartSession() {
    grpc::ClientContext context;
    pb::StartInstallResponse response;
    const grpc::Status status =
        stub_->StartInstall(&context, pb::StartInstallRequest(), &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.session_id();
  }

  // Runs Install to its end; the number of progress messages goes to
  // `messages`.
  grpc::Status Install(uint64_t session, const ServiceNames& names,
                       size_t* messages = nullptr) {
    grpc::ClientContext context;
    pb::InstallRequest request;
    request.set_session_id(session);
    for (const std::string& name : names) request.add_tool_name(name);
    auto reader = stub_->Install(&context, request);
    pb::InstallResponse response;
    size_t count = 0;
    while (reader->Read(&response)) ++count;
    if (messages != nullptr) *messages = count;
    return reader->Finish();
  }

  grpc::Status Results(uint64_t session, pb::GetInstallResultsResponse* out) {
    grpc::ClientContext context;
    pb::GetInstallResultsRequest request;
    request.set_session_id(session);
    return stub_->GetInstallResults(&context, request, out);
  }

  grpc::Status End(uint64_t session) {
    grpc::ClientContext context;
    pb::EndInstallRequest request;
    request.set_session_id(session);
    pb::EndInstallResponse response;
    return stub_->EndInstall(&context, request, &response);
  }

  grpc::Status Disable(const ServiceNames& names, pb::DisableResponse* out) {
    grpc::ClientContext context;
    pb::DisableRequest request;
    for (const std::string& name : names) request.add_tool_name(name);
    return stub_->Disable(&context, request, out);
  }

  base::AutoDeleteDir dir_;
  ScopedEnv cache_env_;
  ScopedEnv download_env_;
  ScopedEnv home_env_;
  net::testing::TestHttpServer server_;
  std::unique_ptr<context::AppContext> app_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_grpc_;
  std::unique_ptr<pb::ToolsService::Stub> stub_;
};

TEST_F(ToolsServiceTest, SessionsHoldTheResultsOfTheirLastInstall) {
  WriteConfig();
  Start();
  EXPECT_EQ(StartSession(), 1u);
  EXPECT_EQ(StartSession(), 2u);
  const uint64_t reserved = StartSession();
  EXPECT_EQ(reserved, 3u);
  pb::GetInstallResultsResponse results;
  for (const grpc::Status& status :
       {Results(reserved, &results), End(reserved)}) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "Install session not found");
  }

  // Any id works, reserved or not.
  size_t messages = 0;
  const grpc::Status installed = Install(5, {"greet"}, &messages);
  ASSERT_TRUE(installed.ok()) << installed.error_message();
  EXPECT_GE(messages, 1u);
  EXPECT_TRUE(fs::exists(ShimPath("greet")));
  for (int round = 0; round < 2; ++round) {
    pb::GetInstallResultsResponse answer;
    ASSERT_TRUE(Results(5, &answer).ok());
    ASSERT_EQ(answer.tool_install_result_size(), 1);
    EXPECT_EQ(answer.tool_install_result(0).name(), "greet");
    EXPECT_EQ(answer.tool_install_result(0).version(), "1.2.3");
    EXPECT_FALSE(answer.tool_install_result(0).has_error_path());
  }
  EXPECT_TRUE(End(5).ok());
  EXPECT_EQ(Results(5, &results).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(End(5).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(ToolsServiceTest, RefusedInstallsStoreNothing) {
  WriteConfig();
  Start();
  const struct {
    ServiceNames names;
    std::string error;
  } cases[] = {
      {{"ghost"}, "Tool ghost not found."},
      {{"greet", "idle"}, "Tool idle is not enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const uint64_t session = StartSession();
    const grpc::Status status = Install(session, c.names);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), c.error);
    pb::GetInstallResultsResponse results;
    EXPECT_EQ(Results(session, &results).error_code(),
              grpc::StatusCode::NOT_FOUND);
  }
  EXPECT_EQ(Downloads(), 0u);
}

// A client that goes away mid-way: the installation still finishes and its
// results are kept for the session.
TEST_F(ToolsServiceTest, CancelledInstallFinishesAndKeepsItsResults) {
  std::promise<void> release;
  server_.Serve(
      "/greet-1.2.3.tar.gz",
      {.body = base::testing::TarGz(
           {{.name = "greet", .content = "#!/bin/sh\n", .executable = true}}),
       .hold = release.get_future().share()});
  WriteConfig();
  Start();
  {
    grpc::ClientContext context;
    pb::InstallRequest request;
    request.set_session_id(7);
    auto reader = stub_->Install(&context, request);
    pb::InstallResponse response;
    ASSERT_TRUE(reader->Read(&response));
    context.TryCancel();
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  release.set_value();
  // The daemon stores the results once its installation is over.
  pb::GetInstallResultsResponse results;
  for (int attempt = 0; attempt < 600; ++attempt) {
    results.Clear();
    if (Results(7, &results).ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ServiceNames names;
  for (const auto& result : results.tool_install_result()) {
    names.push_back(result.name());
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("axb", "greet", "node"));
}

TEST_F(ToolsServiceTest, SessionsThatAreNeverEndedAreDropped) {
  WriteConfig();
  Start(std::chrono::milliseconds(1));
  ASSERT_TRUE(Install(1, {"greet"}).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pb::GetInstallResultsResponse results;
  EXPECT_EQ(Results(1, &results).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(ToolsServiceTest, DisableEditsTheLists) {
  struct Case {
    std::string name;
    std::string enabled;
    std::string extra;
    ServiceNames request;
    ServiceNames disabled_tool;
    ServiceNames undefined;
    ServiceNames already_disabled;
    ServiceNames enabled_after;
    ServiceNames disabled_after;
    ServiceNames runtimes_after;
    bool untouched;
  } cases[] = {
      {"a versioned entry goes, the name joins disabled",
       "    - greet@1.2.3\n    - axb@1.2.3\n",
       "",
       {"greet", "b", "greet"},
       {"greet"},
       {"b"},
       {},
       {"axb@1.2.3"},
       {"greet"},
       {"node"},
       false},
      {"a name with a pattern character removes only its own entries",
       "    - greet@1.2.3\n    - axb@1.2.3\n",
       "",
       {"a.b"},
       {"a.b"},
       {},
       {},
       {"greet@1.2.3", "axb@1.2.3"},
       {"a.b"},
       {"node"},
       false},
      {"already disabled, nothing else to do: the file stays",
       "    - greet@1.2.3\n",
       "  disabled:\n    - idle\n",
       {"idle", "zz", "aa"},
       {},
       {"aa", "zz"},
       {"idle"},
       {"greet@1.2.3"},
       {"idle"},
       {"node"},
       true},
      {"a runtime tool alone leaves the runtimes for disabled",
       "    - greet@1.2.3\n",
       "",
       {"node"},
       {"node"},
       {},
       {},
       {"greet@1.2.3"},
       {"node"},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.enabled, c.extra);
    const std::string before = ConfigText();
    Start();
    pb::DisableResponse response;
    const grpc::Status status = Disable(c.request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_TRUE(response.has_error());
    EXPECT_EQ(ServiceNames(response.disabled_tool().begin(),
                           response.disabled_tool().end()),
              c.disabled_tool);
    EXPECT_EQ(ServiceNames(response.error().undefined_tool().begin(),
                           response.error().undefined_tool().end()),
              c.undefined);
    EXPECT_EQ(ServiceNames(response.error().already_disabled_tool().begin(),
                           response.error().already_disabled_tool().end()),
              c.already_disabled);
    EXPECT_EQ(List("enabled"), c.enabled_after);
    EXPECT_EQ(List("disabled"), c.disabled_after);
    EXPECT_EQ(List("runtimes"), c.runtimes_after);
    if (c.untouched) {
      EXPECT_EQ(ConfigText(), before);
    }
    Stop();
  }
}

TEST_F(ToolsServiceTest, DisableRefusals) {
  WriteConfig("    - greet@1.2.3\n", "  disabled: [\n    idle]\n");
  Start();
  const std::string before = ConfigText();
  pb::DisableResponse response;
  grpc::Status status = Disable({}, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "Must specify at least one tool name to disable.");
  // A flow list over several lines cannot take the new entry: nothing is
  // written.
  status = Disable({"greet", "a.b"}, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(
      status.error_message(),
      "Failed to update .torvy/torvy.yaml with disabled tools: greet,a.b");
  EXPECT_EQ(ConfigText(), before);
}

TEST_F(ToolsServiceTest, EnableAnswersWithEveryList) {
  WriteConfig();
  Start();
  grpc::ClientContext context;
  pb::EnableRequest request;
  for (const char* name : {"idle@2.0", "greet", "ghost"}) {
    request.add_tool_name(name);
  }
  pb::EnableResponse response;
  const grpc::Status status = stub_->Enable(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(response.enabled_tool_size(), 1);
  EXPECT_EQ(response.enabled_tool(0).name(), "idle");
  EXPECT_EQ(response.enabled_tool(0).version(), "2.0");
  EXPECT_THAT(response.error().already_enabled_tool(), ElementsAre("greet"));
  EXPECT_THAT(response.error().undefined_tool(), ElementsAre("ghost"));

  grpc::ClientContext empty_context;
  const grpc::Status refused =
      stub_->Enable(&empty_context, pb::EnableRequest(), &response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused.error_message(),
            "Must specify at least one tool name to enable.");
}

// Every enabled tool is installed once after start and again only when the
// configuration really changed; a new cli version or auto_sync: false stop
// the updates.
TEST_F(ToolsServiceTest, ConfigurationChangesInstallTheTools) {
  WriteConfig("    - greet@1.2.3\n");
  Start();
  service_->OnChanged({}, {}, false);
  EXPECT_EQ(Downloads(), 0u);
  service_->OnChanged({}, {}, true);
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_TRUE(fs::exists(ShimPath("greet")));

  // Only a comment: equal configuration.
  runtimes::testing::WriteFile(config_path(), ConfigText() + "# note\n");
  service_->OnChanged({}, {}, true);
  EXPECT_FALSE(fs::exists(ShimPath("idle")));

  WriteConfig("    - greet@1.2.3\n    - idle@1.2.3\n");
  service_->OnChanged({}, {}, true);
  EXPECT_TRUE(fs::exists(ShimPath("idle")));

  WriteConfig("    - greet@1.2.3\n    - a.b@1.2.3\n", "", "2.0.0");
  service_->OnChanged({}, {}, true);
  EXPECT_FALSE(fs::exists(ShimPath("ab")));
  // Compared with the old version, so no update while it stays changed.
  WriteConfig("    - greet@1.2.3\n    - a.b@1.2.3\n    - axb@1.2.3\n", "",
              "2.0.0");
  service_->OnChanged({}, {}, true);
  EXPECT_FALSE(fs::exists(ShimPath("ab")));
  EXPECT_FALSE(fs::exists(ShimPath("axb")));
}

TEST_F(ToolsServiceTest, NoAutomaticInstallWithoutAutoSync) {
  WriteConfig("    - greet@1.2.3\n", "  auto_sync: false\n");
  Start();
  service_->OnChanged({}, {}, true);
  WriteConfig("    - greet@1.2.3\n    - idle@1.2.3\n");
  service_->OnChanged({}, {}, true);
  EXPECT_EQ(Downloads(), 0u);
}

// A configuration that does not load is no reason to stop the monitor.
TEST_F(ToolsServiceTest, BrokenConfigurationIsSkipped) {
  WriteConfig("    - greet@1.2.3\n");
  Start();
  runtimes::testing::WriteFile(config_path(), "version: 0.1\ntools: [\n");
  EXPECT_NO_THROW(service_->OnChanged({}, {}, true));
  EXPECT_EQ(Downloads(), 0u);
}

}  // namespace
}  // namespace torvy::cli::tools::manage
