#include "torvy/base/pty/pty.h"

#include <pty.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <cerrno>
#include <chrono>
#include <future>
#include <string_view>
#include <tuple>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/process/resolve_binary.h"

extern char** environ;

namespace torvy::base {
namespace {

constexpr size_t kReadSize = 4096;
// How long a shell whose terminal has closed may take to exit before it is
// killed (and its exit code lost).
constexpr std::chrono::seconds kExitGrace(5);

std::shared_ptr<spdlog::logger> GlobalLogger() {
  std::shared_ptr<spdlog::logger> logger = spdlog::get("global");
  return logger ? logger : spdlog::default_logger();
}

// The inherited environment plus the entries of `additions` it lacks.
std::vector<std::string> MergeEnvironment(
    const std::map<std::string, std::string>& additions) {
  std::vector<std::string> merged;
  std::map<std::string, std::string> missing = additions;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    missing.erase(std::string(text.substr(0, text.find('='))));
    merged.emplace_back(text);
  }
  for (const auto& [name, value] : missing)
    merged.push_back(name + "=" + value);
  return merged;
}

// Finds `program` along the PATH of `environment`; when nothing is found
// the name stays, and exec reports the failure.
std::string ResolveProgram(const std::string& program,
                           const std::vector<std::string>& environment) {
  base::ProcessEnvironment env;
  for (const std::string& entry : environment) {
    env.Set(base::EnvEntryName(entry), base::EnvEntryValue(entry));
  }
  return base::TrySearchPath(program, env).value_or(program).native();
}

}  // namespace

Pty::~Pty() = default;

namespace posix {

PtyImpl::PtyImpl(const std::map<std::string, std::string>& environment,
                 const std::string& shell)
    : strand_(boost::asio::make_strand(io_context_.get_executor())),
      stream_(io::PosixStream(io_context_.get_executor())) {
  // Everything the child needs is prepared here: after forking a threaded
  // process the child may only make async-signal-safe calls.
  std::vector<std::string> env = MergeEnvironment(environment);
  std::string program = ResolveProgram(shell, env);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char login[] = "-";
  char* argv[] = {login, nullptr};

  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  if (pid < 0) {
    throw boost::system::system_error(errno, boost::system::system_category(),
                                      "forkpty");
  }
  pid_ = pid;
  try {
    try {
      stream_.stream().assign(master);
    } catch (...) {
      close(master);
      throw;
    }
    read_buffer_ = std::make_shared<std::string>(kReadSize, '\0');
    StartRead();
    io_running_ = true;
    try {
      io_thread_ = std::thread([this] {
        io_context_.run();
        io_running_ = false;
        io_running_.notify_all();
      });
    } catch (...) {
      io_running_ = false;
      throw;
    }
  } catch (...) {
    EndChild(false);
    throw;
  }
}

PtyImpl::~PtyImpl() {
  io_context_.stop();
  EndChild(false);
  if (io_thread_.joinable()) io_thread_.join();
}

void PtyImpl::StartRead() {
  boost::asio::async_read(
      stream_.stream(),
      boost::asio::buffer(read_buffer_->data(), read_buffer_->size()),
      boost::asio::transfer_at_least(1),
      [this](const boost::system::error_code& error, size_t count) {
        ReadHandlerFunc(error, count);
      });
}

void PtyImpl::ReadHandlerFunc(const boost::system::error_code& error,
                              size_t count) {
  if (error) {
    // The normal end too: the terminal closes when the shell exits.
    GlobalLogger()->debug("Could not read from pty: {}", error.message());
    io_context_.stop();
    EndChild(true);
    return;
  }
  read_buffer_->resize(count);
  for (const ReadCallback& callback : read_callbacks_) callback(read_buffer_);
  read_buffer_ = std::make_shared<std::string>(kReadSize, '\0');
  StartRead();
}

void PtyImpl::EndChild(bool grace) {
  if (grace) {
    // The terminal closes before the exiting shell can be reaped, and on a
    // loaded machine the gap can be long; waiting keeps its exit code for
    // Wait. Kill and Wait may take the lock between checks.
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
      {
        std::lock_guard lock(child_mutex_);
        if (pid_ == -1) return;
        int status = 0;
        pid_t reaped = waitpid(pid_, &status, WNOHANG);
        if (reaped == pid_) {
          status_ = status;
          pid_ = -1;
          return;
        }
        if (reaped == -1 && errno == ECHILD) {
          // Reaped behind our back: its pid may be reused, never signal it.
          pid_ = -1;
          return;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
  std::lock_guard lock(child_mutex_);
  if (pid_ == -1) return;
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
  }
  pid_ = -1;
}

io::Awaitable<absl::StatusOr<size_t>> PtyImpl::Write(
    std::span<const char> data) {
  return stream_.Write(data);
}

void PtyImpl::Kill() {
  io_context_.stop();
  EndChild(false);
  // A callback may still be running; the caller may free what it uses as
  // soon as this returns. The I/O thread cannot wait for itself.
  if (std::this_thread::get_id() != io_thread_.get_id()) {
    io_running_.wait(true);
  }
}

absl::StatusOr<size_t> PtyImpl::WriteSync(std::span<const char> data) {
  PRECONDITION(std::this_thread::get_id() != io_thread_.get_id());
  auto promise = std::make_shared<std::promise<absl::StatusOr<size_t>>>();
  std::future<absl::StatusOr<size_t>> future = promise->get_future();
  boost::asio::co_spawn(
      strand_, Write(data),
      [promise](std::exception_ptr error, absl::StatusOr<size_t> result) {
        if (error) {
          promise->set_exception(error);
        } else {
          promise->set_value(std::move(result));
        }
      });
  // A stopped pty never runs the write; do not wait for it.
  while (future.wait_for(std::chrono::milliseconds(20)) !=
         std::future_status::ready) {
    if (io_context_.stopped()) return absl::UnavailableError("pty is stopped");
  }
  return future.get();
}

void PtyImpl::AddReadCallback(ReadCallback callback) {
  boost::asio::post(strand_, [this, callback = std::move(callback)] {
    read_callbacks_.push_back(callback);
  });
}

void PtyImpl::Resize(std::uint16_t columns, std::uint16_t rows) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = columns;
  std::ignore = ioctl(stream_.stream().native_handle(), TIOCSWINSZ, &size);
}

boost::asio::strand<boost::asio::any_io_executor>& PtyImpl::GetExecutor() {
  return strand_;
}

int PtyImpl::Wait() {
  pid_t pid;
  {
    std::lock_guard lock(child_mutex_);
    pid = pid_;
  }
  if (pid != -1) {
    // Wait without reaping, so that Kill on another thread is not blocked
    // and the child is reaped (under the lock) exactly once.
    siginfo_t info{};
    while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == -1 &&
           errno == EINTR) {
    }
    std::lock_guard lock(child_mutex_);
    if (pid_ == pid) {
      int status = 0;
      while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
      }
      status_ = status;
      pid_ = -1;
    }
  }
  std::lock_guard lock(child_mutex_);
  return (status_ >> 8) & 0xff;
}

}  // namespace posix
}  // namespace torvy::base
