#include "torvy/cli/tools/installer/tool_installer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/tools/tools_test_util.h"
#include "torvy/cli/upgrade/launcher_script.h"
#include "torvy/test_support/scoped_env.h"

namespace torvy::cli::tools::installer {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::WriteFile;

// Runtimes on the system's node and python3, a download tool, an npm package
// tool, a pip package tool, a runtime tool, and a tool whose download fails.
constexpr char kConfig[] = R"yaml(version: 0.1
cli:
  version: 1.22.2
downloads:
  - name: greet
    downloads:
      - url: {server}/greet-${{version}}.tar.gz
  - name: broken
    downloads:
      - url: {server}/missing-${{version}}.tar.gz
runtimes:
  enabled: [node@SYSTEM, python@SYSTEM]
  definitions:
    - type: node
      known_good_version: 18.12.1
      runtime_environment:
        - {{name: HOME, value: "${{env.HOME}}"}}
        - {{name: PATH, list: ["${{env.PATH}}"]}}
      linter_environment:
        - {{name: PATH, list: ["${{linter}}/node_modules/.bin"]}}
      version_commands:
        - {{run: node --version, parse_regex: "v${{semver}}"}}
      shims: [{{name: nodejs, target: node}}]
    - type: python
      known_good_version: 3.10.8
      runtime_environment:
        - {{name: HOME, value: "${{env.HOME}}"}}
        - {{name: PATH, list: ["${{env.PATH}}"]}}
      linter_environment:
        - {{name: PATH, list: ["${{linter}}/bin"]}}
      version_commands:
        - {{run: python3 --version, parse_regex: "Python ${{semver}}"}}
tools:
  runtimes: [node]
  definitions:
    - name: greet
      download: greet
      known_good_version: 1.2.3
      shims: [{{name: greet, target: "${{tool}}/greet"}}]
      health_checks: [{{command: greet, parse_regex: "greet ${{semver}}"}}]
    - name: leftpad
      package: left-pad-local
      runtime: node
      known_good_version: 1.2.0
      shims: [{{name: leftpad, target: "${{tool}}/node_modules/.bin/leftpad"}}]
      health_checks: [{{command: leftpad, parse_regex: "leftpad (.*)"}}]
    - name: hello
      package: hello_local
      runtime: python
      known_good_version: "1.0"
      shims: [{{name: hello, target: "${{tool}}/bin/hello_local"}}]
      health_checks: [{{command: hello_local, parse_regex: "(hi)"}}]
    - name: broken
      download: broken
      known_good_version: 0.1.0
      shims: [{{name: broken, target: "${{tool}}/broken"}}, {{name: broken2, target: "${{tool}}/b"}}]
    - name: idle
      download: greet
      known_good_version: 1.2.3
      shims: [{{name: idle, target: "${{tool}}/greet"}}]
  enabled: [greet@1.2.3, leftpad@1.2.0, hello@1.0, broken@0.1.0]
)yaml";

// Builds a pure-Python wheel of `name` 1.0 whose console script prints "hi".
void BuildWheel(const fs::path& dir, const std::string& name) {
  WriteFile(dir / "build_wheel.py", R"PY(
import sys, zipfile
name, out = sys.argv[1], sys.argv[2]
dist = name + "-1.0.dist-info"
with zipfile.ZipFile(out + "/" + name + "-1.0-py3-none-any.whl", "w") as z:
    z.writestr(name + ".py", "def main():\n    print('hi')\n")
    z.writestr(dist + "/METADATA", "Metadata-Version: 2.1\nName: " + name + "\nVersion: 1.0\n")
    z.writestr(dist + "/WHEEL", "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
    z.writestr(dist + "/entry_points.txt", "[console_scripts]\n" + name + " = " + name + ":main\n")
    z.writestr(dist + "/RECORD", "")
)PY");
  ASSERT_EQ(std::system(fmt::format("/usr/bin/python3 '{}' {} '{}'",
                                    (dir / "build_wheel.py").string(), name,
                                    dir.string())
                            .c_str()),
            0);
}

// An npm registry with "left-pad-local" 1.2.0, whose bin prints its name.
void ServeNpmPackage(net::testing::TestHttpServer& server) {
  const std::string tarball = base::testing::TarGz(
      {{.name = "package/package.json",
        .content = R"({"name":"left-pad-local","version":"1.2.0",)"
                   R"("bin":{"leftpad":"bin.js"}})"},
       {.name = "package/bin.js",
        .content = "#!/usr/bin/env node\nconsole.log('leftpad 1.2.0');\n"}});
  server.Serve("/left-pad-local/-/left-pad-local-1.2.0.tgz", {.body = tarball});
  server.Serve(
      "/left-pad-local",
      {.body = fmt::format(
           R"({{"name":"left-pad-local","dist-tags":{{"latest":"1.2.0"}},)"
           R"("versions":{{"1.2.0":{{"name":"left-pad-local",)"
           R"("version":"1.2.0","bin":{{"leftpad":"bin.js"}},)"
           R"("dist":{{"tarball":"{}"}}}}}}}})",
           server.Url("/left-pad-local/-/left-pad-local-1.2.0.tgz")),
       .headers = {{"Content-Type", "application/json"}}});
}

class ToolInstallerTest : public ::testing::Test {
 protected:
  ToolInstallerTest()
      : dir_(base::AutoDeleteDir::Create("installer_test")),
        cache_env_("TORVY_CACHE", (dir_.path() / "cache").c_str()),
        download_env_("TORVY_DOWNLOAD_CACHE", nullptr),
        home_env_("HOME", (dir_.path() / "home").c_str()) {
    fs::create_directories(dir_.path() / "home");
    WriteFile(repo() / ".torvy" / "torvy.yaml",
              fmt::format(kConfig, fmt::arg("server", server_.Url(""))));
    WriteFile(repo() / ".npmrc",
              fmt::format("registry={}\naudit=false\nfund=false\n",
                          server_.Url("/")));
    testing::ServeGreet(server_, "1.2.3");
    server_.Serve("/missing-0.1.0.tar.gz", {.status = 404});
  }

  std::unique_ptr<context::AppContext> MakeContext() const {
    return std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo(), dir_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kTorvy);
  }

  std::vector<ToolInstallResult> Install(std::vector<std::string> names) {
    auto context = MakeContext();
    base::NullStatusReporter reporter;
    ToolInstaller installer(*context, &reporter);
    return installer.Install(names);
  }

  // Serves the packages of the npm and pip tools.
  void ServePackages() {
    ServeNpmPackage(server_);
    const fs::path wheels = dir_.path() / "wheels";
    fs::create_directories(wheels);
    for (const auto& entry :
         fs::directory_iterator("/usr/share/python-wheels")) {
      fs::copy_file(entry.path(), wheels / entry.path().filename());
    }
    BuildWheel(wheels, "hello_local");
    WriteFile(repo() / "pip.conf",
              fmt::format("[global]\nno-index = true\nfind-links = {}\n",
                          wheels.string()));
  }

  fs::path repo() const { return dir_.path() / "repo"; }
  fs::path tools() const { return MakeContext()->paths->tools_dir; }

  // Runs a shim with the PATH a user has, plus `extra` in front.
  base::ExecutionResult Run(const std::string& shim,
                            const std::string& extra = "",
                            std::vector<std::string> args = {}) {
    const std::string path =
        base::SearchPath("node", base::ProgramEnvironment())
            .parent_path()
            .string() +
        ":/usr/bin:/bin";
    return testing::RunShim(
        tools() / shim, std::move(args),
        base::ProcessEnvironment{
            "PATH=" + (extra.empty() ? path : extra + ":" + path),
            "HOME=" + (dir_.path() / "home").string(),
            "TORVY_CACHE=" + (dir_.path() / "cache").string()},
        repo());
  }

  static std::map<std::string, ToolInstallResult> ByName(
      const std::vector<ToolInstallResult>& results) {
    std::map<std::string, ToolInstallResult> out;
    for (const auto& result : results) out[result.name] = result;
    return out;
  }

  base::AutoDeleteDir dir_;
  ScopedEnv cache_env_;
  ScopedEnv download_env_;
  ScopedEnv home_env_;
  net::testing::TestHttpServer server_;
};

TEST_F(ToolInstallerTest, InstallsEveryEnabledToolAndShimsThem) {
  ServePackages();
  // Strays go; a file named like a shim stays until rewritten.
  WriteFile(tools() / "stray", "x");
  WriteFile(tools() / "olddir" / "inside", "x");
  WriteFile(tools() / "greet", "old");

  const auto results = ByName(Install({}));
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results.at("greet"), (ToolInstallResult{"greet", "1.2.3", {}}));
  EXPECT_EQ(results.at("leftpad"), (ToolInstallResult{"leftpad", "1.2.0", {}}));
  EXPECT_EQ(results.at("hello"), (ToolInstallResult{"hello", "1.0", {}}));
  EXPECT_FALSE(results.at("node").error_path);
  ASSERT_TRUE(results.at("broken").error_path);

  EXPECT_EQ(Run("greet").std_out, "greet 1.2.3\n");
  EXPECT_EQ(Run("leftpad").std_out, "leftpad 1.2.0\n");
  EXPECT_EQ(Run("hello").std_out, "hi\n");
  EXPECT_THAT(Run("nodejs", "", {"--version"}).std_out,
              ::testing::StartsWith("v"));

  // The failing tool's shims name its report, relative to the repository.
  const fs::path report = *results.at("broken").error_path;
  EXPECT_TRUE(fs::exists(report));
  EXPECT_THAT(ReadFile(report), HasSubstr("Exception occurred while installing "
                                          "broken"));
  const std::string relative = report.lexically_relative(repo()).string();
  EXPECT_THAT(relative, ::testing::StartsWith(".torvy/"));
  for (const std::string shim : {"broken", "broken2"}) {
    const base::ExecutionResult result = Run(shim);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.std_out,
              "There was an error while installing broken. "
              "See " +
                  relative + " for details.\n");
  }

  EXPECT_FALSE(fs::exists(tools() / "stray"));
  EXPECT_FALSE(fs::exists(tools() / "olddir"));
  EXPECT_FALSE(fs::exists(tools() / "idle"));
  EXPECT_EQ(fs::read_symlink(tools() / "torvy"),
            config::GetLaunchersDir() /
                upgrade::LauncherFileName(upgrade::LauncherText()));
}

TEST_F(ToolInstallerTest, NamedToolsInRequestOrderAndNothingElseTouched) {
  WriteFile(tools() / "stray", "x");
  const auto results = Install({"broken", "greet", "greet"});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].name, "broken");
  EXPECT_TRUE(results[0].error_path);
  EXPECT_EQ(results[1], (ToolInstallResult{"greet", "1.2.3", {}}));
  EXPECT_EQ(results[2], results[1]);
  EXPECT_TRUE(fs::exists(tools() / "stray"));
  EXPECT_FALSE(fs::exists(tools() / "torvy"));
  EXPECT_EQ(Run("greet").std_out, "greet 1.2.3\n");
}

TEST_F(ToolInstallerTest, UnknownAndDisabledNamesRunNothing) {
  const struct {
    std::vector<std::string> names;
    std::string message;
  } cases[] = {
      {{"greet", "nope"}, "Tool nope not found."},
      {{"idle"}, "Tool idle is not enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Install(c.names);
      ADD_FAILURE() << "no exception";
    } catch (const base::UserException& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_FALSE(fs::exists(tools() / "greet"));
}

TEST_F(ToolInstallerTest, WithoutEnabledToolsOnlyTheCleanUpRuns) {
  WriteFile(repo() / ".torvy" / "torvy.yaml",
            "version: 0.1\ncli:\n  version: 1.22.2\n");
  WriteFile(tools() / "stray", "x");
  EXPECT_TRUE(Install({}).empty());
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(tools())) {
    entries.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(entries, std::vector<std::string>{"torvy"});
}

TEST_F(ToolInstallerTest, TwoInstallersAtOnceLoseNoShimAndNoLink) {
  // Only the download tools, so that rounds are quick.
  std::string config = ReadFile(repo() / ".torvy" / "torvy.yaml");
  config.replace(config.find("  enabled: [greet@1.2.3"), std::string::npos,
                 "  enabled: [greet@1.2.3]\n");
  WriteFile(repo() / ".torvy" / "torvy.yaml", config);
  Install({});

  std::atomic<bool> done = false;
  std::atomic<int> missing = 0;
  std::thread watcher([&] {
    const fs::path dir = tools();
    while (!done) {
      for (const char* name : {"greet", "nodejs", "torvy"}) {
        if (!fs::exists(fs::symlink_status(dir / name))) ++missing;
      }
    }
  });
  std::vector<std::thread> installers;
  std::atomic<int> failures = 0;
  for (int i = 0; i < 2; ++i) {
    installers.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        try {
          Install({});
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& installer : installers) installer.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(Run("greet").std_out, "greet 1.2.3\n");
}

TEST_F(ToolInstallerTest, ShimInstallsItsToolThroughTheLauncherLink) {
  Install({"greet"});
  upgrade::InstallLauncherScript(MakeContext()->paths);
  // A stand-in for the pinned build records how the launcher ran it.
  const fs::path build =
      dir_.path() / "cache" / "cli" / "1.22.2-linux-x86_64" / "torvy";
  // Installing the launcher linked the running program (this test) there.
  fs::remove(build);
  WriteFile(build,
            "#!/bin/sh\necho \"$TORVY_LAUNCHER_PATH $*\" > \"$0.calls\"\n");
  fs::permissions(build, fs::perms(0755));
  // Without the marker, the shim asks the program to install the tool.
  auto context = MakeContext();
  fs::path marker =
      context->TryGetTorvyContext()->FindTool("greet")->GetInstallDir();
  marker += ".marker";
  fs::remove(marker);

  const base::ExecutionResult result = Run("greet", tools().string());
  EXPECT_EQ(result.std_out, "greet 1.2.3\n") << result.std_err;
  EXPECT_EQ(ReadFile(build.string() + ".calls"),
            (tools() / "torvy").string() + " tools install greet\n");
}

}  // namespace
}  // namespace torvy::cli::tools::installer
