// The event-analytics client: identify and track messages for the
// event-analytics service, and the senders that deliver them (one request
// per message, from a background thread) or drop them.
//
// Settings (environment variables, built-in defaults):
//   TORVY_SEGMENT_URL (the service address with its "/v1" prefix),
//   TORVY_SEGMENT_WRITE_KEY
//
// Example:
//
//   SegmentAPI segment(std::make_unique<SegmentSender>(SegmentWriteKey()),
//                      anonymous_id, std::nullopt, context);
//   segment.Track("config hide", {{"exit_code", 0.0}});
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/version/release.h"
#include "torvy/cli/analytics/analytics.h"
#include "torvy/cli/segment/proto/v1/segment.pb.h"

namespace torvy::cli::segment {

// Where finished messages go.
class SendInterface {
 public:
  virtual ~SendInterface() = default;
  // Returns at once.
  virtual void Enqueue(const proto::v1::Message& message) = 0;
};

class NoopSender final : public SendInterface {
 public:
  void Enqueue(const proto::v1::Message&) override {}
};

// Sends each message as one POST, in order, on its own thread.
class SegmentSender final : public SendInterface {
 public:
  // `drain`: how long the end waits for what is queued or in flight.
  explicit SegmentSender(
      std::string_view write_key, std::string address = SegmentUrl(),
      std::chrono::milliseconds drain = analytics::DrainTimeout());
  void Enqueue(const proto::v1::Message& message) override;

  static std::string SegmentUrl();

 private:
  static void SendMessage(const std::string& address,
                          const std::string& write_key,
                          const proto::v1::Message& message);

  const std::string address_;
  const std::string write_key_;
  // Last: destroyed first, draining the queue while the rest is alive.
  analytics::SendQueue queue_;
};

// The write key of the event-analytics source.
std::string SegmentWriteKey();

// SegmentRequest()
//
// The endpoint path ("/identify" or "/track") and the compact JSON body of
// `message`. Throws std::runtime_error "Unrecognized message type".
std::pair<std::string, std::string> SegmentRequest(
    const proto::v1::Message& message);

// The "Authorization" value of `write_key`.
std::string SegmentAuthorization(std::string_view write_key);

class SegmentAPI {
 public:
  SegmentAPI(std::unique_ptr<SendInterface> sender, std::string anonymous_id,
             std::optional<std::string> user_id, proto::v1::Context context,
             base::ReleaseType release = base::GetReleaseType());
  virtual ~SegmentAPI() = default;

  // Queues a track message, unless this is a test build.
  void Track(std::string_view event, const analytics::PropertyMap& properties);
  // Binds `user_id` and sends the traits.
  void IdentifyUser(std::string_view user_id,
                    const analytics::PropertyMap& traits);
  // Switches to `anonymous_id` without a user and sends the traits.
  void IdentifyAnonymous(std::string_view anonymous_id,
                         const analytics::PropertyMap& traits);
  // Stamps and queues `identify`; on every build.
  void Send(proto::v1::Identify identify);

  std::string AnonymousId() const;
  // Replaces the anonymous id without sending anything.
  void SetAnonymousId(std::string anonymous_id);
  std::optional<std::string> UserId() const;
  // Adds a property every track message carries, replacing one of the
  // event's own of the same name.
  void SetCommonProperty(std::string key, std::string value);
  std::map<std::string, std::string> CommonProperties() const;

 private:
  const std::unique_ptr<SendInterface> sender_;
  std::map<std::string, std::string> common_properties_;
  std::string anonymous_id_;
  std::optional<std::string> user_id_;
  const proto::v1::Context context_;
  const base::ReleaseType release_;
  mutable std::mutex mutex_;
};

}  // namespace torvy::cli::segment
