/*
 * Drives the file service through an in-process gRPC server and checks what its clients read. A
 * test opens streams with Open(), calls OnChanged() or Stop() directly on the service object, and
 * reads the responses back through gRPC. How reports are grouped into responses depends on timing,
 * so the tests compare the last state of a path rather than counting messages.
 */
#include "torvy/cli/files/service.h"

#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace torvy::cli::files {
namespace {

using proto::v1::WatchFilesRequest;
using proto::v1::WatchFilesResponse;

class FileServiceTest : public ::testing::Test {
 protected:
  FileServiceTest() {
    grpc::ServerBuilder builder;
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    stub_ = proto::v1::FileService::NewStub(
        server_->InProcessChannel(grpc::ChannelArguments()));
  }
  ~FileServiceTest() override {
    server_->Shutdown(std::chrono::system_clock::now());
  }

  // An open stream, known to the service once this returns.
  struct Stream {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<WatchFilesResponse>> reader;
  };
  std::unique_ptr<Stream> Open() {
    auto stream = std::make_unique<Stream>();
    // Bounds the blocking Read() calls: a report that never comes ends the stream after 20 seconds
    // instead of hanging the test.
    stream->context.set_deadline(std::chrono::system_clock::now() +
                                 std::chrono::seconds(20));
    stream->reader = stub_->WatchFiles(&stream->context, WatchFilesRequest());
    std::atomic<bool> seen = false;
    // The client's call returns before the handler has registered its stream, and OnChanged()
    // reaches only registered ones, so the report is repeated until one arrives.
    std::thread poke([&] {
      while (!seen) {
        service_->OnChanged({"ready"}, {}, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    WatchFilesResponse response;
    while (stream->reader->Read(&response)) {
      if (!response.modified().empty() && response.modified(0) == "ready") {
        break;
      }
    }
    seen = true;
    poke.join();
    // Pokes sent after the first one may still be pending.
    service_->OnChanged({}, {"ready"}, false);
    // The deletion drops a pending "ready" from the modified list, so once it is read no poke is
    // left in this stream.
    while (stream->reader->Read(&response)) {
      if (!response.deleted().empty()) break;
    }
    return stream;
  }

  // Declared before the server and so destroyed after it; handlers use the service until the
  // server is gone.
  std::shared_ptr<Service> service_ = std::make_shared<Service>();
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<proto::v1::FileService::Stub> stub_;
};

// The state of each path after reading `count` paths' final reports.
std::map<std::string, std::string> ReadUntil(
    grpc::ClientReader<WatchFilesResponse>& reader, const std::string& last,
    bool* config_seen) {
  std::map<std::string, std::string> state;
  WatchFilesResponse response;
  while (state.count(last) == 0 && reader.Read(&response)) {
    EXPECT_FALSE(response.modified().empty() && response.deleted().empty());
    for (const std::string& path : response.modified()) {
      EXPECT_THAT(response.deleted(),
                  ::testing::Not(::testing::Contains(path)));
      state[path] = "modified";
    }
    for (const std::string& path : response.deleted()) state[path] = "deleted";
    *config_seen = *config_seen || response.config_updated();
  }
  return state;
}

TEST_F(FileServiceTest, EveryStreamGetsEveryReportInItsLatestState) {
  std::unique_ptr<Stream> first = Open();
  std::unique_ptr<Stream> second = Open();
  // Reports arrive faster than the streams take them, so they merge.
  service_->OnChanged({}, {}, true);  // no paths: nothing to send
  for (int i = 0; i < 200; ++i) {
    // f0, f10 and so on are deleted right after their change and must end as deleted. "shared" is
    // deleted for the last time at i = 190 and changed again up to 199, so it ends modified. Among
    // the reports with paths only that of i = 50 sets the flag, which must survive merging.
    service_->OnChanged({"f" + std::to_string(i), "shared"}, {}, i == 50);
    if (i % 10 == 0) {
      service_->OnChanged({}, {"f" + std::to_string(i), "shared"}, false);
    }
  }
  service_->OnChanged({"end"}, {}, false);
  for (Stream* stream : {first.get(), second.get()}) {
    bool config_seen = false;
    const std::map<std::string, std::string> state =
        ReadUntil(*stream->reader, "end", &config_seen);
    for (int i = 0; i < 200; ++i) {
      SCOPED_TRACE(i);
      const auto found = state.find("f" + std::to_string(i));
      ASSERT_NE(found, state.end());
      EXPECT_EQ(found->second, i % 10 == 0 ? "deleted" : "modified");
    }
    EXPECT_EQ(state.at("shared"), "modified");
    EXPECT_TRUE(config_seen);
  }
}

TEST_F(FileServiceTest, StopEndsOpenStreamsWithOk) {
  std::unique_ptr<Stream> stream = Open();
  const auto start = std::chrono::steady_clock::now();
  service_->Stop();
  WatchFilesResponse response;
  while (stream->reader->Read(&response)) {
  }
  EXPECT_TRUE(stream->reader->Finish().ok());
  // Far below the 20-second deadline of the call, so the deadline cannot be what ended the stream.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FileServiceTest, CancelledStreamEndsAndLeavesTheOthers) {
  std::unique_ptr<Stream> cancelled = Open();
  std::unique_ptr<Stream> open = Open();
  cancelled->context.TryCancel();
  WatchFilesResponse response;
  while (cancelled->reader->Read(&response)) {
  }
  EXPECT_EQ(cancelled->reader->Finish().error_code(),
            grpc::StatusCode::CANCELLED);
  // The cancelled call's handler may still be registered, since it looks at cancellation about
  // once a second; the report must reach the open stream either way.
  service_->OnChanged({"after"}, {}, false);
  bool config_seen = false;
  EXPECT_EQ(ReadUntil(*open->reader, "after", &config_seen).at("after"),
            "modified");
}

}  // namespace
}  // namespace torvy::cli::files
