/*
 * Runs scripted gRPC streams through ProgressBarProvider and checks the text that reaches a
 * FakeTerminal. A FakeReader plays the server: the provider pulls responses from it, and the tests
 * search the recorded writes. Drawing is not tied to reading, so tests that need a certain frame
 * block the stream in the reader's before_read hook until that frame is there. The counts in the
 * expected bars include the streams: a stream adds one to the total from the start and one to the
 * finished count when it ends.
 */
#include "torvy/cli/tui/progress_bar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "torvy/base/exceptions.h"
#include "torvy/cli/daemon/proto/v1/service.pb.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/tui/fake_terminal.h"
#include "torvy/cli/upgrade/proto/v1/upgrade.pb.h"

namespace torvy::cli::tui {
namespace {

using std::chrono::milliseconds;

// A server stream that hands out scripted responses, one per `pace`. With
// `before_read`, each read first calls it with the number of responses
// handed out so far instead of pausing.
template <typename Response>
class FakeReader : public grpc::ClientReaderInterface<Response> {
 public:
  FakeReader(std::deque<Response> responses, grpc::Status status,
             milliseconds pace = milliseconds(0),
             std::function<void(int)> before_read = nullptr)
      : responses_(std::move(responses)),
        status_(std::move(status)),
        pace_(pace),
        before_read_(std::move(before_read)) {}

  // The hook or the pause comes before the check for an empty queue, so it also runs on the read
  // that ends the stream. With three responses the hook gets 0, 1, 2 and then 3, and that last
  // call lets a test wait for the third response's frame before the stream closes.
  bool Read(Response* response) override {
    if (before_read_) {
      before_read_(handed_out_);
    } else {
      std::this_thread::sleep_for(pace_);
    }
    if (responses_.empty()) return false;
    *response = responses_.front();
    responses_.pop_front();
    ++handed_out_;
    return true;
  }
  // Returns the scripted status whether or not all responses were read.
  grpc::Status Finish() override { return status_; }
  // The interface leaves this pure virtual, so it needs a body; the size is a constant unrelated
  // to the scripted responses.
  bool NextMessageSize(uint32_t* size) override {
    *size = 1 << 20;
    return true;
  }
  void WaitForInitialMetadata() override {}

 private:
  std::deque<Response> responses_;
  grpc::Status status_;
  milliseconds pace_;
  std::function<void(int)> before_read_;
  int handed_out_ = 0;
};

// Waits until some write of `terminal` contains `text`; false when none did
// within 30 seconds (the display draws every 200 ms).
bool AwaitWrite(FakeTerminal& terminal, const std::string& text) {
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < give_up) {
    // Each round searches the writes from the first one on, so a frame that was drawn before this
    // call and erased since still counts.
    for (const std::string& write : terminal.writes()) {
      if (write.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

template <typename Response>
Response WithProgress(int finished, int total) {
  Response response;
  response.mutable_status()->set_finished(finished);
  response.mutable_status()->set_total(total);
  ::torvy::proto::v1::Job& job =
      (*(*response.mutable_status()->mutable_blocks())["Linters"]
            .mutable_jobs())["lint"];
  job.set_name("clang-tidy");
  job.set_status(finished < total ? ::torvy::proto::v1::STATUS_RUNNING
                                  : ::torvy::proto::v1::STATUS_DONE);
  return response;
}

// Spells out the bytes that RenderStatus returns for an animated frame of this many rows, so both
// must change together. Erase(3) clears the cursor's row, then twice moves up one row and clears
// it.
std::string Erase(int rows) {
  std::string erase = "\r\x1b[2K";
  for (int row = 1; row < rows; ++row) erase += "\x1b[1A\x1b[2K";
  return erase;
}

// Rows of a frame as written: what follows the erase, up to "\x1b[0G".
int Rows(const std::string& write, size_t erase_size) {
  // Newlines stand between rows with none after the last, so three newlines mean four rows.
  std::string frame = write.substr(erase_size);
  return static_cast<int>(std::count(frame.begin(), frame.end(), '\n')) + 1;
}

TEST(ProgressBarTest, FramesOverwriteEachOtherAndTheLastStays) {
  auto terminal = std::make_shared<FakeTerminal>(true, TerminalSize{80, 30});
  std::pair<grpc::Status, cli::lint::proto::v1::LintResponse> result;
  {
    // One stream is announced, so the two jobs below give a total of three.
    ProgressBarProvider progress(1, "Checking", false, false, terminal);
    // Each response stays current until a frame showed it, however late
    // the render thread runs on a busy machine.
    FakeReader<cli::lint::proto::v1::LintResponse> reader(
        {WithProgress<cli::lint::proto::v1::LintResponse>(0, 2),
         WithProgress<cli::lint::proto::v1::LintResponse>(1, 2),
         WithProgress<cli::lint::proto::v1::LintResponse>(2, 2)},
        grpc::Status::OK, milliseconds(0), [&](int handed_out) {
          // Before the first read there is no response whose frame could be awaited.
          if (handed_out == 0) return;
          // After n responses the latest one has finished = n - 1, which the extra line prints.
          // The text spans the line break, so it matches only if that line sits directly above the
          // bar.
          const std::string shown =
              "extra " + std::to_string(handed_out - 1) + "\nChecking ";
          EXPECT_TRUE(AwaitWrite(*terminal, shown)) << shown;
        });
    auto consume =
        progress.GrpcStatusStreamConsumer<cli::lint::proto::v1::LintResponse>(
            true, [](const cli::lint::proto::v1::LintResponse& response) {
              return Elements{Text(
                  "extra " + std::to_string(response.status().finished()))};
            });
    result = consume(nullptr, reader);
    progress.WaitForStop();
  }
  EXPECT_TRUE(result.first.ok());
  EXPECT_EQ(result.second.status().finished(), 2u);

  std::vector<std::string> writes = terminal->writes();
  // One frame for each of the three responses, which the hook waited for, plus the final one
  // without extra lines.
  ASSERT_GE(writes.size(), 4u);
  // Each frame starts by erasing exactly the rows of the one before.
  size_t erase_size = 0;
  // Starts at 1 since the first frame has nothing to erase. erase_size moves along with the loop
  // because a write's own erase is skipped before its rows are counted.
  for (size_t i = 1; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    std::string erase = Erase(Rows(writes[i - 1], erase_size));
    EXPECT_EQ(writes[i].rfind(erase, 0), 0u) << writes[i];
    erase_size = erase.size();
  }
  bool saw_running = false;
  for (const std::string& write : writes) {
    // One of two jobs with the stream still open is 1/3, shown as 33%.
    if (write.find("extra 1\nChecking 33% [") != std::string::npos &&
        write.find("   ↳ clang-tidy ") != std::string::npos) {
      saw_running = true;
    }
  }
  EXPECT_TRUE(saw_running);
  // The final frame: everything done, no extra lines, nothing running.
  std::string last = writes.back().substr(erase_size);
  EXPECT_EQ(last.rfind("Checking 100% [", 0), 0u) << last;
  // Two jobs plus the ended stream.
  EXPECT_NE(last.find("]  3/3  "), std::string::npos) << last;
  EXPECT_EQ(last.find("extra"), std::string::npos);
  EXPECT_EQ(last.find("↳"), std::string::npos);
}

// A status of changes only updates the jobs it carries and keeps the
// others: the job still running stays on the display.
TEST(ProgressBarTest, ChangesOnlyStatusIsMergedIntoTheShownOne) {
  using cli::lint::proto::v1::LintResponse;
  auto terminal = std::make_shared<FakeTerminal>(true, TerminalSize{80, 30});
  LintResponse full;
  full.mutable_status()->set_total(2);
  auto& block = (*full.mutable_status()->mutable_blocks())["Linters"];
  block.set_total(2);
  for (const char* name : {"clang-tidy", "pylint"}) {
    ::torvy::proto::v1::Job& job = (*block.mutable_jobs())[name];
    job.set_name(name);
    job.set_status(::torvy::proto::v1::STATUS_RUNNING);
  }
  LintResponse changes;
  changes.mutable_status()->set_changes_only(true);
  changes.mutable_status()->set_finished(1);
  changes.mutable_status()->set_total(2);
  auto& changed = (*changes.mutable_status()->mutable_blocks())["Linters"];
  changed.set_finished(1);
  changed.set_total(2);
  ::torvy::proto::v1::Job& done = (*changed.mutable_jobs())["clang-tidy"];
  done.set_name("clang-tidy");
  done.set_status(::torvy::proto::v1::STATUS_DONE);

  bool merged = false;
  {
    ProgressBarProvider progress(1, "Checking", false, false, terminal);
    FakeReader<LintResponse> reader(
        {full, changes}, grpc::Status::OK, milliseconds(0),
        [&](int handed_out) {
          // Two responses handed out means that the changes were read too. Blocking here keeps the
          // stream open, so the count stays at 1/3 while the loop looks for the merged frame.
          if (handed_out != 2) return;
          const auto give_up =
              std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!merged && std::chrono::steady_clock::now() < give_up) {
            for (const std::string& write : terminal->writes()) {
              // One finished job of two, plus a stream still open. The first status alone would
              // show 0/3, so a match means that the changes were applied.
              if (write.find("]  1/3  ") != std::string::npos) {
                merged = write.find("↳ pylint") != std::string::npos &&
                         write.find("↳ clang-tidy") == std::string::npos;
                // A frame with the right count but the wrong jobs leaves merged false, and the
                // search goes on until the time limit.
                if (merged) break;
              }
            }
            std::this_thread::sleep_for(milliseconds(5));
          }
        });
    progress.GrpcStatusStreamConsumer<LintResponse>(true)(nullptr, reader);
    progress.WaitForStop();
  }
  EXPECT_TRUE(merged);
}

TEST(ProgressBarTest, CiProgressAccumulatesFrames) {
  auto terminal = std::make_shared<FakeTerminal>(false, TerminalSize{0, 0});
  {
    // RenderStatus writes to an output that is no terminal only when it does not animate, which is
    // the mode the third argument selects here.
    ProgressBarProvider progress(1, "Installing", true, false, terminal);
    FakeReader<cli::daemon::proto::v1::InstallResponse> reader(
        {WithProgress<cli::daemon::proto::v1::InstallResponse>(1, 1)},
        grpc::Status::OK);
    progress.GrpcStatusStreamConsumer<cli::daemon::proto::v1::InstallResponse>(
        true)(nullptr, reader);
  }
  std::vector<std::string> writes = terminal->writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes.front().rfind("Installing ", 0), 0u);
  // One job plus one ended stream is 2/2.
  EXPECT_EQ(writes.back().rfind("Installing 100% [", 0), 0u);
  for (const std::string& write : writes) {
    // An erase sequence would mean that a frame tried to overwrite an earlier one.
    EXPECT_EQ(write.find("\x1b[2K"), std::string::npos) << write;
  }
}

TEST(ProgressBarTest, NoProgressDrawsNothingButStillConsumes) {
  auto terminal = std::make_shared<FakeTerminal>(true, TerminalSize{80, 30});
  // The fourth argument turns drawing off, even though the output is a terminal.
  ProgressBarProvider progress(1, "Installing", false, true, terminal);
  FakeReader<cli::lint::proto::v1::StartResponse> reader(
      {cli::lint::proto::v1::StartResponse()},
      grpc::Status(grpc::StatusCode::CANCELLED, "stop"));
  cli::lint::proto::v1::StartResponse last;
  last.set_session_id(0);
  FakeReader<cli::lint::proto::v1::StartResponse> second(
      {[] {
        cli::lint::proto::v1::StartResponse r;
        r.set_session_id(9);
        return r;
      }()},
      grpc::Status::OK);
  auto consume =
      progress.GrpcStatusStreamConsumer<cli::lint::proto::v1::StartResponse>(
          true);
  // The consumer hands a failed status back to its caller, whereas GrpcStatusStreamReader throws.
  EXPECT_EQ(consume(nullptr, reader).first.error_code(),
            grpc::StatusCode::CANCELLED);
  // A stopped display restarts for the next stream.
  auto [status, response] = consume(nullptr, second);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(response.session_id(), 9u);
  progress.WaitForStop();
  EXPECT_TRUE(terminal->writes().empty());
}

TEST(ProgressBarTest, FailedStreamThrowsAfterTheDisplayCountedIt) {
  auto terminal = std::make_shared<FakeTerminal>(true, TerminalSize{80, 30});
  ProgressBarProvider progress(1, "Upgrading", false, false, terminal);
  cli::upgrade::proto::v1::GetAvailableUpgradesResponse response;
  FakeReader<cli::upgrade::proto::v1::GetAvailableUpgradesResponse> reader(
      {WithProgress<cli::upgrade::proto::v1::GetAvailableUpgradesResponse>(1,
                                                                           4)},
      grpc::Status(grpc::StatusCode::INTERNAL, "daemon broke"));
  // This variant stores into response instead of returning a pair, so what arrived before the
  // failure is still there after the throw.
  auto read = progress.GrpcStatusStreamReader(response, true);
  EXPECT_THROW(
      {
        try {
          read(nullptr, reader);
        } catch (const base::UserException& e) {
          EXPECT_STREQ(e.what(), "daemon broke");
          // EXPECT_THROW looks only at the type, so the message is checked here and the exception
          // passed on.
          throw;
        }
      },
      base::UserException);
  EXPECT_EQ(response.status().finished(), 1u);
  // The stream counted as ended, so the display finishes by itself.
  progress.WaitForStop();
  // Read only after WaitForStop; earlier, the last write could still be a frame from the middle of
  // the stream.
  std::string last = terminal->writes().back();
  // One finished of four plus the ended stream: a failed stream counts as ended too.
  EXPECT_NE(last.find("]  2/5  "), std::string::npos) << last;
}

TEST(ProgressBarTest, TwoStreamsShareOneDisplay) {
  auto terminal = std::make_shared<FakeTerminal>(true, TerminalSize{80, 30});
  // Two streams are announced, so the end of the first one does not complete the display.
  ProgressBarProvider progress(2, "Checking", false, false, terminal);
  FakeReader<cli::lint::proto::v1::StartResponse> start(
      {cli::lint::proto::v1::StartResponse()}, grpc::Status::OK);
  FakeReader<cli::lint::proto::v1::LintResponse> lint(
      {WithProgress<cli::lint::proto::v1::LintResponse>(2, 2)},
      grpc::Status::OK, milliseconds(100));
  progress.GrpcStatusStreamConsumer<cli::lint::proto::v1::StartResponse>(true)(
      nullptr, start);
  progress.GrpcStatusStreamConsumer<cli::lint::proto::v1::LintResponse>(true)(
      nullptr, lint);
  progress.WaitForStop();
  std::string last = terminal->writes().back();
  EXPECT_NE(last.find("Checking 100% ["), std::string::npos) << last;
  // Two jobs plus two ended streams.
  EXPECT_NE(last.find("]  4/4  "), std::string::npos) << last;
}

}  // namespace
}  // namespace torvy::cli::tui
