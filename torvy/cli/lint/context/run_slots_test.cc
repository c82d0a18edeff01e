#include "torvy/cli/lint/context/run_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "torvy/base/process/execute.h"

namespace torvy::cli::lint {
namespace {

// Enters on a thread of its own; `entered` says when the wait is over.
class Waiter {
 public:
  Waiter(RunSlots& slots, bool whole,
         base::ProcessCancellationHandler* handler = nullptr)
      : thread_([this, &slots, whole, handler] {
          slot_ = slots.Enter(whole, handler);
          entered_ = true;
        }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  // True once it entered; gives a waiting thread a while to enter wrongly.
  bool EnteredAfterAWhile() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return entered_;
  }
  RunSlots::Slot Join() {
    thread_.join();
    return std::move(*slot_);
  }

 private:
  std::atomic<bool> entered_{false};
  std::optional<RunSlots::Slot> slot_;
  std::thread thread_;
};

TEST(RunSlotsTest, WithoutARunOverAWholeProjectNothingWaits) {
  RunSlots slots(1);
  RunSlots::Slot a = slots.Enter(false, nullptr);
  RunSlots::Slot b = slots.Enter(false, nullptr);
  RunSlots::Slot c = slots.Enter(false, nullptr);
  EXPECT_EQ(slots.running(), 3u);
}

TEST(RunSlotsTest, BesideAWholeRunARunWaitsForAFreeProcessor) {
  RunSlots slots(2);
  RunSlots::Slot whole = slots.Enter(true, nullptr);
  std::optional<RunSlots::Slot> other = slots.Enter(false, nullptr);
  Waiter third(slots, false);
  EXPECT_FALSE(third.EnteredAfterAWhile());
  other.reset();
  RunSlots::Slot entered = third.Join();
  EXPECT_EQ(slots.running(), 2u);
}

TEST(RunSlotsTest, TheEndOfTheWholeRunLetsEveryWaiterIn) {
  RunSlots slots(1);
  std::optional<RunSlots::Slot> whole = slots.Enter(true, nullptr);
  Waiter a(slots, false);
  Waiter b(slots, false);
  EXPECT_FALSE(a.EnteredAfterAWhile());
  EXPECT_FALSE(b.EnteredAfterAWhile());
  whole.reset();
  RunSlots::Slot first = a.Join();
  RunSlots::Slot second = b.Join();
  EXPECT_EQ(slots.running(), 2u);
}

TEST(RunSlotsTest, ACancellationEndsTheWaitAndStaysPendingForTheRun) {
  RunSlots slots(1);
  RunSlots::Slot whole = slots.Enter(true, nullptr);
  base::ProcessCancellationHandler handler;
  Waiter waiter(slots, false, &handler);
  EXPECT_FALSE(waiter.EnteredAfterAWhile());
  handler.Cancel();
  RunSlots::Slot entered = waiter.Join();
  std::lock_guard lock(handler.mutex);
  EXPECT_TRUE(handler.cancel_pending);
  EXPECT_FALSE(handler.kill_callback);
}

TEST(RunSlotsTest, ACancellationBeforehandIsNoWait) {
  RunSlots slots(1);
  RunSlots::Slot whole = slots.Enter(true, nullptr);
  base::ProcessCancellationHandler handler;
  handler.Cancel();
  RunSlots::Slot entered = slots.Enter(false, &handler);
  EXPECT_EQ(slots.running(), 2u);
  EXPECT_TRUE(handler.cancel_pending);
}

TEST(RunSlotsTest, AHandlerWithoutCancellationIsLeftAsItWas) {
  RunSlots slots(1);
  base::ProcessCancellationHandler handler;
  { RunSlots::Slot slot = slots.Enter(true, &handler); }
  EXPECT_EQ(slots.running(), 0u);
  std::lock_guard lock(handler.mutex);
  EXPECT_FALSE(handler.cancel_pending);
  EXPECT_FALSE(handler.kill_callback);
}

}  // namespace
}  // namespace torvy::cli::lint
