#include "torvy/base/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "torvy/base/process/group_records.h"

namespace torvy::base::process_internal {
namespace {

// The child shares the parent's memory (CLONE_VM) until it execs, so it
// makes raw system calls only: no allocation, no locks, and nothing a
// sanitizer or libc wrapper would record in the parent's state.

// Step messages, indexed by SpawnShared::failed_step.
constexpr const char* kStepMessages[] = {
    "prctl() failed",   "setitimer() failed", "setpriority() failed",
    "dup2() failed",    "chdir() failed",     "execve() failed",
    "setpgid() failed",
};
enum Step {
  kPrctl,
  kSetitimer,
  kSetpriority,
  kDup2,
  kChdir,
  kExecve,
  kSetpgid
};

// The kernel's sigaction layout on x86-64 (not glibc's).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr size_t kKernelSigsetSize = 8;
constexpr int kMaxSignal = 64;

struct SpawnShared {
  const char* binary;
  char* const* argv;
  char* const* envp;
  const ChildSetupValues* setup;
  sigset_t parent_mask;
  // Written by the child before it ends; read after clone() returns, which
  // CLONE_VFORK delays until the child has exec'd or exited.
  int failed_step = -1;
  int error = 0;
  // Where a forked child (which shares no memory) reports them instead.
  int report_fd = -1;
};

[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void
Fail(SpawnShared& shared, Step step) {
  shared.error = errno;
  shared.failed_step = step;
  if (shared.report_fd >= 0) {
    const int report[2] = {step, shared.error};
    syscall(SYS_write, shared.report_fd, report, sizeof(report));
  }
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

__attribute__((no_sanitize("address", "thread", "undefined"))) int MoveFd(
    int from, int to) {
  // dup2 onto itself would keep close-on-exec set.
  if (from == to) return syscall(SYS_fcntl, to, F_SETFD, 0) < 0 ? -1 : 0;
  return syscall(SYS_dup2, from, to) < 0 ? -1 : 0;
}

__attribute__((no_sanitize("address", "thread", "undefined"))) int ChildSetup(
    void* arg) {
  SpawnShared& shared = *static_cast<SpawnShared*>(arg);
  const ChildSetupValues& setup = *shared.setup;

  // A handler of the parent would run the parent's code on shared memory;
  // default them. Ignored signals stay ignored, as across a fork.
  for (int sig = 1; sig <= kMaxSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    KernelSigaction old{};
    if (syscall(SYS_rt_sigaction, sig, nullptr, &old, kKernelSigsetSize) != 0 ||
        old.handler == SIG_DFL || old.handler == SIG_IGN) {
      continue;
    }
    KernelSigaction reset{};
    reset.handler = SIG_DFL;
    syscall(SYS_rt_sigaction, sig, &reset, nullptr, kKernelSigsetSize);
  }

  if (setup.death_signal != 0 &&
      syscall(SYS_prctl, PR_SET_PDEATHSIG, setup.death_signal, 0, 0, 0) != 0) {
    Fail(shared, kPrctl);
  }
  // Helpers the program starts join its group, so a kill reaches them too.
  if (setup.new_process_group && syscall(SYS_setpgid, 0, 0) != 0) {
    Fail(shared, kSetpgid);
  }
  if (setup.new_process_group && setup.group_record_dir != nullptr) {
    process_internal::WriteOwnGroupRecord(setup.group_record_dir);
  }
  if (setup.timeout_us > 0) {
    struct itimerval timer = {};
    timer.it_value.tv_sec = setup.timeout_us / 1'000'000;
    timer.it_value.tv_usec = setup.timeout_us % 1'000'000;
    if (syscall(SYS_setitimer, ITIMER_REAL, &timer, nullptr) != 0) {
      Fail(shared, kSetitimer);
    }
  }
  if (setup.niceness) {
    // The raw call answers 20 - nice, so that it is never negative.
    const long raw = syscall(SYS_getpriority, PRIO_PROCESS, 0);
    if (raw >= 0 && 20 - raw < *setup.niceness &&
        syscall(SYS_setpriority, PRIO_PROCESS, 0, *setup.niceness) != 0) {
      Fail(shared, kSetpriority);
    }
  }
  if ((setup.stdin_fd >= 0 && MoveFd(setup.stdin_fd, 0) != 0) ||
      (setup.stdout_fd >= 0 && MoveFd(setup.stdout_fd, 1) != 0) ||
      (setup.stderr_fd >= 0 && MoveFd(setup.stderr_fd, 2) != 0)) {
    Fail(shared, kDup2);
  }
  // Running a tool in the wrong directory would lint or format the wrong
  // files, so a failed chdir fails the launch.
  if (setup.run_from != nullptr && setup.run_from[0] != '\0' &&
      syscall(SYS_chdir, setup.run_from) != 0) {
    Fail(shared, kChdir);
  }
  // The program starts with the mask its caller had; a time limit that
  // expired during the set-up is delivered now.
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &shared.parent_mask, nullptr,
          kKernelSigsetSize);
  syscall(SYS_execve, shared.binary, shared.argv, shared.envp);
  Fail(shared, kExecve);
}

#if defined(TORVY_TSAN_BUILD)
// ThreadSanitizer's clone() interceptor treats the child as a fork and
// rewrites the parent's shared state from inside it; a real fork keeps the
// tool's model intact.
constexpr bool kShareMemory = false;
#else
constexpr bool kShareMemory = true;
#endif

// Room for ChildSetup and the calls it makes; it lives in the suspended
// caller's frame.
constexpr size_t kChildStackSize = 32 * 1024;

// Starts the child by clone(), sharing memory and suspending the caller
// until exec; this spares copying the page tables, which fork() pays in
// proportion to the program's size.
pid_t CloneChild(SpawnShared& shared) {
  alignas(64) char stack[kChildStackSize];
  return clone(ChildSetup, stack + sizeof(stack),
               CLONE_VM | CLONE_VFORK | SIGCHLD, &shared);
}

// Starts the child by fork(); the set-up reports through a close-on-exec
// pipe, whose end of file means the program has started.
pid_t ForkChild(SpawnShared& shared) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  shared.report_fd = fds[1];
  const pid_t pid = fork();
  if (pid == 0) ChildSetup(&shared);
  const int fork_error = errno;
  close(fds[1]);
  if (pid > 0) {
    int report[2];
    ssize_t count;
    do {
      count = read(fds[0], report, sizeof(report));
    } while (count < 0 && errno == EINTR);
    if (count == sizeof(report)) {
      shared.failed_step = report[0];
      shared.error = report[1];
    }
  }
  close(fds[0]);
  errno = fork_error;
  return pid;
}

int WaitStatusOrThrow(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::system_category(),
                              "waitpid() failed");
    }
  }
  return status;
}

}  // namespace

ChildProcess::ChildProcess(const char* binary, char* const* argv,
                           char* const* envp, const ChildSetupValues& setup) {
  SpawnShared shared{binary, argv, envp, &setup, {}};

  // No handler may run in the child before it has reset them.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &shared.parent_mask);
  const pid_t pid = kShareMemory ? CloneChild(shared) : ForkChild(shared);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &shared.parent_mask, nullptr);

  if (pid < 0) {
    throw std::system_error(clone_error, std::system_category(),
                            kShareMemory ? "clone() failed" : "fork() failed");
  }
  pid_ = pid;
  group_ = setup.new_process_group;
  if (shared.failed_step >= 0) {
    // The child has ended; it must not linger as a zombie.
    reaped_ = true;
    exited_ = true;
    WaitStatusOrThrow(pid);
    throw std::system_error(shared.error, std::system_category(),
                            kStepMessages[shared.failed_step]);
  }
}

ChildProcess::~ChildProcess() {
  if (reaped_) return;
  Kill();
  try {
    WaitStatusOrThrow(pid_);
  } catch (const std::system_error&) {
    // Best effort: nothing more can be done for a child we cannot reap.
  }
}

void ChildProcess::Kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (exited_) return;
  killed_ = true;
  kill(group_ ? -pid_ : pid_, SIGKILL);
}

void ChildProcess::MarkExited() {
  std::lock_guard<std::mutex> lock(mutex_);
  exited_ = true;
}

void ChildProcess::WaitForExit(std::optional<Clock::time_point> kill_at) {
  siginfo_t info;
  if (kill_at) {
    // A pidfd turns the timed wait into one poll; without one (old
    // kernels), poll the child's state with growing sleeps.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    auto backoff = std::chrono::milliseconds(1);
    while (true) {
      const Clock::duration left = *kill_at - Clock::now();
      if (left <= Clock::duration::zero()) {
        Kill();
        break;
      }
      if (pidfd >= 0) {
        const auto ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        struct timespec wait = {static_cast<time_t>(ns / 1'000'000'000),
                                static_cast<long>(ns % 1'000'000'000)};
        struct pollfd fd = {pidfd, POLLIN, 0};
        const int ready = ppoll(&fd, 1, &wait, nullptr);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) {
          const int error = errno;
          close(pidfd);
          throw std::system_error(error, std::system_category(),
                                  "ppoll() failed");
        }
      } else {
        info.si_pid = 0;
        if (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT | WNOHANG) != 0 &&
            errno != EINTR) {
          throw std::system_error(errno, std::system_category(),
                                  "waitid() failed");
        }
        if (info.si_pid != 0) break;
        const auto nap = std::min<Clock::duration>(backoff, left);
        std::this_thread::sleep_for(nap);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(20));
      }
    }
    if (pidfd >= 0) close(pidfd);
  }
  // Wait without reaping, so that Kill() can still address the pid safely.
  while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::system_category(), "waitid() failed");
    }
  }
  MarkExited();
}

int ChildProcess::Wait(std::optional<Clock::time_point> kill_at,
                       std::optional<Clock::time_point> end_group_from) {
  WaitForExit(kill_at);
  if (group_) {
    bool killed = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      killed = killed_;
    }
    // The unreaped leader keeps its pid, and so the group's id, from reuse.
    if (killed || (end_group_from && Clock::now() >= *end_group_from)) {
      kill(-pid_, SIGKILL);
    }
  }
  reaped_ = true;
  return WaitStatusOrThrow(pid_);
}

}  // namespace torvy::base::process_internal
