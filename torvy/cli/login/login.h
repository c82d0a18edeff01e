// Signing in to the backend: the device-authorisation login of the command
// line, the question who is signed in, and the `login`, `logout` and
// `whoami` commands. The tokens live only in the user's file ("user.yaml"
// of the cache root), where every later backend call finds them.
//
// Example:
//
//   LoginResult who = GetWhoAmi(context);
//   if (who.status != LoginStatus::kLoggedIn) {
//     who = Login(context, "To log in, open the following url", false);
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::login {

enum class LoginStatus : int32_t {
  // Never returned.
  kUnset = 0,
  // The backend knows the user; tokens and user are stored.
  kLoggedIn = 1,
  // No tokens are stored, or the backend refused them (UNAUTHENTICATED).
  kNotLoggedIn = 2,
  // The user pressed the space bar during an optional login.
  kSkipped = 3,
  // Any other failure.
  kFailed = 4,
};

struct LoginUser {
  // The full name.
  std::string name;
  std::string email;
};

struct LoginResult {
  LoginStatus status = LoginStatus::kUnset;
  // Set only with kLoggedIn.
  std::optional<LoginUser> user;
  // A short error text for callers that report it.
  std::optional<std::string> error;
};

// The texts of the two ends of a login that both the command line and the
// editor report.
inline constexpr char kLoginTimedOut[] =
    "Login timed out, please try again later";
inline constexpr char kAccessDenied[] = "Access Denied";

// Login()
//
// Prints `header` and the verification address to the context's output,
// then polls the backend once a second until the user has confirmed or
// denied the login in a browser, a call fails, the authorisation expires,
// or (with `allow_skip`) the space bar is pressed. A confirmed login stores
// the tokens and the user.
LoginResult Login(context::AppContext& context, std::string_view header,
                  bool allow_skip);

// GetWhoAmi()
//
// Asks the backend who the stored tokens belong to and stores the user's
// e-mail and name again. kNotLoggedIn without any call when no access token
// is stored. Prints nothing.
LoginResult GetWhoAmi(context::AppContext& context);

// SetupCli()
//
// Registers `login`, `logout` and `whoami`.
void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code);

}  // namespace torvy::cli::login
