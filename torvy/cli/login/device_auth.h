// The steps of a device-authorisation login that the command line and the
// editor share: starting it, polling the backend until the user has
// confirmed it in a browser, and storing the tokens and the user. Prints
// nothing; callers say what they need to their own audience.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "torvy/cli/login/login.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::login {

// How a poll ended.
enum class PollOutcome {
  kConfirmed,
  kDenied,
  // A GetDeviceTokens call failed.
  kUnreachable,
  // The authorisation's `expires_in` passed first.
  kExpired,
  // The caller's wait asked to stop.
  kStopped,
};

struct PollResult {
  PollOutcome outcome = PollOutcome::kStopped;
  // Set with kConfirmed.
  std::string access_token;
  std::string refresh_token;
};

// DeviceAuthorization
//
// One authorisation started with the backend, on a channel of its own to the
// context's API address. The two device calls carry no token and no
// deadline. Safe to move to another thread; used by one at a time.
class DeviceAuthorization {
 public:
  // Waits before a pass until `until` at most; false stops polling.
  using Wait = std::function<bool(std::chrono::steady_clock::time_point until)>;

  ~DeviceAuthorization();
  DeviceAuthorization(DeviceAuthorization&&) noexcept;

  // Start()
  //
  // InitiateDeviceAuth with an empty request; nothing (logged) when the call
  // fails.
  static std::optional<DeviceAuthorization> Start(context::AppContext& context);

  const std::string& verification_uri() const;
  int32_t expires_in() const;

  // Poll()
  //
  // Asks GetDeviceTokens once a pass until the backend confirms or denies,
  // a call fails or `expires_in` seconds have passed since Start(). Before
  // every pass but the first, `wait` runs with the time of the next pass
  // (one second on, never after the expiry); before the first it runs with
  // the current time. Pending and unknown answers go on to the next pass.
  PollResult Poll(const Wait& wait);

 private:
  struct Impl;
  explicit DeviceAuthorization(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What storing a confirmed login came to.
struct StoredLogin {
  // kLoggedIn with `user`, kNotLoggedIn when the user lookup was refused as
  // UNAUTHENTICATED, kFailed for any other failure of it; then `error` holds
  // "GetUserRequest failed with status {code}: {message} {details}".
  LoginResult result;
  // The lookup's gRPC status, for callers that show it; 0 on success.
  int status_code = 0;
  std::string status_message;
  std::string status_details;
};

// StoreConfirmedLogin()
//
// Saves `access_token` and `refresh_token` in the user's file, looks the
// user up with them (GetUser, renewing the token once when refused) and
// saves the user's id, e-mail and name too. On success identifies the user
// to event analytics when the context has analytics; a run without them
// completes all the same. After a failed lookup the tokens stay stored.
StoredLogin StoreConfirmedLogin(context::AppContext& context,
                                const std::string& access_token,
                                const std::string& refresh_token);

// TokensMayBeStored()
//
// Whether a login may replace the stored tokens: only when the API address
// is one the user chose (MaySendUserTokens). A server named by a
// repository's committed configuration would otherwise plant tokens of its
// choosing, which later runs send to the real backend. Logs the refusal.
bool TokensMayBeStored(context::AppContext& context);

// The text of a refused login at a server the user did not choose.
std::string UntrustedAddressText(const std::string& address);

// The refusal of whoami to ask an address the repository chose.
std::string UntrustedWhoAmiText(const std::string& address);

}  // namespace torvy::cli::login
