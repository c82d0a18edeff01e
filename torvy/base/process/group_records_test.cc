#include "torvy/base/process/group_records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/child_process.h"

extern char** environ;

namespace torvy::base {
namespace {

// `sleep 100` leading a process group of its own.
pid_t StartGroupLeader() {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  char sleep[] = "sleep";
  char seconds[] = "100";
  char* argv[] = {sleep, seconds, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawnp(&pid, "sleep", nullptr, &attributes, argv, environ),
            0);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// A child started in a group of its own finds its record already written
// as its program starts, so a parent killed at once still leaves it; the
// sweep ends that group and no other.
TEST(GroupRecordsTest, TheChildsOwnRecordEndsItsGroupAndOnlyIt) {
  AutoDeleteDir dir = AutoDeleteDir::Create();
  const std::filesystem::path records = dir.path() / "groups";
  SetGroupRecordDirectory(records);
  const std::string record_dir = GroupRecordDirectory().native();
  SetGroupRecordDirectory({});
  ASSERT_EQ(record_dir, records.native());

  // The shell checks its record, then becomes the group's long-lived leader.
  std::string program = "/bin/sh";
  std::string minus_c = "-c";
  std::string script = "test -s \"$1/$$\" && exec sleep 100";
  std::string name = "sh";
  std::string directory = record_dir;
  char* argv[] = {program.data(), minus_c.data(),   script.data(),
                  name.data(),    directory.data(), nullptr};
  process_internal::ChildSetupValues setup;
  setup.new_process_group = true;
  setup.group_record_dir = record_dir.c_str();
  process_internal::ChildProcess recorded(program.c_str(), argv, environ,
                                          setup);
  const pid_t other = StartGroupLeader();

  // The shell has either found its record and become `sleep`, or ended.
  const std::string stat = "/proc/" + std::to_string(recorded.pid()) + "/stat";
  for (;;) {
    std::ifstream file(stat);
    std::string text((std::istreambuf_iterator<char>(file)),
                     std::istreambuf_iterator<char>());
    if (text.find("(sleep) ") != std::string::npos ||
        text.find(") Z ") != std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(EndRecordedGroups(records), 1);
  const int status = recorded.Wait(std::nullopt);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(std::filesystem::is_empty(records));
  EXPECT_EQ(kill(other, 0), 0);
  kill(other, SIGTERM);
  waitpid(other, nullptr, 0);
}

TEST(GroupRecordsTest, AGroupIdReusedByAnotherProgramIsLeftAlone) {
  AutoDeleteDir dir = AutoDeleteDir::Create();
  const pid_t reused = StartGroupLeader();
  // A record from a leader that had the same pid but started at boot.
  std::ofstream(dir.path() / std::to_string(reused))
      << "1 " << getsid(0) << "\n";
  EXPECT_EQ(EndRecordedGroups(dir.path()), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / std::to_string(reused)));
  EXPECT_EQ(kill(reused, 0), 0);
  kill(reused, SIGTERM);
  waitpid(reused, nullptr, 0);
}

}  // namespace
}  // namespace torvy::base
