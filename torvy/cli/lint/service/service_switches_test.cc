// Enable and Disable through a real gRPC channel on real .torvy/torvy.yaml
// texts with comments, checked against golden files (the answers, then the
// file). The latest releases come from a loopback HTTP server and the
// validated versions from a loopback backend of the test's own.
// TORVY_UPDATE_GOLDEN=1 rewrites the golden files.
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/base/net/test_http_server.h"
#include "torvy/cli/clients/edge_testing.h"
#include "torvy/cli/lint/service/service_testing.h"

namespace torvy::cli::lint::testing {
namespace {

using ::testing::HasSubstr;

const fs::path kSwitchesData = fs::absolute("testdata/linter_switches");

std::string SwitchesRead(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string MessageText(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(message, &text);
  return text;
}

// One call of a case: Enable (with `bypass`) or Disable of `linters`.
struct SwitchCall {
  bool enable = true;
  std::vector<std::string> linters;
  bool bypass = false;
};

class ServiceSwitchesTest : public LintServiceTest {
 protected:
  ServiceSwitchesTest() {
    env_.Set("TORVY_GITHUB_API_URL", releases_.Url(""));
    env_.Set("GITHUB_TOKEN", std::nullopt);
    env_.Set("TORVY_API_ADDRESS", backend_.address());
    releases_.Serve("/repos/acme/fetched/releases/latest",
                    {.body = R"({"tag_name": "v2.3.4"})"});
    releases_.Serve("/repos/acme/nover/releases/latest", {.status = 404});
    // The backend knows no releases: the code host is asked.
    backend_.service.scripts["GetLatestKnownVersion"].assign(
        64, grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown"));
    auto* result = backend_.service.validated_response.add_results();
    result->set_linter("validated");
    result->set_version("4.5.6");
    Commit("first");
  }

  void StartWith(const std::string& input) {
    StartService(SwitchesRead(kSwitchesData / input));
  }

  std::string Config() { return SwitchesRead(repo_ / ".torvy/torvy.yaml"); }

  // The projects whose releases the code host was asked for.
  std::set<std::string> ReposAsked() const {
    std::set<std::string> repos;
    for (const auto& request : releases_.requests()) {
      std::string path = request.path;
      const std::string prefix = "/repos/acme/";
      if (!path.starts_with(prefix)) continue;
      path.erase(0, prefix.size());
      repos.insert(path.substr(0, path.find('/')));
    }
    return repos;
  }

  grpc::Status Run(const SwitchCall& call, std::string* answer) {
    if (call.enable) {
      pb::EnableRequest request;
      for (const std::string& linter : call.linters) request.add_linter(linter);
      request.set_bypass_validated(call.bypass);
      pb::EnableResponse response;
      grpc::Status status =
          Call(&pb::LintService::Stub::Enable, request, &response);
      *answer = "# Enable " + MessageText(request) + MessageText(response);
      return status;
    }
    pb::DisableRequest request;
    for (const std::string& linter : call.linters) request.add_linter(linter);
    pb::DisableResponse response;
    grpc::Status status =
        Call(&pb::LintService::Stub::Disable, request, &response);
    *answer = "# Disable " + MessageText(request) + MessageText(response);
    return status;
  }

  // Runs `calls` in order on `input` and compares every answer and the
  // file after the last with the golden file `golden`.
  void ExpectGolden(const std::string& input,
                    const std::vector<SwitchCall>& calls,
                    const std::string& golden) {
    StartWith(input);
    std::string text;
    for (const SwitchCall& call : calls) {
      std::string answer;
      const grpc::Status status = Run(call, &answer);
      ASSERT_TRUE(status.ok()) << status.error_message();
      text += answer;
    }
    text += "# .torvy/torvy.yaml\n" + Config();
    // The edited file is still a configuration that loads.
    EXPECT_NO_THROW(app_->GetTorvyConfigPb(true));
    const fs::path path = kSwitchesData / golden;
    if (std::getenv("TORVY_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(path, std::ios::binary) << text;
    }
    EXPECT_EQ(text, SwitchesRead(path)) << "golden file " << path;
  }

  net::testing::TestHttpServer releases_;
  clients::testing::FakeEdgeServer backend_;
};

// Duplicates collapse; "name@version" is no name; entries go with the
// comments on their lines, other comments stay; every list comes back
// sorted.
TEST_F(ServiceSwitchesTest, DisableEditsBothListsKeepingComments) {
  ExpectGolden("input.yaml",
               {{.enable = false,
                 .linters = {"epsilon", "kappa", "beta", "ghost", "delta",
                             "beta@2.0.0", "gamma", "beta", "alpha"}}},
               "disable.golden");
}

// New linters at their known-good or empty version (no release asked for
// the latter), taken off the disabled list even with a comment there; an
// update leaves its place and joins the new entries, which go before the
// existing ones; "!" is dropped.
TEST_F(ServiceSwitchesTest, EnableAddsAndUpdatesKeepingComments) {
  ExpectGolden("input.yaml",
               {{.linters = {"zeta", "nover@", "beta@3.0.0!", "gamma@", "alpha",
                             "kappa@1.0.0", "validated"},
                 .bypass = true}},
               "enable.golden");
  // Only the linters without a version asked for their latest release; the
  // backend was bypassed.
  EXPECT_THAT(ReposAsked(), ::testing::ElementsAre("alpha", "validated"));
  EXPECT_TRUE(backend_.service.validated_requests.empty());
}

TEST_F(ServiceSwitchesTest, ValidatedVersionsUnlessBypassed) {
  ExpectGolden("input.yaml",
               {{.linters = {"validated"}},
                // Enabled now: the same version again changes nothing.
                {.linters = {"validated@4.5.6"}},
                {.enable = false, .linters = {"validated"}},
                {.linters = {"validated"}, .bypass = true}},
               "validated.golden");
  ASSERT_EQ(backend_.service.validated_requests.size(), 1u);
  EXPECT_THAT(backend_.service.validated_requests[0].linter(),
              ::testing::ElementsAre("validated"));
}

// Without a validated version, the latest release of the linter's download.
TEST_F(ServiceSwitchesTest, LatestReleaseOfANewLinter) {
  ExpectGolden("input.yaml", {{.linters = {"fetched"}}}, "latest.golden");
  EXPECT_THAT(ReposAsked(), ::testing::ElementsAre("fetched"));
  ASSERT_EQ(backend_.service.validated_requests.size(), 1u);
  EXPECT_THAT(backend_.service.validated_requests[0].linter(),
              ::testing::ElementsAre("fetched"));
}

// A linter whose plugin ships a configuration gets a copy of it in the
// settings directory, and the answer names the copy.
TEST_F(ServiceSwitchesTest, RecommendedConfigurationIsCopied) {
  const fs::path plugin = dir_.path() / "plugin";
  fs::create_directories(plugin);
  std::ofstream(plugin / "plugin.yaml")
      << "version: 0.1\nlint:\n  downloads:\n    - {name: styled-dl, "
         "downloads: [{url: 'https://github.com/acme/styled/releases/download/"
         "v${version}/styled'}]}\n  definitions:\n    - {name: styled, "
         "files: [shell], known_good_version: 1.0.0, download: styled-dl, "
         "direct_configs: [.styled.yaml], commands: [{name: lint, output: "
         "pass_fail, success_codes: [0, 1], run: styled}]}\n";
  std::ofstream(plugin / ".styled.yaml") << "rules: strict\n";
  StartService("version: 0.1\nplugins:\n  sources:\n    - {id: mine, local: '" +
               plugin.string() + "'}\nlint:\n  enabled: []\n");

  std::string answer;
  const grpc::Status status = Run({.linters = {"styled"}}, &answer);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const fs::path copy = repo_ / ".torvy/configs/.styled.yaml";
  EXPECT_THAT(answer, HasSubstr("config_path: \"" + copy.string() + "\""));
  EXPECT_EQ(SwitchesRead(copy), "rules: strict\n");
  EXPECT_THAT(Config(), HasSubstr("- styled@1.0.0"));
}

// A linter's tool that is not enabled yet is enabled with it, at the
// tool's latest release; the answer names it.
TEST_F(ServiceSwitchesTest, ToolsOfALinterAreEnabledWithIt) {
  releases_.Serve("/repos/acme/helper/releases/latest",
                  {.body = R"({"tag_name": "v1.4.0"})"});
  ExpectGolden("input.yaml", {{.linters = {"tooled@1.0.0"}}}, "tools.golden");
  EXPECT_THAT(ReposAsked(), ::testing::ElementsAre("helper"));
}

TEST_F(ServiceSwitchesTest, MissingListsAreCreated) {
  ExpectGolden(
      "no_lists.yaml",
      {{.linters = {"alpha"}}, {.enable = false, .linters = {"alpha"}}},
      "no_lists.golden");
}

// A configuration that does not load is reported, not read as one that
// defines nothing.
TEST_F(ServiceSwitchesTest, BrokenConfigurationIsReported) {
  StartService(
      "version: 0.1\nlint:\n  definitions:\n    - {name: bad, "
      "files: [shell], commands: [{name: lint, output: pass_fail, "
      "success_codes: [0], run: bad}]}\n  enabled: [bad]\n");
  const std::string before = Config();
  for (const bool enable : {true, false}) {
    std::string answer;
    const grpc::Status status =
        Run({.enable = enable, .linters = {"bad"}}, &answer);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_THAT(status.error_message(), HasSubstr("success_codes"));
    EXPECT_EQ(Config(), before);
  }
}

// Refusals leave the file as it was; so do calls with nothing to do.
TEST_F(ServiceSwitchesTest, RefusalsAndNoOpsLeaveTheFileAlone) {
  StartWith("input.yaml");
  const std::string before = Config();
  struct Case {
    SwitchCall call;
    std::string error;  // empty: OK
  } cases[] = {
      {{.linters = {}}, "Must specify at least one linter to enable"},
      {{.enable = false, .linters = {}},
       "Must specify at least one linter to disable"},
      {{.linters = {"alpha", "alpha@1.0.0"}},
       "Cannot enable multiple versions of the same linter: alpha"},
      {{.linters = {"zeta", "zeta"}},
       "Cannot enable multiple versions of the same linter: zeta"},
      {{.linters = {"alpha", "nover"}},
       "No version of nover is known; enable it with a version, as "
       "name@version"},
      {{.linters = {"beta@2.0.0", "kappa", "ghost"}}, ""},
      {{.enable = false, .linters = {"gamma", "alpha", "ghost"}}, ""},
  };
  for (const Case& c : cases) {
    std::string answer;
    const grpc::Status status = Run(c.call, &answer);
    SCOPED_TRACE(answer);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_THAT(answer, HasSubstr("error {"));
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(status.error_message(), c.error);
    }
    EXPECT_EQ(Config(), before);
  }
}

}  // namespace
}  // namespace torvy::cli::lint::testing
