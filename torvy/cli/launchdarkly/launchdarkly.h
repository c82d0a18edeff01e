// Feature flags: the process's one client of the feature-flag service, which
// fetches the current user's flag values from the service's client-side
// (mobile key) evaluation endpoint on a background thread, and the reader
// through which the program asks for a flag with its fallback.
//
// Settings (environment variables, built-in defaults):
//   TORVY_FEATURE_FLAG_URL, TORVY_FEATURE_FLAG_MOBILE_KEY_DEV,
//   TORVY_FEATURE_FLAG_MOBILE_KEY_PROD
//
// Example:
//
//   InitFeatureFlags({.key = distinct_id, .name = name, .email = email});
//   std::shared_ptr<base::FeatureFlags> flags =
//       MakeFeatureFlagReader(context.IsTelemetryEnabled());
//   if (flags->BoolVariation("enableCliMergeGraph", false)) ...
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "torvy/base/feature_flags.h"
#include "torvy/base/version/release.h"

namespace torvy::cli::launchdarkly {

// Who the flags are evaluated for.
struct FeatureFlagIdentity {
  // Empty: an anonymous user with a key derived from the machine.
  std::string key = {};
  std::string name = {};
  std::string email = {};
};

// The flags the program reads, and what each gives without an answer.
inline constexpr std::string_view kRequireLoginFlag = "enableCliRequireLogin";
inline constexpr std::string_view kMergeGraphFlag = "enableCliMergeGraph";
inline constexpr std::string_view kUsageTrackingFlag =
    "enableCliUsageTracking2";
inline constexpr std::string_view kValidatedVersionFlag =
    "enableCliValidatedVersionQuery";
inline constexpr std::string_view kCheckRunUploadFlag =
    "enableCreateCheckRunUpload";

struct FlagClientOptions {
  // The service's client-side address, e.g. "https://clientsdk.example".
  std::string base_url;
  std::string mobile_key;
  FeatureFlagIdentity identity;
  // Bounds one whole request, connection included.
  std::chrono::milliseconds request_timeout{2000};
  // Values are fetched again this often while the client lives.
  std::chrono::milliseconds poll_interval{std::chrono::minutes(5)};
  std::filesystem::path machine_id_file = "/var/lib/dbus/machine-id";
};

// FlagClient
//
// Fetches the user's flag values at once and then every poll interval until
// closed. Initialised after the first successful fetch; failed when it
// did not succeed. Thread-safe.
class FlagClient final : public base::FeatureFlags {
 public:
  explicit FlagClient(FlagClientOptions options);
  ~FlagClient() override;
  FlagClient(const FlagClient&) = delete;
  FlagClient& operator=(const FlagClient&) = delete;

  // The flag's boolean value, or `fallback` when the service gave none.
  bool BoolVariation(std::string_view key, bool fallback) override;

  // Waits at most `timeout` for the first answer; returns whether the
  // client is initialised.
  bool WaitForInitialization(std::chrono::milliseconds timeout);
  bool Initialized();

  // Stops polling; waits for a request in flight (bounded by its time limit).
  void Close();

  // Stops polling without waiting: a request in flight ends on its own, and
  // nothing is logged or polled after it.
  void Abandon();

  // The user object sent to the service.
  const nlohmann::json& user() const { return user_; }

 private:
  void PollLoop();
  void Fetch();
  bool Closing();

  const FlagClientOptions options_;
  const nlohmann::json user_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, nlohmann::json, std::less<>> flags_;
  enum class State {
    kInitializing,
    kInitialized,
    kFailed
  } state_ = State::kInitializing;
  bool closing_ = false;
  std::thread poller_;
};

// FeatureFlagUser()
//
// The user object of `identity`; with no key, anonymous with a key derived
// from `machine_id_file` (hashed, never sent as it is) or, when that cannot
// be read, from random digits.
nlohmann::json FeatureFlagUser(const FeatureFlagIdentity& identity,
                               const std::filesystem::path& machine_id_file);

// The service address and the mobile key that test and development builds
// (dev) or staging and release builds (prod) use.
std::string FeatureFlagServiceUrl();
std::string FeatureFlagMobileKey(base::ReleaseType release);

// InitFeatureFlags()
//
// Starts the process's client for `identity`, waiting at most 1 ms for its
// first answer. Later calls do nothing.
void InitFeatureFlags(const FeatureFlagIdentity& identity);

// GetClient()
//
// The process's client once initialised, waiting at most 50 ms for it;
// null (with an error logged) when there is none or it is not ready.
FlagClient* GetClient();

// MakeFeatureFlagReader()
//
// The flags as the program reads them: the fallback when TORVY_TELEMETRY
// (or, unset, `telemetry_permitted` and the build kind) says off, or when
// the client was not ready the first time any reader asked; the service's
// value otherwise.
std::shared_ptr<base::FeatureFlags> MakeFeatureFlagReader(
    bool telemetry_permitted);

// InstallFeatureFlagReader()
//
// Installs MakeFeatureFlagReader(telemetry_permitted) as the process-wide
// flags (base::GetProcessFeatureFlags), once per process; later calls, and
// calls while another client is installed, do nothing. The reader stays
// valid until the process ends.
void InstallFeatureFlagReader(bool telemetry_permitted);

// CloseFeatureFlags()
//
// Run at exit: uninstalls the process-wide reader, then closes the process's
// client when it is initialised; one still waiting on the service is told to
// stop but not waited for.
void CloseFeatureFlags();

}  // namespace torvy::cli::launchdarkly
