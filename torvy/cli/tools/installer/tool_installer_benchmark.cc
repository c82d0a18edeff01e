// A warm install of 50 download tools: every marker is in place, so each
// Install only checks the markers, rewrites the shims and clears the tools
// directory. The first run (not timed) installs them from a server on
// 127.0.0.1.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/tools/installer/tool_installer.h"
#include "torvy/cli/tools/tools_test_util.h"

namespace torvy::cli::tools::installer {
namespace {

constexpr int kTools = 50;

std::string Config(const std::string& server) {
  std::string out = fmt::format(
      "version: 0.1\ncli:\n  version: 1.22.2\ndownloads:\n"
      "  - name: greet\n    downloads:\n"
      "      - url: {}/greet-${{version}}.tar.gz\n"
      "tools:\n  definitions:\n",
      server);
  std::string enabled;
  for (int i = 0; i < kTools; ++i) {
    out += fmt::format(
        "    - name: t{0}\n      download: greet\n"
        "      known_good_version: 1.2.3\n"
        "      shims: [{{name: t{0}, target: \"${{tool}}/greet\"}}]\n"
        "      health_checks: [{{command: greet, parse_regex: "
        "\"greet ${{semver}}\"}}]\n",
        i);
    enabled += fmt::format("{}t{}@1.2.3", i == 0 ? "" : ", ", i);
  }
  return out + "  enabled: [" + enabled + "]\n";
}

void BM_WarmInstallOf50Tools(benchmark::State& state) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("installer_bench");
  setenv("TORVY_CACHE", (dir.path() / "cache").c_str(), 1);
  setenv("HOME", dir.path().c_str(), 1);
  unsetenv("TORVY_DOWNLOAD_CACHE");
  net::testing::TestHttpServer server;
  testing::ServeGreet(server, "1.2.3");
  const std::filesystem::path repo = dir.path() / "repo";
  testing::WriteFile(repo / ".torvy" / "torvy.yaml", Config(server.Url("")));
  context::AppContext app(context::TryPreparePaths(repo, dir.path() / "cache"),
                          context::RunMode::kClient, context::RepoKind::kTorvy);
  base::NullStatusReporter reporter;
  for (const ToolInstallResult& result :
       ToolInstaller(app, &reporter).Install({})) {
    if (result.error_path) {
      const std::string report = testing::ReadFile(*result.error_path);
      state.SkipWithError(
          ("first install failed: " + result.name + "\n" + report).c_str());
      return;
    }
  }
  for (auto _ : state) {
    ToolInstaller installer(app, &reporter);
    benchmark::DoNotOptimize(installer.Install({}));
  }
}
BENCHMARK(BM_WarmInstallOf50Tools)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::tools::installer
