// Kept apart so that users of the other constructor do not link the
// application context.
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"

namespace torvy::cli::context {

TorvyContext::TorvyContext(AppContext* app_context,
                           std::shared_ptr<const TorvyConfig> config,
                           config::ConfigContext&& config_context)
    : TorvyContext(app_context,
                   ContextSetting{.paths = app_context->paths,
                                  .has_torvy_yaml = app_context->HasTorvyYaml(),
                                  .deferred_objects =
                                      app_context->mode == RunMode::kClient},
                   std::move(config), std::move(config_context)) {}

}  // namespace torvy::cli::context
