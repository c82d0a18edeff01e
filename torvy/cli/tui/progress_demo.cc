// Test-only program: drives a live progress display with a scripted install
// stream, then says so and idles, so that a terminal test can read the
// screen. Arguments: optional "--ci-progress" or "--no-progress". When
// TORVY_PROGRESS_DEMO_HOLD names a file, the stream holds its last running
// step until that file exists (at most a minute), so that a test on a busy
// machine cannot miss it.
#include <grpcpp/support/sync_stream.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "torvy/cli/daemon/proto/v1/service.pb.h"
#include "torvy/cli/tui/progress_bar.h"

namespace {

using torvy::cli::daemon::proto::v1::InstallResponse;

class ScriptedStream : public grpc::ClientReaderInterface<InstallResponse> {
 public:
  bool Read(InstallResponse* response) override {
    if (step_ == 7) return false;
    if (step_ == 6) Hold();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    response->Clear();
    auto* status = response->mutable_status();
    status->set_total(6);
    status->set_finished(step_);
    auto& jobs = *(*status->mutable_blocks())["Tools"].mutable_jobs();
    for (int i = step_; i < 6 && i < step_ + 2; ++i) {
      auto& job = jobs["tool" + std::to_string(i)];
      job.set_name("tool-" + std::to_string(i));
      job.set_status(torvy::proto::v1::STATUS_RUNNING);
    }
    ++step_;
    return true;
  }
  grpc::Status Finish() override { return grpc::Status::OK; }
  bool NextMessageSize(uint32_t* size) override {
    *size = 1 << 20;
    return true;
  }
  void WaitForInitialMetadata() override {}

 private:
  static void Hold() {
    const char* file = std::getenv("TORVY_PROGRESS_DEMO_HOLD");
    if (file == nullptr) return;
    for (int i = 0; i < 6000 && access(file, F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int step_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool ci = argc > 1 && std::strcmp(argv[1], "--ci-progress") == 0;
  bool none = argc > 1 && std::strcmp(argv[1], "--no-progress") == 0;
  {
    torvy::cli::tui::ProgressBarProvider progress(1, "Installing", ci, none);
    ScriptedStream stream;
    progress.GrpcStatusStreamConsumer<InstallResponse>(true)(nullptr, stream);
  }
  std::printf("demo finished\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
}
