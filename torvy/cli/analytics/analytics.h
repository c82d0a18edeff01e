// What the two analytics clients share: property values and their
// conversion to protocol-buffer values, the message timestamps, the compact
// JSON of a message with sorted members, the service addresses, and the
// background queue on which each client's sender posts its requests.
//
// Example:
//
//   SendQueue queue;
//   queue.Post([body] { Post(url, body); });  // returns at once
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace google::protobuf {
class Message;
class Value;
template <typename Key, typename T>
class Map;
}  // namespace google::protobuf

namespace torvy::cli::analytics {

// An analytics property or trait value.
using PropertyValue =
    std::variant<bool, double, std::string, std::vector<bool>,
                 std::vector<double>, std::vector<std::string>>;
using PropertyMap = std::map<std::string, PropertyValue>;

// PropertyMapToValueMap()
//
// Inserts every entry of `properties` into `values`, replacing entries of
// the same name.
void PropertyMapToValueMap(
    const PropertyMap& properties,
    google::protobuf::Map<std::string, google::protobuf::Value>& values);

// NowTimestamp()
//
// The current UTC time as "2024-03-05T14:07:09", with ".uuuuuu" added when
// the microseconds are not zero.
std::string NowTimestamp();
std::string FormatTimestamp(std::chrono::system_clock::time_point time);

// CompactJson()
//
// The proto3 JSON of `message` (defaults left out), printed compactly with
// the members of every object in ascending order of their names.
std::string CompactJson(const google::protobuf::Message& message);

// ServiceUrl()
//
// The base address in the environment variable `name`, else `fallback`,
// without a trailing "/". Plain http is kept only for the loopback address;
// another http address falls back, since analytics never travel unencrypted.
std::string ServiceUrl(const char* name, std::string_view fallback);

// A setting: the variable's value when set and not empty, else `fallback`.
std::string Setting(const char* name, std::string_view fallback);

// Bounds of one request and of the wait at exit: a host that never answers
// may hold a command up by the drain time at most.
inline constexpr std::chrono::milliseconds kRequestTimeout{2000};
inline constexpr std::chrono::milliseconds kDrainTimeout{50};

// DrainTimeout()
//
// kDrainTimeout, or TORVY_ANALYTICS_DRAIN_MS (0 to 60000) when set: the
// tests, whose fake services answer at once but on a loaded machine may
// take longer than the users' 50 ms, wait for the events they assert.
std::chrono::milliseconds DrainTimeout();

// SendQueue
//
// One thread running a Boost.Asio loop; posted sends run one at a time in
// order. A send that throws is logged at debug level with its message.
// Destruction lets the queued sends run for at most the drain time and
// drops the rest; a send still in flight then is left to finish alone (the
// thread is detached), so sends must own everything they use.
class SendQueue {
 public:
  explicit SendQueue(std::chrono::milliseconds drain_timeout = DrainTimeout());
  ~SendQueue();
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  void Post(std::function<void()> send);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace torvy::cli::analytics
