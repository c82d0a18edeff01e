/*
 * Rebuilds spdlog's default logger in place, so code that already holds it writes to the new sinks
 * too; the sink list changes without a lock, so this must run before other threads log.
 */
#include "torvy/cli/daemon/logging.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/logging/log_file.h"
#include "torvy/cli/logging/logging.h"
#include "torvy/cli/logging/masking.h"
#include "torvy/cli/process/grpc_sink.h"

namespace torvy::cli::daemon {
namespace {

constexpr size_t kDaemonLogFileSize = 102400;

}  // namespace

void ConfigureDaemonLogging(context::AppContext& context) {
  std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  logger->sinks().clear();
  auto stream = std::make_shared<process::GrpcSink>();
  // Lets every level through, which leaves the filtering to the logger's own level below.
  stream->set_level(spdlog::level::trace);
  logger->sinks().push_back(std::move(stream));
  if (!context.options.log_file.empty()) {
    // The same safe open as every other log file: 0600, no links followed.
    spdlog::sink_ptr file = logging::MakeLogFileSink(
        context.options.log_file, kDaemonLogFileSize, logging::kRotatedLogFiles);
    file->set_formatter(std::make_unique<logging::MaskingFormatter>(
        std::string(logging::kLogPattern)));
    logger->sinks().push_back(std::move(file));
  }
  logger->set_level(spdlog::level::info);
  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      context.TryGetTorvyConfigPb();
  // The configured numbers lie one above spdlog's: 3 becomes 2, which is info. Without a
  // configured level the info set above stays.
  if (config && config->daemon().has_log_level()) {
    logger->set_level(static_cast<spdlog::level::level_enum>(
        config->daemon().log_level() - 1));
  }
}

}  // namespace torvy::cli::daemon
