#include "torvy/cli/process/connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/grpc/channel.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/base/process/self.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/daemon/proto/v1/service.grpc.pb.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/launch.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/process/proto/v1/service.grpc.pb.h"

namespace torvy::cli::process {
namespace {

namespace fs = std::filesystem;

// The daemon checks it on every call over its TCP port.
constexpr std::string_view kTokenMetadataKey = "torvy-daemon-token";

void RemoveIfPresent(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) throw fs::filesystem_error("remove", path, error);
}

std::chrono::seconds LaunchTimeout() {
  const base::ReleaseType release = base::GetReleaseType();
  return release == base::ReleaseType::kStaging ||
                 release == base::ReleaseType::kProd
             ? std::chrono::seconds(30)
             : std::chrono::seconds(60);
}

// The last line that is not empty of `path`, empty when there is none.
std::string LastLineOf(const fs::path& path) {
  std::string text;
  try {
    text = base::File::Open(path, O_RDONLY, "rb").ReadAll();
  } catch (const std::exception&) {
    return {};
  }
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  const size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

// Below this the daemon cannot even write its files and logs.
constexpr uint64_t kFullDiskBytes = 1 << 20;

// What stands in for the daemon's own words when its disk is full: it could
// write none.
std::optional<std::string> FullDiskText(const config::Paths& paths) {
  struct statvfs disk;
  if (::statvfs(paths.repo_cache_dir.c_str(), &disk) != 0) return std::nullopt;
  const uint64_t free_bytes =
      static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  if (free_bytes >= kFullDiskBytes) return std::nullopt;
  return fmt::format(
      "the disk of {} is full ({} KB free); free some space there (`torvy "
      "cache clean` removes Torvy's cache) and run the command again",
      paths.repo_cache_dir.native(), free_bytes / 1024);
}

// What a daemon that ended at once said of it: the last line of its
// standard error, else of its standard output.
std::string DaemonStartFailureText(const config::Paths& paths) {
  std::string line = LastLineOf(paths.logs_dir / "daemon_stderr.log");
  if (line.empty()) line = LastLineOf(paths.logs_dir / "daemon_stdout.log");
  // The daemon styles its lines; the client styles what it prints itself.
  line = base::WithoutStyles(line);
  // The failure mark of the daemon's own error line.
  for (std::string_view mark : {"\u2716 ", "Error: "}) {
    if (line.starts_with(mark)) line.erase(0, mark.size());
  }
  if (line.empty()) line = "it exited without saying why";
  return line;
}

bool ProcessIsAlive(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::error_code error;
  // A zombie has ended; a process of another user is alive (EPERM).
  std::string stat;
  try {
    stat = base::File::Open(fmt::format("/proc/{}/stat", pid), O_RDONLY, "rb")
               .ReadAll();
  } catch (const std::exception&) {
    return !fs::exists(fmt::format("/proc/{}", pid), error);
  }
  const size_t end = stat.rfind(") ");
  return end == std::string::npos || end + 2 >= stat.size() ||
         stat[end + 2] != 'Z';
}

// Kills the daemon this command launched, waiting a moment for it to go,
// and removes an empty port file it left (a full disk took its port).
void EndLaunchedDaemon(const config::Paths& paths, pid_t launched) {
  if (launched <= 0 || !ProcessIsAlive(launched)) return;
  CLI_LOG(info, "Killing the daemon {} that was launched and does not serve",
          launched);
  ::kill(launched, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (ProcessIsAlive(launched) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::error_code error;
  if (fs::file_size(paths.server_port_file, error) == 0 && !error) {
    fs::remove(paths.server_port_file, error);
  }
}

// Thrown to replace a daemon whose configuration pins another version.
class DaemonRepinned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Set when the repository's configuration pins another cli version than
// the one the daemon started under: the daemon no longer follows the
// configuration, so it is replaced, as the launcher would pick the newly
// pinned program anyway.
std::optional<std::string> RepinnedText(const config::Paths& paths,
                                        const DaemonStatus& status) {
  if (!status.pinned_version) return std::nullopt;
  const std::optional<std::string> pinned = config::ReadPinnedCliVersion(paths);
  if (!pinned || *pinned == *status.pinned_version) return std::nullopt;
  const std::string& before = *status.pinned_version;
  return fmt::format(
      "The configuration now pins {} (it pinned {} when the daemon started)",
      pinned->empty() ? "no torvy version" : "torvy " + *pinned,
      before.empty() ? "none" : before);
}

}  // namespace

bool DaemonIsGone(const config::Paths& paths) {
  try {
    if (!fs::exists(paths.server_lock_file)) return true;
    base::File file = base::File::OpenPrivate(paths.server_lock_file,
                                              O_WRONLY | O_CREAT, "wb");
    base::FileLock lock(file);
    if (!lock.try_lock()) return false;
    lock.unlock();
    return true;
  } catch (const std::exception& e) {
    CLI_LOG(debug, "Could not look at the daemon lock: {}", e.what());
    return false;
  }
}

bool WaitForDaemonGone(const config::Paths& paths) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!DaemonIsGone(paths)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string FormatDaemonStatus(const DaemonStatus& status) {
  return fmt::format("version:{} monitor:{}", status.version,
                     status.has_monitor);
}

std::string FormatDaemonRequirements(const DaemonRequirements& requirements) {
  const char* monitor = !requirements.monitor   ? "optional"
                        : *requirements.monitor ? "required"
                                                : "disabled";
  return fmt::format("version:{} {}", requirements.version,
                     fmt::format("monitor: {}", monitor));
}

bool Meets(const DaemonStatus& status, const DaemonRequirements& requirements) {
  return status.version == requirements.version &&
         (!requirements.monitor || *requirements.monitor == status.has_monitor);
}

std::shared_ptr<grpc::Channel> DaemonChannel(const config::Paths& paths,
                                             bool wait_for_connection) {
  const std::string address = config::GetAddressForClient(paths);
  if (address.starts_with("unix:")) {
    return base::CreateGrpcChannel(address, {}, wait_for_connection);
  }
  // The token travels only with calls to the loopback port.
  const std::string token =
      base::File::OpenPrivate(paths.server_token_file, O_RDONLY, "rb")
          .ReadAll();
  return base::CreateGrpcChannel(
      address, {{std::string(kTokenMetadataKey), token}}, wait_for_connection);
}

DaemonStatus QueryDaemonStatus(grpc::Channel& channel,
                               std::chrono::milliseconds deadline) {
  auto stub = proto::v1::ProcessService::NewStub(
      std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  // The deadline covers the connection too: a stopped daemon accepts one
  // but never finishes its handshake.
  context.set_wait_for_ready(true);
  proto::v1::GetStatusResponse response;
  const grpc::Status status =
      stub->GetStatus(&context, proto::v1::GetStatusRequest(), &response);
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) {
    throw DaemonNotAnswering(
        fmt::format("the daemon did not answer its status call within {} ms",
                    deadline.count()));
  }
  base::ExpectOkOrThrow(status, /*cancelled_on_purpose=*/false);
  DaemonStatus result{.version = response.version(),
                      .has_monitor = response.has_monitor()};
  if (response.has_pinned_version()) {
    result.pinned_version = response.pinned_version();
  }
  return result;
}

std::string PingDaemon(grpc::Channel& channel, const std::string& text) {
  auto stub = daemon::proto::v1::DaemonService::NewStub(
      std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  // A hung daemon must not hold its callers forever.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::seconds(5));
  daemon::proto::v1::PingRequest request;
  request.set_in(text);
  request.set_response_size(0);
  daemon::proto::v1::PingResponse response;
  base::ExpectOkOrThrow(stub->Ping(&context, request, &response),
                        /*cancelled_on_purpose=*/false);
  return response.payload();
}

bool SendShutdownRequest(const config::Paths& paths,
                         std::chrono::steady_clock::time_point deadline) {
  try {
    auto stub = proto::v1::ProcessService::NewStub(
        DaemonChannel(paths, /*wait_for_connection=*/false));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         (deadline - std::chrono::steady_clock::now()));
    proto::v1::ShutdownResponse response;
    base::ExpectOkOrThrow(
        stub->Shutdown(&context, proto::v1::ShutdownRequest(), &response),
        /*cancelled_on_purpose=*/false);
    return true;
  } catch (const std::exception& e) {
    CLI_LOG(debug, "Shutdown request failed: {}", e.what());
    return false;
  }
}

void StopDaemon(const config::Paths& paths) {
  if (!SendShutdownRequest(
          paths, std::chrono::steady_clock::now() + std::chrono::seconds(2))) {
    throw std::runtime_error("The daemon could not be asked to shut down");
  }
}

DaemonConnection GetChannel(context::AppContext& context,
                            const Options& options) {
  const std::shared_ptr<const config::Paths>& paths_ptr = context.paths;
  {
    const config::Paths* paths = paths_ptr.get();
    POSTCONDITION(paths != nullptr);
  }
  const config::Paths& paths = *paths_ptr;
  base::File connect_file = base::File::OpenPrivate(paths.connect_lock_file,
                                                    O_WRONLY | O_CREAT, "wb");
  base::FileLock connect_lock(connect_file);
  std::lock_guard<base::FileLock> connect_guard(connect_lock);

  base::File server_file =
      base::File::OpenPrivate(paths.server_lock_file, O_WRONLY | O_CREAT, "wb");
  base::FileLock server_lock(server_file);
  const DaemonRequirements requirements{
      .version = base::GetVersionIdentity(),
      .monitor = options.monitor,
      .allow_daemon_start = options.allow_daemon_start};
  std::unique_lock<base::FileLock> no_daemon(server_lock, std::try_to_lock);
  if (no_daemon.owns_lock()) {
    if (!options.allow_daemon_start) {
      throw base::UserException(
          "Daemon is not running and --allow-daemon-start is false");
    }
  } else {
    // Not waiting for the connection: the status call's deadline bounds it.
    std::shared_ptr<grpc::Channel> channel =
        DaemonChannel(paths, /*wait_for_connection=*/false);
    try {
      const DaemonStatus status = QueryDaemonStatus(*channel);
      const std::optional<std::string> repinned = RepinnedText(paths, status);
      if (Meets(status, requirements) && !repinned) {
        return {.channel = channel, .origin = DaemonOrigin::kAlreadyRunning};
      }
      if (repinned && Meets(status, requirements)) {
        if (!options.allow_daemon_start) {
          throw base::SituationException(fmt::format(
              "{}; run `torvy daemon shutdown` to stop the daemon", *repinned));
        }
        base::PrintWarning(context.NoticeStream(), context.color,
                           "{}; restarting the daemon", *repinned);
        throw DaemonRepinned(*repinned);
      }
      throw base::UserException(
          fmt::format("Running daemon does not meet requirements and "
                      "--allow-daemon-start is {}:\ncurrent:  {}\nexpected: {}",
                      options.allow_daemon_start, FormatDaemonStatus(status),
                      FormatDaemonRequirements(requirements)));
    } catch (const DaemonNotAnswering& e) {
      CLI_LOG(info, "{}", e.what());
      if (!options.allow_daemon_start) {
        throw base::SituationException(
            "The daemon does not answer; run `torvy daemon shutdown` to stop "
            "it");
      }
      base::PrintWarning(context.NoticeStream(), context.color,
                         "The daemon does not answer; restarting it");
      channel.reset();
      // It answers nothing, a shutdown request included.
      Shutdown(paths, std::chrono::milliseconds(0));
    } catch (const DaemonRepinned& e) {
      CLI_LOG(info, "{}", e.what());
      channel.reset();
      Shutdown(paths);
    } catch (const std::exception& e) {
      CLI_LOG(debug, "{}", e.what());
      if (!options.allow_daemon_start) throw;
      channel.reset();
      Shutdown(paths);
    }
  }

  {
    base::File port_lock_file = base::File::OpenPrivate(
        paths.server_port_lock_file, O_WRONLY | O_CREAT, "wb");
    base::FileLock port_lock(port_lock_file);
    std::lock_guard<base::FileLock> guard(port_lock);
    RemoveIfPresent(paths.server_port_file);
  }
  RemoveIfPresent(paths.server_socket_file);
  if (no_daemon.owns_lock()) no_daemon.unlock();

  if (const std::optional<std::string> value =
          config::GetEnv("TORVY_TEST_NO_AUTOLAUNCH")) {
    throw std::runtime_error(
        "Daemon launch prevented by environmental variable "
        "TORVY_TEST_NO_AUTOLAUNCH");
  }
  std::vector<std::string> arguments;
  if (context.options.debug) arguments.push_back("--debug");
  if (options.monitor) {
    arguments.push_back(
        fmt::format("--monitor={}", *options.monitor ? "true" : "false"));
  }
  const pid_t launched =
      LaunchDaemonProcess(DaemonLaunchSpec(paths, arguments));

  std::shared_ptr<grpc::Channel> channel;
  DaemonStatus status;
  try {
    const auto deadline = std::chrono::steady_clock::now() + LaunchTimeout();
    while (!fs::exists(paths.server_port_file)) {
      // Ended before it served: waiting longer cannot help, unless another
      // daemon took the lock first (one launched beside this command), which
      // serves once it is up.
      if (launched > 0 && !ProcessIsAlive(launched) &&
          !fs::exists(paths.server_port_file) && !server_lock.HeldElsewhere()) {
        if (std::optional<std::string> full = FullDiskText(paths)) {
          throw base::SituationException("The daemon could not start: " +
                                         *full);
        }
        throw base::SituationException(fmt::format(
            "The daemon could not start: {} (its logs are in {})",
            DaemonStartFailureText(paths), paths.logs_dir.native()));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("Timeout trying to connect to torvy daemon");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    channel = DaemonChannel(paths);
    status = QueryDaemonStatus(*channel);
  } catch (const base::SituationException&) {
    throw;
  } catch (const std::exception& e) {
    // The daemon this command started and that does not serve would stay
    // behind, answering nothing, until a later command killed it.
    channel.reset();
    EndLaunchedDaemon(paths, launched);
    if (std::optional<std::string> full = FullDiskText(paths)) {
      throw base::SituationException("The daemon could not start: " + *full);
    }
    throw;
  }
  if (!Meets(status, requirements)) {
    throw std::runtime_error(fmt::format(
        "Restarted server does not meet requirements\nstatus: {}\nexpected: {}",
        FormatDaemonStatus(status), FormatDaemonRequirements(requirements)));
  }
  return {.channel = channel, .origin = DaemonOrigin::kStarted};
}

// How often the watch asks.
constexpr std::chrono::seconds kWatchInterval{1};

struct DaemonWatch::State {
  enum class Answer { kAnswered, kNoAnswer, kFailed, kStopped };

  explicit State(std::shared_ptr<const config::Paths> watched)
      : paths(std::move(watched)) {}

  // Waits `time`; false once the watch stops.
  bool Sleep(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    return !wake.wait_for(lock, time, [this] { return stopping; });
  }

  // One status call that Stop() cuts short.
  Answer Ask(grpc::Channel& channel) {
    auto stub = proto::v1::ProcessService::NewStub(
        std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         kDaemonStatusDeadline);
    context.set_wait_for_ready(true);
    {
      std::lock_guard lock(mutex);
      if (stopping) return Answer::kStopped;
      call = &context;
    }
    proto::v1::GetStatusResponse response;
    const grpc::Status status =
        stub->GetStatus(&context, proto::v1::GetStatusRequest(), &response);
    {
      std::lock_guard lock(mutex);
      call = nullptr;
      if (stopping) return Answer::kStopped;
    }
    if (status.ok()) return Answer::kAnswered;
    // A daemon that is gone fails its calls at once, or (its socket gone
    // too) lets them wait as a hung one does; the lock tells them apart.
    return status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED
               ? Answer::kNoAnswer
               : Answer::kFailed;
  }

  // Asks once more under the connect lock, on a connection of its own, and
  // kills a daemon that still does not answer.
  void KillIfHung() {
    base::File file = base::File::OpenPrivate(paths->connect_lock_file,
                                              O_WRONLY | O_CREAT, "wb");
    base::FileLock connect_lock(file);
    std::unique_lock<base::FileLock> guard(connect_lock, std::defer_lock);
    while (!guard.try_lock()) {
      if (!Sleep(std::chrono::milliseconds(50))) return;
    }
    if (DaemonIsGone(*paths)) return;
    std::shared_ptr<grpc::Channel> fresh =
        DaemonChannel(*paths, /*wait_for_connection=*/false);
    if (Ask(*fresh) != Answer::kNoAnswer) return;
    CLI_LOG(info,
            "The daemon missed its status deadline twice during the command; "
            "killing it");
    fresh.reset();
    // It answers nothing, a shutdown request included.
    Shutdown(*paths, std::chrono::milliseconds(0));
    killed = true;
  }

  void Run() {
    std::shared_ptr<grpc::Channel> channel;
    while (!killed && Sleep(kWatchInterval)) {
      try {
        if (!channel) {
          channel = DaemonChannel(*paths, /*wait_for_connection=*/false);
        }
        switch (Ask(*channel)) {
          case Answer::kAnswered:
            break;
          case Answer::kStopped:
            return;
          case Answer::kFailed:
            // Gone or replaced: the calls waiting on it fail by themselves,
            // and a next daemon may have another address.
            channel.reset();
            break;
          case Answer::kNoAnswer:
            channel.reset();
            KillIfHung();
            break;
        }
      } catch (const std::exception& e) {
        CLI_LOG(debug, "Watching the daemon: {}", e.what());
        channel.reset();
      }
    }
  }

  const std::shared_ptr<const config::Paths> paths;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  // The status call under way, cancelled by Stop().
  grpc::ClientContext* call = nullptr;
  // Written by the watch's thread only, read once it has ended.
  bool killed = false;
  std::thread thread;
};

DaemonWatch::DaemonWatch(std::shared_ptr<const config::Paths> paths) {
  if (paths == nullptr) return;
  state_ = std::make_unique<State>(std::move(paths));
  state_->thread = std::thread([state = state_.get()] { state->Run(); });
}

DaemonWatch::~DaemonWatch() { Stop(); }

bool DaemonWatch::Stop() {
  if (state_ == nullptr) return false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    if (state_->call != nullptr) state_->call->TryCancel();
  }
  state_->wake.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
  return state_->killed;
}

namespace {

// A command's last daemon channel, held until the process ends. Releasing
// the last channel shuts gRPC down, which joins each of its threads (one per
// processor) and hands back their stacks one by one: a fifth of a short
// command's time. The threads end with the process instead.
void KeepUntilExit(std::shared_ptr<grpc::Channel> channel) {
  static std::mutex* mutex = new std::mutex();
  static auto* kept = new std::shared_ptr<grpc::Channel>();
  std::lock_guard lock(*mutex);
  *kept = std::move(channel);
}

}  // namespace

DaemonConnection ConnectToDaemon(context::AppContext& context,
                                 const Options& options) {
  DaemonConnection connection = GetChannel(context, options);
  // A daemon found running has just answered its status call.
  if (connection.origin != DaemonOrigin::kAlreadyRunning) {
    PingDaemon(*connection.channel, "");
  }
  // Only a command's process: the daemon and the editor's proxy live on.
  if (context.mode == context::RunMode::kClient) {
    KeepUntilExit(connection.channel);
  }
  return connection;
}

}  // namespace torvy::cli::process
