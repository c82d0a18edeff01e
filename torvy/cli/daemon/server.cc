#include "torvy/cli/daemon/server.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/server_posix.h>
#include <grpcpp/support/server_interceptor.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "torvy/base/version/build_version.h"
#include "torvy/cli/daemon/peer_listener.h"
#include "torvy/cli/daemon/service.h"
#include "torvy/cli/files/service.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/service.h"

namespace torvy::cli::daemon {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
// Calls still running when the daemon stops get this long to finish.
constexpr auto kShutdownGrace = std::chrono::seconds(5);
// How often a deadline that passed before the server started is re-checked.
constexpr auto kNotStartedRecheck = std::chrono::seconds(1);

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class IdleTimeoutInterceptor : public grpc::experimental::Interceptor {
 public:
  explicit IdleTimeoutInterceptor(std::function<void()> keep_alive)
      : keep_alive_(std::move(keep_alive)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods)
      override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::
                POST_RECV_INITIAL_METADATA)) {
      keep_alive_();
    }
    methods->Proceed();
  }

 private:
  std::function<void()> keep_alive_;
};

class IdleTimeoutInterceptorFactory
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit IdleTimeoutInterceptorFactory(std::function<void()> keep_alive)
      : keep_alive_(std::move(keep_alive)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo*) override {
    return new IdleTimeoutInterceptor(keep_alive_);
  }

 private:
  std::function<void()> keep_alive_;
};

}  // namespace

struct Server::Impl {
  Impl(context::AppContext& context, const process::DaemonIdentity& identity,
       int64_t idle_timeout_seconds)
      : context(context),
        last_activity(SteadyNanos()),
        daemon_service(context),
        process_service(context, identity),
        file_service(std::make_shared<files::Service>()),
        idle_timeout_seconds(idle_timeout_seconds) {}

  context::AppContext& context;
  std::atomic<int64_t> last_activity;
  Service daemon_service;
  process::Service process_service;
  std::shared_ptr<files::Service> file_service;
  // Filled by the lint service once it exists.
  SessionCounter* sessions = nullptr;
  PeerListener listener;
  std::unique_ptr<grpc::Server> server;
  std::atomic<bool> started = false;
  const int64_t idle_timeout_seconds;
  std::atomic<bool> stop_requested = false;
  std::mutex mutex;
  std::condition_variable wake;
  // Held for the whole of a shutdown, so the server is not destroyed under
  // a thread that is still stopping it.
  std::mutex shutdown_mutex;
  bool shutting_down = false;
  std::thread idle_checker;
};

Server::Server(context::AppContext& context,
               const process::DaemonIdentity& identity,
               int64_t idle_timeout_seconds)
    : impl_(std::make_unique<Impl>(context, identity, idle_timeout_seconds)) {
  impl_->idle_checker = std::thread([this] { IdleCheckerLoop(); });
}

Server::~Server() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
  }
  impl_->wake.notify_all();
  impl_->idle_checker.join();
  std::lock_guard lock(impl_->shutdown_mutex);
  impl_->process_service.BeginStopping();
  impl_->file_service->BeginStopping();
  impl_->listener.Stop();
  if (impl_->server) {
    impl_->server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
    impl_->server.reset();
  }
}

std::function<void()> Server::DaemonKeepAlive() {
  return [impl = impl_.get()] { impl->last_activity.exchange(SteadyNanos()); };
}

void Server::SetSessionCounter(SessionCounter* sessions) {
  impl_->sessions = sessions;
}

std::shared_ptr<base::FileWatcher> Server::file_watcher() {
  return impl_->file_service;
}

int Server::Serve(const std::filesystem::path& socket_path) {
  CLI_LOG(info, "Starting daemon {}. LogLevel:{}", base::BuildVersionText(),
          static_cast<int>(spdlog::default_logger_raw()->level()));
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  std::vector<
      std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
      interceptors;
  interceptors.push_back(
      std::make_unique<IdleTimeoutInterceptorFactory>(DaemonKeepAlive()));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  // The lint, upgrade, actions and tools services take their places
  // between the process and file services.
  builder.RegisterService(&impl_->daemon_service);
  builder.RegisterService(&impl_->process_service);
  builder.RegisterService(impl_->file_service.get());
  builder.SetMaxReceiveMessageSize(INT_MAX);
  // The listeners are our own, so every connection's peer is checked
  // before gRPC sees it.
  const int port = impl_->listener.ListenLoopback();
  impl_->listener.ListenUnix(socket_path);
  impl_->server = builder.BuildAndStart();
  if (!impl_->server) {
    throw std::runtime_error("The daemon's gRPC server did not start");
  }
  impl_->listener.Start([server = impl_->server.get()](int fd) {
    grpc::AddInsecureChannelFromFd(server, fd);
  });
  impl_->started = true;
  return port;
}

void Server::Wait() {
  impl_->process_service.SetStarted([this] { Shutdown(); });
  impl_->server->Wait();
}

void Server::Shutdown() {
  CLI_LOG(info, "Shutdown daemon");
  {
    // Under the checker's mutex, so its wait cannot miss the wake-up.
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
  }
  impl_->wake.notify_all();
  std::lock_guard lock(impl_->shutdown_mutex);
  if (impl_->shutting_down || !impl_->server) return;
  impl_->shutting_down = true;
  // Log and file streams end by themselves only when their clients
  // cancel; an attached editor must not keep the daemon running.
  impl_->process_service.BeginStopping();
  impl_->file_service->BeginStopping();
  impl_->listener.Stop();
  impl_->server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
}

void Server::IdleCheckerLoop() {
  Impl& s = *impl_;
  if (s.idle_timeout_seconds <= 0) return;
  const auto stop = [&] { return s.stop_requested.load(); };
  while (true) {
    const int64_t last = s.last_activity.load();
    {
      std::unique_lock lock(s.mutex);
      // A timeout too large to add to the clock never fires.
      if (s.idle_timeout_seconds >
          (std::numeric_limits<int64_t>::max() - last) / kNanosPerSecond) {
        s.wake.wait(lock, stop);
      } else {
        const std::chrono::steady_clock::time_point deadline(
            std::chrono::nanoseconds(last +
                                     s.idle_timeout_seconds * kNanosPerSecond));
        s.wake.wait_until(lock, deadline, stop);
      }
      if (s.stop_requested) return;
      if (!s.started) {
        s.wake.wait_for(lock, kNotStartedRecheck, stop);
        if (s.stop_requested) return;
        continue;
      }
    }
    const int64_t now = SteadyNanos();
    if (now - s.last_activity.load() <=
        s.idle_timeout_seconds * kNanosPerSecond) {
      continue;
    }
    const size_t active = s.sessions ? s.sessions->ActiveSessions() : 0;
    if (active > 0) {
      CLI_LOG(info, "Reached idle timeout, but {} lint sessions still active",
              active);
      s.last_activity.exchange(now);
      continue;
    }
    CLI_LOG(info, "Shutting down daemon due to inactivity");
    Shutdown();
    return;
  }
}

}  // namespace torvy::cli::daemon
