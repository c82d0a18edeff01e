/*
 * Replays the daemon's log records into a local spdlog logger. The constructor connects, picks the
 * logger and starts a thread running ReadLoop, then waits a limited time for the stream to begin.
 * The thread reads until the call ends, and the destructor forces that end by cancelling. The
 * call, level and logger are set before the thread starts and not replaced later, so it uses them
 * without the mutex.
 */
#include "torvy/cli/process/log_stream.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>

#include "torvy/cli/context/app_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/process/proto/v1/service.grpc.pb.h"

namespace torvy::cli::process {
namespace {

constexpr std::chrono::seconds kStartWait{5};

}  // namespace

DaemonLogStream::DaemonLogStream(context::AppContext& context,
                                 const Options& options,
                                 const std::string& target)
    : call_(std::make_unique<grpc::ClientContext>()),
      level_(context.options.log_level) {
  std::shared_ptr<grpc::Channel> channel =
      ConnectToDaemon(context, options).channel;
  if (target.empty()) {
    target_ = spdlog::default_logger();
  } else {
    target_ = spdlog::get(target);
    if (!target_) {
      throw std::runtime_error(fmt::format(
          "Requested target logger {} not registered with spdlog", target));
    }
  }
  try {
    reader_ = std::thread([this, channel] { ReadLoop(channel); });
  } catch (const std::system_error&) {
    throw std::runtime_error("thread constructor failed");
  }
  // A daemon that does not answer keeps no command waiting for its log.
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also covers a stream that began before this wait. A timeout is no error: the
  // constructor returns and the thread may still begin later.
  started_cv_.wait_for(lock, kStartWait, [this] { return started_.load(); });
}

DaemonLogStream::~DaemonLogStream() {
  // Cancelling makes a blocked Read return; without it the join could last as long as the daemon
  // keeps the stream open.
  call_->TryCancel();
  if (reader_.joinable()) reader_.join();
}

void DaemonLogStream::ReadLoop(std::shared_ptr<void> channel_holder) {
  auto channel = std::static_pointer_cast<grpc::Channel>(channel_holder);
  auto stub = proto::v1::ProcessService::NewStub(channel);
  proto::v1::StreamLogRequest request;
  // Levels travel one above spdlog's numbers, so debug, 1, is sent as 2; the loop below subtracts
  // the one again.
  request.set_level(static_cast<proto::v1::LogLevel>(level_ + 1));
  auto reader = stub->StreamLog(call_.get(), request);
  // The daemon sends its metadata once it streams this call's records (or
  // with the status of a call it refused): the command goes on only then,
  // so the records of its own requests are not lost.
  reader->WaitForInitialMetadata();
  {
    // Setting the flag under the mutex keeps it from falling between the constructor's check and
    // its sleep, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
  }
  started_cv_.notify_all();
  proto::v1::StreamLogResponse response;
  while (reader->Read(&response)) {
    const auto level =
        static_cast<spdlog::level::level_enum>(response.level() - 1);
    // A record below the logger's level still goes through when the logger collects a backtrace.
    if (!target_->should_log(level) && !target_->should_backtrace()) continue;
    spdlog::source_loc location;
    if (response.has_source_location()) {
      // source_loc holds bare pointers, while `response` is reused by the next Read. Elements of a
      // std::set do not move, so these pointers last as long as the set, and a repeated name is
      // stored once.
      location.filename =
          files_.insert(response.source_location().file()).first->c_str();
      location.funcname =
          functions_.insert(response.source_location().function())
              .first->c_str();
      location.line = response.source_location().line();
    }
    // Replayed with the daemon's time, on this reader thread.
    target_->log(std::chrono::system_clock::time_point(
                     std::chrono::microseconds(response.timestamp())),
                 location, level, spdlog::string_view_t(response.message()));
  }
  const grpc::Status status = reader->Finish();
  switch (status.error_code()) {
    case grpc::StatusCode::OK:
    // The usual end: the destructor cancelled, or the daemon is stopping and Service::StreamLog
    // returned this status.
    case grpc::StatusCode::CANCELLED:
      break;
    case grpc::StatusCode::UNAVAILABLE:
      CLI_LOG(warn,
              "Log stream disconnected (stream source likely terminated)");
      break;
    default:
      CLI_LOG(err, "RPC Failed {}; {}", static_cast<int>(status.error_code()),
              status.error_message());
  }
}

}  // namespace torvy::cli::process
