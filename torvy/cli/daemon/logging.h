// The daemon's loggers: its records go to the live log streams and to its
// log file.
#pragma once

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::daemon {

// ConfigureDaemonLogging()
//
// Replaces the default logger's sinks by the log-stream sink and, when the
// context names a log file, a rotating file sink; the level is the
// configuration's daemon log level, else info.
void ConfigureDaemonLogging(context::AppContext& context);

}  // namespace torvy::cli::daemon
