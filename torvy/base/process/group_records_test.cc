#include "torvy/base/process/group_records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"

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

// Whether `pid` ended by SIGKILL, waiting for it to end.
bool Killed(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(GroupRecordsTest, ARecordedGroupIsEndedAndOnlyIt) {
  AutoDeleteDir dir = AutoDeleteDir::Create();
  const std::filesystem::path records = dir.path() / "groups";
  SetGroupRecordDirectory(records);
  const pid_t recorded = StartGroupLeader();
  const pid_t other = StartGroupLeader();
  RecordGroup(recorded);
  SetGroupRecordDirectory({});

  EXPECT_EQ(EndRecordedGroups(records), 1);
  EXPECT_TRUE(Killed(recorded));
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
