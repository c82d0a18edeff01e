#include "torvy/cli/logging/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/logging/log_file.h"
#include "torvy/cli/logging/masking.h"
#include "torvy/cli/logging/sentry_sink.h"

namespace torvy::cli::logging {
namespace {

// Lets a second logger write through another logger's sink, with a suffix
// after each message. The wrapped sink keeps its own pattern, so that both
// loggers' lines in the file share one layout and one rotation.
class SuffixingSink final : public spdlog::sinks::sink {
 public:
  SuffixingSink(spdlog::sink_ptr target, std::string suffix)
      : target_(std::move(target)), suffix_(std::move(suffix)) {}

  void log(const spdlog::details::log_msg& msg) override {
    if (!target_->should_log(msg.level)) {
      return;
    }
    spdlog::memory_buf_t payload;
    payload.append(msg.payload.begin(), msg.payload.end());
    payload.append(suffix_.data(), suffix_.data() + suffix_.size());
    spdlog::details::log_msg suffixed(msg);
    suffixed.payload = spdlog::string_view_t(payload.data(), payload.size());
    target_->log(suffixed);
  }
  void flush() override { target_->flush(); }
  // The target's pattern belongs to its own logger.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  spdlog::sink_ptr target_;
  std::string suffix_;
};

}  // namespace

std::string_view LogFileName(RunMode mode) {
  switch (mode) {
    case RunMode::kClient:
      return "cli.log";
    case RunMode::kDaemon:
      return "daemon.log";
    case RunMode::kLspProxy:
      return "lsp_proxy.log";
    case RunMode::kUnknown:
      break;
  }
  return "unknown.log";
}

size_t LogFileSizeLimit(spdlog::level::level_enum level) {
  return level < spdlog::level::info ? 10'240'000 : 102'400;
}

std::filesystem::path StartupLogPath() {
  const std::filesystem::path& root = base::GetTempRoot();
  base::EnsurePrivateDirectory(root);
  return root / "startup.log";
}

LoggingOptions StartupLoggingOptions() {
  // Every process of the user writes this one file: trace records (the
  // configuration loader's progress and its dump of the whole merged
  // configuration) would soon fill it with the same text.
  return {.log_level = spdlog::level::debug, .log_file = StartupLogPath()};
}

void KeepRecordsOffStandardOutput() {
  auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      spdlog::color_mode::automatic);
  auto logger = std::make_shared<spdlog::logger>("", std::move(console));
  logger->set_level(spdlog::level::critical);
  spdlog::set_default_logger(std::move(logger));
}

void ConfigureLogging(const LoggingOptions& options) {
  // Everything that can fail comes first, so that a failure leaves the
  // previous loggers in place.
  auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
      spdlog::color_mode::automatic);
  console->set_level(options.debug ? options.log_level
                                   : spdlog::level::critical);
  auto breadcrumbs = std::make_shared<sentry_sink_mt>();
  std::vector<spdlog::sink_ptr> sinks = {console, breadcrumbs};
  spdlog::sink_ptr file;
  if (!options.log_file.empty()) {
    file =
        MakeLogFileSink(options.log_file, LogFileSizeLimit(options.log_level),
                        kRotatedLogFiles);
    sinks.push_back(file);
  }
  auto global = std::make_shared<spdlog::logger>(std::string(kGlobalLoggerName),
                                                 sinks.begin(), sinks.end());
  global->set_level(options.log_level);

  std::shared_ptr<spdlog::logger> daemon;
  if (options.debug) {
    std::vector<spdlog::sink_ptr> daemon_sinks = {
        std::make_shared<spdlog::sinks::stderr_color_sink_mt>(
            spdlog::color_mode::automatic)};
    if (file) {
      daemon_sinks.push_back(
          std::make_shared<SuffixingSink>(file, " [DAEMON]"));
    }
    daemon = std::make_shared<spdlog::logger>(std::string(kDaemonLoggerName),
                                              daemon_sinks.begin(),
                                              daemon_sinks.end());
    daemon->set_level(options.log_level);
  }

  // A "daemon" of an earlier call would keep writing to the old file.
  spdlog::drop(std::string(kDaemonLoggerName));
  spdlog::set_default_logger(global);
  spdlog::set_formatter(
      std::make_unique<MaskingFormatter>(std::string(kLogPattern)));
  breadcrumbs->set_formatter(
      std::make_unique<MaskingFormatter>(std::string(kBreadcrumbPattern)));
  if (daemon) {
    daemon->set_formatter(
        std::make_unique<MaskingFormatter>(std::string(kDaemonLogPattern)));
    spdlog::register_logger(daemon);
  }
  DropUnwritableRecords();
}

void DropUnwritableRecords() {
  spdlog::set_error_handler([](const std::string&) {});
}

}  // namespace torvy::cli::logging
