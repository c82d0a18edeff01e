/*
 * Answers the daemon's process calls: shutdown, status, live log and heap snapshot. Handlers run
 * their bodies through Guarded, so a standard exception reaches the client as a status. Shutdown
 * uses a stopper that SetStopper delivers through a promise, so the request may come before the
 * stopper exists. StreamLog only registers its writer with the GrpcSink and holds the call open
 * until the client cancels or Stop sets the shared flag.
 */
#include "torvy/cli/process/service.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <thread>

#include "torvy/cli/context/app_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/grpc_sink.h"
#include "torvy/cli/process/heap_snapshot.h"
#include "torvy/cli/sentry/grpc/grpc.h"

namespace torvy::cli::process {
namespace {

// Bounds how long StreamLog sleeps before it looks again for a cancelled call or a stop.
constexpr auto kCancelPoll = std::chrono::milliseconds(10);

// Runs `body`, turning an escaping exception into INTERNAL; these handlers
// log nothing per call.
template <typename Body>
grpc::Status Guarded(context::AppContext& context, const char* handler,
                     Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return sentry::grpc::ExceptionToStatus(context, e, handler);
  }
}

}  // namespace

std::filesystem::path SnapshotDir(const config::Paths& paths) {
  return paths.repo_cache_dir / "snapshots";
}

// The shared future is taken from the promise here, so stopper_promise_ must be declared ahead of
// stopper_.
Service::Service(context::AppContext& context, const DaemonIdentity& identity)
    : context_(context),
      identity_(identity),
      stopper_(stopper_promise_.get_future().share()) {}

// A promise never kept breaks here, so waiting Shutdown threads wake.
Service::~Service() = default;

void Service::SetStopper(Stopper stopper) {
  // May be called once: a promise that already has its value throws std::future_error.
  stopper_promise_.set_value(std::move(stopper));
}

void Service::Stop() { stopping_ = true; }

grpc::Status Service::Shutdown(grpc::ServerContext*,
                               const proto::v1::ShutdownRequest*,
                               proto::v1::ShutdownResponse*) {
  return Guarded(context_, __PRETTY_FUNCTION__, [&] {
    // The thread gets its own copy of the future and does not touch the Service, which it may
    // outlive.
    std::shared_future<Stopper> stopper = stopper_;
    // The server's shutdown waits for this very call, so it cannot run on
    // the call's thread.
    std::thread([stopper] {
      try {
        // get() blocks until SetStopper has run, and the second call runs the stopper. A broken
        // promise throws here and is logged below.
        stopper.get()();
      } catch (const std::exception& e) {
        CLI_LOG(warn, "Daemon shutdown requested before it served: {}",
                e.what());
      }
    }).detach();
    // OK says that the request was accepted, not that the daemon has stopped; clients watch the
    // lock for that.
    return grpc::Status::OK;
  });
}

grpc::Status Service::GetStatus(grpc::ServerContext*,
                                const proto::v1::GetStatusRequest*,
                                proto::v1::GetStatusResponse* response) {
  return Guarded(context_, __PRETTY_FUNCTION__, [&] {
    response->set_version(identity_.version);
    response->set_has_monitor(identity_.has_monitor);
    if (identity_.pinned_version) {
      response->set_pinned_version(*identity_.pinned_version);
    }
    return grpc::Status::OK;
  });
}

grpc::Status Service::StreamLog(
    grpc::ServerContext* context, const proto::v1::StreamLogRequest* request,
    grpc::ServerWriter<proto::v1::StreamLogResponse>* writer) {
  return Guarded(context_, __PRETTY_FUNCTION__, [&] {
    std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
    if (!logger) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "Logging not enabled");
    }
    // Read before the level is changed, so that Restore can put it back.
    const spdlog::level::level_enum previous = logger->level();
    std::shared_ptr<GrpcSink> sink;
    for (const spdlog::sink_ptr& candidate : logger->sinks()) {
      sink = std::dynamic_pointer_cast<GrpcSink>(candidate);
      if (sink) break;
    }
    if (!sink) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          "Log streaming not supported");
    }
    // An unspecified level asks for everything. The number is one above spdlog's, so a requested 2
    // sets level 1, debug.
    const int wanted = request->level() == proto::v1::LOG_LEVEL_UNSPECIFIED
                           ? proto::v1::LOG_LEVEL_TRACE
                           : request->level();
    logger->set_level(static_cast<spdlog::level::level_enum>(wanted - 1));
    sink->AddWriter(writer);
    // Its destructor runs on every way out, exceptions included. The writer belongs to this call
    // and must leave the sink before the handler returns, or the sink would write through a dead
    // pointer.
    struct Restore {
      std::shared_ptr<spdlog::logger>& logger;
      std::shared_ptr<GrpcSink>& sink;
      GrpcSink::Writer* writer;
      spdlog::level::level_enum level;
      ~Restore() {
        sink->RemoveWriter(writer);
        logger->set_level(level);
      }
    } restore{logger, sink, writer, previous};
    // Also ends when the daemon stops, so an attached client never holds
    // up its shutdown.
    while (!context->IsCancelled() && !stopping_) {
      std::this_thread::sleep_for(kCancelPoll);
    }
    return grpc::Status(grpc::StatusCode::CANCELLED,
                        "Deadline exceeeded or Client cancelled");
  });
}

grpc::Status Service::DumpMemorySnapshot(
    grpc::ServerContext*, const proto::v1::DumpMemorySnapshotRequest* request,
    proto::v1::DumpMemorySnapshotResponse*) {
  return Guarded(context_, __PRETTY_FUNCTION__, [&] {
    // Guarded turns this exception into the status the client sees.
    if (!context_.paths) {
      throw std::runtime_error("No paths set when dumping a memory snapshot");
    }
    WriteHeapSnapshotInto(SnapshotDir(*context_.paths), request->path());
    return grpc::Status::OK;
  });
}

}  // namespace torvy::cli::process
