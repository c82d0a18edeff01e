// Test helpers of action runs: a set-up git repository of the test's own
// with its configuration, the application context over it, and runs of its
// actions.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/files/file.h"
#include "torvy/cli/actions/run/run_context.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/context/working_area.h"

namespace torvy::cli::actions::testing {

inline std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void WriteText(const std::filesystem::path& path,
                      const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A repository whose ".torvy/torvy.yaml" holds "version: 0.1" and
// `config`, with its own cache and home. The temporary directory stays the
// test run's own: the program keeps the first temporary root it sees for the
// whole process, so a root inside this scratch directory would be made again
// by a later test after this one removed it.
class RepoFixture : public ::testing::Test {
 protected:
  void SetUpRepo(const std::string& config,
                 context::RepoKind kind = context::RepoKind::kTorvy) {
    env_.Set("TORVY_CACHE", (scratch_.path() / "cache").string());
    env_.Set("HOME", (scratch_.path() / "home").string());
    env_.Set("TORVY_API_ADDRESS", std::nullopt);
    env_.Set("GITHUB_TOKEN", std::nullopt);
    std::filesystem::create_directories(scratch_.path() / "home");
    std::filesystem::create_directories(repo_);
    ASSERT_EQ(std::system(("git init -q " + repo_.string()).c_str()), 0);
    WriteText(repo_ / ".torvy" / "torvy.yaml", "version: 0.1\n" + config);
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, scratch_.path() / "cache"),
        context::RunMode::kClient, kind);
    app_->color = 0;
    // The standard output must stay open: it is swapped out, not replaced.
    out_ = base::File::TempFile();
    std::swap(app_->out, out_);
    swapped_ = true;
  }
  // May be called before another SetUpRepo() in the same test.
  void TearDown() override {
    if (swapped_) std::swap(app_->out, out_);
    swapped_ = false;
  }

  // The action `name` ("id" or a trigger's "id.git_hook.pre-commit").
  Action GetAction(const std::string& name) {
    std::optional<Action> action =
        app_->GetTorvyContext()->definitions().actions.TryGetAction(name);
    EXPECT_TRUE(action.has_value()) << name;
    return action.value_or(Action{});
  }

  ActionRunContext MakeRun(const std::string& name,
                           std::vector<std::string> args = {},
                           RunOptions options = {}) {
    return ActionRunContext(*app_, GetAction(name), std::move(args),
                            std::move(options));
  }

  // What the program printed to its output file.
  std::string Printed() { return app_->out.ReadAll(); }

  context::testing::ScratchDir scratch_;
  context::testing::EnvOverride env_;
  const std::filesystem::path repo_ = scratch_.path() / "repo";
  std::unique_ptr<context::AppContext> app_;
  base::File out_ = base::File::TempFile();
  bool swapped_ = false;
};

}  // namespace torvy::cli::actions::testing
