// The linter processes of one session that run at once: no more than the
// processors. A session has more jobs than processors, which hides the
// daemon's share of each run (its sandbox, reading its output); but linters
// are bound to the processor, and a process more than there are processors
// only makes each run dearer (measured: three cppcheck runs at a time on two
// processors took 10% more processor time than two). So a job prepares its
// run at once and starts its process onto a free processor.
//
//   RunSlots slots(UsableProcessors());
//   {
//     RunSlots::Slot slot = slots.Enter(handler.get());
//     Execute(...);
//   }  // the next process may start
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
    explicit Slot(RunSlots* owner) : owner_(owner) {}
    void Release();

    RunSlots* owner_ = nullptr;
  };

  // `processors` at least 1.
  explicit RunSlots(size_t processors);
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // Enter()
  //
  // Waits until fewer processes than processors run, and holds a place. A
  // Cancel() on `handler` while it waits ends the wait (the run then starts
  // only to be ended); null: nothing ends the wait early.
  Slot Enter(base::ProcessCancellationHandler* handler);

  size_t running() const;

 private:
  const size_t processors_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  size_t running_ = 0;
};

}  // namespace torvy::cli::lint
