/*
 * Turns a gRPC status into the text a user reads and can print it to standard output. The status
 * code picks the wording; codes without one of their own share a general text that names the two
 * contact pages and adds the code's number and the server's message.
 */
#include "torvy/cli/clients/rpc_error.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include <cstdio>
#include <cstdlib>

#include "torvy/base/console/console.h"
#include "torvy/base/strings/strings.h"

namespace torvy::cli::clients {
namespace {

// An empty variable counts as unset. The value is copied into the returned string, so later
// changes to the environment do not touch it.
std::string Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

std::string StatusPageUrl() {
  return Setting("TORVY_STATUS_PAGE_URL", "https://status.torvy.io");
}

std::string CommunityUrl() {
  return Setting("TORVY_COMMUNITY_URL", "https://slack.torvy.io");
}

std::string FormatRpcError(const grpc::Status& status, int color) {
  // The server's words: no control character of theirs reaches the terminal.
  const std::string message =
      base::HarmlessText(status.error_message(), /*keep_newlines=*/false);
  auto error = [&](const std::string& text) {
    return base::FormatError(color, "{}", text);
  };
  switch (status.error_code()) {
    case grpc::StatusCode::OK:
      return "";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return error("Invalid input: " + message);
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      // Like the other fixed wordings below, this leaves out the server's message.
      return error("Request timed out, try again later");
    case grpc::StatusCode::NOT_FOUND:
      return error("Not found: " + message);
    case grpc::StatusCode::ALREADY_EXISTS:
      return error("Already exists: " + message);
    case grpc::StatusCode::PERMISSION_DENIED:
      return error("User not authorized");
    case grpc::StatusCode::FAILED_PRECONDITION:
      return error("Failed precondition: " + message);
    case grpc::StatusCode::UNAUTHENTICATED:
      return error("User not logged in: please run torvy login");
    default:
      break;
  }
  std::string text =
      error(fmt::format("Unexpected error: please check {} or contact us at {}",
                        StatusPageUrl(), CommunityUrl()));
  // The number lets support tell codes apart that share this text: UNAVAILABLE with the message
  // "down" gives "[Error 14] down".
  const std::string detail = fmt::format(
      "[Error {}] {}\n", static_cast<int>(status.error_code()), message);
  // Only colour 1 dims this line; any other value leaves it plain.
  text += color == 1 ? fmt::format(fmt::fg(fmt::terminal_color::bright_black),
                                   "{}", detail)
                     : detail;
  return text;
}

bool PrintRpcError(const grpc::Status& status) {
  if (status.ok()) return false;
  const std::string text = FormatRpcError(status, 1);
  // Written by length and not as a format, so a percent sign in the message is printed as it
  // stands.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return true;
}

}  // namespace torvy::cli::clients
