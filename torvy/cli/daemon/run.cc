#include "torvy/cli/daemon/run.h"

#include <absl/time/time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/hardware/ci.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/process/self.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/daemon/server.h"
#include "torvy/cli/log.h"

namespace torvy::cli::daemon {
namespace {

namespace fs = std::filesystem;

// Socket paths from this length on do not fit every platform's address.
constexpr size_t kMaxSocketPath = 104;

// Only this user may reach the daemon's files and socket.
void MakePrivate(const fs::path& directory) {
  struct stat info {};
  if (lstat(directory.c_str(), &info) != 0) {
    throw base::ErrnoException("lstat", directory.c_str(), errno);
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    throw base::UserException(fmt::format(
        "The daemon's directory {} must be a directory of this user",
        directory.string()));
  }
  if ((info.st_mode & 07777) != 0700 && chmod(directory.c_str(), 0700) != 0) {
    throw base::ErrnoException("chmod", directory.c_str(), errno);
  }
}

// Opened 0600 whoever created it, never through a symbolic link.
base::File OpenDaemonFile(const fs::path& path, int flags) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw base::ErrnoException("open", path.c_str(), errno);
  if (fchmod(fd, 0600) != 0) {
    const int error = errno;
    close(fd);
    throw base::ErrnoException("fchmod", path.c_str(), error);
  }
  FILE* stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    const int error = errno;
    close(fd);
    throw base::ErrnoException("fdopen", path.c_str(), error);
  }
  return base::File(stream, path.string());
}

// The ten blanks overwrite the tail of a longer id left by an earlier
// daemon; readers take the leading number.
void WritePid(base::File& file) {
  file.Seek(0, SEEK_SET);
  file.Write(fmt::format("{}          ", getpid()));
  file.Flush();
}

void RemoveIfPresent(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("remove", path, error);
  }
}

void RecordPort(const config::Paths& paths, int port) {
  CLI_LOG(debug, "Server running on port {}", port);
  base::File lock_file = OpenDaemonFile(paths.server_port_lock_file, O_WRONLY | O_CREAT);
  base::FileLock lock(lock_file);
  std::lock_guard guard(lock);
  RemoveIfPresent(paths.server_port_file);
  base::File port_file = OpenDaemonFile(paths.server_port_file,
                                        O_WRONLY | O_CREAT | O_TRUNC | O_EXCL);
  port_file.Write(fmt::format("{}", port));
  port_file.Close();
}

}  // namespace

int64_t IdleTimeoutSeconds(const std::optional<std::string>& configured) {
  int64_t seconds = kDefaultIdleTimeoutSeconds;
  if (configured) {
    absl::Duration duration;
    if (!absl::ParseDuration(*configured, &duration)) {
      CLI_LOG(err, "Invalid idle timeout value of {}, using default 3 hours",
              *configured);
    } else if (duration < absl::ZeroDuration()) {
      CLI_LOG(err, "Negative idle timeout value of {}, using '0'",
              *configured);
      seconds = 0;
    } else if (duration == absl::InfiniteDuration()) {
      seconds = std::numeric_limits<int64_t>::max();
    } else {
      seconds = absl::ToInt64Seconds(duration);
    }
  }
  CLI_LOG(debug, "Starting daemon with an idle timeout of {} seconds",
          seconds);
  return seconds;
}

void Run(context::AppContext& context, int& exit_code,
         std::optional<bool> monitor) {
  if (!context.paths) {
    throw std::runtime_error("No paths set when running the daemon");
  }
  const config::Paths& paths = *context.paths;
  MakePrivate(paths.repo_cache_dir);
  fs::current_path(paths.repo_cache_dir);
  exit_code = 0;

  base::File lock_file = OpenDaemonFile(paths.server_lock_file, O_WRONLY | O_CREAT);
  base::File pid_file = OpenDaemonFile(paths.server_pid_file, O_WRONLY | O_CREAT);
  base::FileLock lock(lock_file);
  std::unique_lock held(lock, std::try_to_lock);
  if (!held.owns_lock()) {
    base::PrintSuccess(context.out.stream(), context.color,
                       "Daemon is already running");
    CLI_LOG(info, "Daemon is already running");
    return;
  }
  try {
    WritePid(pid_file);
    WritePid(lock_file);
  } catch (const std::exception& e) {
    CLI_LOG(trace, "Could not write pid to file {}", e.what());
  }
  RemoveIfPresent(paths.server_socket_file);

  process::DaemonIdentity identity{
      .version = base::GetVersionIdentity(),
      .has_monitor = monitor.value_or(
          base::DetectCiProvider(base::GetEnv).provider ==
          base::CiProvider::kNotDetected)};
  std::optional<std::string> configured_timeout;
  if (auto config = context.TryGetTorvyConfigPb();
      config && config->daemon().has_idle_timeout()) {
    configured_timeout = config->daemon().idle_timeout();
  }
  const int64_t idle_timeout = IdleTimeoutSeconds(configured_timeout);

  auto server = std::make_unique<Server>(context, identity, idle_timeout);
  std::fputs("Starting daemon\n", context.out.stream());
  std::fflush(context.out.stream());

  fs::path socket_path = paths.server_socket_file;
  std::optional<base::AutoDeleteDir> socket_dir;
  if (socket_path.string().size() >= kMaxSocketPath) {
    socket_dir = base::AutoDeleteDir::Create("", "/tmp");
    socket_path = socket_dir->path() / "socket";
    RemoveIfPresent(paths.server_socket_file);
    fs::create_symlink(socket_path, paths.server_socket_file);
  }
  const int port = server->Serve(socket_path);
  RecordPort(paths, port);
  server->Wait();

  socket_dir.reset();
  std::fputs("Daemon stopped\n", context.out.stream());
  std::fflush(context.out.stream());
  server.reset();
}

}  // namespace torvy::cli::daemon
