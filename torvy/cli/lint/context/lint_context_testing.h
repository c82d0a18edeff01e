// Test fixture: a repository in a scratch directory with its own cache,
// home and download cache, whose .torvy/torvy.yaml a test writes, and lint
// contexts built from its real merged configuration (built-in defaults and
// default plugin included).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"

namespace torvy::cli::lint::testing {

// Points every cache and home of the process below `root`, apart from the
// user's and from other tests'.
inline void IsolateCaches(context::testing::EnvOverride& env,
                          const std::filesystem::path& root) {
  env.Set("TORVY_CACHE", (root / "cache").string());
  env.Set("TORVY_DOWNLOAD_CACHE", (root / "downloads").string());
  env.Set("TORVY_PLUGINS_CACHE", std::nullopt);
  env.Set("HOME", (root / "home").string());
  env.Set("XDG_CACHE_HOME", std::nullopt);
  env.Set("XDG_CONFIG_HOME", std::nullopt);
}

// Copies into `cache` the plugins folder a first load of a configuration
// wrote into a cache of the process's own: the default plugin's files and
// its parsed copy, which later loads read instead of parsing the plugin
// again. Each test writes only to its copy; the first stays as it was made.
inline void SeedLoadedDefaultPlugin(const std::filesystem::path& cache) {
  static context::testing::ScratchDir scratch;
  static const bool loaded = [] {
    context::testing::EnvOverride env;
    IsolateCaches(env, scratch.path());
    const std::filesystem::path repo = scratch.path() / "repo";
    context::testing::WriteText(repo / ".torvy" / "torvy.yaml",
                                "version: 0.1\n");
    context::AppContext app(
        context::TryPreparePaths(repo, scratch.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kTorvy);
    app.GetTorvyConfigPb();
    return true;
  }();
  ASSERT_TRUE(loaded);
  std::filesystem::create_directories(cache);
  std::filesystem::copy(scratch.path() / "cache" / "plugins", cache / "plugins",
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks);
}

class LintContextTest : public ::testing::Test {
 protected:
  LintContextTest() {
    IsolateCaches(env_, scratch_.path());
    std::filesystem::create_directories(repo_ / ".torvy");
    SeedLoadedDefaultPlugin(scratch_.path() / "cache");
  }

  // .torvy/torvy.yaml: "version: 0.1" and `yaml`.
  void WriteConfig(const std::string& yaml) {
    std::ofstream(repo_ / ".torvy" / "torvy.yaml", std::ios::trunc)
        << "version: 0.1\n"
        << yaml;
    app_.reset();
  }

  context::AppContext& App() {
    if (!app_) {
      auto paths = context::TryPreparePaths(repo_, scratch_.path() / "cache");
      app_ = std::make_unique<context::AppContext>(std::move(paths),
                                                   context::RunMode::kClient,
                                                   context::RepoKind::kTorvy);
    }
    return *app_;
  }

  // The merged lint section.
  proto::v1::LintConfig Lint() { return App().GetTorvyConfigPb()->lint(); }

  std::unique_ptr<LintContext> Build(
      std::optional<std::string> filter = std::nullopt,
      bool formatters_only = false,
      const std::vector<std::string>& extra_ignore = {},
      SessionType session = SessionType::kCli) {
    return std::make_unique<LintContext>(App(), session, std::move(filter),
                                         formatters_only, extra_ignore);
  }

  // A context from `lint` in place of the configuration's section.
  std::unique_ptr<LintContext> BuildFrom(
      const proto::v1::LintConfig& lint,
      std::optional<std::string> filter = std::nullopt) {
    return std::make_unique<LintContext>(
        App(), App().GetTorvyContext(), lint, nullptr, SessionType::kCli,
        std::move(filter), false, std::vector<std::string>{});
  }

  // The text of the UserException `build` throws; "" when none.
  static std::string UserError(const std::function<void()>& build) {
    try {
      build();
    } catch (const base::UserException& e) {
      return e.what();
    }
    return "";
  }

  // The linter `name` with command `command`; null when there is none.
  static const Linter* Find(const LintContext& context, const std::string& name,
                            const std::string& command = "") {
    auto [begin, end] = context.linters().equal_range(name);
    for (auto it = begin; it != end; ++it) {
      if (command.empty() || it->second->command_name() == command) {
        return it->second.get();
      }
    }
    return nullptr;
  }

  context::testing::ScratchDir scratch_;
  context::testing::EnvOverride env_;
  const std::filesystem::path repo_ = scratch_.path() / "repo";
  const std::filesystem::path download_cache_ = scratch_.path() / "downloads";
  std::unique_ptr<context::AppContext> app_;
};

}  // namespace torvy::cli::lint::testing
