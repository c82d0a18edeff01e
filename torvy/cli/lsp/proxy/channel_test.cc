/*
 * Exercises the channel's order, its back-pressure and its closing, from one thread and from two.
 * The blocking tests start a second thread, sleep briefly so that it can reach its wait, then
 * release it from the main thread and join it before checking the outcome. The sleeps only make
 * the blocked state likely; the joins are what make the final checks well ordered.
 */
#include "torvy/cli/lsp/proxy/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "torvy/cli/lsp/lsp_test_util.h"

namespace torvy::cli::lsp {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

TEST(ChannelTest, GivesOutInOrderAndNothingWhenEmpty) {
  Channel<std::string> channel("changed_uri", 4);
  channel.TrySend("a");
  channel.TrySend("b");
  EXPECT_EQ(channel.Receive(milliseconds(0)), "a");
  EXPECT_EQ(channel.Receive(milliseconds(0)), "b");
  EXPECT_EQ(channel.Receive(milliseconds(10)), std::nullopt);
}

TEST(ChannelTest, FullChannelWarnsOnceAndHoldsTheSenderUntilThereIsRoom) {
  testing::LogCapture log;
  Channel<int> channel("outbound_messages", 2);
  channel.TrySend(1);
  channel.TrySend(2);
  // Atomic because the main thread reads it while the sender may still be running.
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    channel.TrySend(3);
    sent = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(sent);
  EXPECT_EQ(channel.Receive(milliseconds(0)), 1);
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(channel.Receive(milliseconds(0)), 2);
  EXPECT_EQ(channel.Receive(milliseconds(0)), 3);
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("Channel [label=outbound_messages] is full."));
  // First and last match at the same place means a single warning. Both searches would also agree
  // if there were no match, which the check above rules out.
  EXPECT_EQ(text.find("is full."), text.rfind("is full."));
}

TEST(ChannelTest, ClosingReleasesABlockedSenderWithoutAddingItsElement) {
  Channel<int> channel("inbound_messages", 1);
  channel.TrySend(1);
  std::thread sender([&] { channel.TrySend(2); });
  std::this_thread::sleep_for(milliseconds(50));
  channel.Close();
  sender.join();
  EXPECT_EQ(channel.Receive(milliseconds(0)), 1);
  EXPECT_EQ(channel.Receive(milliseconds(0)), std::nullopt);
}

TEST(ChannelTest, ClosedChannelGivesOutWhatItHoldsThenReturnsAtOnce) {
  Channel<int> channel("outbound_messages", 4);
  channel.TrySend(1);
  channel.Close();
  channel.TrySend(2);  // dropped
  // An element is already queued, so the hour is never waited for, closed or not.
  EXPECT_EQ(channel.Receive(std::chrono::hours(1)), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.Receive(std::chrono::hours(1)), std::nullopt);
  // The generous minute separates an immediate return from an hour's wait without depending on
  // machine speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

TEST(ChannelTest, AReceiverWaitingOnAnEmptyChannelGetsTheNextElement) {
  Channel<int> channel("changed_uri", 4);
  // Written by the receiver thread and read only after the join, so it needs no lock.
  std::optional<int> received;
  std::thread receiver(
      [&] { received = channel.Receive(std::chrono::hours(1)); });
  std::this_thread::sleep_for(milliseconds(50));
  channel.TrySend(7);
  receiver.join();
  EXPECT_EQ(received, 7);
}

}  // namespace
}  // namespace torvy::cli::lsp
