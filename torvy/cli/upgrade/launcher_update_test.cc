/*
 * Checks when a launcher counts as outdated or package-managed, and what a replacement does to a
 * real file. The first three tests use the two predicates alone. The others share a fixture that
 * puts an old launcher in a scratch directory, reports an outdated version through the environment
 * and swaps the context's standard streams for temporary files, from which the printed text is
 * read back.
 */
#include "torvy/cli/upgrade/launcher_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <utility>

#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/upgrade/data/torvy_cli_upgrade_data.h"

namespace torvy::cli::upgrade {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// An unset version and an empty one differ: nullopt is not outdated, while "" is set, is no
// version and so is outdated. "1.2.4-beta.1" is outdated because a pre-release sorts before its
// release in semantic versioning.
TEST(LauncherUpdateTest, OutdatedVersions) {
  const struct {
    std::optional<std::string> version;
    bool outdated;
  } cases[] = {
      {std::nullopt, false}, {"1.2.4", false}, {"1.2.7", false},
      {"2.0.0", false},      {"1.2.3", true},  {"1.2.4-beta.1", true},
      {"abc", true},         {"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version.value_or("unset"));
    EXPECT_EQ(IsLauncherOutdated(c.version), c.outdated);
  }
}

TEST(LauncherUpdateTest, PackageManagedLaunchers) {
  EXPECT_TRUE(IsPackageManagedLauncher(
      "/home/u/app/node_modules/@ridivav/launcher/torvy"));
  EXPECT_TRUE(IsPackageManagedLauncher(
      "C:\\app\\node_modules\\@ridivav\\launcher\\torvy"));
  EXPECT_FALSE(IsPackageManagedLauncher("/usr/local/bin/torvy"));
  EXPECT_FALSE(
      IsPackageManagedLauncher("/app/node_modules/@other/launcher/torvy"));
}

// The carried launchers must count as current, or every start-up would
// offer to replace the launcher it just wrote.
TEST(LauncherUpdateTest, CarriedLaunchersAreCurrent) {
  // Matches the shell form, readonly TORVY_LAUNCHER_VERSION="1.2.7", and the PowerShell form with
  // $Env: and an optional space on either side of the equals sign. The raw string needs its own
  // delimiter because the pattern holds )" itself, which would end a plain one early.
  const std::regex version_line(
      R"re((?:readonly |\$Env:)TORVY_LAUNCHER_VERSION ?= ?"([^"]+)" # warning: this line is auto-updated)re");
  std::vector<std::string> names;
  for (const auto& [name, text] : data::kFiles) {
    SCOPED_TRACE(name);
    names.push_back(std::string(name));
    std::match_results<std::string_view::const_iterator> match;
    ASSERT_TRUE(
        std::regex_search(text.begin(), text.end(), match, version_line));
    EXPECT_EQ(match[1].str(), "1.2.7");
    EXPECT_FALSE(IsLauncherOutdated(match[1].str()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"torvy", "torvy.ps1"}));
}

// During a test in_ and out_ hold the context's original streams while app_ holds the temporary
// ones. The destructor swaps them back before the members are destroyed.
class LauncherUpdateRunTest : public ::testing::Test {
 protected:
  LauncherUpdateRunTest()
      : app_(nullptr, context::RunMode::kClient, context::RepoKind::kNone) {
    // The context's standard streams stay open for the test runner.
    std::swap(app_.in, in_);
    std::swap(app_.out, out_);
    app_.color = 0;
    fs::create_directories(bin());
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // mode changes and before a test reads it.
    std::ofstream(launcher()) << "old launcher\n";
    fs::permissions(launcher(), fs::perms(0755));
    // One patch below the minimum 1.2.4, so a test starts with an outdated launcher unless it sets
    // another version.
    env_.Set("TORVY_LAUNCHER_VERSION", "1.2.3");
    env_.Set("TMPDIR", scratch_.path().string());
  }

  ~LauncherUpdateRunTest() override {
    std::swap(app_.in, in_);
    std::swap(app_.out, out_);
  }

  // Must run before the call that asks. The same file is written and then read, so without the
  // rewind the prompt would start at the end and find no answer.
  void Answer(const std::string& line) {
    app_.in.Write(line);
    app_.in.Flush();
    std::rewind(app_.in.stream());
  }

  fs::path bin() const { return scratch_.path() / "bin"; }
  fs::path launcher() const { return bin() / "torvy"; }

  context::testing::ScratchDir scratch_;
  context::testing::EnvOverride env_;
  context::AppContext app_;
  base::File in_ = base::File::TempFile();
  base::File out_ = base::File::TempFile();
};

TEST_F(LauncherUpdateRunTest, ReplacesWithAWholeExecutableFile) {
  OverwriteTorvyLauncher(app_, "new launcher\n", launcher(), /*prompt=*/false);
  EXPECT_EQ(base::ReadRegularFile(launcher()), "new launcher\n");
  struct stat info {};
  ASSERT_EQ(::stat(launcher().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  const std::string out = app_.out.ReadAll();
  EXPECT_THAT(out, HasSubstr("An upgrade to Torvy's launcher script - located "
                             "at " +
                             launcher().string() + " - is required"));
  EXPECT_THAT(out,
              HasSubstr("✔ Successfully overwrote " + launcher().string()));
  // Nothing but the launcher is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(bin()), {}), 1);
}

TEST_F(LauncherUpdateRunTest, AsksFirstAndANoKeepsTheOldLauncher) {
  Answer("n\n");
  OverwriteTorvyLauncher(app_, "new launcher\n", launcher(), /*prompt=*/true);
  EXPECT_EQ(base::ReadRegularFile(launcher()), "old launcher\n");
  EXPECT_THAT(app_.out.ReadAll(),
              HasSubstr(launcher().string() +
                        " is out of date, would you like to upgrade it now"));
}

// Covers 1.2.4, exactly the minimum, and an unset version. The output is read once at the end, so
// neither call may have printed anything.
TEST_F(LauncherUpdateRunTest, CurrentOrPackageManagedLaunchersStay) {
  env_.Set("TORVY_LAUNCHER_VERSION", "1.2.4");
  OverwriteTorvyLauncher(app_, "new launcher\n", launcher(), false);
  EXPECT_EQ(base::ReadRegularFile(launcher()), "old launcher\n");
  env_.Set("TORVY_LAUNCHER_VERSION", std::nullopt);
  OverwriteTorvyLauncher(app_, "new launcher\n", launcher(), false);
  EXPECT_EQ(base::ReadRegularFile(launcher()), "old launcher\n");
  EXPECT_EQ(app_.out.ReadAll(), "");
}

// A launcher whose directory takes no new file stays as it was; nothing
// runs sudo, the user is told the command and gets the file it names.
TEST_F(LauncherUpdateRunTest, UnwritableDirectoryPrintsTheCommand) {
  // A regular file stands where the directory should be, so creating a file below it fails even
  // for root, whom permission bits would not stop.
  const fs::path not_a_directory = scratch_.path() / "file";
  std::ofstream(not_a_directory) << "x";
  const fs::path stuck = not_a_directory / "torvy";
  OverwriteTorvyLauncher(app_, "new launcher\n", stuck, false);
  const std::string out = app_.out.ReadAll();
  EXPECT_THAT(
      out, HasSubstr("✖ Could not successfully overwrite " + stuck.string()));
  const std::string prefix =
      "To replace it yourself, run:\n  sudo install -m 0755 -o ";
  const size_t at = out.find(prefix);
  // The test must stop here on failure: npos plus the prefix length would wrap to a small offset,
  // and the words below would come from the wrong text.
  ASSERT_NE(at, std::string::npos) << out;
  // "... -g <gid> <copy> <launcher>\n"
  std::istringstream words(out.substr(at + prefix.size()));
  std::string uid, g, gid, copy, target;
  words >> uid >> g >> gid >> copy >> target;
  EXPECT_EQ(target, stuck.string());
  EXPECT_EQ(base::ReadRegularFile(copy), "new launcher\n");
  EXPECT_EQ(base::ReadRegularFile(not_a_directory), "x");
}

// The three calls build on each other: no record keeps the old text, a record replaces it without
// a question, and the daemon run must leave that second text in place.
TEST_F(LauncherUpdateRunTest, AfterAnUpgradeTheDownloadedLauncherIsWritten) {
  env_.Set("TORVY_LAUNCHER_PATH", launcher().string());
  OverwriteLauncherAfterUpgrade(app_, std::nullopt);
  EXPECT_EQ(base::ReadRegularFile(launcher()), "old launcher\n");
  OverwriteLauncherAfterUpgrade(app_, "downloaded launcher\n");
  EXPECT_EQ(base::ReadRegularFile(launcher()), "downloaded launcher\n");
  EXPECT_THAT(app_.out.ReadAll(), HasSubstr("✔ Successfully overwrote"));

  // The daemon never touches the user's launcher.
  context::AppContext daemon(nullptr, context::RunMode::kDaemon,
                             context::RepoKind::kNone);
  base::File daemon_in = base::File::TempFile();
  base::File daemon_out = base::File::TempFile();
  std::swap(daemon.in, daemon_in);
  std::swap(daemon.out, daemon_out);
  OverwriteLauncherAfterUpgrade(daemon, "another launcher\n");
  std::swap(daemon.in, daemon_in);
  std::swap(daemon.out, daemon_out);
  EXPECT_EQ(base::ReadRegularFile(launcher()), "downloaded launcher\n");
}

}  // namespace
}  // namespace torvy::cli::upgrade
