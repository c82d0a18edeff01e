/*
 * Builds identify and track messages and posts them as JSON to an HTTP service. SegmentAPI fills a
 * message with the current ids, the context and a time stamp, then hands it to its sender.
 * SegmentSender queues a task for it, and that task picks the endpoint and body with
 * SegmentRequest() and sends them. The ids and common properties are shared between calling
 * threads under one mutex. A failed post throws inside the queued task, so the code that called
 * Track() does not see it.
 */
#include "torvy/cli/segment/service.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>

#include "torvy/base/net/http_request.h"
#include "torvy/base/strings/base64.h"

namespace torvy::cli::segment {
namespace {

// `severity` is pasted after spdlog::level::, so it must be a bare enumerator name: `trace`
// becomes spdlog::level::trace.
#define SEGMENT_LOG(severity, ...)                                          \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::severity, \
                     __VA_ARGS__)

}  // namespace

// SendMessage() appends "/track" or "/identify" directly, so the address carries the version
// prefix and no trailing slash.
std::string SegmentSender::SegmentUrl() {
  return analytics::ServiceUrl("TORVY_SEGMENT_URL",
                               "https://api.segment.io/v1");
}

std::string SegmentWriteKey() {
  return analytics::Setting("TORVY_SEGMENT_WRITE_KEY",
                            "TorvyCliEvents7Qm2Xr9Lp4Kd8Wn3Hf6Z");
}

std::pair<std::string, std::string> SegmentRequest(
    const proto::v1::Message& message) {
  switch (message.Content_case()) {
    case proto::v1::Message::kIdentify:
      return {"/identify", analytics::CompactJson(message.identify())};
    case proto::v1::Message::kTrack:
      return {"/track", analytics::CompactJson(message.track())};
    // Also reached by a message in which neither identify nor track was set.
    default:
      throw std::runtime_error("Unrecognized message type");
  }
}

std::string SegmentAuthorization(std::string_view write_key) {
  base::Base64Stream base64;
  // HTTP Basic credentials are "user:password"; the key is the user and the password is empty,
  // hence the trailing colon. "KEY123" is encoded as "KEY123:" and gives "Basic S0VZMTIzOg==".
  base64.Update(fmt::format("{}:", write_key));
  std::string encoded = base64.Finish();
  // A line break in the encoded text would end the header value early, so every one is removed.
  std::erase(encoded, '\n');
  return fmt::format("Basic {}", encoded);
}

SegmentSender::SegmentSender(std::string_view write_key, std::string address,
                             std::chrono::milliseconds drain)
    : address_(std::move(address)), write_key_(write_key), queue_(drain) {}

void SegmentSender::Enqueue(const proto::v1::Message& message) {
  // Copies: the send may outlive this sender (see analytics::SendQueue).
  queue_.Post([address = address_, write_key = write_key_, message] {
    try {
      SendMessage(address, write_key, message);
    } catch (const std::exception& e) {
      // Adds a prefix and lets the error leave the task, so that the queue deals with it and not
      // the caller of Enqueue().
      throw std::runtime_error(
          fmt::format("Segment send failure. {}", e.what()));
    }
  });
}

// Static, with all input passed in, because it may run after the sender that queued it is gone.
void SegmentSender::SendMessage(const std::string& address,
                                const std::string& write_key,
                                const proto::v1::Message& message) {
  const auto [path, body] = SegmentRequest(message);
  net::HttpRequest http;
  http.connect_timeout_ = analytics::kRequestTimeout;
  http.timeout_ = analytics::kRequestTimeout;
  http.headers_ = {{"Authorization", SegmentAuthorization(write_key)},
                   {"Accept", "text/plain"},
                   {"Content-Type", "application/json"}};
  SEGMENT_LOG(trace, "torvy-segment POST to host={} endpoint={}", address,
              path);
  const net::HttpResponseMessage& response =
      http.SendPostRequest(address + path, body);
  // Only 200 counts as delivered; any other status, including the rest of the 2xx range, becomes
  // an error that carries the response body.
  if (response.status != 200) {
    throw std::runtime_error(
        fmt::format("SegmentAPI failed on post. {}", response.body));
  }
}

SegmentAPI::SegmentAPI(std::unique_ptr<SendInterface> sender,
                       std::string anonymous_id,
                       std::optional<std::string> user_id,
                       proto::v1::Context context, base::ReleaseType release)
    : sender_(std::move(sender)),
      anonymous_id_(std::move(anonymous_id)),
      user_id_(std::move(user_id)),
      context_(std::move(context)),
      release_(release) {}

void SegmentAPI::Track(std::string_view event,
                       const analytics::PropertyMap& properties) {
  proto::v1::Track track;
  track.set_event(std::string(event));
  analytics::PropertyMapToValueMap(properties, *track.mutable_properties());
  {
    // One lock covers the common properties and both ids, so a message cannot mix the ids from
    // before and after a concurrent identify call. The common properties are written after the
    // event's own and therefore win: an event's "command" of "mine" becomes the common "config
    // hide".
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : common_properties_) {
      (*track.mutable_properties())[key].set_string_value(value);
    }
    track.set_anonymous_id(anonymous_id_);
    if (user_id_) track.set_user_id(*user_id_);
  }
  *track.mutable_context() = context_;
  if (release_ == base::ReleaseType::kTest) return;
  // Stamped here and not when the post is made, so time spent in the queue does not shift the
  // event.
  track.set_timestamp(analytics::NowTimestamp());
  proto::v1::Message message;
  *message.mutable_track() = std::move(track);
  sender_->Enqueue(message);
}

void SegmentAPI::IdentifyUser(std::string_view user_id,
                              const analytics::PropertyMap& traits) {
  proto::v1::Identify identify;
  analytics::PropertyMapToValueMap(traits, *identify.mutable_traits());
  {
    std::lock_guard lock(mutex_);
    // Stored before the message is queued, so later Track() calls carry this user. The anonymous
    // id stays, and the message holds both.
    user_id_ = std::string(user_id);
    identify.set_anonymous_id(anonymous_id_);
    identify.set_user_id(*user_id_);
  }
  *identify.mutable_context() = context_;
  Send(std::move(identify));
}

void SegmentAPI::IdentifyAnonymous(std::string_view anonymous_id,
                                   const analytics::PropertyMap& traits) {
  proto::v1::Identify identify;
  analytics::PropertyMapToValueMap(traits, *identify.mutable_traits());
  {
    std::lock_guard lock(mutex_);
    anonymous_id_ = std::string(anonymous_id);
    // Leaves the user id out of this message and of later tracks until IdentifyUser() is called
    // again.
    user_id_.reset();
    identify.set_anonymous_id(anonymous_id_);
  }
  *identify.mutable_context() = context_;
  Send(std::move(identify));
}

// Overwrites a time stamp that is already set, but fills in neither context nor ids: a direct
// caller has to supply those.
void SegmentAPI::Send(proto::v1::Identify identify) {
  identify.set_timestamp(analytics::NowTimestamp());
  proto::v1::Message message;
  *message.mutable_identify() = std::move(identify);
  sender_->Enqueue(message);
}

std::string SegmentAPI::AnonymousId() const {
  std::lock_guard lock(mutex_);
  return anonymous_id_;
}

// Unlike IdentifyAnonymous(), this keeps the current user id.
void SegmentAPI::SetAnonymousId(std::string anonymous_id) {
  std::lock_guard lock(mutex_);
  anonymous_id_ = std::move(anonymous_id);
}

std::optional<std::string> SegmentAPI::UserId() const {
  std::lock_guard lock(mutex_);
  return user_id_;
}

// Affects tracks made from now on; messages already queued and identify messages do not get the
// property.
void SegmentAPI::SetCommonProperty(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  common_properties_[std::move(key)] = std::move(value);
}

std::map<std::string, std::string> SegmentAPI::CommonProperties() const {
  std::lock_guard lock(mutex_);
  return common_properties_;
}

}  // namespace torvy::cli::segment
