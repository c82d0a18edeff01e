// What the clients of the backend API need from their surroundings: where
// the API is, which plugins ref to ask for, the user's configuration with
// its login tokens, and whether telemetry is allowed. The application
// context realises it; clients hold it by reference so that they can be
// tested against a small fake.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace torvy::cli::config::proto::v1 {
class UserConfig;
}  // namespace torvy::cli::config::proto::v1

namespace torvy::base {

class AuthManager {
 public:
  using UserConfig = ::torvy::cli::config::proto::v1::UserConfig;

  virtual ~AuthManager() = default;

  // The backend API address as "host:port".
  virtual std::string GetApiAddress() = 0;
  // The ref of the default plugins repository the configuration pins, if any.
  virtual std::optional<std::string> GetDefaultPluginsRef() = 0;
  // The current user configuration; never null. Throws when none can be had.
  virtual std::shared_ptr<const UserConfig> GetUserConfig() = 0;
  // Replaces the held configuration with a changed copy; writes nothing.
  virtual void UpdateUserConfig(
      const std::function<void(UserConfig&)>& update) = 0;
  // Writes the held configuration to the user's file.
  virtual void SaveUserConfig() = 0;
  // Whether the user's login tokens may go to GetApiAddress(): only when the
  // address is the built-in one or the user chose it (environment, own
  // files). Clients send no user token otherwise, so that a repository's
  // committed configuration cannot point them at a server of its choosing.
  virtual bool MaySendUserTokens() = 0;
  // Whether the user's or the repository's settings allow telemetry; the
  // feature flags are read only then. Never throws.
  virtual bool IsTelemetryEnabled() = 0;
};

}  // namespace torvy::base
