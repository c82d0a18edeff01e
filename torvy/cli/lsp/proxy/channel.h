// A bounded, labelled first-in-first-out queue between the proxy's threads.
// A full channel holds its sender back instead of growing or dropping; a
// closed channel drops what is sent and still gives out what it holds.
//
// Example:
//   Channel<std::string> uris("changed_uri", 128);
//   uris.TrySend("file:///a.cc");
//   std::optional<std::string> uri =
//   uris.Receive(std::chrono::milliseconds(500));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace torvy::cli::lsp {

namespace detail {
// Logs "Channel [label={}] is full." at warning level.
void LogChannelFull(std::string_view label);
}  // namespace detail

template <typename T>
class Channel {
 public:
  Channel(std::string label, size_t capacity)
      : label_(std::move(label)), capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& label() const { return label_; }

  // Appends `element`, waiting while the channel is full; drops it when the
  // channel is (or becomes) closed.
  void TrySend(T element) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= capacity_) detail::LogChannelFull(label_);
    }
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return;
    queue_.push_back(std::move(element));
    // One condition variable serves both directions, so a single wake-up
    // could reach another blocked sender instead of the receiver.
    cv_.notify_all();
  }

  // The oldest element, waiting at most `limit` for one; nothing on time-out
  // or when the channel is closed and empty.
  template <typename Rep, typename Period>
  std::optional<T> Receive(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    cv_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    T element = std::move(queue_.front());
    queue_.pop_front();
    cv_.notify_all();
    return element;
  }

  // For good: later sends are dropped, blocked senders give up.
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  const std::string label_;
  const size_t capacity_;
  std::deque<T> queue_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace torvy::cli::lsp
