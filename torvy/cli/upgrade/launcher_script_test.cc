#include "torvy/cli/upgrade/launcher_script.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/execute.h"

namespace torvy::cli::upgrade {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class LauncherScriptTest : public ::testing::Test {
 protected:
  LauncherScriptTest() : dir_(base::AutoDeleteDir::Create("launcher_test")) {}

  fs::path Install(std::string_view text = LauncherText()) {
    return internal::InstallLauncher(text, launchers(), tools());
  }
  fs::path launchers() const { return dir_.path() / "cache" / "launchers"; }
  fs::path tools() const { return dir_.path() / "repo-cache" / "tools"; }
  fs::path link() const { return tools() / "torvy"; }

  base::AutoDeleteDir dir_;
};

TEST_F(LauncherScriptTest, FirstCallWritesTheFileAndTheLink) {
  const fs::path path = Install();
  EXPECT_EQ(path, launchers() / LauncherFileName(LauncherText()));
  EXPECT_TRUE(path.is_absolute());
  EXPECT_THAT(path.filename().string(),
              ::testing::MatchesRegex("torvy-[0-9a-f]{32}\\.sh"));
  EXPECT_EQ(ReadFile(path), LauncherText());
  EXPECT_TRUE(LauncherText().starts_with("#!/bin/bash\n"));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0110, 0110u);
  EXPECT_EQ(fs::read_symlink(link()), path);
  // Only the launcher itself is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(launchers()), {}), 1);
}

TEST_F(LauncherScriptTest, SecondCallTouchesNothing) {
  const fs::path path = Install();
  const auto written = fs::last_write_time(path);
  struct stat before {};
  ASSERT_EQ(::lstat(link().c_str(), &before), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Install(), path);
  EXPECT_EQ(fs::last_write_time(path), written);
  struct stat after {};
  ASSERT_EQ(::lstat(link().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(LauncherScriptTest, WhateverStandsAtTheLinkIsReplaced) {
  const fs::path old = Install("#!/bin/bash\necho old\n");
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"link to an older launcher", [] {}},
      {"regular file",
       [&] {
         fs::remove(link());
         WriteFile(link(), "not a link");
       }},
      {"directory",
       [&] {
         fs::remove_all(link());
         WriteFile(link() / "inside", "x");
       }},
      {"dangling link",
       [&] {
         fs::remove_all(link());
         fs::create_symlink(dir_.path() / "gone", link());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(link());
    fs::create_symlink(old, link());
    c.arrange();
    const fs::path path = Install();
    EXPECT_EQ(fs::read_symlink(link()), path);
  }
  // Older launchers stay.
  EXPECT_TRUE(fs::exists(old));
}

TEST_F(LauncherScriptTest, ExistingFileOfTheNameIsLeftAsItIs) {
  const fs::path path = launchers() / LauncherFileName(LauncherText());
  WriteFile(path, "changed by hand\n");
  EXPECT_EQ(Install(), path);
  EXPECT_EQ(ReadFile(path), "changed by hand\n");
}

TEST_F(LauncherScriptTest, ConcurrentCallersNeverLeaveTheLinkMissing) {
  Install();
  std::atomic<bool> done = false;
  std::atomic<int> missing = 0;
  std::thread reader([&] {
    while (!done) {
      if (!fs::is_symlink(fs::symlink_status(link()))) ++missing;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      const std::string text = fmt::format("#!/bin/bash\necho {}\n", i % 2);
      for (int round = 0; round < 200; ++round) Install(text);
    });
  }
  for (std::thread& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(missing, 0);
  // No temporary file or link is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tools()), {}), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(launchers()), {}), 3);
}

TEST_F(LauncherScriptTest, RunningProgramBecomesTheBuildOnlyWhereThereIsNone) {
  const fs::path program = dir_.path() / "bin" / "torvy";
  WriteFile(program, "mine");
  const fs::path build = dir_.path() / "cache" / "cli" / "1.22.2-linux-x86_64";
  ASSERT_TRUE(internal::LinkBuild(program, build));
  EXPECT_EQ(fs::read_symlink(build / "torvy"), program);
  EXPECT_FALSE(internal::LinkBuild(dir_.path() / "other", build));
  EXPECT_EQ(fs::read_symlink(build / "torvy"), program);

  // A downloaded build is kept; a link to a program that has gone is not.
  fs::remove(build / "torvy");
  WriteFile(build / "torvy", "downloaded");
  EXPECT_FALSE(internal::LinkBuild(program, build));
  EXPECT_EQ(ReadFile(build / "torvy"), "downloaded");
  fs::remove(build / "torvy");
  fs::create_symlink(dir_.path() / "gone", build / "torvy");
  EXPECT_TRUE(internal::LinkBuild(program, build));
  EXPECT_EQ(ReadFile(build / "torvy"), "mine");
}

// The launcher run through the link, in a repository that pins 1.22.2.
class LauncherRunTest : public LauncherScriptTest {
 protected:
  LauncherRunTest() {
    WriteFile(repo() / ".torvy" / "torvy.yaml",
              "version: 0.1\ncli:\n  version: 1.22.2\n");
    Install();
  }

  // A stand-in build that prints its arguments and launcher variables.
  void PlaceBuild(const std::string& version) {
    const fs::path program =
        cache() / "cli" / (version + "-linux-x86_64") / "torvy";
    WriteFile(program,
              "#!/bin/sh\necho \"$TORVY_LAUNCHER_VERSION|"
              "$TORVY_LAUNCHER_PATH|$*\"\n");
    fs::permissions(program, fs::perms(0755));
  }

  base::ExecutionResult Run(std::vector<std::string> args,
                            std::vector<std::string> env = {}) {
    base::ProcessEnvironment environment{
        "PATH=/usr/bin:/bin", "TORVY_CACHE=" + cache().string(),
        "HOME=" + dir_.path().string(), "TMPDIR=" + dir_.path().string(),
        // A closed port: the test never reaches a real release site.
        "TORVY_RELEASE_URL=http://127.0.0.1:1/releases/"};
    for (const std::string& entry : env) {
      environment.Set(base::EnvEntryName(entry), base::EnvEntryValue(entry));
    }
    args.insert(args.begin(), link().string());
    base::ExecuteOptions options;
    options.env = std::move(environment);
    options.run_from = repo().string();
    options.capture_stdout = true;
    options.capture_stderr = true;
    return base::Execute(args, options);
  }

  fs::path cache() const { return dir_.path() / "cache"; }
  fs::path repo() const { return dir_.path() / "repo"; }
};

TEST_F(LauncherRunTest, RunsThePinnedBuildWithItsArguments) {
  PlaceBuild("1.22.2");
  const base::ExecutionResult result = Run({"tools", "install", "a b"});
  EXPECT_EQ(result.exit_code, 0) << result.std_err;
  EXPECT_EQ(result.std_out,
            "1.2.7|" + link().string() + "|tools install a b\n");
}

TEST_F(LauncherRunTest, VersionFromTheEnvironmentOrACrlfFile) {
  PlaceBuild("2.0.0");
  EXPECT_THAT(Run({"x"}, {"TORVY_CLI_VERSION=2.0.0"}).std_out,
              HasSubstr("|x\n"));
  WriteFile(repo() / ".torvy" / "torvy.yaml",
            "version: 0.1\r\ncli:\r\n  version: 2.0.0\r\n");
  EXPECT_THAT(Run({"y"}).std_out, HasSubstr("|y\n"));
}

TEST_F(LauncherRunTest, FailsClearlyWithoutTheBuildOrTheVersion) {
  base::ExecutionResult missing = Run({"version"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.std_err,
              HasSubstr("Downloading Torvy 1.22.2... FAILED (see " +
                        dir_.path().string() + "/torvy-"));
  EXPECT_FALSE(fs::exists(cache() / "cli" / "1.22.2-linux-x86_64" / "torvy"));
  // Quiet launchers fail the same way; only the warning that the build
  // would go unchecked reaches the caller.
  base::ExecutionResult quiet = Run({"version"}, {"TORVY_LAUNCHER_QUIET=1"});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_EQ(quiet.std_err,
            "Warning: Torvy 1.22.2 is installed without checking its sha256: "
            ".torvy/torvy.yaml pins no cli sha256 for linux_x86_64.\n");

  WriteFile(repo() / ".torvy" / "torvy.yaml", "version: 0.1\n");
  base::ExecutionResult unpinned = Run({"version"});
  EXPECT_EQ(unpinned.exit_code, 1);
  EXPECT_THAT(unpinned.std_err,
              HasSubstr("Invalid .torvy/torvy.yaml, no cli version found."));
}

}  // namespace
}  // namespace torvy::cli::upgrade
