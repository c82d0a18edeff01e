/*
 * Calls RenderStatus and Gauge directly with fixed frame numbers and elapsed times, which makes
 * the output exact text. The RenderStatus tests read the frame back from a FakeTerminal, and some
 * also check the returned erase sequence, since the next frame depends on its row count.
 */
#include "torvy/cli/tui/render_status.h"

#include <gtest/gtest.h>

#include <string>

#include "torvy/cli/tui/fake_terminal.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::tui {
namespace {

using ::torvy::proto::v1::ExecutionStatus;

// The expected erase for an animated frame of this many rows; it has to match the bytes
// RenderStatus builds.
std::string EraseRows(int rows) {
  std::string erase = "\r\x1b[2K";
  for (int row = 1; row < rows; ++row) erase += "\x1b[1A\x1b[2K";
  return erase;
}

// Sub-task "a" runs and "b" is done in both variants; the flag changes only the job's own status.
ExecutionStatus SubTaskStatus(bool job_running) {
  ExecutionStatus status;
  status.set_finished(1);
  status.set_total(3);
  ::torvy::proto::v1::Job& job =
      (*(*status.mutable_blocks())["G"].mutable_jobs())["n"];
  job.set_name("N");
  job.set_status(job_running ? ::torvy::proto::v1::STATUS_RUNNING
                             : ::torvy::proto::v1::STATUS_NOT_STARTED);
  (*job.mutable_sub_tasks())["a"] = ::torvy::proto::v1::STATUS_RUNNING;
  (*job.mutable_sub_tasks())["b"] = ::torvy::proto::v1::STATUS_DONE;
  return status;
}

TEST(RenderStatusTest, DrawsGoldenFrameAndReturnsItsErase) {
  FakeTerminal terminal(true, {40, 30});
  // The title part takes 14 columns and the counts 13, which leaves 13 of the 40 for the bar: 12 *
  // 0.25 = 3 times "=", then ">". The 1.25 s print as 1.2 because the tie rounds to the even
  // digit.
  std::string erase = RenderStatus("Checking", SubTaskStatus(false), "<prev>",
                                   0, 1'250'000'000, true, 1, 0, {}, terminal);
  ASSERT_EQ(terminal.writes().size(), 1u);
  // 1 of 3 jobs plus one open stream: 1/4.
  EXPECT_EQ(terminal.writes()[0],
            "<prev>"
            "Checking 25% [===>         ]  1/4  1.2s\n"
            " ↳ G\n"
            "   ↳ N [a] ⠋\n"
            "\x1b[0G");
  // Bar, group, sub-task and the blank row that holds the cursor.
  EXPECT_EQ(erase, EraseRows(4));
}

TEST(RenderStatusTest, RunningJobGetsItsOwnLineAndSpinnerFollowsFrame) {
  FakeTerminal terminal(true, {40, 30});
  RenderStatus("Checking", SubTaskStatus(true), "", 3, 0, true, 1, 0, {},
               terminal);
  // Both spinners show the sign for frame 3. The job's own line comes first because "N" sorts
  // before "N [a]" within the same type.
  EXPECT_NE(terminal.writes()[0].find("   ↳ N ⠸\n   ↳ N [a] ⠸\n"),
            std::string::npos)
      << terminal.writes()[0];
}

TEST(RenderStatusTest, EndedStreamsCountAsWork) {
  FakeTerminal terminal(true, {80, 30});
  // The status is empty, so the counts come from the streams alone: one of two ended.
  RenderStatus("Installing", ExecutionStatus(), "", 0, 0, true, 2, 1, {},
               terminal);
  EXPECT_EQ(terminal.writes()[0].rfind("Installing 50% [", 0), 0u);
  EXPECT_NE(terminal.writes()[0].find("]  1/2  0.0s"), std::string::npos);
}

TEST(RenderStatusTest, WidthFollowsTheTerminalWithinLimits) {
  // The cases sit on both sides of each limit: 40 and 400 are used as they are, 39 and 401 fall
  // back to 120.
  struct {
    int columns;
    int width;
  } cases[] = {{30, 120}, {39, 120},  {40, 40},
               {80, 80},  {400, 400}, {401, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    FakeTerminal terminal(true, {c.columns, 30});
    RenderStatus("T", ExecutionStatus(), "", 0, 0, true, 1, 0, {}, terminal);
    std::string frame = terminal.writes()[0];
    std::string first_line = frame.substr(0, frame.find('\n'));
    // The line fills the width; only its closing blank is trimmed.
    EXPECT_EQ(DisplayWidth(first_line), c.width - 1) << first_line;
  }
}

TEST(RenderStatusTest, ExtraLinesComeFirstAndHeightIsCut) {
  // In full the frame has six rows: two extra lines, bar, group, sub-task and the blank. The erase
  // must cover only the three drawn, or it would clear lines above the frame.
  FakeTerminal terminal(true, {40, 3});
  std::string erase =
      RenderStatus("T", SubTaskStatus(false), "", 0, 0, true, 1, 0,
                   {Text("extra one"), Text("extra two")}, terminal);
  EXPECT_EQ(terminal.writes()[0].rfind("extra one\nextra two\nT 25% [", 0), 0u);
  EXPECT_EQ(erase, EraseRows(3));
}

TEST(RenderStatusTest, OutputThatIsNoTerminal) {
  // Animated frames are not drawn into files or pipes at all.
  FakeTerminal pipe(false, {0, 0});
  EXPECT_EQ(
      RenderStatus("T", ExecutionStatus(), "", 0, 0, true, 1, 0, {}, pipe), "");
  EXPECT_TRUE(pipe.writes().empty());
  // CI progress accumulates whole frames at 120 columns.
  EXPECT_EQ(
      RenderStatus("T", SubTaskStatus(false), "", 0, 0, false, 1, 0, {}, pipe),
      "");
  // One write in total, as the animated call before added none.
  ASSERT_EQ(pipe.writes().size(), 1u);
  std::string frame = pipe.writes()[0];
  // 120 columns less the trimmed closing blank.
  EXPECT_EQ(DisplayWidth(frame.substr(0, frame.find('\n'))), 119);
  EXPECT_NE(frame.find("   ↳ N [a] "), std::string::npos);
  // A file has no cursor to move: the frame is text alone.
  EXPECT_EQ(frame.find('\x1b'), std::string::npos) << frame;
}

TEST(RenderStatusTest, GaugeFillsByRatio) {
  // Four of the five cells scale with the ratio, so 0.5 gives two "="; 2.0 is clamped and draws
  // like 1.0.
  struct {
    float ratio;
    std::string bar;
  } cases[] = {
      {0.0f, ">    "}, {0.5f, "==>  "}, {1.0f, "====>"}, {2.0f, "====>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    Screen screen(5, 1);
    RenderInto(screen, std::make_shared<Gauge>(c.ratio));
    std::string bar;
    for (int x = 0; x < 5; ++x) bar += screen.At(x, 0).glyph;
    EXPECT_EQ(bar, c.bar);
  }
}

}  // namespace
}  // namespace torvy::cli::tui
