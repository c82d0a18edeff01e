// Installations in separate processes: killed midway, and racing for one
// directory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/download/path_lock.h"
#include "torvy/base/download/test_archives.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/process/test_program.h"

// POSIX leaves it to the program to declare this variable; it hands the test's own environment on
// to the child.
extern char** environ;

namespace torvy::base {
namespace {

namespace fs = std::filesystem;
using net::testing::TestHttpServer;
using ::testing::UnorderedElementsAre;

// A file that can't be opened gives an empty text, so a missing file shows up as a failed
// comparison.
std::string ReadInstalled(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One run of the install helper program, its output in a file.
class Child {
 public:
  // Only standard output goes to the file; errors of the helper still appear with those of the
  // test. The "1" is the helper's STRIP argument.
  Child(const fs::path& root, const std::string& url, const fs::path& output)
      : output_(output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // These strings are named locals because argv only points into them, and they have to live
    // until posix_spawn returns.
    const std::string root_text = root.string();
    const std::string child_program = TestProgramPath(TORVY_INSTALL_CHILD);
    std::vector<char*> argv = {const_cast<char*>(child_program.c_str()),
                               const_cast<char*>(root_text.c_str()),
                               const_cast<char*>(url.c_str()),
                               const_cast<char*>("1"), nullptr};
    const int rc = posix_spawn(&pid_, child_program.c_str(), &actions, nullptr,
                               argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error, and the id is unspecified after a failure, so it is reset to
    // keep the destructor from signalling some other process.
    if (rc != 0) pid_ = -1;
  }
  // Kills and reaps a child that is still running, so an assertion that leaves the test early
  // leaves no process behind.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }

  bool started() const { return pid_ > 0; }
  // The wait status.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the id may be given to another process. The destructor tests for a positive
    // value, as kill with -1 would signal every process it may reach.
    pid_ = -1;
    return status;
  }
  // SIGKILL can't be caught, so the helper runs no destructors or handlers and leaves its files as
  // a crash would. The id is kept, and Wait is still needed to collect the status.
  void Kill() { ::kill(pid_, SIGKILL); }
  std::string output() const { return ReadInstalled(output_); }

 private:
  pid_t pid_ = -1;
  fs::path output_;
};

template <typename Condition>
bool WaitFor(Condition condition) {
  // Polls for about ten seconds at most: 1000 rounds of 10 ms.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class InstallReliabilityTest : public ::testing::Test {
 protected:
  // Has to match the definition that the helper program builds: name "tool", one stripped
  // component, version "1.0" and the same URL. The directory name holds a digest of such fields,
  // so a difference would make the tests look in a directory that the helper doesn't use.
  VersionedDownload Resolved() {
    Download definition;
    definition.name = "tool";
    DownloadEntry entry;
    entry.url = server_.Url("/tool.tar.gz");
    entry.strip_components = 1;
    definition.downloads.push_back(entry);
    return VersionedDownload(cache_, definition, "1.0");
  }

  // Must stay above cache_, whose initializer uses it; members are initialized in the order of
  // declaration.
  AutoDeleteDir tmp_ = AutoDeleteDir::Create("reliability_test");
  const fs::path cache_ = tmp_.path() / "cache";
  const std::string archive_ = testing::TarGz(
      {{"tool-1.0/tool", "#!/bin/sh\n"}, {"tool-1.0/share/data", "d"}});
  TestHttpServer server_;
};

// The first helper is killed during its transfer. The second must find the directory unfinished,
// clear it and install from scratch.
TEST_F(InstallReliabilityTest, KilledInstallIsWipedAndDoneAgain) {
  // The first answer never comes in time; the second is prompt.
  server_.Script("/tool.tar.gz",
                 {{.body = archive_, .delay = std::chrono::seconds(60)},
                  {.body = archive_}});
  const VersionedDownload download = Resolved();
  const fs::path partial = download.dir() / "torvy_download";
  {
    Child child(cache_, server_.Url("/tool.tar.gz"), tmp_.path() / "out");
    ASSERT_TRUE(child.started());
    // Waits for both the request and the partial file, so the kill lands in the middle of the
    // download and not before the helper has begun.
    ASSERT_TRUE(WaitFor(
        [&] { return server_.request_count() == 1 && fs::exists(partial); }));
    child.Kill();
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(child.output(), "locked\n");
  }
  // Without a marker the leftovers don't count as an installation, which is why the second helper
  // prints "locked" and not "complete".
  EXPECT_FALSE(fs::exists(download.dir().string() + ".marker"));

  Child second(cache_, server_.Url("/tool.tar.gz"), tmp_.path() / "out2");
  const int status = second.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(second.output(), "locked\ninstalled\n");
  // One request from each helper, so the second attempt fetched the archive again.
  EXPECT_EQ(server_.request_count(), 2u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(download.dir())) {
    names.push_back(entry.path().filename().string());
  }
  // The exact list shows that the partial file is gone and that the leading "tool-1.0" was
  // stripped.
  EXPECT_THAT(names, UnorderedElementsAre("tool", "share"));
  EXPECT_EQ(ReadInstalled(download.dir() / "tool"), "#!/bin/sh\n");
  EXPECT_TRUE(fs::exists(download.dir().string() + ".marker"));
}

// Three helpers want the same directory. The one that gets the lock installs; the other two end up
// with a complete directory and return without a request of their own.
TEST_F(InstallReliabilityTest, RacingProcessesInstallOnce) {
  // Slow enough that the second process arrives during the download.
  server_.Serve("/tool.tar.gz",
                {.body = archive_, .delay = std::chrono::milliseconds(500)});
  const VersionedDownload download = Resolved();
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < 3; ++i) {
    children.push_back(
        std::make_unique<Child>(cache_, server_.Url("/tool.tar.gz"),
                                tmp_.path() / ("out" + std::to_string(i))));
    // Checked at once, since Wait on a child that didn't start would call waitpid with -1 and
    // could reap one of the others.
    ASSERT_TRUE(children.back()->started());
  }
  std::vector<std::string> outputs;
  for (auto& child : children) {
    const int status = child->Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    outputs.push_back(child->output());
  }
  // Any of the three may win, so the outputs are compared without regard to order.
  EXPECT_THAT(outputs, UnorderedElementsAre("locked\ninstalled\n", "complete\n",
                                            "complete\n"));
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(ReadInstalled(download.dir() / "tool"), "#!/bin/sh\n");
}

}  // namespace
}  // namespace torvy::base
