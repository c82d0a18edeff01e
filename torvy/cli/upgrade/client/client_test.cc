// The upgrade client against a recording upgrade service of the test's own
// on an abstract unix socket: the requests it builds from the options and
// what it makes of the answers.
#include "torvy/cli/upgrade/client/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/grpc/response_reader.h"
#include "torvy/cli/upgrade/client/prompt_and_apply.h"

namespace torvy::cli {
namespace {

namespace pb = upgrade::proto::v1;

// Records the requests; streams two progress messages and a result, or
// fails with the scripted status.
class RecordingService final : public pb::UpgradeService::Service {
 public:
  grpc::Status GetAvailableUpgrades(
      grpc::ServerContext*, const pb::GetAvailableUpgradesRequest* request,
      grpc::ServerWriter<pb::GetAvailableUpgradesResponse>* writer) override {
    std::lock_guard lock(mutex_);
    queries_.push_back(*request);
    if (!status_.ok()) return status_;
    for (uint64_t ms : {5, 9}) {
      pb::GetAvailableUpgradesResponse progress;
      progress.set_duration_ms(ms);
      progress.mutable_status()->set_total(2);
      writer->Write(progress);
    }
    if (with_result_) {
      pb::GetAvailableUpgradesResponse last;
      auto* entry =
          last.mutable_result()->mutable_upgrades()->add_plugin_upgrades();
      entry->set_name("torvy");
      entry->set_current("v1.0.0");
      entry->set_latest("v1.1.0");
      writer->Write(last);
    }
    return grpc::Status::OK;
  }

  grpc::Status ApplySpecifiedUpgrades(
      grpc::ServerContext*, const pb::ApplySpecifiedUpgradesRequest* request,
      pb::ApplySpecifiedUpgradesResponse* response) override {
    std::lock_guard lock(mutex_);
    applies_.push_back(*request);
    if (!status_.ok()) return status_;
    response->set_updated_torvy_yaml(true);
    *response->mutable_result()->mutable_upgrades() = request->upgrades();
    return grpc::Status::OK;
  }

  void Fail(grpc::Status status) {
    std::lock_guard lock(mutex_);
    status_ = std::move(status);
  }
  void WithoutResult() {
    std::lock_guard lock(mutex_);
    with_result_ = false;
  }
  std::vector<pb::GetAvailableUpgradesRequest> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::vector<pb::ApplySpecifiedUpgradesRequest> applies() {
    std::lock_guard lock(mutex_);
    return applies_;
  }

 private:
  std::mutex mutex_;
  grpc::Status status_ = grpc::Status::OK;
  bool with_result_ = true;
  std::vector<pb::GetAvailableUpgradesRequest> queries_;
  std::vector<pb::ApplySpecifiedUpgradesRequest> applies_;
};

class UpgradeClientTest : public ::testing::Test {
 protected:
  UpgradeClientTest() {
    static int served = 0;
    const std::string address = "unix-abstract:torvy-upgrade-client-test-" +
                                std::to_string(::getpid()) + "-" +
                                std::to_string(++served);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials());
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    auto channel =
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    channel->WaitForConnected(std::chrono::system_clock::now() +
                              std::chrono::seconds(10));
    stub_ = pb::UpgradeService::NewStub(channel);
    // The launcher decides the PowerShell flag; tests name their own.
    ::unsetenv("TORVY_LAUNCHER_PATH");
    ::setenv("PATH", "/nonexistent", 1);
  }
  ~UpgradeClientTest() override {
    server_->Shutdown();
    ::unsetenv("TORVY_LAUNCHER_PATH");
  }

  RecordingService service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb::UpgradeService::Stub> stub_;
};

struct Flags {
  bool cli, check, plugins, runtimes, tools;
};

TEST(MakeAvailableUpgradesRequestTest, ScopesChooseTheKindsExactly) {
  const struct {
    std::vector<std::string> scopes;
    Flags expect;
  } specs[] = {
      {{}, {true, true, true, true, true}},
      {{"tools"}, {false, false, false, false, true}},
      {{"cli", "check"}, {true, true, false, false, false}},
      {{"plugins", "runtimes"}, {false, false, true, true, false}},
      // Matching is exact: letter case and prefixes name nothing.
      {{"Tools"}, {false, false, false, false, false}},
      {{"tool"}, {false, false, false, false, false}},
      {{"linters"}, {false, false, false, false, false}},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(::testing::PrintToString(spec.scopes));
    ClientUpgradeOptions options;
    options.scopes.insert(spec.scopes.begin(), spec.scopes.end());
    const pb::GetAvailableUpgradesRequest request =
        MakeAvailableUpgradesRequest(options);
    EXPECT_EQ(request.upgrade_cli(), spec.expect.cli);
    EXPECT_EQ(request.upgrade_check(), spec.expect.check);
    EXPECT_EQ(request.upgrade_plugins(), spec.expect.plugins);
    EXPECT_EQ(request.upgrade_runtimes(), spec.expect.runtimes);
    EXPECT_EQ(request.upgrade_tools(), spec.expect.tools);
  }
}

TEST(MakeAvailableUpgradesRequestTest,
     CarriesSwitchesNamesAndApplyToOnlyWhenSet) {
  ClientUpgradeOptions options;
  options.yes_to_all = true;  // never sent
  pb::GetAvailableUpgradesRequest bare = MakeAvailableUpgradesRequest(options);
  EXPECT_FALSE(bare.has_apply_to());
  EXPECT_FALSE(bare.bleeding_edge() || bare.bypass_validated() ||
               bare.bypass_plugin_constraint() || bare.only_detected_fmt() ||
               bare.only_detected_lint());
  EXPECT_EQ(bare.linters_size() + bare.plugins_size() + bare.runtimes_size() +
                bare.tools_size(),
            0);

  options.bleeding_edge = true;
  options.bypass_validated = true;
  options.bypass_plugin_constraint = true;
  options.only_detected_fmt = true;
  options.only_detected_lint = true;
  options.apply_to = "configs/shared.yaml";
  options.linters = {"eslint"};
  options.plugins = {"torvy"};
  options.runtimes = {"node"};
  options.tools = {"gh", "jq"};
  const pb::GetAvailableUpgradesRequest full =
      MakeAvailableUpgradesRequest(options);
  EXPECT_TRUE(full.bleeding_edge() && full.bypass_validated() &&
              full.bypass_plugin_constraint() && full.only_detected_fmt() &&
              full.only_detected_lint());
  ASSERT_TRUE(full.has_apply_to());
  EXPECT_EQ(full.apply_to(), "configs/shared.yaml");
  EXPECT_EQ(
      std::vector<std::string>(full.linters().begin(), full.linters().end()),
      std::vector<std::string>{"eslint"});
  EXPECT_EQ(
      std::vector<std::string>(full.plugins().begin(), full.plugins().end()),
      std::vector<std::string>{"torvy"});
  EXPECT_EQ(full.runtimes(0), "node");
  std::vector<std::string> tools(full.tools().begin(), full.tools().end());
  std::sort(tools.begin(), tools.end());
  EXPECT_EQ(tools, (std::vector<std::string>{"gh", "jq"}));
}

TEST_F(UpgradeClientTest, StreamReaderKeepsTheLastMessage) {
  auto options = std::make_shared<ClientUpgradeOptions>();
  options->scopes = {"plugins"};
  pb::GetAvailableUpgradesResponse response;
  GetAvailableUpgradesFromDaemon(*stub_, options,
                                 base::DefaultResponseReader(response));
  ASSERT_EQ(service_.queries().size(), 1u);
  EXPECT_TRUE(service_.queries()[0].upgrade_plugins());
  EXPECT_FALSE(service_.queries()[0].upgrade_cli());
  ASSERT_TRUE(response.has_result());
  EXPECT_EQ(response.result().upgrades().plugin_upgrades(0).latest(), "v1.1.0");
  EXPECT_EQ(response.duration_ms(), 0u);
}

TEST_F(UpgradeClientTest, StreamWithoutResultLeavesTheLastProgressMessage) {
  service_.WithoutResult();
  pb::GetAvailableUpgradesResponse response;
  GetAvailableUpgradesFromDaemon(*stub_,
                                 std::make_shared<ClientUpgradeOptions>(),
                                 base::DefaultResponseReader(response));
  EXPECT_FALSE(response.has_result());
  EXPECT_EQ(response.duration_ms(), 9u);
}

TEST_F(UpgradeClientTest, FailedCallsThrowByKind) {
  const struct {
    grpc::StatusCode code;
    bool user_facing;
  } specs[] = {
      {grpc::StatusCode::UNIMPLEMENTED, true},
      {grpc::StatusCode::INTERNAL, true},
      {grpc::StatusCode::UNAVAILABLE, false},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(static_cast<int>(spec.code));
    service_.Fail(grpc::Status(spec.code, "the daemon says no"));
    pb::GetAvailableUpgradesResponse response;
    for (int call = 0; call < 2; ++call) {
      try {
        if (call == 0) {
          GetAvailableUpgradesFromDaemon(
              *stub_, std::make_shared<ClientUpgradeOptions>(),
              base::DefaultResponseReader(response));
        } else {
          std::ignore = ApplySpecifiedUpgradesViaDaemon(
              *stub_, pb::UpgradeSet(), false, std::nullopt);
        }
        ADD_FAILURE() << "no exception from call " << call;
      } catch (const base::UserException& e) {
        EXPECT_TRUE(spec.user_facing);
        EXPECT_STREQ(e.what(), "the daemon says no");
      } catch (const std::runtime_error& e) {
        EXPECT_FALSE(spec.user_facing);
        EXPECT_STREQ(e.what(), "the daemon says no");
      }
    }
  }
}

TEST_F(UpgradeClientTest, CancelledApplyReturnsAnUnwrittenAnswer) {
  service_.Fail(grpc::Status(grpc::StatusCode::CANCELLED, "gone"));
  const pb::ApplySpecifiedUpgradesResponse response =
      ApplySpecifiedUpgradesViaDaemon(*stub_, pb::UpgradeSet(), false,
                                      std::nullopt);
  EXPECT_FALSE(response.updated_torvy_yaml());
}

TEST_F(UpgradeClientTest, ApplySendsTheSetAndTheLauncherKind) {
  const std::filesystem::path dir =
      std::filesystem::path(std::getenv("TMPDIR")) / "launchers";
  std::filesystem::create_directories(dir);
  for (const char* name : {"torvy.ps1", "torvy.ps1.bak", "torvy"}) {
    std::ofstream(dir / name) << "launcher\n";
  }
  pb::UpgradeSet set;
  set.mutable_cli_upgrade()->set_name("cli");
  set.mutable_cli_upgrade()->set_current("1.0.0");
  set.mutable_cli_upgrade()->set_latest("1.1.0");

  const struct {
    std::optional<std::string> launcher;
    bool powershell;
  } specs[] = {
      {std::nullopt, false},
      {"torvy.ps1", true},
      {"torvy.ps1.bak", false},
      {"torvy", false},
      // Not a regular file: no launcher at all.
      {"missing/torvy.ps1", false},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.launcher.value_or("<unset>"));
    if (spec.launcher) {
      ::setenv("TORVY_LAUNCHER_PATH", (dir / *spec.launcher).c_str(), 1);
    } else {
      ::unsetenv("TORVY_LAUNCHER_PATH");
    }
    const pb::ApplySpecifiedUpgradesResponse response =
        ApplySpecifiedUpgradesViaDaemon(*stub_, set, true,
                                        std::string("sub/torvy.yaml"));
    EXPECT_TRUE(response.updated_torvy_yaml());
    const pb::ApplySpecifiedUpgradesRequest sent = service_.applies().back();
    EXPECT_EQ(sent.use_powershell_launcher(), spec.powershell);
    EXPECT_TRUE(sent.bleeding_edge());
    EXPECT_EQ(sent.apply_to(), "sub/torvy.yaml");
    EXPECT_EQ(sent.upgrades().cli_upgrade().latest(), "1.1.0");
  }

  std::ignore =
      ApplySpecifiedUpgradesViaDaemon(*stub_, set, false, std::nullopt);
  EXPECT_FALSE(service_.applies().back().has_apply_to());
  EXPECT_FALSE(service_.applies().back().bleeding_edge());
}

TEST(DeriveUpgradeOptionsTest, KeepsOnlyTheTargetAndTheAnswers) {
  UpgradeOptions given;
  given.bleeding_edge = true;
  given.scopes = {"check"};
  given.linters = {"eslint"};
  given.bypass_validated = true;
  given.bypass_plugin_constraint = true;
  given.apply_to = "other.yaml";
  given.no_to_all = true;
  given.single_player_only = true;
  given.filters = {"eslint"};
  given.dry_run = true;
  given.run_on_upgrade = false;
  const UpgradeOptions derived = DeriveUpgradeOptions(given);
  EXPECT_EQ(derived.apply_to, std::filesystem::path("other.yaml"));
  EXPECT_EQ(derived.no_to_all, true);
  EXPECT_EQ(derived.yes_to_all, false);
  EXPECT_FALSE(derived.bleeding_edge || derived.bypass_validated ||
               derived.bypass_plugin_constraint || derived.single_player_only ||
               derived.dry_run);
  EXPECT_TRUE(derived.scopes.empty() && derived.linters.empty() &&
              derived.filters.empty());
  EXPECT_TRUE(derived.run_on_upgrade);
}

}  // namespace
}  // namespace torvy::cli

namespace torvy::cli {
namespace {

TEST(DecideNewComponentsTest, FirstRuleThatAppliesWins) {
  const struct {
    std::string name;
    bool yes, no, named_linter, interactive;
    NewComponentsAnswer expect;
  } specs[] = {
      {"yes beats no", true, true, false, true, NewComponentsAnswer::kEnable},
      {"a named linter enables", false, true, true, false,
       NewComponentsAnswer::kEnable},
      {"no skips a terminal", false, true, false, true,
       NewComponentsAnswer::kSkip},
      {"a terminal asks", false, false, false, true, NewComponentsAnswer::kAsk},
      {"no terminal skips", false, false, false, false,
       NewComponentsAnswer::kSkip},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    ClientUpgradeOptions options;
    options.yes_to_all = spec.yes;
    options.no_to_all = spec.no;
    if (spec.named_linter) options.linters = {"eslint"};
    EXPECT_EQ(DecideNewComponents(options, spec.interactive), spec.expect);
  }
}

}  // namespace
}  // namespace torvy::cli
