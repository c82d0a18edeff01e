// The launcher under Execute(): starts a program with the child-side set-up
// and waits for it, with a kill that is safe from other threads. Use
// Execute() instead; this is its machinery.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace torvy::base::process_internal {

// What the child does between the fork and the program's start, in this
// order. Each failure ends the child, and the launch throws
// std::system_error naming the step ("prctl() failed", ...).
struct ChildSetupValues {
  int death_signal = 0;            // PR_SET_PDEATHSIG; 0: none
  bool new_process_group = false;  // setpgid(0, 0): leads a group of its own
  int64_t timeout_us = 0;          // one-shot ITIMER_REAL; 0: none
  std::optional<int> niceness;     // raised to, never lowered
  int stdin_fd = -1;               // dup2'd onto 0, 1 and 2; -1: inherited
  int stdout_fd = -1;
  int stderr_fd = -1;
  const char* run_from = nullptr;  // chdir; null: stay
  // With `new_process_group`: the child writes the record of its group
  // (see group_records.h) here before the program runs, so that a parent
  // killed at any moment after the start leaves it behind. Null: none.
  const char* group_record_dir = nullptr;
};

// A started child. The destructor kills and reaps a child that was not
// waited for, so none outlives its owner.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `binary` with `argv` and `envp` (both null-terminated; argv[0]
  // included). The calling thread is suspended until the program has
  // started or the set-up failed. Throws std::system_error.
  ChildProcess(const char* binary, char* const* argv, char* const* envp,
               const ChildSetupValues& setup);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Sends SIGKILL unless the child has already ended, to its whole process
  // group when it leads one. Safe from any thread while another one waits:
  // the child is reaped only after this can no longer signal it, so a
  // reused pid is never hit.
  void Kill();

  // Waits for the child to end, killing it once `kill_at` has passed, and
  // reaps it. A child that leads a process group and was killed, or ended
  // at or after `end_group_from` (its own time limit), takes what is left
  // of its group with it before it is reaped. Returns the wait status.
  // Throws std::system_error.
  int Wait(std::optional<Clock::time_point> kill_at,
           std::optional<Clock::time_point> end_group_from = std::nullopt);

  pid_t pid() const { return pid_; }

 private:
  void WaitForExit(std::optional<Clock::time_point> kill_at);
  void MarkExited();

  pid_t pid_;
  bool group_ = false;  // the child leads a process group
  std::mutex mutex_;
  bool exited_ = false;  // guarded by mutex_; set before reaping
  bool killed_ = false;  // guarded by mutex_
  bool reaped_ = false;
};

}  // namespace torvy::base::process_internal
