#include "torvy/cli/daemon/run.h"

#include <absl/time/time.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "torvy/base/console/console.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/hardware/ci.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/process/group_records.h"
#include "torvy/base/process/self.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/daemon/listeners.h"
#include "torvy/cli/daemon/server.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/process/pid.h"
#include "torvy/cli/process/service.h"

namespace torvy::cli::daemon {
namespace {

namespace fs = std::filesystem;

// sockaddr_un has 108 bytes; longer paths go through a link.
constexpr size_t kMaxSocketPathBytes = 104;

// Socket directories are named with their daemon's pid, so that the next
// daemon can sweep those that a killed one left behind.
constexpr std::string_view kSocketDirPrefix = "torvy-socket-";

// The system temporary directory (TMPDIR, else /tmp) when a socket path
// fits there, else /tmp.
fs::path SocketDirBase() {
  try {
    const fs::path system = base::GetTempRoot().parent_path();
    // "/torvy-socket-<pid>-XXXXXX/socket"
    const size_t longest = system.native().size() + 1 +
                           kSocketDirPrefix.size() + 10 + 1 + 6 +
                           std::string_view("/socket").size();
    std::error_code error;
    if (longest < kMaxSocketPathBytes && fs::is_directory(system, error)) {
      return system;
    }
  } catch (const std::exception& e) {
    CLI_LOG(debug, "No temporary directory for the socket: {}", e.what());
  }
  return "/tmp";
}

// Whether `pid` has ended: no such process, or a zombie nobody reaped.
bool DaemonProcessIsGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  const size_t end = text.rfind(") ");
  return end != std::string::npos && end + 2 < text.size() &&
         text[end + 2] == 'Z';
}

// Removes the socket directories in `base` of this user's daemons that are
// no longer running.
void SweepDeadSocketDirs(const fs::path& base) {
  std::error_code error;
  for (fs::directory_iterator it(base, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kSocketDirPrefix)) continue;
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    const std::string_view rest =
        std::string_view(name).substr(kSocketDirPrefix.size());
    pid_t pid = 0;
    const auto [end_of_pid, parsed] =
        std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc() || pid <= 1 || pid == ::getpid()) continue;
    if (!DaemonProcessIsGone(pid)) continue;
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    CLI_LOG(debug, "Swept the socket directory {} of a dead daemon: {}",
            it->path().native(), removed ? removed.message() : "done");
  }
}

void RemoveIfPresent(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) throw fs::filesystem_error("remove", path, error);
}

void RecordPort(const config::Paths& paths, int port) {
  CLI_LOG(debug, "Server running on port {}", port);
  base::File lock_file = base::File::OpenPrivate(paths.server_port_lock_file,
                                                 O_WRONLY | O_CREAT, "wb");
  base::FileLock lock(lock_file);
  std::lock_guard<base::FileLock> guard(lock);
  RemoveIfPresent(paths.server_port_file);
  try {
    base::File port_file = base::File::OpenPrivate(
        paths.server_port_file, O_WRONLY | O_CREAT | O_TRUNC, "wb");
    port_file.Write(fmt::format("{}", port));
    port_file.Close();
  } catch (...) {
    // A file without the port (a full disk) would have clients connect to
    // nothing until their time-out.
    std::error_code error;
    fs::remove(paths.server_port_file, error);
    throw;
  }
}

void WriteToken(const config::Paths& paths, const std::string& token) {
  base::File file = base::File::OpenPrivate(paths.server_token_file,
                                            O_WRONLY | O_CREAT | O_TRUNC, "wb");
  file.Write(token);
  file.Close();
}

}  // namespace

int64_t IdleTimeoutSeconds(const std::optional<std::string>& configured) {
  if (!configured) return kDefaultIdleTimeoutSeconds;
  absl::Duration duration;
  if (!absl::ParseDuration(*configured, &duration)) {
    CLI_LOG(err, "Invalid idle timeout value of {}, using default 3 hours",
            *configured);
    return kDefaultIdleTimeoutSeconds;
  }
  if (duration < absl::ZeroDuration()) {
    CLI_LOG(err, "Negative idle timeout value of {}, using '0'", *configured);
    return 0;
  }
  if (duration == absl::InfiniteDuration()) {
    return std::numeric_limits<int64_t>::max();
  }
  return absl::ToInt64Seconds(duration);
}

fs::path GroupRecordDir(const config::Paths& paths) {
  return paths.repo_cache_dir / "groups";
}

void EndLeftOverGroups(const config::Paths& paths) {
  const int ended = base::EndRecordedGroups(GroupRecordDir(paths));
  if (ended > 0) {
    CLI_LOG(info, "Ended {} process groups of tools a daemon left running",
            ended);
  }
}

void Run(context::AppContext& context, int& exit_code,
         const process::Options& options, const LintSlotFactory& lint_factory) {
  if (!context.paths) {
    throw std::runtime_error("No paths set when running the daemon");
  }
  const config::Paths& paths = *context.paths;
  // Only its user may reach the socket, the token and the pid files.
  EnsurePrivateDaemonDir(paths.repo_cache_dir);
  fs::current_path(paths.repo_cache_dir);
  exit_code = 0;

  base::File lock_file =
      base::File::OpenPrivate(paths.server_lock_file, O_WRONLY | O_CREAT, "wb");
  base::File pid_file =
      base::File::OpenPrivate(paths.server_pid_file, O_WRONLY | O_CREAT, "wb");
  base::FileLock lock(lock_file);
  std::unique_lock<base::FileLock> held(lock, std::try_to_lock);
  if (!held.owns_lock()) {
    base::PrintSuccess(context.out.stream(), context.color,
                       "Daemon is already running");
    CLI_LOG(info, "Daemon is already running");
    return;
  }
  try {
    process::WritePid(pid_file);
    process::WritePid(lock_file);
  } catch (const std::exception& e) {
    CLI_LOG(trace, "Could not write pid to file {}", e.what());
  }
  RemoveIfPresent(paths.server_socket_file);

  // A killed daemon's tools end with it, but not the helpers they started.
  EndLeftOverGroups(paths);
  base::SetGroupRecordDirectory(GroupRecordDir(paths));

  // Sandboxes and copies go below a directory that stays locked while this
  // daemon lives, so that the next daemon can sweep what a killed one left.
  try {
    CLI_LOG(debug, "Scratch directory {}", base::ClaimScratchRoot().native());
  } catch (const std::exception& e) {
    CLI_LOG(warn, "No scratch directory of its own: {}", e.what());
  }

  process::DaemonIdentity identity;
  identity.version = base::GetVersionIdentity();
  identity.pinned_version = config::ReadPinnedCliVersion(paths);
  identity.has_monitor =
      options.monitor.value_or(base::DetectCiProvider(base::GetEnv).provider ==
                               base::CiProvider::kNotDetected);

  std::optional<std::string> configured;
  if (std::shared_ptr<const config::proto::v1::TorvyConfig> config =
          context.TryGetTorvyConfigPb();
      config && config->daemon().has_idle_timeout()) {
    configured = config->daemon().idle_timeout();
  }
  const int64_t idle_timeout = IdleTimeoutSeconds(configured);
  CLI_LOG(debug, "Starting daemon with an idle timeout of {} seconds",
          idle_timeout);

  // Held to the end of the process: the gRPC library's own shutdown, which
  // the last of its users would run as the server goes, joins its threads
  // and waits out a poll in progress, seconds in which the stopping daemon
  // still holds its lock. The process's exit ends them at once.
  grpc_init();
  auto server =
      std::make_unique<Server>(context, identity, idle_timeout, lint_factory);
  fmt::print(context.out.stream(), "Starting daemon\n");
  std::fflush(context.out.stream());

  fs::path socket_path = paths.server_socket_file;
  std::optional<base::AutoDeleteDir> socket_dir;
  if (socket_path.native().size() >= kMaxSocketPathBytes) {
    const fs::path socket_base = SocketDirBase();
    SweepDeadSocketDirs(socket_base);
    socket_dir.emplace(base::AutoDeleteDir::Create(
        fmt::format("{}{}-", kSocketDirPrefix, ::getpid()), socket_base));
    socket_path = socket_dir->path() / "socket";
    RemoveIfPresent(paths.server_socket_file);
    fs::create_symlink(socket_path, paths.server_socket_file);
  }

  const std::string token = NewDaemonToken();
  WriteToken(paths, token);
  const int port = server->Serve(socket_path, token);
  RecordPort(paths, port);
  Server* serving = server.get();
  server->process_service().SetStopper([serving] { serving->Shutdown(); });
  server->Wait();
  // Tools still running end with the daemon, their helpers too.
  base::SetGroupRecordDirectory({});
  EndLeftOverGroups(paths);

  socket_dir.reset();
  fmt::print(context.out.stream(), "Daemon stopped\n");
  std::fflush(context.out.stream());
  server.reset();
  base::ReleaseScratchRoot();
}

}  // namespace torvy::cli::daemon
