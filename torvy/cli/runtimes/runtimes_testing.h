// Test helpers of the language runtimes: a temporary cache, home and
// repository per test, a local HTTP server, and runtimes on system tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/runtimes/language_runtimes.h"
#include "torvy/test_support/scoped_env.h"

namespace torvy::cli::runtimes::testing {

// A file that cannot be opened reads as an empty string, so the result alone does not tell a
// missing file from an empty one.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::filesystem::path& path,
                      const std::string& content) {
  // std::ofstream creates the file but not the directories above it, so those come first.
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary: the file is flushed and closed when this statement ends, and
  // earlier content is replaced.
  std::ofstream(path, std::ios::binary) << content;
}

// A shell script at `path`, executable.
inline void WriteScript(const std::filesystem::path& path,
                        const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body);
  // Sets the mode to exactly 0750 instead of adding bits; without the execute bits the script
  // could not be started by its path.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

// Runs `command` with /bin/sh; the test fails unless it exits with 0.
inline void Shell(const std::string& command) {
  // A failed ASSERT_EQ returns from this helper only, so the calling test goes on unless it checks
  // HasFatalFailure().
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class RuntimesTest : public ::testing::Test {
 protected:
  RuntimesTest()
      : dir_(base::AutoDeleteDir::Create("runtimes_test")),
        cache_("TORVY_DOWNLOAD_CACHE", (dir_.path() / "cache").c_str()),
        home_("HOME", (dir_.path() / "home").c_str()),
        tmp_("TMPDIR", dir_.path().c_str()) {
    std::filesystem::create_directories(dir_.path() / "home");
    std::filesystem::create_directories(dir_.path() / "repo");
    auto paths = std::make_shared<config::Paths>();
    paths->repo_root = dir_.path() / "repo";
    paths_ = paths;
  }

  // A runtime whose system version is what `version_command` prints; the
  // inherited variables are passed through.
  template <typename T>
  std::unique_ptr<T> System(
      RuntimeType type, base::TokenValues inherited,
      const std::string& version_command = "/bin/sh -c 'echo 1.0.0'") {
    RuntimeConfig config;
    config.type = type;
    config.enabled = true;
    config.version = "SYSTEM";
    config.system_version = SystemVersion::kRequired;
    config.version_commands = {{version_command, "${semver}"}};
    // Each inherited name also gets the config value "x", while its own value reaches the
    // constructor through `inherited`. The loop has to run before the std::move below gives that
    // container away.
    for (const auto& [variable, value] : inherited) {
      config.runtime_environment.push_back({.name = variable, .value = "x"});
    }
    return std::make_unique<T>(nullptr, config, paths_, nullptr,
                               std::move(inherited));
  }

  std::filesystem::path repo() const { return paths_->repo_root; }
  std::filesystem::path home() const { return dir_.path() / "home"; }

  // Declared first: the constructor derives the three environment values from its path, and as the
  // last member destroyed it outlives the server and those variables.
  base::AutoDeleteDir dir_;
  test_support::ScopedEnv cache_;
  test_support::ScopedEnv home_;
  test_support::ScopedEnv tmp_;
  std::shared_ptr<const config::Paths> paths_;
  net::testing::TestHttpServer server_;
};

}  // namespace torvy::cli::runtimes::testing
