// Prints a landing state on a real terminal (tmux) and reads the screen:
// colours reach the terminal and columns line up, wide characters included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/process/test_program.h"
#include "torvy/cli/tui/element.h"

namespace torvy::cli::lint {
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class LandingStateTmuxTest : public ::testing::Test {
 protected:
  void TearDown() override { RunCommand(Tmux("kill-server") + " 2>&1"); }

  std::string Tmux(const std::string& arguments) const {
    return "tmux -L " + socket_ + " " + arguments;
  }
  // The screen as text, or with its styles as escape sequences.
  std::string Screen(bool styles) const {
    return RunCommand(Tmux(styles ? "capture-pane -p -e" : "capture-pane -p"));
  }
  std::string WaitForScreen(const std::string& needle) const {
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string screen = Screen(false);
    while (screen.find(needle) == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      screen = Screen(false);
    }
    return screen;
  }

  std::string socket_ = "torvy-lint-test-" + std::to_string(getpid());
};

TEST_F(LandingStateTmuxTest, ColoursAndAlignedColumns) {
  const std::string fixture =
      std::filesystem::absolute("testdata/landing_state/terminal.textpb");
  ASSERT_EQ(system((Tmux("new-session -d -x 100 -y 30 '") +
                    base::TestProgramPath(TORVY_LANDING_STATE_DEMO) + " " +
                    fixture + "'")
                       .c_str()),
            0);
  const std::string screen = WaitForScreen("demo finished");
  ASSERT_NE(screen.find("demo finished"), std::string::npos) << screen;

  // The code column starts at the same screen column on every row, also
  // after a message of two-column characters.
  std::vector<int> code_columns;
  for (const std::string& line : Lines(screen)) {
    const size_t code = line.find("ruff/");
    if (code == std::string::npos) continue;
    code_columns.push_back(tui::DisplayWidth(line.substr(0, code)));
  }
  ASSERT_EQ(code_columns.size(), 3u) << screen;
  EXPECT_EQ(code_columns[0], code_columns[1]) << screen;
  EXPECT_EQ(code_columns[1], code_columns[2]) << screen;
  EXPECT_NE(screen.find("src/全角.py:12:5\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  12:5  high    名前 'x' は未定義です  ruff/F821"),
            std::string::npos)
      << screen;

  const std::string styled = Screen(true);
  // Level colours: high red, medium magenta, the below-threshold one dim.
  EXPECT_NE(styled.find("\x1b[31mhigh"), std::string::npos) << styled;
  EXPECT_NE(styled.find("\x1b[35mmedium"), std::string::npos) << styled;
  EXPECT_NE(styled.find("\x1b[90mlow"), std::string::npos) << styled;
  // The summary's error line is bold bright red.
  EXPECT_NE(styled.find("✖ 2 new lint issues"), std::string::npos) << styled;
  EXPECT_NE(styled.find("\x1b[91m"), std::string::npos) << styled;
}

}  // namespace
}  // namespace torvy::cli::lint
