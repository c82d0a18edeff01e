#include "torvy/cli/actions/notification_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/proto/v1/notification.pb.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;
using cli::proto::v1::Notification;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

Notification Make(const std::string& id, const std::string& title) {
  Notification notification;
  notification.set_id(id);
  notification.set_title(title);
  notification.set_priority(cli::proto::v1::PRIORITY_HIGH);
  auto* command = notification.add_commands();
  command->set_title("Show");
  command->set_run("torvy actions history x");
  notification.mutable_full_timestamp()->set_seconds(1700000000);
  return notification;
}

std::vector<std::string> Titles(const std::vector<Notification>& list) {
  std::vector<std::string> titles;
  for (const auto& n : list) titles.push_back(n.title());
  return titles;
}

std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class NotificationManagerTest : public ::testing::Test {
 protected:
  base::AutoDeleteDir tmp_ = base::AutoDeleteDir::Create("notify");
  const fs::path dir_ = tmp_.path() / "repo" / "notifications";
};

TEST_F(NotificationManagerTest, WritesOneFilePerIdAndReplacesIt) {
  NotificationManager manager(dir_);
  ASSERT_TRUE(fs::is_directory(dir_));
  manager.Write(Make("lint-done", "first"));
  manager.Write(Make("lint-done", "second"));
  EXPECT_THAT(Files(dir_),
              UnorderedElementsAre("lint-done.yaml", "lint-done.yaml.lock"));
  const std::vector<Notification> read = manager.ReadFile();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].title(), "second");
  EXPECT_EQ(read[0].priority(), cli::proto::v1::PRIORITY_HIGH);
  ASSERT_EQ(read[0].commands_size(), 1);
  EXPECT_EQ(read[0].commands(0).run(), "torvy actions history x");
  EXPECT_EQ(read[0].full_timestamp().seconds(), 1700000000);
}

TEST_F(NotificationManagerTest, AnotherProcessReadsWhatOneWrote) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NotificationManager writer(dir_);
    writer.Write(Make("from-child", "written elsewhere"));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  NotificationManager reader(dir_);
  EXPECT_THAT(Titles(reader.ReadFile()), ElementsAre("written elsewhere"));
}

TEST_F(NotificationManagerTest, BrokenFilesAreRemovedOthersKept) {
  NotificationManager manager(dir_);
  manager.Write(Make("good", "kept"));
  std::ofstream(dir_ / "broken.yaml") << "title: [unclosed\n";
  std::ofstream(dir_ / "wrong.yaml") << "no_such_field: 1\n";
  // Swap and lock files are not notifications.
  std::ofstream(dir_ / "half.yaml.swp") << "title: x\n";
  std::ofstream(dir_ / "other.yaml.lock") << "";
  EXPECT_THAT(Titles(manager.ReadFile()), ElementsAre("kept"));
  EXPECT_FALSE(fs::exists(dir_ / "broken.yaml"));
  EXPECT_FALSE(fs::exists(dir_ / "wrong.yaml"));
  EXPECT_TRUE(fs::exists(dir_ / "half.yaml.swp"));
}

TEST_F(NotificationManagerTest, OnlySwapAndLockFilesReadAsNone) {
  NotificationManager manager(dir_);
  std::ofstream(dir_ / "a.yaml.swp") << "title: x\n";
  std::ofstream(dir_ / "a.yaml.lock") << "";
  EXPECT_TRUE(manager.ReadFile().empty());
}

TEST_F(NotificationManagerTest, FileThatFailsToReadIsKept) {
  NotificationManager manager(dir_);
  manager.Write(Make("good", "kept"));
  // A file that opens and locks but cannot be read: a pipe has no end to
  // seek to.
  ASSERT_EQ(mkfifo((dir_ / "io-error.yaml").c_str(), 0600), 0);
  base::LogCapture log;
  EXPECT_THAT(Titles(manager.ReadFile()), ElementsAre("kept"));
  EXPECT_TRUE(fs::is_fifo(dir_ / "io-error.yaml"));
  EXPECT_THAT(log.text(), HasSubstr("Could not read"));
  // A notification that cannot even be opened makes the read fail.
  fs::remove(dir_ / "io-error.yaml");
  fs::create_directory(dir_ / "dir.yaml");
  EXPECT_ANY_THROW(manager.ReadFile());
}

TEST_F(NotificationManagerTest, UnsafeIdsAreRefused) {
  NotificationManager manager(dir_);
  const fs::path outside = tmp_.path() / "repo" / "evil.yaml";
  std::ofstream(outside) << "title: keep me\n";
  base::LogCapture log;
  for (const std::string id :
       {"../evil", "a/b", ".hidden", "", "..", "x y", "tab\t"}) {
    SCOPED_TRACE(id);
    manager.Write(Make(id, "bad"));
    manager.Delete(id);
  }
  EXPECT_THAT(log.text(), HasSubstr("unsafe id '../evil'"));
  EXPECT_TRUE(manager.ReadFile().empty());
  EXPECT_TRUE(Files(dir_).empty());
  std::ifstream in(outside);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "title: keep me\n");

  // Dots, dashes and underscores inside an id are fine.
  manager.Write(Make("a.b_c-d", "ok"));
  EXPECT_THAT(Titles(manager.ReadFile()), ElementsAre("ok"));
}

TEST_F(NotificationManagerTest, ListenersHearWritesAndDeletes) {
  NotificationManager manager(dir_);
  int first = 0;
  int second = 0;
  NotificationListener a{[&] { ++first; }};
  NotificationListener b{[&] { ++second; }};
  manager.AddListener(&a);
  manager.AddListener(&b);
  manager.Write(Make("n1", "x"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  // No file, no call.
  manager.Delete("absent");
  EXPECT_EQ(first, 1);
  manager.Delete("n1");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 2);
  EXPECT_FALSE(fs::exists(dir_ / "n1.yaml"));
  manager.RemoveListener(&a);
  manager.Write(Make("n2", "x"));
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 3);

  // Alone, so that the set's order does not matter.
  manager.RemoveListener(&b);
  NotificationListener empty;
  manager.AddListener(&empty);
  EXPECT_THROW(manager.NotifyListeners(), std::bad_function_call);
  // The mutex was released: the manager still works.
  manager.RemoveListener(&empty);
  manager.AddListener(&b);
  manager.NotifyListeners();
  EXPECT_EQ(second, 4);
}

TEST_F(NotificationManagerTest, FailedWriteIsLoggedAndOthersStillWritten) {
  NotificationManager manager(dir_);
  // The swap file cannot be opened where a directory stands.
  fs::create_directory(dir_ / "blocked.yaml.swp");
  base::LogCapture log;
  manager.Write(Make("blocked", "x"));
  EXPECT_THAT(log.text(), HasSubstr("Error writing to " +
                                    (dir_ / "blocked.yaml").string()));
  EXPECT_THAT(log.text(), HasSubstr("Contents:\ncommands:"));
  EXPECT_FALSE(fs::exists(dir_ / "blocked.yaml"));
  manager.Write(Make("after", "y"));
  EXPECT_THAT(Titles(manager.ReadFile()), ElementsAre("y"));
}

TEST_F(NotificationManagerTest, ReadersNeverSeeHalfWrittenFiles) {
  NotificationManager manager(dir_);
  const std::string long_title(20000, 'x');
  manager.Write(Make("busy", long_title));
  std::atomic<bool> stop = false;
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&] {
      while (!stop) manager.Write(Make("busy", long_title));
    });
  }
  for (int i = 0; i < 200; ++i) {
    const std::vector<Notification> read = manager.ReadFile();
    ASSERT_EQ(read.size(), 1u);
    ASSERT_EQ(read[0].title(), long_title);
  }
  stop = true;
  for (auto& t : writers) t.join();
}

TEST_F(NotificationManagerTest, ReadingWhileOthersDeleteNeverFails) {
  NotificationManager manager(dir_);
  manager.Write(Make("stays", "x"));
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    while (!stop) {
      manager.Write(Make("churn", "y"));
      manager.Delete("churn");
    }
  });
  for (int i = 0; i < 300; ++i) {
    std::vector<Notification> read;
    ASSERT_NO_THROW(read = manager.ReadFile());
    ASSERT_FALSE(read.empty());
  }
  stop = true;
  churn.join();
}

}  // namespace
}  // namespace torvy::cli::actions
