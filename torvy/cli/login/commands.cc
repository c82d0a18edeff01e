// `login`, `logout` and `whoami`.
#include <fmt/format.h>
#include <git2.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/analytics/analytics.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/config/user_config.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/login/login.h"
#include "torvy/cli/segment/service.h"
#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli::login {
namespace {

constexpr char kServiceDomain[] = "torvy.io";
constexpr char kLoginHeader[] =
    "To log in, open the following url (expires in 15min)";

struct SignatureDeleter {
  void operator()(git_signature* signature) const {
    git_signature_free(signature);
  }
};

// The "email" and "name" traits of git's default signature in the
// repository of the run; none (logged) outside a repository or when git
// knows no user name and e-mail there.
std::optional<analytics::PropertyMap> GitUserTraits(
    context::AppContext& context) {
  if (context.paths == nullptr) {
    spdlog::info("Logout outside a repository: no git user to describe");
    return std::nullopt;
  }
  try {
    git::GitClient client(context.paths->repo_root);
    git_signature* raw = nullptr;
    git::Check(git_signature_default(&raw, client.repository()));
    std::unique_ptr<git_signature, SignatureDeleter> signature(raw);
    return analytics::PropertyMap{
        {"email", std::string(signature->email ? signature->email : "")},
        {"name", std::string(signature->name ? signature->name : "")}};
  } catch (const git::Exception& e) {
    spdlog::info("No git user for the new anonymous identity: {}", e.what());
    return std::nullopt;
  }
}

int RunLogin(context::AppContext& context) {
  telemetry::TrackEvent(context, "login", {});
  const LoginResult result = Login(context, kLoginHeader, /*allow_skip=*/false);
  return result.status == LoginStatus::kLoggedIn ? 0 : 1;
}

int RunLogout(context::AppContext& context) {
  const std::string anonymous_id = config::RandomUuid();
  std::ignore = context.GetUserConfig();
  context.UpdateUserConfig([&](config::proto::v1::UserConfig& config) {
    config.clear_torvy_user();
    config.set_anonymous_id(anonymous_id);
  });
  context.SaveUserConfig();
  telemetry::TrackEvent(context, "logout", {});

  // The sign-out is done; git only describes the new anonymous identity, so
  // a missing git user must not fail it.
  const std::optional<analytics::PropertyMap> traits = GitUserTraits(context);
  const std::shared_ptr<telemetry::Telemetry> telemetry = context.telemetry;
  if (telemetry != nullptr && telemetry->segment != nullptr) {
    telemetry->segment->IdentifyAnonymous(
        anonymous_id, traits.value_or(analytics::PropertyMap{}));
  }
  std::fputs("\n", context.out.stream());
  base::PrintSuccess(context.out.stream(), context.color, "Logged Out");
  return 0;
}

int RunWhoAmi(context::AppContext& context) {
  const LoginResult result = GetWhoAmi(context);
  if (result.status == LoginStatus::kLoggedIn && result.user) {
    base::PrintSuccess(context.out.stream(), context.color,
                       "Logged in as {} ({})",
                       base::HarmlessText(result.user->name, false),
                       base::HarmlessText(result.user->email, false));
    return 0;
  }
  if (result.error) {
    base::PrintError(context.out.stream(), context.color, "{}", *result.error);
    return 1;
  }
  base::PrintError(context.out.stream(), context.color,
                   "Not logged in. Run \"torvy login\" to login");
  return 1;
}

}  // namespace

void SetupCli(context::AppContext& context, CLI::App& root_app,
              int& exit_code) {
  base::CliCommand root(root_app);
  base::CliCommand login =
      root.add_subcommand("login", fmt::format("login to {}", kServiceDomain));
  login->final_callback(
      [&context, &exit_code] { exit_code = RunLogin(context); });

  base::CliCommand logout = root.add_subcommand(
      "logout", fmt::format("logout from {}", kServiceDomain));
  logout->final_callback(
      [&context, &exit_code] { exit_code = RunLogout(context); });

  base::CliCommand whoami =
      root.add_subcommand("whoami", "print who you're logged in as");
  base::ApplyCliVisibility(whoami, base::CliVisibility::kExtended);
  whoami->final_callback(
      [&context, &exit_code] { exit_code = RunWhoAmi(context); });
}

}  // namespace torvy::cli::login
