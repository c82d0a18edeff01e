// Runs a live progress display in a real terminal (tmux) and reads the
// screen while it runs and after it ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "torvy/base/process/test_program.h"

namespace torvy::cli::tui {
namespace {

std::string RunCommand(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"),
                                             pclose);
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
    output.append(buffer.data(), n);
  }
  return output;
}

class TmuxTest : public ::testing::Test {
 protected:
  void TearDown() override {
    RunCommand(Tmux("kill-server") + " 2>&1");
    std::filesystem::remove(hold_);
  }

  std::string Tmux(const std::string& arguments) {
    return "tmux -L " + socket_ + " " + arguments;
  }
  std::string Screen() { return RunCommand(Tmux("capture-pane -p")); }
  // Polls the screen until it contains `needle` (for at most 30 seconds);
  // returns the last screen.
  std::string WaitForScreen(const std::string& needle) {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string screen = Screen();
    while (screen.find(needle) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      screen = Screen();
    }
    return screen;
  }

  std::string socket_ = "torvy-tui-test-" + std::to_string(getpid());
  // The demo holds its last running step until this file exists.
  std::filesystem::path hold_ =
      std::filesystem::temp_directory_path() / (socket_ + ".go");
};

TEST_F(TmuxTest, LiveDisplayRedrawsInPlaceAndLeavesItsFinalFrame) {
  std::filesystem::remove(hold_);
  ASSERT_EQ(system((Tmux("new-session -d -x 100 -y 30 '") +
                    "TORVY_PROGRESS_DEMO_HOLD=" + hold_.string() + " " +
                    base::TestProgramPath(TORVY_PROGRESS_DEMO) + "'")
                       .c_str()),
            0);
  std::string running = WaitForScreen("↳ tool-");
  EXPECT_NE(running.find(" ↳ Tools\n"), std::string::npos) << running;
  EXPECT_NE(running.find("Installing "), std::string::npos) << running;
  std::ofstream(hold_).put('\n');

  std::string final_screen = WaitForScreen("demo finished");
  ASSERT_NE(final_screen.find("demo finished"), std::string::npos)
      << final_screen;
  // One progress line: every frame overwrote the one before.
  size_t first = final_screen.find("Installing");
  EXPECT_EQ(final_screen.find("Installing", first + 1), std::string::npos)
      << final_screen;
  EXPECT_EQ(first, 0u) << final_screen;
  std::string line = final_screen.substr(0, final_screen.find('\n'));
  EXPECT_EQ(line.rfind("Installing 100% [", 0), 0u) << line;
  EXPECT_NE(line.find("=>]  7/7  "), std::string::npos) << line;
  // The running jobs of earlier frames were erased, and the program's next
  // output follows right below the final frame.
  EXPECT_EQ(final_screen.find("↳"), std::string::npos) << final_screen;
  EXPECT_NE(final_screen.find(line + "\ndemo finished"), std::string::npos)
      << final_screen;
}

}  // namespace
}  // namespace torvy::cli::tui
