/*
 * Converts property maps to protobuf values and JSON, reads settings from the environment, and
 * runs posted sends on one background thread. The queue object, its thread and each posted handler
 * share one State, which therefore outlives the queue while a send is still running. Destruction
 * sets the deadline, then the draining flag, then drops the work guard, and waits until the loop
 * ends or the deadline passes.
 */
#include "torvy/cli/analytics/analytics.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

namespace torvy::cli::analytics {
namespace {

namespace asio = boost::asio;

template <typename T>
google::protobuf::Value ListValue(const std::vector<T>& items) {
  google::protobuf::Value value;
  // Selecting the list before the loop makes an empty vector an empty list rather than a Value
  // with no kind set.
  auto* list = value.mutable_list_value();
  for (const T& item : items) {
    google::protobuf::Value* entry = list->add_values();
    if constexpr (std::is_same_v<T, bool>) {
      entry->set_bool_value(item);
    } else if constexpr (std::is_same_v<T, double>) {
      entry->set_number_value(item);
    } else {
      entry->set_string_value(item);
    }
  }
  return value;
}

bool IsLoopbackUrl(std::string_view url) {
  for (std::string_view prefix : {"http://127.", "http://localhost:",
                                  "http://localhost/", "http://[::1]"}) {
    if (url.starts_with(prefix)) return true;
  }
  // The bare name must match the whole string; as a prefix it would also accept longer host names
  // that begin with it.
  return url == "http://localhost";
}

}  // namespace

void PropertyMapToValueMap(
    const PropertyMap& properties,
    google::protobuf::Map<std::string, google::protobuf::Value>& values) {
  for (const auto& [key, property] : properties) {
    google::protobuf::Value value;
    // Checked first because std::visit would throw its own bad_variant_access on such a variant.
    if (property.valueless_by_exception()) {
      throw std::runtime_error("Unknown type for value");
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            value.set_bool_value(v);
          } else if constexpr (std::is_same_v<T, double>) {
            value.set_number_value(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            value.set_string_value(v);
          } else {
            // Only the three vector alternatives reach this branch, so a new scalar alternative
            // needs a branch of its own above.
            value = ListValue(v);
          }
        },
        property);
    values[key] = std::move(value);
  }
}

std::string FormatTimestamp(std::chrono::system_clock::time_point time) {
  // floor rounds towards the past, so the remainder is never negative, even for times before 1970.
  // A remainder of 250 microseconds prints as ".000250".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time - seconds)
          .count();
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", seconds);
  if (micros != 0) text += fmt::format(".{:06}", micros);
  return text;
}

std::string NowTimestamp() {
  return FormatTimestamp(std::chrono::system_clock::now());
}

std::string CompactJson(const google::protobuf::Message& message) {
  std::string json;
  const auto status =
      google::protobuf::util::MessageToJsonString(message, &json);
  if (!status.ok()) throw std::runtime_error(std::string(status.message()));
  // nlohmann keeps object members sorted by name.
  return nlohmann::json::parse(json).dump();
}

std::string Setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value)
                                            : std::string(fallback);
}

std::string ServiceUrl(const char* name, std::string_view fallback) {
  std::string url = Setting(name, fallback);
  if (!url.starts_with("https://") && !IsLoopbackUrl(url)) {
    spdlog::warn("{} must be an https address; using {}", name, fallback);
    url = std::string(fallback);
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::chrono::milliseconds DrainTimeout() {
  const char* text = std::getenv("TORVY_ANALYTICS_DRAIN_MS");
  if (text == nullptr || *text == '\0') return kDrainTimeout;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  // "50ms" stops at the "m" and is refused. A number too large for long long saturates, so the
  // upper bound refuses it as well.
  if (*end != '\0' || value < 0 || value > 60000) {
    spdlog::warn("Ignoring TORVY_ANALYTICS_DRAIN_MS={}", text);
    return kDrainTimeout;
  }
  return std::chrono::milliseconds(value);
}

struct SendQueue::State {
  asio::io_context io;
  // Keeps run() from returning while no send is queued; without it the thread could end before the
  // first Post.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>>
      guard{asio::make_work_guard(io)};
  std::chrono::milliseconds drain_timeout{0};
  // Written before `draining` is set, read only after it was seen set.
  std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> draining = false;
  // Set when the owner stopped waiting for a request still in flight; the
  // thread then may outlive the process's logger and must stay silent.
  std::atomic<bool> abandoned = false;
  std::mutex mutex;
  std::condition_variable finished_changed;
  bool finished = false;
  std::thread thread;
};

SendQueue::SendQueue(std::chrono::milliseconds drain_timeout)
    : state_(std::make_shared<State>()) {
  state_->drain_timeout = drain_timeout;
  // The thread captures its own shared_ptr, so the loop, mutex and condition variable stay alive
  // after a detach.
  state_->thread = std::thread([state = state_] {
    state->io.run();
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->finished_changed.notify_all();
  });
}

SendQueue::~SendQueue() {
  try {
    state_->deadline = std::chrono::steady_clock::now() + state_->drain_timeout;
    state_->draining = true;
    // With the guard gone, run() returns as soon as the queue is empty, which lets an idle queue
    // stop without using up the drain time.
    state_->guard.reset();
    bool finished = false;
    {
      std::unique_lock lock(state_->mutex);
      // The predicate is tested under the mutex, so a thread that finished before this wait began
      // is still noticed.
      finished = state_->finished_changed.wait_until(
          lock, state_->deadline, [this] { return state_->finished; });
    }
    if (finished) {
      // Setting the flag is nearly the last thing the thread does, so this join is brief.
      state_->thread.join();
    } else {
      // A host that never answers must not hold the command up: the request
      // goes on alone until its own limit or the end of the process.
      state_->abandoned = true;
      state_->thread.detach();
    }
  } catch (const std::exception& e) {
    spdlog::warn("Exception caught while stopping an analytics sender {}",
                 e.what());
  }
}

void SendQueue::Post(std::function<void()> send) {
  // asio::post never runs the handler inside this call, so the caller does not wait for the send.
  asio::post(state_->io, [state = state_, send = std::move(send)] {
    // Once the deadline has passed, handlers still queued return without sending, so the loop
    // empties quickly.
    if (state->draining &&
        std::chrono::steady_clock::now() >= state->deadline) {
      return;
    }
    // An exception leaving the handler would pass through run() and out of the thread function,
    // which ends the process.
    try {
      send();
    } catch (const std::exception& e) {
      if (!state->abandoned) spdlog::debug("{}", e.what());
    }
  });
}

}  // namespace torvy::cli::analytics
