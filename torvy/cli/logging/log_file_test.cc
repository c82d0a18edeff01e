/*
 * Tests the rotated names and the log file sink against real files in temporary directories. The
 * sink is driven through a logger with a bare pattern, so file contents can be compared exactly.
 * Sharing is tested with forked processes that write one file at once; the other tests remove the
 * file or plant links, directories and pipes where the sink expects its own file, then check what
 * was refused and that a link's target kept its text.
 */
#include "torvy/cli/logging/log_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli::logging {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// With "%v" a line is just the message and a newline, which lets tests compare whole files and
// work out sizes. Level trace lets every record through.
std::shared_ptr<spdlog::logger> PlainLogger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("test", std::move(sink));
  logger->set_pattern("%v");
  logger->set_level(spdlog::level::trace);
  return logger;
}

TEST(LogFileTest, RotatedNamesKeepTheExtension) {
  // Only the last extension counts, so "a.b.log" gets its index after "a.b". A name that is all
  // stem, such as "plain" or ".log", gets it at the end.
  const struct {
    const char* path;
    size_t index;
    const char* want;
  } cases[] = {
      {"/l/cli.log", 1, "/l/cli.1.log"},
      {"/l/startup.log", 3, "/l/startup.3.log"},
      {"/l/a.b.log", 2, "/l/a.b.2.log"},
      {"/l/plain", 1, "/l/plain.1"},
      {"/l/.log", 1, "/l/.log.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(RotatedLogPath(c.path, c.index), fs::path(c.want));
  }
}

// Processes sharing one file each roll it over on their own; the limit must
// hold for every file and no record may be torn or mixed with another.
TEST(LogFileTest, ProcessesSharingTheFileKeepItsLimit) {
  const base::AutoDeleteDir dir = base::AutoDeleteDir::Create("logfile");
  const fs::path path = dir.path() / "shared.log";
  // A record is 103 bytes with its newline, so 194 fit in one file. The 2400 records of all
  // children fill twelve files and leave 72 lines in a thirteenth, so the older files are replaced
  // many times over.
  constexpr size_t kLimit = 20'000;
  constexpr int kProcesses = 6;
  constexpr int kRecords = 400;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        // The sink must be made after the fork: a lock descriptor inherited from the parent would
        // share one flock among the children, and they would not exclude each other.
        auto logger = PlainLogger(MakeLogFileSink(path, kLimit, 3));
        for (int i = 0; i < kRecords; ++i) {
          logger->info("process {} record {:04} {}", p, i,
                       std::string(80, 'x'));
        }
      } catch (...) {
        // spdlog catches what a sink throws while logging, so this mainly reports a sink that
        // could not be made.
        code = 1;
      }
      // _exit() keeps the child from going on with the test or running the parent's exit handlers.
      _exit(code);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::regex record(R"(process \d record \d{4} x{80})");
  size_t lines = 0;
  for (const fs::path& file :
       {path, RotatedLogPath(path, 1), RotatedLogPath(path, 2),
        RotatedLogPath(path, 3)}) {
    SCOPED_TRACE(file.native());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_LE(fs::file_size(file), kLimit);
    std::istringstream in(ReadFile(file));
    for (std::string line; std::getline(in, line); ++lines) {
      ASSERT_TRUE(std::regex_match(line, record)) << line;
    }
  }
  EXPECT_FALSE(fs::exists(RotatedLogPath(path, 4)));
  // The four files hold close to four limits' worth of whole records.
  EXPECT_GT(lines, 3 * kLimit / 110);
}

TEST(LogFileTest, AFileRemovedUnderTheSinkIsCreatedAgain) {
  const base::AutoDeleteDir dir = base::AutoDeleteDir::Create("logfile");
  const fs::path path = dir.path() / "x.log";
  auto logger = PlainLogger(MakeLogFileSink(path, 1000, 1));
  logger->info("first");
  fs::remove(path);
  // The sink still holds the removed file open. It finds nothing at the path and creates a new
  // file, so "first" is gone with the old one.
  logger->info("second");
  EXPECT_EQ(ReadFile(path), "second\n");
}

TEST(LogFileTest, OnlyARegularFileOfOursIsOpened) {
  const base::AutoDeleteDir dir = base::AutoDeleteDir::Create("logfile");
  const fs::path target = dir.path() / "target";
  std::ofstream(target) << "keep\n";
  const struct {
    const char* name;
    void (*plant)(const fs::path& log, const fs::path& target);
  } cases[] = {
      {"link as the file",
       [](const fs::path& log, const fs::path& target) {
         fs::create_symlink(target, log);
       }},
      {"link as the lock",
       [](const fs::path& log, const fs::path& target) {
         fs::create_symlink(target, log.native() + ".lock");
       }},
      {"directory",
       [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
      {"pipe",
       [](const fs::path& log, const fs::path&) {
         // If the sink opened this pipe in blocking mode, it would wait for a reader and hang the
         // test.
         ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new name for each case keeps a planted object or a leftover lock file from affecting the
    // next one.
    const fs::path log = dir.path() / ("case" + std::to_string(n++) + ".log");
    c.plant(log, target);
    EXPECT_ANY_THROW(MakeLogFileSink(log, 1000, 1));
  }
  EXPECT_EQ(ReadFile(target), "keep\n");
}

// A link planted where the file rolls over is refused too, not followed.
TEST(LogFileTest, RolloverNeverFollowsALinkPlantedAtThePath) {
  const base::AutoDeleteDir dir = base::AutoDeleteDir::Create("logfile");
  const fs::path path = dir.path() / "x.log";
  const fs::path target = dir.path() / "target";
  std::ofstream(target) << "keep\n";
  auto logger = PlainLogger(MakeLogFileSink(path, 1000, 1));
  // The refused reopen below reaches spdlog as an exception from the sink; the empty handler keeps
  // its report off standard error.
  logger->set_error_handler([](const std::string&) {});
  logger->info("first");
  fs::remove(path);
  fs::create_symlink(target, path);
  // The link's inode differs from the open file's, so the sink reopens the path and O_NOFOLLOW
  // makes that fail. The record is dropped.
  logger->info("second");
  EXPECT_EQ(ReadFile(target), "keep\n");
}

}  // namespace
}  // namespace torvy::cli::logging
