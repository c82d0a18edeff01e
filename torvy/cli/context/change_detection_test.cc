/*
 * Checks ConfigMtimes() on real files: each test creates, touches or removes some and compares the
 * resulting maps by key, size or time. The fixture always provides torvy.yaml, so one entry is the
 * baseline for every count.
 */
#include "torvy/cli/context/change_detection.h"

#include <gtest/gtest.h>

#include <fstream>

#include "torvy/cli/context/context_test_util.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;

// Creates missing parent directories first, because an ofstream would fail without an error.
void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x\n";
}

class ConfigMtimesTest : public ::testing::Test {
 protected:
  ConfigMtimesTest() {
    settings_ = dir_.path() / "repo/.torvy";
    fs::create_directories(settings_);
    Touch(settings_ / "torvy.yaml");
  }
  MtimeMap Mtimes(const std::vector<fs::path>& plugins = {},
                  std::optional<fs::path> home = std::nullopt) {
    return ConfigMtimes(settings_, dir_.path() / "repo", plugins, home);
  }
  // Keys are normalised absolute paths, so expected paths must be normalised as well.
  std::string Key(const fs::path& path) { return path.lexically_normal(); }

  testing::ScratchDir dir_;
  fs::path settings_;
};

TEST_F(ConfigMtimesTest, CreatingDeletingAndTouchingChangeTheSet) {
  const fs::path ruby_version = dir_.path() / "repo/.ruby-version";
  Touch(ruby_version);
  const MtimeMap before = Mtimes();
  // torvy.yaml and .ruby-version.
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(Mtimes(), before);

  Touch(settings_ / "user.yaml");
  MtimeMap after = Mtimes();
  EXPECT_TRUE(after.contains(Key(settings_ / "user.yaml")));
  EXPECT_NE(after, before);

  fs::remove(ruby_version);
  fs::remove(settings_ / "user.yaml");
  after = Mtimes();
  EXPECT_EQ(after.size(), 1u);
  EXPECT_FALSE(after.contains(Key(ruby_version)));

  // A touch without a change of content: only the time moves.
  const fs::path torvy_yaml = settings_ / "torvy.yaml";
  const fs::file_time_type old_time = fs::last_write_time(torvy_yaml);
  // The smallest step shows that times are kept at full resolution, not rounded to seconds.
  fs::last_write_time(torvy_yaml, old_time + std::chrono::nanoseconds(1));
  after = Mtimes();
  EXPECT_EQ(after.at(Key(torvy_yaml)), old_time + std::chrono::nanoseconds(1));
}

TEST_F(ConfigMtimesTest, LocalPluginFiles) {
  const fs::path plugin = dir_.path() / "plugin";
  Touch(plugin / "plugin.yaml");
  Touch(plugin / "torvy.yaml");
  Touch(plugin / "nested/plugin.yaml");
  Touch(plugin / "nested/other.yaml");
  // Only a .torvy directly below the plugin is skipped; the one under nested/ is still walked.
  Touch(plugin / ".torvy/plugin.yaml");
  Touch(plugin / "nested/.torvy/plugin.yaml");
  const MtimeMap times = Mtimes({plugin});
  EXPECT_TRUE(times.contains(Key(plugin / "plugin.yaml")));
  EXPECT_TRUE(times.contains(Key(plugin / "torvy.yaml")));
  EXPECT_TRUE(times.contains(Key(plugin / "nested/plugin.yaml")));
  EXPECT_TRUE(times.contains(Key(plugin / "nested/.torvy/plugin.yaml")));
  EXPECT_FALSE(times.contains(Key(plugin / ".torvy/plugin.yaml")));
  EXPECT_FALSE(times.contains(Key(plugin / "nested/other.yaml")));
  // The plugin's own plugin.yaml is a candidate twice but one entry.
  EXPECT_EQ(times.size(), 5u);
}

TEST_F(ConfigMtimesTest, HomeRbenvVersion) {
  const fs::path home = dir_.path() / "home";
  Touch(home / ".rbenv/version");
  EXPECT_TRUE(Mtimes({}, home).contains(Key(home / ".rbenv/version")));
  EXPECT_EQ(Mtimes().size(), 1u);
  // An existing file under a relative HOME cannot be keyed.
  EXPECT_THROW(Mtimes({}, fs::relative(home, fs::current_path())),
               std::runtime_error);
}

TEST_F(ConfigMtimesTest, RemovedPluginDirectoryThrows) {
  // A missing plugin directory is an error, whereas a missing file just has no entry.
  EXPECT_THROW(Mtimes({dir_.path() / "gone"}), fs::filesystem_error);
}

}  // namespace
}  // namespace torvy::cli::context
