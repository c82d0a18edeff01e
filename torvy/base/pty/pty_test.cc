#include "torvy/base/pty/pty.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::base::posix {
namespace {

using std::chrono::milliseconds;

// Collects a pty's output and waits for texts in it.
class Output {
 public:
  Pty::ReadCallback Callback() {
    return [this](std::shared_ptr<std::string> chunk) {
      std::lock_guard lock(mutex_);
      if (chunk->empty() || chunk->size() > 4096) bad_chunk_ = true;
      text_ += *chunk;
      changed_.notify_all();
    };
  }

  bool WaitFor(const std::string& needle,
               milliseconds timeout = milliseconds(10000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(
        lock, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  bool bad_chunk() {
    std::lock_guard lock(mutex_);
    return bad_chunk_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool bad_chunk_ = false;
};

void Type(Pty& pty, const std::string& text) {
  absl::StatusOr<size_t> written = pty.WriteSync(text);
  ASSERT_TRUE(written.ok()) << written.status();
  EXPECT_EQ(*written, text.size());
}

TEST(PtyTest, ShellTakesInputPrintsOutputResizesAndExits) {
  // Declared first so that it outlives the pty's I/O thread.
  Output output;
  PtyImpl pty({}, "sh");
  pty.AddReadCallback(output.Callback());
  // The arithmetic shows the shell ran the line, not just echoed it.
  Type(pty, "echo hello-$((6*7))\n");
  EXPECT_TRUE(output.WaitFor("hello-42")) << output.text();

  struct {
    std::uint16_t columns, rows;
    std::string expected;
  } sizes[] = {{100, 100, "size=100 100"}, {120, 40, "size=40 120"}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.expected);
    pty.Resize(size.columns, size.rows);
    Type(pty, "echo size=$(stty size)\n");
    EXPECT_TRUE(output.WaitFor(size.expected)) << output.text();
  }

  Type(pty, "head -c 20000 /dev/zero | tr '\\0' x; echo; echo done-big\n");
  EXPECT_TRUE(output.WaitFor("done-big\r\n")) << output.text().size();
  EXPECT_FALSE(output.bad_chunk());

  Type(pty, "exit 3\n");
  EXPECT_EQ(pty.Wait(), 3);
  // Collected once; asking again gives the same code without blocking.
  EXPECT_EQ(pty.Wait(), 3);
}

TEST(PtyTest, ExitCodeSurvivesTheTerminalClosingFirst) {
  PtyImpl pty({}, "sh");
  Type(pty, "exit 7\n");
  // Let the I/O thread see the closed terminal before anyone waits.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(pty.Wait(), 7);
}

TEST(PtyTest, ExitCodeSurvivesAShellThatExitsWellAfterItsTerminalCloses) {
  PtyImpl pty({}, "sh");
  // The terminal closes at once, the exit comes far later than a moment:
  // a shell killed for being slow would report 0, not its code.
  Type(pty,
       "exec sh -c 'exec </dev/null >/dev/null 2>&1; sleep 0.4; exit 5'\n");
  EXPECT_EQ(pty.Wait(), 5);
}

TEST(PtyTest, InheritedVariablesWinOverTheEnvironmentMap) {
  ASSERT_EQ(setenv("TORVY_PTY_TEST_KEEP", "parent", 1), 0);
  Output output;
  PtyImpl pty({{"TORVY_PTY_TEST_KEEP", "map"}, {"TORVY_PTY_TEST_NEW", "added"}},
              "sh");
  unsetenv("TORVY_PTY_TEST_KEEP");
  pty.AddReadCallback(output.Callback());
  Type(pty, "echo \"v=$TORVY_PTY_TEST_KEEP-$TORVY_PTY_TEST_NEW.\"\n");
  EXPECT_TRUE(output.WaitFor("v=parent-added.")) << output.text();
  Type(pty, "exit\n");
  EXPECT_EQ(pty.Wait(), 0);
}

TEST(PtyTest, CallbacksShareChunksAndLateCallbacksMissTheCurrentOne) {
  // What the callbacks touch is declared before the pty, so that the I/O
  // thread has ended before it goes.
  std::mutex mutex;
  std::vector<const std::string*> first_seen, second_seen, late_seen;
  std::condition_variable changed;
  bool registered = false;
  // Keep chunks alive so that their addresses stay unique.
  std::vector<std::shared_ptr<std::string>> kept;
  PtyImpl pty({}, "sh");
  pty.AddReadCallback([&](std::shared_ptr<std::string> chunk) {
    std::lock_guard lock(mutex);
    first_seen.push_back(chunk.get());
    if (!registered) {
      registered = true;
      pty.AddReadCallback([&](std::shared_ptr<std::string> late) {
        std::lock_guard lock(mutex);
        late_seen.push_back(late.get());
        changed.notify_all();
      });
    }
  });
  pty.AddReadCallback([&](std::shared_ptr<std::string> chunk) {
    std::lock_guard lock(mutex);
    second_seen.push_back(chunk.get());
  });
  pty.AddReadCallback([&](std::shared_ptr<std::string> chunk) {
    std::lock_guard lock(mutex);
    kept.push_back(chunk);
  });
  Type(pty, "echo one\n");
  std::this_thread::sleep_for(milliseconds(200));
  Type(pty, "echo two\n");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return !late_seen.empty(); }));
  }
  pty.Kill();
  std::lock_guard lock(mutex);
  // The shell's first output can arrive after the first callback took
  // effect but before the second did; from then on both get every chunk,
  // and the very same text.
  ASSERT_FALSE(second_seen.empty());
  ASSERT_GE(first_seen.size(), second_seen.size());
  EXPECT_TRUE(std::equal(second_seen.begin(), second_seen.end(),
                         first_seen.end() - second_seen.size()))
      << first_seen.size() << " chunks against " << second_seen.size();
  std::set<const std::string*> late(late_seen.begin(), late_seen.end());
  EXPECT_EQ(late.count(first_seen.front()), 0u);
}

TEST(PtyTest, KillStopsEverythingAndLaterCallsReturnAtOnce) {
  PtyImpl pty({}, "sh");
  pty.Kill();
  pty.Kill();
  EXPECT_EQ(pty.Wait(), 0);
  absl::StatusOr<size_t> written = pty.WriteSync("echo late\n");
  EXPECT_FALSE(written.ok());
}

TEST(PtyTest, KillReturnsOnlyAfterARunningCallbackHasFinished) {
  std::atomic<bool> entered = false, finished = false;
  PtyImpl pty({}, "sh");
  pty.AddReadCallback([&](std::shared_ptr<std::string>) {
    if (entered.exchange(true)) return;
    entered.notify_all();
    std::this_thread::sleep_for(milliseconds(300));
    finished = true;
  });
  Type(pty, "echo hi\n");
  entered.wait(false);
  pty.Kill();
  // Whatever the callback uses may be released now.
  EXPECT_TRUE(finished);
}

TEST(PtyTest, KillFromInsideACallbackReturns) {
  std::atomic<bool> killed = false;
  PtyImpl pty({}, "sh");
  pty.AddReadCallback([&](std::shared_ptr<std::string>) {
    if (killed) return;
    pty.Kill();
    killed = true;
    killed.notify_all();
  });
  Type(pty, "echo hi\n");
  killed.wait(false);
  EXPECT_EQ(pty.Wait(), 0);
  EXPECT_FALSE(pty.WriteSync("echo late\n").ok());
}

TEST(PtyTest, ShellIsFoundAlongThePathSkippingWhatCannotRun) {
  const AutoDeleteDir dir = AutoDeleteDir::Create("pty");
  const std::filesystem::path skipped = dir.path() / "a" / "torvy-pty-shell";
  const std::filesystem::path found = dir.path() / "b" / "torvy-pty-shell";
  for (const auto& [file, mode] :
       {std::pair{skipped, 0644}, std::pair{found, 0755}}) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\nexit 5\n";
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
  }
  const std::string old_path = std::getenv("PATH");
  setenv("PATH",
         fmt::format("{}:{}:{}", skipped.parent_path().native(),
                     found.parent_path().native(), old_path)
             .c_str(),
         1);
  PtyImpl pty({}, "torvy-pty-shell");
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(pty.Wait(), 5);
}

TEST(PtyTest, AShellThatCannotStartEnds) {
  PtyImpl pty({}, "/nonexistent/shell");
  EXPECT_EQ(pty.Wait(), 127);
}

}  // namespace
}  // namespace torvy::base::posix
