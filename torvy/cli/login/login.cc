/*
 * Runs the terminal side of a device login and answers who the stored tokens belong to. Login()
 * first refuses an address the user did not choose, then starts an authorisation, prints its web
 * address and blocks in Poll() on the calling thread. A confirmed poll goes on to
 * StoreConfirmedLogin(), and the outcome becomes a status and a printed line. An optional key
 * listener shares one atomic flag with the wait callback, which is how a key press ends the
 * polling. GetWhoAmi() prints nothing: it looks the user up with the stored tokens and writes the
 * answer back to the user's file.
 */
#include "torvy/cli/login/login.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <grpcpp/support/status.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "torvy/base/console/console.h"
#include "torvy/base/files/key_press.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/login/device_auth.h"

namespace torvy::cli::login {
namespace {

using Clock = std::chrono::steady_clock;

// Writes by length, since a string_view need not end in a null byte.
void Write(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
}

}  // namespace

LoginResult Login(context::AppContext& context, std::string_view header,
                  bool allow_skip) {
  LoginResult result;
  std::FILE* out = context.out.stream();
  const int color = context.color;
  // Checked before Start(), so that no authorisation is begun at an address whose tokens could not
  // be stored.
  if (!TokensMayBeStored(context)) {
    result.status = LoginStatus::kFailed;
    result.error = UntrustedAddressText(context.GetApiAddress());
    base::PrintError(out, color, "{}", *result.error);
    return result;
  }

  std::optional<DeviceAuthorization> authorization =
      DeviceAuthorization::Start(context);
  // `error` stays empty on this path; a caller has the status and the printed line to go by.
  if (!authorization) {
    result.status = LoginStatus::kFailed;
    base::PrintError(out, color,
                     "Failed to initiate device authentication. Please try "
                     "again later or contact us for help at {}",
                     clients::CommunityUrl());
    return result;
  }

  Write(out, fmt::format("{}:\n\n ", header));
  base::PrintStyled(
      color, out,
      fmt::emphasis::underline | fmt::fg(fmt::terminal_color::bright_black),
      "{}", authorization->verification_uri());
  Write(out, "\n");

  // Declared before the listener so that it is destroyed after it on every return: the listener's
  // callback holds a reference to this flag.
  std::atomic<bool> skipped = false;
  std::optional<base::KeyPressListener> listener;
  if (allow_skip) {
    Write(out, "\n");
    base::PrintStyled(color, out, fmt::fg(fmt::terminal_color::bright_cyan),
                      " Press spacebar to skip");
    listener.emplace(context.in, ' ', [&skipped] { skipped.exchange(true); });
  }
  // Poll() blocks from here on. Unflushed, the address could sit in the stream's buffer while the
  // user waits to see it.
  std::fflush(out);

  const PollResult polled =
      authorization->Poll([&skipped](Clock::time_point until) {
        // A key press does not cut the sleep short; the flag is read once the sleep ends. A space
        // pressed 0.2 s into a one-second wait stops the polling about 0.8 s later, before another
        // request goes out.
        std::this_thread::sleep_until(until);
        return !skipped.load();
      });
  switch (polled.outcome) {
    case PollOutcome::kConfirmed: {
      const StoredLogin stored = StoreConfirmedLogin(
          context, polled.access_token, polled.refresh_token);
      result = stored.result;
      // Covers kNotLoggedIn as well as kFailed. The gRPC status is put together again from its
      // three stored parts for printing.
      if (result.status != LoginStatus::kLoggedIn) {
        std::ignore = clients::PrintRpcError(
            grpc::Status(static_cast<grpc::StatusCode>(stored.status_code),
                         stored.status_message, stored.status_details));
        // The listener's destructor restores the terminal.
        return result;
      }
      // The leading line break also ends the skip hint, which is printed without one.
      Write(out, "\n ");
      base::PrintSuccess(out, color, "Logged In");
      break;
    }
    case PollOutcome::kUnreachable:
      result.status = LoginStatus::kFailed;
      result.error = "Failed to connect to authorization service";
      Write(out, "\n ");
      base::PrintError(out, color,
                       "Failed to connect to authorization service, contact "
                       "us for help at {}",
                       clients::CommunityUrl());
      break;
    case PollOutcome::kDenied:
      result.status = LoginStatus::kFailed;
      result.error = kAccessDenied;
      Write(out, "\n ");
      base::PrintError(out, color,
                       "Access Denied. Please try again later or contact us "
                       "for help at {}",
                       clients::CommunityUrl());
      break;
    case PollOutcome::kExpired:
      result.status = LoginStatus::kFailed;
      result.error = kLoginTimedOut;
      Write(out, "\n ");
      base::PrintError(out, color, "{}", kLoginTimedOut);
      break;
    // The wait returns false only once `skipped` is set, so the status still unset here becomes
    // kSkipped below.
    case PollOutcome::kStopped:
      break;
  }
  if (skipped) {
    base::PrintStyled(color, out, fmt::fg(fmt::terminal_color::bright_black),
                      "\n Skipping login\n");
    result.status = LoginStatus::kSkipped;
  }
  listener.reset();
  std::fflush(out);
  return result;
}

LoginResult GetWhoAmi(context::AppContext& context) {
  LoginResult result;
  const std::shared_ptr<const config::proto::v1::UserConfig> config =
      context.TryGetUserConfig();
  // Nobody signed in: nothing to ask the backend.
  if (config == nullptr ||
      config->torvy_user().tokens().access_token().empty()) {
    result.status = LoginStatus::kNotLoggedIn;
    return result;
  }
  // An address the repository chose learns nothing of the user, and what it
  // would answer is neither stored nor shown.
  if (!context.MaySendUserTokens()) {
    spdlog::warn(
        "Not asking {} who is logged in: the address comes from the "
        "repository's configuration, not from the user",
        context.GetApiAddress());
    result.status = LoginStatus::kFailed;
    result.error = UntrustedWhoAmiText(context.GetApiAddress());
    return result;
  }
  clients::EdgeClient client(context);
  const auto lookup =
      client.InvokeRpc(services::user::proto::v1::GetUserRequest(),
                       &clients::EdgeClient::StubInterface::GetUser);
  if (!lookup.status.ok()) {
    spdlog::error("GetUserRequest failed with status {}: {} {}",
                  static_cast<int>(lookup.status.error_code()),
                  lookup.status.error_message(), lookup.status.error_details());
    // UNAUTHENTICATED means the stored login no longer holds, while a failure such as UNAVAILABLE
    // says nothing about it, hence the two statuses. The details go to the log; `error` stays
    // empty.
    result.status =
        lookup.status.error_code() == grpc::StatusCode::UNAUTHENTICATED
            ? LoginStatus::kNotLoggedIn
            : LoginStatus::kFailed;
    return result;
  }
  const auto& user = lookup.response.user();
  // Sets the id, e-mail and name and leaves the tokens in the same message alone.
  context.UpdateUserConfig([&](config::proto::v1::UserConfig& stored) {
    auto* stored_user = stored.mutable_torvy_user();
    stored_user->mutable_id()->set_value(user.id().value());
    stored_user->set_email(user.email());
    stored_user->set_full_name(user.full_name());
  });
  context.SaveUserConfig();
  result.status = LoginStatus::kLoggedIn;
  result.user = LoginUser{user.full_name(), user.email()};
  return result;
}

}  // namespace torvy::cli::login
