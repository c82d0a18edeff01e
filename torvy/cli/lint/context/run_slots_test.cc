/*
 * Checks the counting, blocking and cancelling of RunSlots. Enter() calls that should block run on
 * a Waiter's thread, and a sleep of 100 ms gives a wrong entry time to show before the test looks
 * at entered_.
 */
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
  explicit Waiter(RunSlots& slots,
                  base::ProcessCancellationHandler* handler = nullptr)
      : thread_([this, &slots, handler] {
          slot_ = slots.Enter(handler);
          // Set after slot_, so a true entered_ means that the place is already held.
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
  bool Entered() const { return entered_; }
  // Joining first makes slot_ readable without a lock. It also leaves the destructor nothing to
  // join.
  RunSlots::Slot Join() {
    thread_.join();
    return std::move(*slot_);
  }

 private:
  std::atomic<bool> entered_{false};
  std::optional<RunSlots::Slot> slot_;
  // Declared last, so that entered_ and slot_ are constructed before the thread that writes them
  // starts.
  std::thread thread_;
};

TEST(RunSlotsTest, AsManyRunsAsProcessorsStartAtOnce) {
  RunSlots slots(3);
  RunSlots::Slot a = slots.Enter(nullptr);
  RunSlots::Slot b = slots.Enter(nullptr);
  RunSlots::Slot c = slots.Enter(nullptr);
  EXPECT_EQ(slots.running(), 3u);
}

TEST(RunSlotsTest, ARunMoreWaitsForAFreeProcessor) {
  RunSlots slots(2);
  RunSlots::Slot first = slots.Enter(nullptr);
  std::optional<RunSlots::Slot> second = slots.Enter(nullptr);
  Waiter third(slots);
  EXPECT_FALSE(third.EnteredAfterAWhile());
  // Frees one of the two places, so the count drops to 1 and the third run brings it back to 2.
  second.reset();
  RunSlots::Slot entered = third.Join();
  EXPECT_EQ(slots.running(), 2u);
}

TEST(RunSlotsTest, EachFreedProcessorLetsOneWaiterIn) {
  RunSlots slots(1);
  std::optional<RunSlots::Slot> running = slots.Enter(nullptr);
  Waiter a(slots);
  Waiter b(slots);
  EXPECT_FALSE(a.EnteredAfterAWhile());
  EXPECT_FALSE(b.Entered());
  running.reset();
  // One of them enters; the other waits for it to end.
  while (!a.Entered() && !b.Entered()) std::this_thread::yield();
  // With a limit of 1 just one of the two can be in, so the other is still blocked in Enter().
  Waiter& in = a.Entered() ? a : b;
  Waiter& out = a.Entered() ? b : a;
  EXPECT_FALSE(out.EnteredAfterAWhile());
  EXPECT_EQ(slots.running(), 1u);
  { RunSlots::Slot done = in.Join(); }
  RunSlots::Slot last = out.Join();
  EXPECT_EQ(slots.running(), 1u);
}

TEST(RunSlotsTest, AMovedSlotFreesItsPlaceOnce) {
  RunSlots slots(1);
  RunSlots::Slot a = slots.Enter(nullptr);
  RunSlots::Slot b = std::move(a);
  EXPECT_EQ(slots.running(), 1u);
  // Assigning an empty Slot releases b's place. The move had already emptied a, so neither
  // destructor lowers the count below 0 later.
  b = RunSlots::Slot();
  EXPECT_EQ(slots.running(), 0u);
}

TEST(RunSlotsTest, ACancellationEndsTheWaitAndStaysPendingForTheRun) {
  RunSlots slots(1);
  // Held to the end of the test, so only the cancellation can end the wait.
  RunSlots::Slot running = slots.Enter(nullptr);
  base::ProcessCancellationHandler handler;
  Waiter waiter(slots, &handler);
  EXPECT_FALSE(waiter.EnteredAfterAWhile());
  handler.Cancel();
  RunSlots::Slot entered = waiter.Join();
  std::lock_guard lock(handler.mutex);
  EXPECT_TRUE(handler.cancel_pending);
  EXPECT_FALSE(handler.kill_callback);
}

TEST(RunSlotsTest, ACancellationBeforehandIsNoWait) {
  RunSlots slots(1);
  RunSlots::Slot running = slots.Enter(nullptr);
  base::ProcessCancellationHandler handler;
  handler.Cancel();
  RunSlots::Slot entered = slots.Enter(&handler);
  // The second run got in although the only processor is taken: 1 + 1 = 2.
  EXPECT_EQ(slots.running(), 2u);
  EXPECT_TRUE(handler.cancel_pending);
}

TEST(RunSlotsTest, AHandlerWithoutCancellationIsLeftAsItWas) {
  RunSlots slots(1);
  base::ProcessCancellationHandler handler;
  { RunSlots::Slot slot = slots.Enter(&handler); }
  EXPECT_EQ(slots.running(), 0u);
  std::lock_guard lock(handler.mutex);
  EXPECT_FALSE(handler.cancel_pending);
  EXPECT_FALSE(handler.kill_callback);
}

}  // namespace
}  // namespace torvy::cli::lint
