/*
 * Checks the order, thread and number of releases with owners that record their own destruction,
 * on a running reaper and on a stopped one, and that a shared owner outlives the reaper's
 * reference.
 */
#include "torvy/cli/lint/service/session_reaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace torvy::cli::lint::internal {
namespace {

// Records on which thread, and in which order, its owners were freed.
struct Tracked {
  Tracked(int id, std::mutex& mutex, std::vector<int>& order,
          std::thread::id& thread)
      : id(id), mutex(mutex), order(order), thread(thread) {}
  ~Tracked() {
    std::lock_guard lock(mutex);
    order.push_back(id);
    thread = std::this_thread::get_id();
  }
  int id;
  std::mutex& mutex;
  std::vector<int>& order;
  std::thread::id& thread;
};

TEST(SessionReaperTest, FreesWhatItIsGivenElsewhereInOrderAndAllOfItOnStop) {
  std::mutex mutex;
  std::vector<int> order;
  std::thread::id freed_on;
  std::atomic<int> released = 0;
  SessionReaper reaper([&released] { ++released; });
  for (int id = 0; id < 50; ++id) {
    reaper.Add(std::make_shared<Tracked>(id, mutex, order, freed_on));
  }
  // Stop joins the thread, so the records can be read below without the mutex.
  reaper.Stop();
  std::vector<int> expected;
  for (int id = 0; id < 50; ++id) expected.push_back(id);
  EXPECT_EQ(order, expected);
  EXPECT_NE(freed_on, std::this_thread::get_id());
  // The hook runs once per owner, not once per wake-up.
  EXPECT_EQ(released, 50);

  // Once stopped, what it is given goes at once, here.
  reaper.Add(std::make_shared<Tracked>(50, mutex, order, freed_on));
  EXPECT_EQ(order.back(), 50);
  EXPECT_EQ(freed_on, std::this_thread::get_id());
  // A second Stop returns at the flag, as does the one in the destructor.
  reaper.Stop();
}

TEST(SessionReaperTest, AnOwnerStillHeldElsewhereLivesOn) {
  std::mutex mutex;
  std::vector<int> order;
  std::thread::id freed_on;
  auto kept = std::make_shared<Tracked>(1, mutex, order, freed_on);
  {
    SessionReaper reaper([] {});
    reaper.Add(kept);
    // A null owner is queued like the others; releasing it frees nothing.
    reaper.Add(nullptr);
  }
  // Leaving the scope drained the queue, so only the reference held here keeps the object alive.
  EXPECT_TRUE(order.empty());
  kept.reset();
  EXPECT_EQ(order, std::vector<int>{1});
}

}  // namespace
}  // namespace torvy::cli::lint::internal
