#include "torvy/cli/process/service.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "torvy/cli/context/app_context.h"
#include "torvy/cli/heap_snapshot.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/grpc_sink.h"
#include "torvy/cli/sentry/reports.h"
#include "torvy/cli/sentry/user_output.h"

namespace torvy::cli::process {
namespace {

constexpr std::string_view kCancelled = "Deadline exceeeded or Client cancelled";

}  // namespace

Service::Service(context::AppContext& context, const DaemonIdentity& identity)
    : context_(context), identity_(identity), stop_(started_.get_future()) {}

Service::~Service() = default;

template <typename Body>
grpc::Status Service::Guard(const char* function, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::optional<std::filesystem::path> report_dir;
    if (context_.paths) report_dir = context_.paths->out_dir;
    return grpc::Status(
        grpc::StatusCode::INTERNAL,
        sentry::ExceptionToUserOutput(
            context_.options.output == context::OutputType::kJson, report_dir,
            e, {{sentry::SentryTag::kRpc, function}}, {}));
  }
}

void Service::SetStarted(StopFunction stop) {
  started_.set_value(std::move(stop));
}

grpc::Status Service::Shutdown(grpc::ServerContext*,
                               const proto::v1::ShutdownRequest*,
                               proto::v1::ShutdownResponse*) {
  return Guard(__PRETTY_FUNCTION__, [this] {
    // The server's shutdown waits for this call, so it runs elsewhere.
    std::thread([stop = stop_] {
      try {
        stop.get()();
      } catch (const std::exception& e) {
        CLI_LOG(warn, "Daemon server never started: {}", e.what());
      }
    }).detach();
    return grpc::Status::OK;
  });
}

grpc::Status Service::GetStatus(grpc::ServerContext*,
                                const proto::v1::GetStatusRequest*,
                                proto::v1::GetStatusResponse* response) {
  return Guard(__PRETTY_FUNCTION__, [&] {
    response->set_version(identity_.version);
    response->set_has_monitor(identity_.has_monitor);
    return grpc::Status::OK;
  });
}

grpc::Status Service::StreamLog(
    grpc::ServerContext* context, const proto::v1::StreamLogRequest* request,
    grpc::ServerWriter<proto::v1::StreamLogResponse>* writer) {
  return Guard(__PRETTY_FUNCTION__, [&] {
    std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    if (!logger) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          "Logging not enabled");
    }
    const spdlog::level::level_enum previous = logger->level();
    std::shared_ptr<GrpcSink> sink;
    for (const auto& candidate : logger->sinks()) {
      sink = std::dynamic_pointer_cast<GrpcSink>(candidate);
      if (sink) break;
    }
    if (!sink) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          "Log streaming not supported");
    }
    const int wanted = request->level() == proto::v1::LOG_LEVEL_UNSPECIFIED
                           ? spdlog::level::trace
                           : request->level() - 1;
    logger->set_level(static_cast<spdlog::level::level_enum>(wanted));
    sink->AddWriter(writer);
    struct Restore {
      ~Restore() {
        sink->RemoveWriter(writer);
        logger->set_level(previous);
      }
      std::shared_ptr<GrpcSink>& sink;
      grpc::ServerWriter<proto::v1::StreamLogResponse>* writer;
      std::shared_ptr<spdlog::logger>& logger;
      spdlog::level::level_enum previous;
    } restore{sink, writer, logger, previous};
    // A stopping daemon ends the stream itself: its shutdown must not wait
    // for a client that never cancels.
    while (!context->IsCancelled() && !stopping_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return grpc::Status(grpc::StatusCode::CANCELLED, std::string(kCancelled));
  });
}

grpc::Status Service::DumpMemorySnapshot(
    grpc::ServerContext*, const proto::v1::DumpMemorySnapshotRequest* request,
    proto::v1::DumpMemorySnapshotResponse*) {
  return Guard(__PRETTY_FUNCTION__, [&] {
    // Only a file name of the daemon's own directory: a caller must not make
    // the daemon write anywhere else; the client moves the file.
    const std::filesystem::path name =
        std::filesystem::path(request->path()).filename();
    if (name.empty() || name == "." || name == ".." || !context_.paths) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "Snapshot path must name a file");
    }
    WriteHeapSnapshot(context_.paths->repo_cache_dir / name);
    return grpc::Status::OK;
  });
}

}  // namespace torvy::cli::process
