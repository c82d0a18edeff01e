#include "torvy/base/files/key_press.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>

namespace torvy::base {
namespace {

// A pseudo-terminal whose slave side is the listener's terminal.
class KeyPressListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int slave = -1;
    ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(tcgetattr(slave, &original_), 0);
    ASSERT_NE(original_.c_lflag & ICANON, 0u);
    terminal_.emplace(fdopen(slave, "r"), "pty");
  }
  void TearDown() override { close(master_); }

  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()),
              static_cast<ssize_t>(keys.size()));
  }

  termios Attributes() {
    termios now = {};
    EXPECT_EQ(tcgetattr(terminal_->Fileno(), &now), 0);
    return now;
  }

  int master_ = -1;
  termios original_ = {};
  std::optional<File> terminal_;
};

TEST_F(KeyPressListenerTest, DestroyedWithoutAKeyPress) {
  std::atomic<int> calls = 0;
  {
    KeyPressListener listener(*terminal_, ' ', [&] { ++calls; });
  }
  EXPECT_EQ(calls.load(), 0);
  const termios after = Attributes();
  EXPECT_EQ(after.c_lflag, original_.c_lflag);
  EXPECT_NE(after.c_lflag & ICANON, 0u);
}

TEST_F(KeyPressListenerTest, IgnoresOtherKeysAndFiresOnceOnTheWatchedOne) {
  std::atomic<int> calls = 0;
  std::promise<void> pressed;
  std::future<void> done = pressed.get_future();
  {
    KeyPressListener listener(*terminal_, ' ', [&] {
      if (++calls == 1) pressed.set_value();
    });
    Type("x");
    Type(" y\n");
    // A guard against a hang, not a speed check.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)),
              std::future_status::ready);
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Attributes().c_lflag, original_.c_lflag);
  // "x" and the space were consumed; what follows is left for the program.
  EXPECT_EQ(fgetc(terminal_->stream()), 'y');
}

TEST(KeyPressListenerPipeTest, WorksOnAPlainStreamAndSeesBufferedKeys) {
  // Regression: keys that arrive in one read (a paste) sit in the stream's
  // buffer, which poll(2) cannot see; the watched key among them must count.
  Pipe pipe;
  File input(fdopen(dup(pipe.read_fd()), "r"), "pipe");
  std::promise<void> pressed;
  std::future<void> done = pressed.get_future();
  KeyPressListener listener(input, 'q', [&] { pressed.set_value(); });
  ASSERT_EQ(write(pipe.write_fd(), "abq", 3), 3);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace torvy::base
