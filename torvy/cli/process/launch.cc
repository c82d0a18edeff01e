/*
 * Starts the daemon as a detached process and ends it again. DaemonLaunchSpec gathers the program,
 * arguments, environment and log paths, and LaunchDaemonProcess turns them into a process by
 * forking twice, learning the outcome through a pipe. Shutdown asks the daemon to stop, polls its
 * lock file, and falls back on KillDaemon, which signals a pid found on disk only when
 * DaemonHolder gets the same one from the kernel. The lock and pid files are the state these calls
 * share.
 */
#include "torvy/cli/process/launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/process/self.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/log.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/pid.h"

namespace torvy::cli::process {
namespace {

namespace fs = std::filesystem;

// What the forked children send through the report pipe: the daemon's pid
// (from the intermediate child), or the failure of a set-up step.
struct ChildError {
  // The errno of the failed step; 0 in the record that carries the pid.
  int error_number;
  // Positive only in the intermediate child's record, which is how the parent tells the two kinds
  // apart.
  pid_t pid;
  // A fixed array lets the record cross the pipe as raw bytes and spares the child any allocation
  // after the fork.
  char operation[32];
};

[[noreturn]] void ReportAndExit(int fd, const char* operation) {
  // errno is taken first, before another call can change it. The zeroed array keeps a NUL after
  // the at most 31 characters copied below.
  ChildError report = {errno, 0, {}};
  std::strncpy(report.operation, operation, sizeof(report.operation) - 1);
  ssize_t ignored = ::write(fd, &report, sizeof(report));
  (void)ignored;
  ::_exit(1);
}

// Closes every descriptor from 3 up but `keep` (the close-on-exec error
// pipe); only async-signal-safe calls.
void CloseFrom3Except(int keep) {
  const unsigned k = static_cast<unsigned>(keep);
  // With `keep` 7 the two calls close 3 to 6 and then 8 upwards; with 3 there is no lower range,
  // so the first call is skipped.
  if ((k <= 3 || ::syscall(SYS_close_range, 3U, k - 1, 0U) == 0) &&
      ::syscall(SYS_close_range, k + 1, ~0U, 0U) == 0) {
    return;
  }
  // Without a working close_range, each possible descriptor is closed in turn; 1024 serves when no
  // positive limit is reported.
  const long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (max > 0 ? max : 1024); ++fd) {
    if (fd != keep) ::close(static_cast<int>(fd));
  }
}

// Each launch starts its logs afresh: written from the start over an older,
// longer log, its tail would be left behind.
int OpenLog(const fs::path& path) {
  base::File file =
      base::File::OpenPrivate(path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
  // The caller gets a descriptor of its own, not tied to the lifetime of `file`, and must close
  // it.
  const int fd = ::dup(file.Fileno());
  if (fd < 0) throw base::ErrnoException("dup", path.c_str(), errno);
  return fd;
}

// The command line of `pid`, split at its NUL bytes.
std::vector<std::string> CommandLine(pid_t pid) {
  // A process that is gone leaves the stream unopened and the text empty, so the result has no
  // words.
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  size_t start = 0;
  // "torvy(app)\0daemon\0launch\0" gives three words: after the last NUL `start` equals the size,
  // so no empty word follows. Empty arguments in the middle are kept, which keeps the positions of
  // the others right.
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Whether `pid` runs a Torvy daemon: "torvy(<repo>) daemon launch", as
// DaemonLaunchSpec names it. Its program may be another build or version
// anywhere on disk (an upgrade installs it elsewhere); holding the
// repository's daemon lock is what makes it this repository's daemon.
bool RunsThisProgramsDaemon(pid_t pid) {
  const std::vector<std::string> words = CommandLine(pid);
  // The count is tested before the indexes, since CommandLine may return nothing.
  if (words.size() < 3 || words[1] != "daemon" || words[2] != "launch") {
    return false;
  }
  // Or started by hand, as "torvy daemon launch" or through a path.
  return fs::path(words[0]).filename().string().starts_with("torvy");
}

// Finds out by taking the lock and dropping it at once, so the answer holds only for that moment.
// A missing lock file counts as free.
bool LockIsFree(const config::Paths& paths) {
  if (!fs::exists(paths.server_lock_file)) return true;
  base::File file =
      base::File::OpenPrivate(paths.server_lock_file, O_WRONLY | O_CREAT, "wb");
  base::FileLock lock(file);
  if (!lock.try_lock()) return false;
  lock.unlock();
  return true;
}

// A missing file, text without a number and a number out of range all give nothing, so KillDaemon
// simply goes on to the next file.
std::optional<int> PidIn(const fs::path& path) {
  try {
    base::File file = base::File::Open(path, O_RDONLY, "rb");
    return ReadPid(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

LaunchSpec DaemonLaunchSpec(const config::Paths& paths,
                            const std::vector<std::string>& extra_arguments) {
  LaunchSpec spec;
  spec.executable = base::GetSelfExecutablePath();
  spec.arguments = {"daemon", "launch"};
  spec.arguments.insert(spec.arguments.end(), extra_arguments.begin(),
                        extra_arguments.end());
  const bool development = base::GetReleaseType() == base::ReleaseType::kDev;
  // For a repository at /work/app the title is "torvy(app)", or "torvy-dev(app)" in a development
  // build. RunsThisProgramsDaemon recognises a daemon by the leading "torvy", so a changed title
  // must keep it.
  spec.title = fmt::format("{}({})", development ? "torvy-dev" : "torvy",
                           paths.repo_root.filename().string());
  const base::ProcessEnvironment environment = base::ProgramEnvironment();
  // An inherited entry is left out so that the variable appears once, with the value added below;
  // with two entries of one name, a lookup could find the old one.
  for (const std::string& entry : environment.entries()) {
    if (!entry.starts_with("TORVY_DAEMON_ARGS_SKIP=")) {
      spec.environment.push_back(entry);
    }
  }
  spec.environment.push_back("TORVY_DAEMON_ARGS_SKIP=true");
  base::CreatePrivateDirectories(paths.logs_dir);
  spec.stdout_log = paths.logs_dir / "daemon_stdout.log";
  spec.stderr_log = paths.logs_dir / "daemon_stderr.log";
  return spec;
}

pid_t LaunchDaemonProcess(const LaunchSpec& spec) {
  // Everything the child needs exists before the fork.
  std::vector<std::string> argv_text = {spec.title};
  argv_text.insert(argv_text.end(), spec.arguments.begin(),
                   spec.arguments.end());
  std::vector<char*> argv;
  // argv, like envp below, points into the strings of its text vector, which must therefore stay
  // unchanged until execve.
  for (std::string& word : argv_text) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = spec.environment;
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string executable = spec.executable.string();

  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) throw base::ErrnoException("open", "/dev/null", errno);
  int out_fd = -1;
  int err_fd = -1;
  try {
    out_fd = OpenLog(spec.stdout_log);
    err_fd = OpenLog(spec.stderr_log);
  } catch (...) {
    ::close(null_fd);
    // Still -1 when the first log failed to open. err_fd needs no closing here, as its opening is
    // the last step that can throw.
    if (out_fd >= 0) ::close(out_fd);
    throw;
  }
  const auto close_prepared = [&] {
    ::close(null_fd);
    ::close(out_fd);
    ::close(err_fd);
  };
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    // Saved before the closes, which may overwrite errno.
    const int error = errno;
    close_prepared();
    throw base::ErrnoException("pipe", executable.c_str(), error);
  }

  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    close_prepared();
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw base::ErrnoException("fork", executable.c_str(), error);
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    const int report = pipe_fds[1];
    if (::setsid() < 0) ReportAndExit(report, "setsid");
    // The second fork leaves a daemon that does not lead the new session, so opening a terminal
    // cannot make it the controlling one. Once the intermediate child exits, the daemon is no
    // child of the client, which need not reap it.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) ReportAndExit(report, "fork");
    if (grandchild > 0) {
      // Only this process learns the daemon's pid from fork, so it passes it on to the client
      // before exiting.
      const ChildError started = {0, grandchild, {}};
      ssize_t ignored = ::write(report, &started, sizeof(started));
      (void)ignored;
      ::_exit(0);
    }
    // Copies made by dup2 do not carry the close-on-exec flag, so 0, 1 and 2 stay open in the
    // daemon's program.
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 ||
        ::dup2(err_fd, 2) < 0) {
      ReportAndExit(report, "dup2");
    }
    CloseFrom3Except(report);
    // The error pipe is close-on-exec: a successful execve closes it, so
    // the client's read ends.
    ::execve(executable.c_str(), argv.data(), envp.data());
    // Reached only when execve failed, since on success it does not return.
    ReportAndExit(report, "execve");
  }
  ::close(pipe_fds[1]);
  // The parent's own write end has to be closed as well, or the reads below would never meet the
  // end of the pipe.
  close_prepared();
  // Records until both children have closed the pipe: the pid, and a
  // failure when one comes. Each record is written whole (below PIPE_BUF).
  pid_t daemon = 0;
  ChildError report = {};
  bool failed = false;
  // A good launch gives one record, such as {0, 4242}, and then the end. If the program is
  // missing, {2, 0, "execve"} comes too, before or after the pid, as the two children run
  // independently.
  for (;;) {
    ChildError record = {};
    size_t got = 0;
    // One read may return part of a record, so `got` counts the bytes until the record is full.
    while (got < sizeof(record)) {
      const ssize_t n =
          ::read(pipe_fds[0], reinterpret_cast<char*>(&record) + got,
                 sizeof(record) - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR && errno != EAGAIN) {
        const int error = errno;
        ::close(pipe_fds[0]);
        ::waitpid(child, nullptr, 0);
        throw base::ErrnoException("Error read pipe", executable.c_str(),
                                   error);
      }
    }
    // The pipe ended, so no further record can come.
    if (got < sizeof(record)) break;
    if (record.pid > 0) {
      daemon = record.pid;
    } else {
      report = record;
      failed = true;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Reaps the intermediate child, trying again when a signal interrupts the wait. Its exit status
  // is not looked at, because failures arrive through the pipe.
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      throw base::ErrnoException("wait", executable.c_str(), errno);
    }
  }
  // A failure outweighs a pid: the daemon's process may have been forked and then failed in dup2
  // or execve.
  if (failed) {
    report.operation[sizeof(report.operation) - 1] = '\0';
    throw base::ErrnoException(report.operation, executable.c_str(),
                               report.error_number);
  }
  return daemon;
}

std::optional<pid_t> DaemonHolder(const config::Paths& paths) {
  try {
    if (!fs::exists(paths.server_lock_file)) return std::nullopt;
    base::File file = base::File::OpenPrivate(paths.server_lock_file,
                                              O_WRONLY | O_CREAT, "wb");
    // F_GETLK takes no lock: it reports a lock that would conflict with this write lock. Start and
    // length stay 0, which covers the whole file.
    struct flock query = {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    // A pid of 0 or below would make kill address a group of processes, and 1 is init, so none of
    // these is accepted as a holder.
    if (::fcntl(file.Fileno(), F_GETLK, &query) != 0 ||
        query.l_type == F_UNLCK || query.l_pid <= 1) {
      return std::nullopt;
    }
    if (!RunsThisProgramsDaemon(query.l_pid)) return std::nullopt;
    return query.l_pid;
  } catch (const std::exception& e) {
    CLI_LOG(debug, "Could not tell which process holds the daemon lock: {}",
            e.what());
    return std::nullopt;
  }
}

bool KillDaemon(const config::Paths& paths) {
  if (!fs::exists(paths.server_lock_file)) return false;
  const std::optional<pid_t> holder = DaemonHolder(paths);
  for (const fs::path& file : {paths.server_pid_file, paths.server_lock_file}) {
    const std::optional<int> pid = PidIn(file);
    // If server.pid says 4242 while 5000 holds the lock, that file is passed over; server.lock
    // naming 5000 then leads to the signal.
    if (!pid || !holder || *pid != *holder) {
      if (pid) {
        CLI_LOG(debug,
                "Not signalling pid {} of {}: it is not this "
                "repository's daemon",
                *pid, file.native());
      }
      continue;
    }
    // ESRCH means that the process has already ended, which is as good as a successful kill.
    if (::kill(*pid, SIGKILL) != 0 && errno != ESRCH) {
      CLI_LOG(err, "Failed to terminate daemon process: {}",
              std::strerror(errno));
      throw std::runtime_error("Failed to terminate daemon process.");
    }
    CLI_LOG(trace, "Killed daemon with pid: {}", *pid);
    return true;
  }
  return false;
}

void Shutdown(const config::Paths& paths, std::chrono::milliseconds grace,
              std::chrono::milliseconds kill_wait) {
  if (LockIsFree(paths)) return;
  // The steady clock keeps the waits right when the system time is changed.
  const auto asked = std::chrono::steady_clock::now();
  SendShutdownRequest(paths, asked + grace);
  // `killed` records that the one attempt was made, `signalled` whether it reached a process.
  bool killed = false;
  bool signalled = false;
  while (!LockIsFree(paths)) {
    const auto now = std::chrono::steady_clock::now();
    // With the default times the kill comes after 2 seconds and the exception after 12. If nothing
    // was signalled, the next pass throws unless the lock has become free.
    if (!killed && now - asked > grace) {
      CLI_LOG(info,
              "Daemon shutdown timed out. Trying to kill daemon process "
              "using pid.");
      signalled = KillDaemon(paths);
      killed = true;
    } else if (killed && (!signalled || now - asked > grace + kill_wait)) {
      // Not a fault of the program: a process it must not signal holds the
      // lock.
      throw base::SituationException(fmt::format(
          "The daemon did not stop and could not be killed: the process "
          "holding {} is not the one named in {}; stop it yourself (`fuser "
          "{}` names it) and run the command again",
          paths.server_lock_file.native(), paths.server_pid_file.native(),
          paths.server_lock_file.native()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL leaves the daemon no chance to tidy up. After a stop on request the files are not
  // touched here.
  if (killed) {
    // Gone: its files name no process any more.
    std::error_code error;
    // With an error code, a file that is already missing or cannot be removed does not make the
    // shutdown fail.
    fs::remove(paths.server_pid_file, error);
    fs::remove(paths.server_lock_file, error);
  }
}

}  // namespace torvy::cli::process
