// Usage analytics of a run: the analytics object that the application
// context holds, what start-up gathers to build it, and the one operation
// through which commands report a usage event to both analytics services.
//
// Until the analytics services' own clients exist, every service sends
// through a sender that drops its messages; TORVY_MIXPANEL, TORVY_SEGMENT
// and TORVY_TELEMETRY already choose each service's mode.
//
// Example:
//
//   GetTelemetry(context, command_text);  // once, after parsing
//   TrackEvent(context, "config hide", {{"exit_code", std::string("0")}});
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::config::proto::v1 {
class TorvyConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::telemetry {

// What the analytics object is built from.
struct TelemetrySetup {
  // The run mode's name ("kClient", ...).
  std::string client_kind = {};
  std::string command_line = {};
  std::shared_ptr<const config::Paths> paths = {};
  std::string anonymous_id = {};
  std::optional<std::string> user_id = {};
  // Empty fields without a source-control object.
  std::optional<source_control::RepoConfig> repo_settings = {};
  // Which default plugins the configuration uses: "local", its ref, or
  // "invalid".
  std::optional<std::string> plugin_ref = {};
  bool telemetry_enabled = false;
  bool new_user = false;
};

using PropertyValue =
    std::variant<bool, double, std::string, std::vector<bool>,
                 std::vector<double>, std::vector<std::string>>;
using Properties = std::map<std::string, PropertyValue>;

// Takes one message of an analytics service for delivery.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void Send(nlohmann::json message) = 0;
};

// The sender of a service that is off.
class DroppingSender final : public Sender {
 public:
  void Send(nlohmann::json) override {}
};

// Makes the sender of a service in a mode; the dropping sender by default.
using SenderFactory =
    std::function<std::unique_ptr<Sender>(base::TelemetryMode mode)>;

class Telemetry {
 public:
  // Reads TORVY_MIXPANEL and TORVY_SEGMENT (TORVY_TELEMETRY as their
  // fallback); throws UserException for a value that names no mode.
  explicit Telemetry(TelemetrySetup setup, const SenderFactory& senders = {});

  base::TelemetryMode product_mode() const { return product_mode_; }
  base::TelemetryMode event_mode() const { return event_mode_; }
  const TelemetrySetup& setup() const { return setup_; }

  // The product-analytics person's id: the user's id when logged in, else
  // the anonymous id.
  const std::string& distinct_id() const { return distinct_id_; }
  // The event-analytics anonymous id.
  const std::string& anonymous_id() const { return setup_.anonymous_id; }

  // The properties every event-analytics event carries; they replace given
  // properties of the same name.
  std::map<std::string, std::string> common_properties() const;

  // Queues the product-analytics event.
  void TrackProduct(std::string_view name, const Properties& properties);
  // Queues the event-analytics message of TrackEvent(); `release` test
  // builds queue nothing. Returns the message built.
  nlohmann::json TrackEvent(std::string_view name, const Properties& properties,
                            base::ReleaseType release);

  // Event-analytics messages queued so far.
  int64_t event_messages_sent() const { return event_messages_sent_.load(); }

 private:
  TelemetrySetup setup_;
  std::string distinct_id_;
  base::TelemetryMode product_mode_;
  base::TelemetryMode event_mode_;
  std::unique_ptr<Sender> product_sender_;
  mutable std::mutex event_mutex_;
  std::map<std::string, std::string> common_properties_;
  std::unique_ptr<Sender> event_sender_;
  std::atomic<int64_t> event_messages_sent_ = 0;
};

// PropertyToJson()
//
// A property as a JSON value: bool, number, string, or a list of them.
nlohmann::json PropertyToJson(const PropertyValue& value);

// PluginRefOf()
//
// For the first plugins source whose uri is the default plugins repository:
// "local" when it is local, else its ref, else "invalid". Nothing without
// such a source.
std::optional<std::string> PluginRefOf(
    const config::proto::v1::TorvyConfig& config);

// GetTelemetry()
//
// Builds a new analytics object for `context` and then puts it in place of
// the previous one. Must not run while other threads send events.
void GetTelemetry(context::AppContext& context, std::string_view command_line);

// TrackEvent()
//
// Sends a usage event to both analytics services; nothing before
// GetTelemetry(). Delivery failures never reach the caller.
void TrackEvent(context::AppContext& context, std::string_view name,
                const Properties& properties);

}  // namespace torvy::cli::telemetry
