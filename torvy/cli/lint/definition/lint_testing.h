// Test helpers: load a repository's configuration through the real loader,
// built-in defaults and default plugin included, and convert its lint
// section.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/config/loader/config_manager.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/test_support/scoped_env.h"

namespace torvy::cli::lint::testing {

class LintConfigTest : public ::testing::Test {
 protected:
  LintConfigTest() {
    paths_.repo_root = dir_.path() / "repo";
    paths_.settings_dir = paths_.repo_root / ".torvy";
    std::filesystem::create_directories(paths_.settings_dir);
  }

  // The merged configuration of a repository whose .torvy/torvy.yaml is
  // "version: 0.1" followed by `yaml`.
  config::proto::v1::TorvyConfig Load(const std::string& yaml) {
    std::ofstream(paths_.settings_dir / "torvy.yaml") << "version: 0.1\n"
                                                      << yaml;
    return config::ConfigManager::LoadTorvy(paths_, nullptr, nullptr);
  }

  std::unique_ptr<LintSettings> Convert(const std::string& yaml) {
    auto settings = std::make_unique<LintSettings>();
    ConvertLintSettings(Load(yaml).lint(), *settings);
    return settings;
  }

  // The text of the UserException the conversion throws, or "".
  std::string ConvertError(const std::string& yaml) {
    const config::proto::v1::TorvyConfig config = Load(yaml);
    try {
      LintSettings settings;
      ConvertLintSettings(config.lint(), settings);
    } catch (const base::UserException& e) {
      return e.what();
    }
    return "";
  }

  // The converted definition named `name`; fails the test when missing.
  static std::shared_ptr<LinterDefinition> Find(const LintSettings& settings,
                                                const std::string& name) {
    for (const auto& definition : settings.definitions) {
      if (definition->name == name) return definition;
    }
    ADD_FAILURE() << "no definition " << name;
    return std::make_shared<LinterDefinition>();
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("lint-config-test");
  test_support::ScopedEnv cache_{"TORVY_CACHE",
                                 (dir_.path() / "cache").c_str()};
  test_support::ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
  test_support::ScopedEnv plugins_cache_{"TORVY_PLUGINS_CACHE", nullptr};
  config::Paths paths_;
};

}  // namespace torvy::cli::lint::testing
