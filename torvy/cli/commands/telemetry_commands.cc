// `get-identity` and `get-identities`: the analytics identities, for
// scripts.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "torvy/base/cli/visibility.h"
#include "torvy/cli/commands.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli {
namespace {

const telemetry::Telemetry& RequireTelemetry(context::AppContext& context) {
  if (!context.telemetry) {
    throw std::runtime_error("Mixpanel was not initialized");
  }
  return *context.telemetry;
}

}  // namespace

std::string IdentitiesJson(std::string_view mixpanel, std::string_view segment,
                           const std::string* torvy_id) {
  // nlohmann's object keeps its keys sorted.
  nlohmann::json identities = {{"mixpanel", mixpanel}, {"segment", segment}};
  if (torvy_id != nullptr) identities["torvy"] = *torvy_id;
  return identities.dump();
}

void SetupCliTelemetry(context::AppContext& context, CLI::App& root) {
  CLI::App* identity =
      root.add_subcommand("get-identity", "get a telemetry ID");
  base::ApplyCliVisibility(identity, base::CliVisibility::kHidden);
  identity->callback([&context] {
    fmt::print(context.out.stream(), "{}",
               RequireTelemetry(context).distinct_id());
  });

  CLI::App* identities =
      root.add_subcommand("get-identities", "get all telemetry IDs");
  base::ApplyCliVisibility(identities, base::CliVisibility::kHidden);
  identities->callback([&context] {
    const std::string distinct_id = RequireTelemetry(context).distinct_id();
    const std::optional<std::string> user_id = context.UserTorvyId();
    fmt::print(context.out.stream(), "{}",
               IdentitiesJson(distinct_id, context.AnonymousUserId(),
                              user_id ? &*user_id : nullptr));
  });
}

}  // namespace torvy::cli
