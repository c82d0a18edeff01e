// What `plugins add` hands to plugins::Add(), built from the application
// context; exposed so that tests can point the release lookup at a server
// of their own.
#pragma once

#include "torvy/cli/plugins/plugin_add.h"
#include "torvy/cli/releases/release_lookup.h"

namespace torvy::cli {
namespace context {
class AppContext;
}  // namespace context

namespace plugin {

// MakeAddEnvironment()
//
// The context's repository, streams, configuration and prompts, and the
// latest-release lookup through a release runner on `code_host`. Plugin
// archives come through `downloads` when set, else from the network.
plugins::AddEnvironment MakeAddEnvironment(
    context::AppContext& context, CodeHostOptions code_host = {},
    plugins::DownloaderFactory downloads = nullptr);

}  // namespace plugin
}  // namespace torvy::cli
