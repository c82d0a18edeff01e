// Usage analytics of a run: the telemetry object that the application
// context holds, with its two analytics clients (event analytics and
// product analytics), the properties every event of the run carries and the
// user's identities; on the way it starts error reporting and feature flags
// once per process. TrackEvent() is how commands report what they did.
//
// Settings: TORVY_MIXPANEL and TORVY_SEGMENT (TORVY_TELEMETRY as their
// fallback) choose each service's project or turn it off; the addresses,
// write key and tokens are in torvy/cli/segment and torvy/cli/mixpanel.
//
// Example:
//
//   GetTelemetry(context, command_line);  // once, after parsing
//   TrackEvent(context, "config hide", {{"exit_code", 0.0}});
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/analytics/analytics.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::config::proto::v1 {
class TorvyConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

// The clients are held by pointer, so that the files that report events do
// not parse their generated messages.
namespace torvy::cli::mixpanel {
class MixpanelAPI;
class SendInterface;
}  // namespace torvy::cli::mixpanel

namespace torvy::cli::segment {
class SegmentAPI;
class SendInterface;
}  // namespace torvy::cli::segment

namespace torvy::cli::telemetry {

// What the telemetry object is built from.
struct TelemetrySetup {
  // The run mode's name ("kClient", ...).
  std::string client_kind = {};
  // Secret option values already masked.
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

using PropertyValue = analytics::PropertyValue;
using Properties = analytics::PropertyMap;

// Makes each service's sender for its mode; by default the real sender, or
// one that drops everything when the mode is OFF.
struct SenderFactories {
  std::function<std::unique_ptr<mixpanel::SendInterface>(base::TelemetryMode)>
      product;
  std::function<std::unique_ptr<segment::SendInterface>(base::TelemetryMode)>
      event;
};

class Telemetry {
 public:
  // Reads the environment switches (UserException for a value that names no
  // mode), builds both clients with the run's properties and identities, and
  // starts error reporting and feature flags once per process.
  explicit Telemetry(TelemetrySetup setup, const SenderFactories& senders = {});
  ~Telemetry();

  base::TelemetryMode product_mode() const { return product_mode_; }
  base::TelemetryMode event_mode() const { return event_mode_; }
  const TelemetrySetup& setup() const { return setup_; }

  // The product-analytics distinct id.
  std::string distinct_id() const;
  // The event-analytics anonymous id.
  std::string anonymous_id() const;
  const std::string& user_name() const { return user_name_; }
  const std::string& user_email() const { return user_email_; }
  const std::string& remote_name() const { return remote_name_; }
  const std::string& remote_url() const { return remote_url_; }
  const std::string& organization() const { return organization_; }
  const std::string& repository() const { return repository_; }

  // Tags every later event of both services and the error reports.
  void SetTag(const std::string& key, const std::string& value) {
    SetCommon(key, value, true, true, true);
  }

  // The clients; destroyed event analytics first, each sending what it
  // queued.
  std::unique_ptr<mixpanel::MixpanelAPI> mixpanel;
  std::unique_ptr<segment::SegmentAPI> segment;

 private:
  void SetCommon(const std::string& key, const std::string& value, bool product,
                 bool event, bool error_tag);
  void ReadIdentities(bool in_ci, const std::string& source);

  TelemetrySetup setup_;
  base::TelemetryMode product_mode_;
  base::TelemetryMode event_mode_;
  std::string remote_name_;
  std::string remote_url_;
  std::string organization_;
  std::string repository_;
  std::string user_name_;
  std::string user_email_;
};

// DerivedId()
//
// The lower-case version-5 UUID of `text` under the build's namespace.
std::string DerivedId(std::string_view text);

// PluginRefOf()
//
// For the first plugins source whose uri is the default plugins repository:
// "local" when it is local, else its ref, else "invalid". Nothing without
// such a source.
std::optional<std::string> PluginRefOf(
    const config::proto::v1::TorvyConfig& config);

// GetTelemetry()
//
// Builds a new telemetry object for `context` and then puts it in place of
// the previous one. Must not run while other threads send events.
void GetTelemetry(context::AppContext& context, std::string_view command_line);

// TrackEvent()
//
// Sends a usage event to both analytics services; nothing before
// GetTelemetry(). Delivery failures never reach the caller.
void TrackEvent(context::AppContext& context, std::string_view name,
                const Properties& properties);

}  // namespace torvy::cli::telemetry
