// The product-analytics client: events and the user's profile for the
// product-analytics service, and the senders that deliver them (one
// form-encoded request per message, from a background thread) or drop them.
//
// Settings (environment variables, built-in defaults):
//   TORVY_MIXPANEL_URL, TORVY_MIXPANEL_TOKEN_PROD, TORVY_MIXPANEL_TOKEN_DEV
//
// Example:
//
//   MixpanelAPI mixpanel(std::make_unique<MixpanelSender>(false), token,
//                        anonymous_id);
//   mixpanel.Profile().Set("$name", "Ann");
//   mixpanel.Profile().Send();
//   mixpanel.Track("config hide", {});
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "torvy/base/version/release.h"
#include "torvy/cli/analytics/analytics.h"
#include "torvy/cli/mixpanel/proto/v1/mixpanel.pb.h"

namespace torvy::cli::mixpanel {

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
class MixpanelSender final : public SendInterface {
 public:
  // `drain`: how long the end waits for what is queued or in flight.
  explicit MixpanelSender(
      bool verbose, std::string address = MixpanelUrl(),
      std::chrono::milliseconds drain = analytics::DrainTimeout());
  void Enqueue(const proto::v1::Message& message) override;

  static std::string MixpanelUrl();

 private:
  static void SendMessage(const std::string& address, bool verbose,
                          const proto::v1::Message& message);

  const std::string address_;
  const bool verbose_;
  // Last: destroyed first, draining the queue while the rest is alive.
  analytics::SendQueue queue_;
};

// The project token of the production (PROD) or development (DEV) project.
std::string MixpanelToken(bool production);

// MixpanelRequest()
//
// The endpoint path ("/track", "/engage" or "/groups") and the form body
// "data=<percent-encoded JSON array of the message>" (with "&verbose=1").
// Throws std::runtime_error "Unrecognized message type".
std::pair<std::string, std::string> MixpanelRequest(
    const proto::v1::Message& message, bool verbose);

// ReadVerboseAnswer()
//
// Throws "Mixpanel failure: {error}" for an answer whose "status" is 0, and
// "Could not parse error results. Entire response:{body}" for one that is
// not JSON.
void ReadVerboseAnswer(std::string_view body);

class MixpanelAPI;

// The user's profile; sent whole each time.
class PersonBuilder {
 public:
  explicit PersonBuilder(MixpanelAPI& api) : api_(api) {}

  void SetDistinctId(std::string id) { person_.set_distinct_id(std::move(id)); }
  void Set(std::string key, std::string value) {
    (*person_.mutable_set())[std::move(key)] = std::move(value);
  }
  const proto::v1::Person& person() const { return person_; }

  // Queues a copy of the profile with the API's token; on every build.
  void Send();

 private:
  MixpanelAPI& api_;
  proto::v1::Person person_;
};

class MixpanelAPI {
 public:
  MixpanelAPI(std::unique_ptr<SendInterface> sender, std::string token,
              std::string distinct_id,
              base::ReleaseType release = base::GetReleaseType());
  virtual ~MixpanelAPI() = default;

  // Queues an event, unless this is a test build.
  void Track(std::string_view event, const analytics::PropertyMap& properties);
  // Moves the profile and later events to `id`: "$identify" when the id
  // changes, then the profile.
  void Identify(const std::string& id);
  std::string DistinctId() const;

  void SetSuperProperty(std::string key, std::string value);
  std::map<std::string, std::string> SuperProperties() const;

  PersonBuilder& Profile() { return *profile_; }
  const std::string& token() const { return token_; }

 private:
  friend class PersonBuilder;

  const std::unique_ptr<SendInterface> sender_;
  const std::string token_;
  std::unique_ptr<PersonBuilder> profile_;
  std::map<std::string, std::string> super_properties_;
  std::string distinct_id_;
  const base::ReleaseType release_;
  mutable std::mutex mutex_;
};

}  // namespace torvy::cli::mixpanel
