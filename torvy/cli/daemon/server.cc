#include "torvy/cli/daemon/server.h"

#include <grpc/grpc.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_interceptor.h>
#include <spdlog/spdlog.h>

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "torvy/base/grpc/channel.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/actions/service/service.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/daemon/listeners.h"
#include "torvy/cli/daemon/service.h"
#include "torvy/cli/files/service.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/heap_snapshot.h"
#include "torvy/cli/process/service.h"
#include "torvy/cli/tools/manage/service.h"
#include "torvy/cli/upgrade/service/upgrade_service.h"

namespace torvy::cli::daemon {

// The calls being served. A stopping server waits only for them: a client's
// idle connection would hold the stop until its grace ends, as a client
// that is not in a call does not read the server's goodbye.
class LiveCalls {
 public:
  void Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  void Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--count_ == 0) none_left_.notify_all();
  }
  // Whether the last call ended by `deadline`.
  bool WaitUntilNone(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return none_left_.wait_until(lock, deadline,
                                 [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_left_;
  size_t count_ = 0;
};

// Made when a call reaches a service and destroyed once its status is sent.
class LiveCallInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit LiveCallInterceptor(std::shared_ptr<LiveCalls> calls)
      : calls_(std::move(calls)) {
    calls_->Started();
  }
  ~LiveCallInterceptor() override { calls_->Ended(); }
  LiveCallInterceptor(const LiveCallInterceptor&) = delete;
  LiveCallInterceptor& operator=(const LiveCallInterceptor&) = delete;

  void Intercept(
      grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }

 private:
  std::shared_ptr<LiveCalls> calls_;
};

class LiveCallInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit LiveCallInterceptorFactory(std::shared_ptr<LiveCalls> calls)
      : calls_(std::move(calls)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo*) override {
    return new LiveCallInterceptor(calls_);
  }

 private:
  std::shared_ptr<LiveCalls> calls_;
};

// Refreshes the idle clock once at the start of every call.
class IdleTimeoutInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit IdleTimeoutInterceptor(std::function<void()> callback)
      : callback_(std::move(callback)) {}

  void Intercept(
      grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::
                POST_RECV_INITIAL_METADATA)) {
      callback_();
    }
    methods->Proceed();
  }

 private:
  std::function<void()> callback_;
};

class IdleTimeoutInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit IdleTimeoutInterceptorFactory(std::function<void()> callback)
      : callback_(std::move(callback)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo*) override {
    return new IdleTimeoutInterceptor(callback_);
  }

 private:
  std::function<void()> callback_;
};

// gRPC makes a call's interceptors on the thread that serves it and destroys
// them there once its status is sent: then what the call left to drop, and
// that thread's memory, go back.
class ReleaseMemoryInterceptor final : public grpc::experimental::Interceptor {
 public:
  void Intercept(
      grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }

 private:
  process::ServedCall call_;
};

class ReleaseMemoryInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo*) override {
    return new ReleaseMemoryInterceptor();
  }
};

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kNanosPerSecond = 1000000000;
// How often the checker looks again while the server is not serving yet.
constexpr auto kNotServingRetry = std::chrono::milliseconds(100);

}  // namespace

Server::Server(context::AppContext& context,
               const process::DaemonIdentity& identity,
               int64_t idle_timeout_seconds,
               const LintSlotFactory& lint_factory)
    : context_(context),
      last_activity_(SteadyNanos()),
      daemon_(std::make_unique<Service>(context)),
      process_(std::make_unique<process::Service>(context, identity)),
      files_(std::make_shared<files::Service>()),
      tools_(std::make_shared<tools::manage::Service>(context)),
      upgrade_(std::make_unique<UpgradeService>(context)),
      calls_(std::make_shared<LiveCalls>()),
      idle_timeout_seconds_(idle_timeout_seconds) {
  if (context.paths) {
    actions_ = std::make_shared<actions::Service>(context, identity.has_monitor,
                                                  DaemonKeepAlive());
  }
  if (lint_factory) {
    // The actions service watches first: it follows configuration changes
    // before the others react to them.
    std::vector<std::shared_ptr<base::FileWatcher>> watchers;
    if (actions_) watchers.push_back(actions_);
    watchers.push_back(tools_);
    watchers.push_back(files_);
    lint_ = lint_factory(LintSlotArgs{.context = context,
                                      .has_monitor = identity.has_monitor,
                                      .keep_alive = DaemonKeepAlive(),
                                      .watchers = std::move(watchers)});
  }
  idle_checker_ = std::thread([this] { IdleCheckerLoop(); });
}

Server::~Server() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  idle_checker_.join();
  // The acceptor hands connections to the server, so it goes first.
  acceptor_.reset();
  // The event of a stop that began is there by now; it holds the core
  // server until it is taken.
  if (stopped_) {
    grpc_completion_queue_shutdown(stopped_);
    while (grpc_completion_queue_next(
               stopped_, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr)
               .type != GRPC_QUEUE_SHUTDOWN) {
    }
    grpc_completion_queue_destroy(stopped_);
  }
  server_.reset();
  lint_.reset();
  actions_.reset();
  upgrade_.reset();
  tools_.reset();
  files_.reset();
  process_.reset();
  daemon_.reset();
}

int Server::Serve(const std::filesystem::path& socket_path,
                  const std::string& token) {
  std::string version = "0.0.0";
  try {
    version = base::CliVersion().ToString();
  } catch (const std::exception&) {
  }
  CLI_LOG(info, "Starting daemon {}. LogLevel:{}", version,
          static_cast<int>(spdlog::default_logger()->level()));
  acceptor_ = std::make_unique<UnixAcceptor>(socket_path);

  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("localhost:0", TcpCredentials(token), &port);
  std::vector<
      std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
      interceptors;
  interceptors.push_back(
      std::make_unique<IdleTimeoutInterceptorFactory>(DaemonKeepAlive()));
  interceptors.push_back(std::make_unique<ReleaseMemoryInterceptorFactory>());
  interceptors.push_back(std::make_unique<LiveCallInterceptorFactory>(calls_));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  builder.RegisterService(daemon_.get());
  builder.RegisterService(process_.get());
  if (lint_) builder.RegisterService(&lint_->service());
  builder.RegisterService(files_.get());
  builder.RegisterService(tools_->grpc_service());
  if (actions_) builder.RegisterService(actions_->grpc_service());
  builder.RegisterService(upgrade_.get());
  builder.SetMaxReceiveMessageSize(std::numeric_limits<int32_t>::max());
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    server_.reset();
    throw std::runtime_error(
        "The daemon's gRPC server did not start: no loopback port could be "
        "bound");
  }
  acceptor_->Start(*server_);
  serving_ = true;
  return port;
}

void Server::Wait() { server_->Wait(); }

std::function<void()> Server::DaemonKeepAlive() {
  return [this] { last_activity_.exchange(SteadyNanos()); };
}

void Server::Shutdown() {
  if (shutdown_started_.exchange(true)) return;
  CLI_LOG(info, "Shutdown daemon");
  {
    // Under the mutex, so the idle checker cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
  }
  stop_cv_.notify_all();
  files_->Stop();
  if (actions_) actions_->Stop();
  // A call still waiting to reach the backend (an action's upgrade check)
  // would hold up the server's shutdown below past any client's patience.
  base::AbandonGrpcChannelWaits();
  process_->Stop();
  if (acceptor_) acceptor_->Stop();
  if (!serving_) return;
  const auto steady_deadline =
      std::chrono::steady_clock::now() + kShutdownGrace;
  const auto deadline = std::chrono::system_clock::now() + kShutdownGrace;
  // From here no new call is admitted; the calls running go on.
  stopped_ = grpc_completion_queue_create_for_next(nullptr);
  grpc_server_shutdown_and_notify(server_->c_server(), stopped_, nullptr);
  if (calls_->WaitUntilNone(steady_deadline)) {
    CLI_LOG(info, "No call left; closing the idle connections");
    grpc_server_cancel_all_calls(server_->c_server());
  } else {
    CLI_LOG(info, "Cancelling the calls still running after {} ms",
            kShutdownGrace.count());
  }
  // The last step: once it returns, Run may destroy this object.
  server_->Shutdown(deadline);
}

void Server::IdleCheckerLoop() {
  if (idle_timeout_seconds_ <= 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_requested_) {
    const int64_t last = last_activity_.load();
    // A timeout too long for the clock never fires.
    if (idle_timeout_seconds_ >
        (std::numeric_limits<int64_t>::max() - last) / kNanosPerSecond) {
      stop_cv_.wait(lock, [this] { return stop_requested_; });
      return;
    }
    const std::chrono::steady_clock::time_point deadline{
        std::chrono::nanoseconds(last +
                                 idle_timeout_seconds_ * kNanosPerSecond)};
    if (stop_cv_.wait_until(lock, deadline,
                            [this] { return stop_requested_; })) {
      return;
    }
    if (!serving_) {
      stop_cv_.wait_for(lock, kNotServingRetry,
                        [this] { return stop_requested_; });
      continue;
    }
    if (SteadyNanos() - last_activity_.load() <=
        idle_timeout_seconds_ * kNanosPerSecond) {
      continue;
    }
    // The lint service takes its own lock; none of ours is held meanwhile.
    lock.unlock();
    const size_t sessions =
        lint_
            ? lint_->ActiveSessions(std::chrono::seconds(idle_timeout_seconds_))
            : 0;
    if (sessions > 0) {
      CLI_LOG(info, "Reached idle timeout, but {} lint sessions still active",
              sessions);
      last_activity_.exchange(SteadyNanos());
      lock.lock();
      continue;
    }
    CLI_LOG(info, "Shutting down daemon due to inactivity");
    Shutdown();
    return;
  }
}

}  // namespace torvy::cli::daemon
