// The live progress display of client commands that wait on daemon streams
// (check, fmt, init, installs, upgrades). Stream consumers handed out here
// read the responses, each carrying a torvy.proto.v1.ExecutionStatus (one of
// changes only is merged into the shown one), and a render thread redraws the
// display every 200 ms (30 s with CI progress) until every expected stream has
// ended, then leaves a final frame.
//
// "--no-progress" draws nothing; "--ci-progress" draws rarely and never
// erases; with neither, frames are drawn only when standard output is a
// terminal.
//
// Example:
//   ProgressBarProvider progress(2, "Checking", ci_progress, no_progress);
//   auto [status, start] =
//       progress.GrpcStatusStreamConsumer<StartResponse>(true)(&context,
//                                                              *reader);
#pragma once

#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/tui/element.h"
#include "torvy/cli/tui/terminal.h"

namespace torvy::proto::v1 {
class ExecutionStatus;
}  // namespace torvy::proto::v1

namespace torvy::cli::tui {

// Reads a server stream to its end and returns its final status and the
// last response.
template <typename Response>
using StreamConsumer = std::function<std::pair<grpc::Status, Response>(
    grpc::ClientContext*, grpc::ClientReaderInterface<Response>&)>;

class ProgressBarProvider {
 public:
  // Starts the render thread at once. `streams` is the number of streams
  // the display waits for; `title` starts the progress line.
  ProgressBarProvider(
      std::uint64_t streams, std::string title, bool ci_progress,
      bool no_progress,
      std::shared_ptr<Terminal> terminal = StandardOutputTerminal());
  // Ends the display after its final frame.
  ~ProgressBarProvider();
  ProgressBarProvider(const ProgressBarProvider&) = delete;
  ProgressBarProvider& operator=(const ProgressBarProvider&) = delete;

  // After the display stopped, starts a fresh one for one stream; does
  // nothing while it runs.
  void Restart();

  // A consumer that draws each response's `status`; `extra` gives lines
  // shown above the progress line for the latest response. With
  // `check_status` a failed final status is thrown by ExpectOkOrThrow, after
  // the stream has been counted as ended.
  template <typename Response>
  StreamConsumer<Response> GrpcStatusStreamConsumer(
      bool check_status, std::function<Elements(const Response&)> extra = {}) {
    return [this, check_status, extra = std::move(extra)](
               grpc::ClientContext*,
               grpc::ClientReaderInterface<Response>& reader) {
      Restart();
      Response response;
      Response last;
      while (reader.Read(&response)) {
        std::optional<Elements> lines;
        if (extra) lines = extra(response);
        Update(response.status(), std::move(lines));
        // Each read parses anew into `response`, so a swap keeps the last
        // without copying it (a first status lists every job of the run).
        last.Swap(&response);
      }
      grpc::Status status = reader.Finish();
      EndStream();
      if (check_status) base::ExpectOkOrThrow(status);
      return std::pair<grpc::Status, Response>(std::move(status),
                                               std::move(last));
    };
  }

  // A consumer that reads every message into `response`, which must outlive
  // it, and draws its `status`.
  template <typename Response>
  StreamConsumer<Response> GrpcStatusStreamReader(Response& response,
                                                  bool check_status) {
    return [this, &response, check_status](
               grpc::ClientContext*,
               grpc::ClientReaderInterface<Response>& reader) {
      Restart();
      while (reader.Read(&response)) Update(response.status(), std::nullopt);
      grpc::Status status = reader.Finish();
      EndStream();
      if (check_status) base::ExpectOkOrThrow(status);
      return std::pair<grpc::Status, Response>(std::move(status), response);
    };
  }

  // Asks the display to end as if every stream had ended.
  void Finish();
  // Blocks until the final frame has been drawn, so that later output does
  // not interleave with the display.
  void WaitForStop();

 private:
  void Update(const ::torvy::proto::v1::ExecutionStatus& status,
              std::optional<Elements> extra);
  void EndStream();
  void StartThread();
  void RenderLoop();
  // Draws the next frame; the caller holds status_mutex_ shared.
  void DrawFrame(const Elements& extra, bool keep_erase);

  std::atomic<std::uint64_t> total_streams_;
  std::string title_;
  bool ci_progress_;
  bool no_progress_;
  std::shared_ptr<Terminal> terminal_;
  std::uint64_t frame_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::string erase_;
  std::unique_ptr<::torvy::proto::v1::ExecutionStatus> status_;
  Elements extra_;
  std::shared_mutex status_mutex_;
  std::mutex finish_mutex_;
  std::condition_variable finish_cv_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  std::atomic<std::uint64_t> finished_streams_ = 0;
  std::atomic<bool> stopped_ = false;
  std::thread thread_;

  // Without the display, a preparation (an install, a download) that takes
  // long is still said, on standard error: what is being waited for, and
  // for how long so far. By "group: job", when each began running and
  // when it was last said.
  struct SlowJob {
    std::string shown;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point said{};
  };
  void TrackPreparations(const ::torvy::proto::v1::ExecutionStatus& status);
  void SaySlowPreparations();
  std::mutex slow_mutex_;
  std::map<std::string, SlowJob> slow_jobs_;
};

}  // namespace torvy::cli::tui
