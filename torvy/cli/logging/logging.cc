#include "torvy/cli/logging/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>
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
#include "torvy/cli/logging/masking.h"
#include "torvy/cli/logging/sentry_sink.h"

namespace torvy::cli::logging {
namespace {

void CheckOwnRegularFile(const struct stat& status, const std::string& path) {
  if (!S_ISREG(status.st_mode)) {
    base::ThrowUserException("Log file {} is not a regular file", path);
  }
  if (status.st_uid != geteuid()) {
    base::ThrowUserException("Log file {} belongs to another user", path);
  }
}

// Creates the file readable by the user only, refusing a symbolic link
// planted in its place; the logging library then opens it by name.
void PrepareLogFile(const spdlog::filename_t& path) {
  int fd =
      open(path.c_str(),
           O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
           0600);
  if (fd < 0) {
    throw base::ErrnoException("open", path.c_str(), errno);
  }
  struct stat status {};
  int result = fstat(fd, &status);
  int error = errno;
  close(fd);
  if (result != 0) {
    throw base::ErrnoException("fstat", path.c_str(), error);
  }
  CheckOwnRegularFile(status, path);
}

// Catches a file swapped in between the check above and the library's open.
void CheckOpenedLogFile(const spdlog::filename_t& path, std::FILE* file) {
  struct stat status {};
  if (fstat(fileno(file), &status) != 0) {
    throw base::ErrnoException("fstat", path.c_str(), errno);
  }
  CheckOwnRegularFile(status, path);
}

spdlog::file_event_handlers SafeFileHandlers() {
  spdlog::file_event_handlers handlers;
  handlers.before_open = PrepareLogFile;
  handlers.after_open = CheckOpenedLogFile;
  return handlers;
}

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
  return {.log_file = StartupLogPath()};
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
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file;
  if (!options.log_file.empty()) {
    file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        options.log_file.string(), LogFileSizeLimit(options.log_level),
        kRotatedLogFiles, /*rotate_on_open=*/false, SafeFileHandlers());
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
}

}  // namespace torvy::cli::logging
