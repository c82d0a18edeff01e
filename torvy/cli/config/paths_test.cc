/*
 * Tests the path functions against real files in a temporary directory of the test process, with
 * environment variables replaced for the length of a scope. PathsTest supplies the directory, and
 * DaemonAddressTest adds the daemon's socket, port and lock paths inside it. Several tests build
 * on the order of their steps, creating files one by one and asking again after each. No daemon
 * runs: ordinary files and links stand where its files would be.
 */
#include "torvy/cli/config/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/config_testing.h"

namespace torvy::cli::config {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Gives each test an empty directory and removes it afterwards.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // Removing it first clears what an aborted run with the same id may have left.
    tmp_ = fs::temp_directory_path() /
           ("torvy-config-paths-test-" + std::to_string(getpid()));
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(tmp_); }

  fs::path tmp_;
};

TEST_F(PathsTest, CacheRootFollowsTheEnvironment) {
  const std::string t = tmp_.string();
  // The table below stores raw c_str() pointers, so these strings must stay alive and unchanged
  // until the loop is done.
  const std::string h = t + "/h", c_dir = t + "/c", x = t + "/x", td = t + "/t";
  struct Case {
    const char* torvy_cache;
    const char* xdg;
    const char* home;
    const char* test_tmpdir;
    fs::path expected;
  };
  // The first and fourth rows show that an empty variable is passed over like an unset one. The
  // second expects "c/" with its slash, because path comparison treats "c" and "c/" as different.
  // The others show each remaining step of the precedence.
  const Case cases[] = {
      {"", nullptr, h.c_str(), nullptr, tmp_ / "h/.cache/torvy"},
      {c_dir.c_str(), x.c_str(), nullptr, nullptr, tmp_ / "c/"},
      {nullptr, x.c_str(), h.c_str(), nullptr, tmp_ / "x/torvy"},
      {nullptr, "", h.c_str(), td.c_str(), tmp_ / "h/.cache/torvy"},
      {nullptr, nullptr, nullptr, td.c_str(), tmp_ / "t/.cache/torvy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    // All four variables are covered in every round, so the values on the machine running the test
    // cannot decide the result.
    ScopedEnv a("TORVY_CACHE", c.torvy_cache), b("XDG_CACHE_HOME", c.xdg),
        d("HOME", c.home), e("TEST_TMPDIR", c.test_tmpdir);
    EXPECT_EQ(GetCacheDir(), c.expected);
    // None of the expected directories exists beforehand, so this shows that the call created it
    // along with its parents.
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
  ScopedEnv a("TORVY_CACHE", nullptr), b("XDG_CACHE_HOME", nullptr),
      d("HOME", ""), e("TEST_TMPDIR", nullptr);
  try {
    GetCacheDir();
    // Reached only if GetCacheDir returns; without it the test would pass when nothing is thrown.
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(), "$HOME must be set for torvy to operate correctly");
  }
}

TEST_F(PathsTest, DirectoriesUnderTheCacheRoot) {
  const std::string cache = (tmp_ / "cache").string();
  const std::string elsewhere = (tmp_ / "not/there").string();
  ScopedEnv a("TORVY_CACHE", cache.c_str());
  {
    ScopedEnv b("TORVY_DOWNLOAD_CACHE", nullptr);
    EXPECT_EQ(GetDownloadCacheDir(), tmp_ / "cache/tools");
  }
  {
    // An empty value must behave like the unset variable in the block above.
    ScopedEnv b("TORVY_DOWNLOAD_CACHE", "");
    EXPECT_EQ(GetDownloadCacheDir(), tmp_ / "cache/tools");
  }
  {
    ScopedEnv b("TORVY_DOWNLOAD_CACHE", elsewhere.c_str());
    EXPECT_EQ(GetDownloadCacheDir(), fs::path(elsewhere));
    // An override is handed back untouched, without creating it or asking whether it exists.
    EXPECT_FALSE(fs::exists(elsewhere));
  }
  EXPECT_EQ(GetLaunchersDir(), tmp_ / "cache/launchers");
  fs::path version_dir = GetCliVersionDir();
  EXPECT_EQ(version_dir.parent_path(), tmp_ / "cache/cli");
  // Only the ending is compared, since the version in front of it changes from build to build.
  EXPECT_THAT(version_dir.filename().string(),
              ::testing::EndsWith("-linux-x86_64"));
  EXPECT_FALSE(fs::exists(version_dir));
}

// Fills in only the three paths that the address functions read. They are names at first; each
// test creates the files it needs.
class DaemonAddressTest : public PathsTest {
 protected:
  void SetUp() override {
    // Must come first: it sets tmp_, from which the paths below are built.
    PathsTest::SetUp();
    paths_.server_socket_file = tmp_ / "server.socket";
    paths_.server_port_file = tmp_ / "server.port";
    paths_.server_port_lock_file = tmp_ / "server.port.lock";
  }
  Paths paths_;
};

TEST_F(DaemonAddressTest, SocketIsPreferredOverThePortFile) {
  // With neither socket nor port file the TCP address is empty, but the call has already created
  // the lock file. GetAddressForClient then falls back to the socket path, although nothing is
  // there.
  EXPECT_EQ(GetTCPAddressForClient(paths_), "");
  EXPECT_TRUE(fs::exists(paths_.server_port_lock_file));
  EXPECT_EQ(GetAddressForClient(paths_),
            "unix:" + paths_.server_socket_file.string());
  // The number is read the same with and without a final newline. The stream is a temporary that
  // closes at the end of its statement, so the text is in the file before it is read.
  for (const char* text : {"40123", "40123\n"}) {
    SCOPED_TRACE(text);
    { std::ofstream(paths_.server_port_file) << text; }
    EXPECT_EQ(GetAddressForClient(paths_), "localhost:40123");
  }
  // Once the socket is there, the port is only a fallback.
  { std::ofstream(paths_.server_socket_file) << ""; }
  // An empty ordinary file is enough to win over the port file, because only the presence of the
  // path counts.
  EXPECT_EQ(GetAddressForClient(paths_),
            "unix:" + paths_.server_socket_file.string());
}

TEST_F(DaemonAddressTest, UnreadablePortFileIsAnError) {
  { std::ofstream(paths_.server_port_file) << "port"; }
  // "port" holds no digits, and 99999999999 is beyond a 32-bit int, hence the two different
  // exceptions.
  EXPECT_THROW(GetTCPAddressForClient(paths_), std::invalid_argument);
  { std::ofstream(paths_.server_port_file) << "99999999999"; }
  EXPECT_THROW(GetTCPAddressForClient(paths_), std::out_of_range);
}

TEST_F(DaemonAddressTest, LinkedSocketGivesTheLinkTargetAsWritten) {
  fs::create_directories(tmp_ / "short");
  // The link dangles, as short/d.sock is never created. The relative target must come back as it
  // was written, not resolved against the link's directory.
  fs::create_symlink("short/d.sock", paths_.server_socket_file);
  EXPECT_EQ(GetUnixAddressForClient(paths_), "unix:short/d.sock");
  // Needed because create_symlink fails when the name is already taken.
  fs::remove(paths_.server_socket_file);
  fs::create_symlink(tmp_ / "short/d.sock", paths_.server_socket_file);
  EXPECT_EQ(GetAddressForClient(paths_),
            "unix:" + (tmp_ / "short/d.sock").string());
}

TEST_F(PathsTest, LauncherMustBeARegularFile) {
  fs::path launcher = tmp_ / "torvy";
  { std::ofstream(launcher) << "#!/bin/sh\n"; }
  // The execute bit lets the PATH search at the end accept the file as a program.
  fs::permissions(launcher, fs::perms::owner_all);
  fs::create_symlink(launcher, tmp_ / "link");
  fs::create_directories(tmp_ / "dir");
  struct Case {
    fs::path value;
    std::optional<fs::path> expected;
  };
  // A link to a regular file passes and is returned as the link, not as its target. A directory
  // and a missing path both give nothing.
  const Case cases[] = {
      {launcher, launcher},
      {tmp_ / "link", tmp_ / "link"},
      {tmp_ / "dir", std::nullopt},
      {tmp_ / "missing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.string());
    ScopedEnv a("TORVY_LAUNCHER_PATH", c.value.c_str());
    EXPECT_EQ(TryGetLauncherPath(), c.expected);
  }
  // Without the variable, "torvy" is looked up on the PATH.
  ScopedEnv a("TORVY_LAUNCHER_PATH", "");
  {
    // "dir" is empty, so this PATH holds no launcher.
    ScopedEnv b("PATH", (tmp_ / "dir").c_str());
    EXPECT_EQ(TryGetLauncherPath(), std::nullopt);
  }
  // The first entry has no "torvy", so the search has to go on to the second.
  ScopedEnv b("PATH", ((tmp_ / "dir").string() + ":" + tmp_.string()).c_str());
  EXPECT_EQ(TryGetLauncherPath(), launcher);
}

TEST_F(PathsTest, PinnedCliVersionComesFromTheCliBlockOfTheFile) {
  Paths paths;
  // The only field that ReadPinnedCliVersion uses; the rest of the struct can stay empty.
  paths.settings_dir = tmp_;
  struct Case {
    const char* text;  // nullptr: no file
    std::optional<std::string> pinned;
  } cases[] = {
      {"version: 0.1\ncli:\n  version: 1.22.2\n", "1.22.2"},
      {"version: 0.1\ncli: {version: 1.30.0, sha256: {}}\n", "1.30.0"},
      // No pin, in every way a file can lack one.
      {"version: 0.1\n", ""},
      {"version: 0.1\ncli:\n", ""},
      {"version: 0.1\ncli: {}\n", ""},
      {"version: 0.1\ncli: 1.22.2\n", ""},
      {"version: 0.1\ncli:\n  version: [1, 2]\n", ""},
      {"- a list\n", ""},
      {"", ""},
      // Nothing known: the file is missing or no YAML.
      {nullptr, std::nullopt},
      {"cli: {version: 1.0.0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(no file)" : c.text);
    // Clears the file of the previous case, so that the nullptr row really finds none. fs::remove
    // does not fail when there is nothing to remove, as in the first round.
    fs::remove(tmp_ / "torvy.yaml");
    if (c.text != nullptr) std::ofstream(tmp_ / "torvy.yaml") << c.text;
    EXPECT_EQ(ReadPinnedCliVersion(paths), c.pinned);
  }
}

}  // namespace
}  // namespace torvy::cli::config
