// The linter processes of one session that run at once. A session has more
// jobs than processors, which hides the daemon's share of short runs; but a
// run over a whole project (pylint's, mypy's) cannot be split, decides when
// the check ends, and on a shared processor only ends later. While such a
// run goes on, a run starts only onto a free processor.
//
//   RunSlots slots(UsableProcessors());
//   {
//     RunSlots::Slot slot = slots.Enter(/*whole=*/true, handler.get());
//     Execute(...);
//   }  // the next run may start
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace torvy::base {
struct ProcessCancellationHandler;
}  // namespace torvy::base

namespace torvy::cli::lint {

class RunSlots {
 public:
  // Held while a process runs; frees its place when it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

   private:
    friend class RunSlots;
    Slot(RunSlots* owner, bool whole) : owner_(owner), whole_(whole) {}
    void Release();

    RunSlots* owner_ = nullptr;
    bool whole_ = false;
  };

  // `processors` at least 1.
  explicit RunSlots(size_t processors);
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // Enter()
  //
  // Waits until a run may start, and holds its place: at once while no run
  // over a whole project goes on, else once fewer runs than processors go
  // on. `whole`: this run is over a whole project. A Cancel() on `handler`
  // while it waits ends the wait (the run then starts only to be ended);
  // null: nothing ends the wait early.
  Slot Enter(bool whole, base::ProcessCancellationHandler* handler);

  size_t running() const;

 private:
  bool MayStart() const;

  const size_t processors_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  size_t running_ = 0;
  size_t whole_ = 0;
};

}  // namespace torvy::cli::lint
