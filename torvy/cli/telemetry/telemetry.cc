#include "torvy/cli/telemetry/telemetry.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "torvy/base/random_string.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/build_version.h"
#include "torvy/cli/error_reporting/sentry_api.h"
#include "torvy/cli/launchdarkly/launchdarkly.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/logging/masking.h"
#include "torvy/cli/plugins/plugin_ref.h"

namespace torvy::cli::telemetry {
namespace {

std::unique_ptr<Sender> MakeSender(const SenderFactory& senders,
                                   base::TelemetryMode mode) {
  if (senders) {
    if (std::unique_ptr<Sender> sender = senders(mode)) return sender;
  }
  return std::make_unique<DroppingSender>();
}

template <typename T>
nlohmann::json ListToJson(const std::vector<T>& values) {
  nlohmann::json list = nlohmann::json::array();
  for (const T& value : values) list.push_back(value);
  return list;
}

// Analytics never see a secret that a property carries (a command line with
// "--token", for one).
nlohmann::json Masked(nlohmann::json value) {
  if (value.is_string()) {
    return logging::MaskSecrets(value.get<std::string>());
  }
  if (value.is_array()) {
    for (nlohmann::json& item : value) item = Masked(std::move(item));
  }
  return value;
}

// Error reporting starts once per process, never in test builds; later
// analytics objects only set its user and tags again. So do feature flags,
// unless TORVY_TELEMETRY (or its default) says off.
void StartProcessWideServices(const Telemetry& telemetry,
                              std::string_view source) {
  const TelemetrySetup& setup = telemetry.setup();
  if (base::GetReleaseType() != base::ReleaseType::kTest) {
    static const bool kStarted = [&] {
      error_reporting::SentryAPI(setup.anonymous_id, setup.paths, source,
                                 setup.telemetry_enabled);
      return true;
    }();
    (void)kStarted;
  }
  error_reporting::SetSentryUser(setup.anonymous_id, "", "");
  if (!setup.command_line.empty()) {
    error_reporting::SetSentryTag("command", setup.command_line);
  }
  if (!source.empty()) error_reporting::SetSentryTag("source", source);
  error_reporting::SetSentryTag("arch", "x86_64");
  error_reporting::SetSentryTag(
      "invocation_id",
      base::RandomString(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 5));
  if (base::ReadEnvEnum(setup.telemetry_enabled, "TORVY_TELEMETRY") !=
      base::TelemetryMode::OFF) {
    launchdarkly::InitFeatureFlags({.key = telemetry.distinct_id()});
  }
}

}  // namespace

nlohmann::json PropertyToJson(const PropertyValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                      std::is_same_v<T, std::string>) {
          return v;
        } else {
          return ListToJson(v);
        }
      },
      value);
}

Telemetry::Telemetry(TelemetrySetup setup, const SenderFactory& senders)
    : setup_(std::move(setup)),
      distinct_id_(setup_.user_id.value_or(setup_.anonymous_id)),
      product_mode_(base::ReadEnvEnum(setup_.telemetry_enabled,
                                      "TORVY_MIXPANEL", "TORVY_TELEMETRY")),
      event_mode_(base::ReadEnvEnum(setup_.telemetry_enabled, "TORVY_SEGMENT",
                                    "TORVY_TELEMETRY")),
      product_sender_(MakeSender(senders, product_mode_)),
      event_sender_(MakeSender(senders, event_mode_)) {
  common_properties_ = {
      {"client_kind", setup_.client_kind},
      {"torvy_cli_version", std::string(base::BuildVersionText())},
  };
  if (setup_.plugin_ref) common_properties_["plugin_ref"] = *setup_.plugin_ref;
  if (setup_.repo_settings && !setup_.repo_settings->name.empty()) {
    common_properties_["repo_host"] = setup_.repo_settings->host;
    common_properties_["repo_owner"] = setup_.repo_settings->owner;
    common_properties_["repo_name"] = setup_.repo_settings->name;
  }
}

std::map<std::string, std::string> Telemetry::common_properties() const {
  std::lock_guard lock(event_mutex_);
  return common_properties_;
}

void Telemetry::TrackProduct(std::string_view name,
                             const Properties& properties) {
  nlohmann::json event = {{"event", name},
                          {"properties", nlohmann::json::object()}};
  for (const auto& [key, value] : properties) {
    event["properties"][key] = Masked(PropertyToJson(value));
  }
  event["properties"]["distinct_id"] = distinct_id_;
  product_sender_->Send(std::move(event));
}

nlohmann::json Telemetry::TrackEvent(std::string_view name,
                                     const Properties& properties,
                                     base::ReleaseType release) {
  nlohmann::json track = {{"type", "track"},
                          {"event", name},
                          {"properties", nlohmann::json::object()}};
  for (const auto& [key, value] : properties) {
    track["properties"][key] = Masked(PropertyToJson(value));
  }
  {
    std::lock_guard lock(event_mutex_);
    for (const auto& [key, value] : common_properties_) {
      track["properties"][key] = value;
    }
    track["anonymous_id"] = setup_.anonymous_id;
    if (setup_.user_id) track["user_id"] = *setup_.user_id;
  }
  if (release != base::ReleaseType::kTest) {
    event_sender_->Send(track);
    event_messages_sent_.fetch_add(1);
  }
  return track;
}

std::optional<std::string> PluginRefOf(
    const config::proto::v1::TorvyConfig& config) {
  for (const auto& source : config.plugins().sources()) {
    if (source.uri() != plugins::kDefaultPluginsRepoUrl) continue;
    if (!source.local().empty()) return "local";
    if (!source.ref().empty()) return source.ref();
    return "invalid";
  }
  return std::nullopt;
}

void GetTelemetry(context::AppContext& context, std::string_view command_line) {
  // A later analytics object keeps the anonymous id of the first.
  static const bool kReaderSet = [] {
    context::SetTelemetryAnonymousIdReader(
        [](const Telemetry& telemetry) { return telemetry.anonymous_id(); });
    return true;
  }();
  (void)kReaderSet;
  std::shared_ptr<source_control::SourceControl> source_control =
      context.TryGetSourceControl();
  TelemetrySetup setup{
      .client_kind = std::string(context::RunModeName(context.mode)),
      .command_line = logging::MaskSecrets(command_line),
      .paths = context.paths,
  };
  setup.anonymous_id = context.AnonymousUserId();
  setup.user_id = context.UserTorvyId();
  setup.repo_settings = source_control ? source_control->GetRepoConfig()
                                       : source_control::RepoConfig{};
  if (std::shared_ptr<const config::proto::v1::TorvyConfig> config =
          context.TryGetTorvyConfigPb()) {
    setup.plugin_ref = PluginRefOf(*config);
  }
  setup.telemetry_enabled = context.IsTelemetryEnabled();
  setup.new_user = context.user_config_created.exchange(false);
  const std::string source = base::ToSnakeCase(setup.client_kind);
  auto telemetry = std::make_shared<Telemetry>(std::move(setup));
  StartProcessWideServices(*telemetry, source);
  context.telemetry = std::move(telemetry);
}

void TrackEvent(context::AppContext& context, std::string_view name,
                const Properties& properties) {
  const std::shared_ptr<Telemetry> telemetry = context.telemetry;
  if (!telemetry) return;
  try {
    telemetry->TrackProduct(name, properties);
    telemetry->TrackEvent(name, properties, base::GetReleaseType());
  } catch (const std::exception& e) {
    SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::debug,
                       "Could not queue the usage event {}: {}", name,
                       e.what());
  }
}

}  // namespace torvy::cli::telemetry
