#include "torvy/cli/mixpanel/service.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

#include "torvy/base/net/http_request.h"

namespace torvy::cli::mixpanel {
namespace {

#define MIXPANEL_LOG(severity, ...)                                         \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::severity, \
                     __VA_ARGS__)

// Form encoding: every byte but the unreserved ones is percent-encoded, so
// a property holding '&', '+' or '%' cannot end the field early.
std::string FormEncode(std::string_view text) {
  std::string encoded;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return encoded;
}

}  // namespace

std::string MixpanelSender::MixpanelUrl() {
  return analytics::ServiceUrl("TORVY_MIXPANEL_URL",
                               "https://api.mixpanel.com");
}

std::string MixpanelToken(bool production) {
  return production ? analytics::Setting("TORVY_MIXPANEL_TOKEN_PROD",
                                         "3f6c1a9e2b7d4c8f0a5e6b1d9c2f7a4e")
                    : analytics::Setting("TORVY_MIXPANEL_TOKEN_DEV",
                                         "8b2e5d1f7a9c3e6b0d4f2a8c5e1b7d9f");
}

std::pair<std::string, std::string> MixpanelRequest(
    const proto::v1::Message& message, bool verbose) {
  std::string path;
  std::string json;
  switch (message.Content_case()) {
    case proto::v1::Message::kEvent:
      path = "/track";
      json = analytics::CompactJson(message.event());
      break;
    case proto::v1::Message::kPerson:
      path = "/engage";
      json = analytics::CompactJson(message.person());
      break;
    case proto::v1::Message::kGroup:
      path = "/groups";
      json = analytics::CompactJson(message.group());
      break;
    default:
      throw std::runtime_error("Unrecognized message type");
  }
  std::string body = "data=" + FormEncode(fmt::format("[{}]", json));
  if (verbose) body += "&verbose=1";
  return {path, body};
}

void ReadVerboseAnswer(std::string_view body) {
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error&) {
    throw std::runtime_error(
        fmt::format("Could not parse error results. Entire response:{}", body));
  }
  if (answer.at("status").get<int>() == 0) {
    throw std::runtime_error(fmt::format(
        "Mixpanel failure: {}", answer.at("error").get<std::string>()));
  }
}

MixpanelSender::MixpanelSender(bool verbose, std::string address,
                               std::chrono::milliseconds drain)
    : address_(std::move(address)), verbose_(verbose), queue_(drain) {}

void MixpanelSender::Enqueue(const proto::v1::Message& message) {
  // Copies: the send may outlive this sender (see analytics::SendQueue).
  queue_.Post([address = address_, verbose = verbose_, message] {
    try {
      SendMessage(address, verbose, message);
    } catch (const std::exception& e) {
      throw std::runtime_error(
          fmt::format("Mixpanel send failure. {}", e.what()));
    }
  });
}

void MixpanelSender::SendMessage(const std::string& address, bool verbose,
                                 const proto::v1::Message& message) {
  const auto [path, body] = MixpanelRequest(message, verbose);
  net::HttpRequest http;
  http.connect_timeout_ = analytics::kRequestTimeout;
  http.timeout_ = analytics::kRequestTimeout;
  http.headers_ = {{"Accept", "text/plain"},
                   {"Content-Type", "application/x-www-form-urlencoded"}};
  MIXPANEL_LOG(trace, "torvy-mixpanel POST to host={} endpoint={}", address,
               path);
  const net::HttpResponseMessage& response =
      http.SendPostRequest(address + path, body);
  if (response.status != 200) {
    throw std::runtime_error(
        fmt::format("MixpanelAPI failed on post. {}", response.body));
  }
  if (verbose) ReadVerboseAnswer(response.body);
}

void PersonBuilder::Send() {
  proto::v1::Message message;
  proto::v1::Person& person = *message.mutable_person();
  person = person_;
  person.set_token(api_.token_);
  api_.sender_->Enqueue(message);
}

MixpanelAPI::MixpanelAPI(std::unique_ptr<SendInterface> sender,
                         std::string token, std::string distinct_id,
                         base::ReleaseType release)
    : sender_(std::move(sender)),
      token_(std::move(token)),
      profile_(std::make_unique<PersonBuilder>(*this)),
      distinct_id_(std::move(distinct_id)),
      release_(release) {
  profile_->SetDistinctId(distinct_id_);
}

void MixpanelAPI::Track(std::string_view event,
                        const analytics::PropertyMap& properties) {
  proto::v1::Message message;
  proto::v1::Event& track = *message.mutable_event();
  track.set_event(std::string(event));
  auto& values = *track.mutable_properties();
  analytics::PropertyMapToValueMap(properties, values);
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : super_properties_) {
      values[key].set_string_value(value);
    }
  }
  if (release_ == base::ReleaseType::kTest) return;
  values["time"].set_string_value(analytics::NowTimestamp());
  {
    std::lock_guard lock(mutex_);
    values["token"].set_string_value(token_);
    if (!profile_->person().distinct_id().empty()) {
      values["distinct_id"].set_string_value(profile_->person().distinct_id());
    }
  }
  sender_->Enqueue(message);
}

void MixpanelAPI::Identify(const std::string& id) {
  profile_->SetDistinctId(id);
  if (!distinct_id_.empty() && distinct_id_ != id) {
    Track("$identify",
          {{"distinct_id", id}, {"$anon_distinct_id", distinct_id_}});
    distinct_id_ = id;
  }
  profile_->Send();
}

std::string MixpanelAPI::DistinctId() const {
  return profile_->person().distinct_id();
}

void MixpanelAPI::SetSuperProperty(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  super_properties_[std::move(key)] = std::move(value);
}

std::map<std::string, std::string> MixpanelAPI::SuperProperties() const {
  std::lock_guard lock(mutex_);
  return super_properties_;
}

}  // namespace torvy::cli::mixpanel
