#include "torvy/cli/ci_debugger/shell_process.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/descriptor_base.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <system_error>

#include "torvy/base/process/child_process.h"

extern char** environ;

namespace torvy::cli::ci_debugger {

namespace asio = boost::asio;
using base::io::Awaitable;
using base::io::PosixStream;

namespace {

// A descriptor closed when it goes out of scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(-1); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

void Pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

Fd DevNull(int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open");
  return Fd(fd);
}

}  // namespace

// The pipe set of one child and its launch record; destroying it kills and
// reaps a child that is still running.
struct ChildProcess {
  explicit ChildProcess(asio::any_io_executor executor)
      : executor(executor), pidfd(executor), timer(executor) {}

  asio::any_io_executor executor;
  std::optional<base::io::BoostStreamWriter<PosixStream>> input_pipe;
  std::optional<base::io::BoostStreamReader<PosixStream>> output_pipe;
  std::optional<base::io::BoostStreamReader<PosixStream>> error_pipe;
  std::unique_ptr<base::process_internal::ChildProcess> process;
  // Readable once the child has ended.
  PosixStream pidfd;
  asio::steady_timer timer;
  bool timed_out = false;
  int status = 0;
};

ShellCommand::ShellCommand() = default;
ShellCommand::~ShellCommand() = default;

int ExitCodeOfWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return status;
}

Awaitable<absl::Status> ProcessStart(ShellCommand& command,
                                     asio::any_io_executor executor) {
  if (command.child) co_return absl::FailedPreconditionError("Already started");
  if (command.program.empty()) {
    co_return absl::FailedPreconditionError("No command");
  }
  std::vector<std::string> environment_text;
  std::vector<char*> envp;
  if (command.use_environment) {
    for (const auto& [name, value] : command.environment) {
      environment_text.push_back(name + "=" + value);
    }
    for (auto& entry : environment_text) envp.push_back(entry.data());
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      envp.push_back(*entry);
    }
  }
  envp.push_back(nullptr);
  std::vector<std::string> arguments = command.arguments;
  if (arguments.empty()) arguments.push_back(command.program);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  try {
    auto child = std::make_unique<ChildProcess>(executor);
    // The child's ends; they close here once the child holds copies.
    Fd child_in, child_out, child_err;
    Fd parent_in, parent_out, parent_err;
    if (command.input != nullptr) {
      Pipe(child_in, parent_in);
    } else {
      child_in = DevNull(O_RDONLY);
    }
    if (command.output != nullptr) {
      Pipe(parent_out, child_out);
    } else if (!command.inherit_streams) {
      child_out = DevNull(O_WRONLY);
    }
    if (command.error != nullptr) {
      Pipe(parent_err, child_err);
    } else if (!command.inherit_streams) {
      child_err = DevNull(O_WRONLY);
    }
    base::process_internal::ChildSetupValues setup;
    setup.stdin_fd = child_in.get();
    setup.stdout_fd = child_out.get();
    setup.stderr_fd = child_err.get();
    if (!command.start_directory.empty()) {
      setup.run_from = command.start_directory.c_str();
    }
    child->process = std::make_unique<base::process_internal::ChildProcess>(
        command.program.c_str(), argv.data(), envp.data(), setup);
    const int pidfd =
        static_cast<int>(::syscall(SYS_pidfd_open, child->process->pid(), 0));
    if (pidfd < 0) {
      throw std::system_error(errno, std::generic_category(), "pidfd_open");
    }
    child->pidfd.assign(pidfd);
    if (parent_in.get() >= 0) {
      child->input_pipe.emplace(PosixStream(executor, parent_in.release()));
    }
    if (parent_out.get() >= 0) {
      child->output_pipe.emplace(PosixStream(executor, parent_out.release()));
    }
    if (parent_err.get() >= 0) {
      child->error_pipe.emplace(PosixStream(executor, parent_err.release()));
    }
    if (command.timeout.count() > 0) {
      ChildProcess* raw = child.get();
      raw->timer.expires_after(command.timeout);
      raw->timer.async_wait([raw](const boost::system::error_code& error) {
        if (error) return;
        raw->timed_out = true;
        raw->process->Kill();
        // Descendants may hold the pipes open; stop reading them.
        boost::system::error_code ignored;
        if (raw->output_pipe) raw->output_pipe->stream().cancel(ignored);
        if (raw->error_pipe) raw->error_pipe->stream().cancel(ignored);
      });
    }
    command.child = std::move(child);
  } catch (const std::system_error& e) {
    co_return absl::InternalError(e.code().message());
  } catch (const boost::system::system_error& e) {
    co_return absl::InternalError(e.code().message());
  }
  co_return absl::OkStatus();
}

namespace {

// Copies `source` into `destination` to its end; a cancelled read after a
// time-out ends the copy quietly.
Awaitable<absl::Status> Drain(base::io::Writer* destination,
                              base::io::Reader* source, const bool* timed_out) {
  absl::StatusOr<size_t> copied = co_await base::io::Copy(destination, source);
  if (!copied.ok() && !*timed_out) co_return copied.status();
  co_return absl::OkStatus();
}

// Runs the input copy, then the output and error copies together; the first
// failure in that order is the result.
Awaitable<absl::Status> Pump(ShellCommand& command, ChildProcess& child) {
  absl::Status input_status, output_status, error_status;
  if (child.input_pipe) {
    input_status =
        co_await Drain(&*child.input_pipe, command.input, &child.timed_out);
    boost::system::error_code ignored;
    child.input_pipe->stream().close(ignored);
  }
  auto executor = co_await asio::this_coro::executor;
  int running = 0;
  asio::steady_timer done(executor, asio::steady_timer::time_point::max());
  auto start =
      [&](base::io::Writer* writer,
          std::optional<base::io::BoostStreamReader<PosixStream>>& pipe,
          absl::Status& result) {
        if (!pipe) return;
        ++running;
        asio::co_spawn(executor, Drain(writer, &*pipe, &child.timed_out),
                       [&](std::exception_ptr error, absl::Status status) {
                         result = error ? absl::InternalError("copy failed")
                                        : std::move(status);
                         if (--running == 0) done.cancel();
                       });
      };
  start(command.output, child.output_pipe, output_status);
  start(command.error, child.error_pipe, error_status);
  if (running > 0) {
    boost::system::error_code ignored;
    co_await done.async_wait(
        asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (!input_status.ok()) co_return input_status;
  if (!output_status.ok()) co_return output_status;
  co_return error_status;
}

}  // namespace

Awaitable<absl::Status> ProcessWait(ShellCommand& command) {
  if (!command.child) {
    co_return absl::FailedPreconditionError("Process not started");
  }
  ChildProcess& child = *command.child;
  absl::Status status = co_await Pump(command, child);
  // A child still writing after a failed copy must not block on a full pipe.
  child.output_pipe.reset();
  child.error_pipe.reset();
  boost::system::error_code ignored;
  co_await child.pidfd.async_wait(
      asio::posix::descriptor_base::wait_read,
      asio::redirect_error(asio::use_awaitable, ignored));
  // The child has ended: this reaps it without blocking.
  child.status = child.process->Wait(std::nullopt);
  child.timer.cancel();
  if (child.timed_out) status = absl::AbortedError("timeout");
  auto info = std::make_unique<ExitInfo>();
  info->exit_code = ExitCodeOfWaitStatus(child.status);
  info->status = child.status;
  info->pid = child.process->pid();
  command.exit_info = std::move(info);
  command.child.reset();
  co_return status;
}

Awaitable<absl::Status> ProcessRun(ShellCommand& command,
                                   asio::any_io_executor executor) {
  absl::Status started = co_await ProcessStart(command, executor);
  if (!started.ok()) co_return started;
  co_return co_await ProcessWait(command);
}

}  // namespace torvy::cli::ci_debugger
