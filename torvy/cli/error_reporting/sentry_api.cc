/*
 * Starts, replaces and stops the one reporter of the process, which g_mutex guards. SentryAPI()
 * settles the mode and address, prepares a private directory, publishes the new reporter as the
 * transport for events, and only then turns to crashes: it installs the handler and sends the
 * reports left on disk. Such a report is claimed by a rename, read, parsed and queued, and a
 * callback deletes it or restores its name.
 */
#include "torvy/cli/error_reporting/sentry_api.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/version/build_version.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/error_reporting/crash_handler.h"
#include "torvy/cli/error_reporting/reporter.h"
#include "torvy/cli/sentry/reports.h"

namespace torvy::cli::error_reporting {
namespace {

namespace fs = std::filesystem;

#define SENTRY_API_LOG(severity, ...)                                       \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::severity, \
                     __VA_ARGS__)

// A claim is the report's name, this marker and the sender's pid: 100-1-1.crash claimed by process
// 4242 becomes 100-1-1.crash.sending-4242.
constexpr std::string_view kClaimedMarker = ".sending-";

std::mutex g_mutex;
std::shared_ptr<Reporter> g_reporter;

std::string Setting(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset and yields the fallback.
  return value != nullptr && *value != '\0' ? std::string(value)
                                            : std::string(fallback);
}

// A real directory of the user's own, 0700; never reached through a link at
// the two levels this reporter creates.
bool PrepareDirectory(const fs::path& directory, const fs::path& top) {
  base::CreatePrivateDirectories(directory);
  // Climbs from the deepest level to top: for sentry-db/client it checks client, then sentry-db,
  // and leaves the cache directory above alone.
  for (fs::path level = directory;; level = level.parent_path()) {
    struct stat status {};
    if (::lstat(level.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      SENTRY_API_LOG(warn,
                     "Not using {} for error reports: not a directory "
                     "of this user's own",
                     level.string());
      return false;
    }
    if ((status.st_mode & 077) != 0) ::chmod(level.c_str(), 0700);
    // The root directory is its own parent, so without the second test a top that is no ancestor
    // would loop forever.
    if (level == top || !level.has_relative_path()) return true;
  }
}

std::optional<std::string> ReadPrivateFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // The limit is tested before appending, so the text can reach 65536 + 8192 = 73728 bytes; the
    // rest of a longer file is left unread.
    if (n <= 0 || data.size() > 64 * 1024) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// A run that died while sending leaves its claim behind: give it back.
void ReleaseStaleClaims(const fs::path& directory) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    const size_t marker = name.rfind(kClaimedMarker);
    if (marker == std::string::npos) continue;
    const std::string pid = name.substr(marker + kClaimedMarker.size());
    char* end = nullptr;
    const long owner = std::strtol(pid.c_str(), &end, 10);
    // Text such as 12x is no pid. Zero and negative numbers must not reach kill(), where they
    // address process groups.
    if (pid.empty() || *end != '\0' || owner <= 0) continue;
    // Signal 0 only asks whether the process exists. EPERM still means it does, so ESRCH alone
    // releases a claim; claims of this very process stay too.
    if (::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
    fs::rename(entry.path(), directory / name.substr(0, marker), error);
  }
}

void SendWaitingCrashReports(Reporter& reporter, const fs::path& directory) {
  ReleaseStaleClaims(directory);
  std::vector<fs::path> waiting = FindCrashReports(directory);
  std::error_code error;
  while (waiting.size() > kMaxWaitingCrashReports) {
    fs::remove(waiting.front(), error);
    waiting.erase(waiting.begin());
  }
  for (const fs::path& path : waiting) {
    // Claimed by renaming, so that a run starting meanwhile skips it.
    const fs::path claimed = fs::path(
        path.string() + fmt::format("{}{}", kClaimedMarker, ::getpid()));
    // When two runs race for a report, one rename succeeds; the other finds the name gone and
    // moves on.
    if (::rename(path.c_str(), claimed.c_str()) != 0) continue;
    std::optional<std::string> text = ReadPrivateFile(claimed);
    std::optional<CrashReport> report =
        text ? ParseCrashReport(*text) : std::nullopt;
    if (!report) {
      SENTRY_API_LOG(warn, "Deleting unreadable crash report {}",
                     path.string());
      fs::remove(claimed, error);
      continue;
    }
    // The callback copies both paths because it may run after this loop has moved on. It uses the
    // error_code overloads so that a file failure does not throw into the reporter.
    const bool queued = reporter.Capture(CrashReportToEvent(*report),
                                         [claimed, path](bool accepted) {
                                           std::error_code ignored;
                                           if (accepted) {
                                             fs::remove(claimed, ignored);
                                           } else {
                                             fs::rename(claimed, path, ignored);
                                           }
                                         });
    if (!queued) fs::rename(claimed, path, error);
  }
}

}  // namespace

// Any mode but PROD gets the development address; SentryAPI() has already returned for OFF.
std::string ErrorReportingDsn(base::TelemetryMode mode) {
  if (mode == base::TelemetryMode::PROD) {
    return Setting("TORVY_ERROR_REPORTING_DSN_PROD",
                   "https://7c3f0b6e2a9d4e1f8b5a6c4d3e2f1a0b@errors.torvy.io/"
                   "4519027");
  }
  return Setting("TORVY_ERROR_REPORTING_DSN_DEV",
                 "https://2e8a5d1c9b7f4a3e6d0c8b2a1f9e7d5c@errors.torvy.io/"
                 "4519028");
}

fs::path ErrorReportingDatabaseDir(
    const std::shared_ptr<const config::Paths>& paths,
    std::string_view source) {
  if (paths) return paths->repo_cache_dir / "sentry-db" / source;
  return base::GetTempRoot() / "sentry-db";
}

void SentryAPI(std::string_view anonymous_id,
               std::shared_ptr<const config::Paths> paths,
               std::string_view source, bool telemetry_permitted) {
  SENTRY_API_LOG(trace, "initializing SentryAPI");
  // Static, so that restarts register the exit handler once.
  static const bool kCloseAtExit = [] {
    std::atexit(CloseErrorReporting);
    return true;
  }();
  (void)kCloseAtExit;

  // Read before anything changes: a throw here, or either early return below, leaves a running
  // reporter as it was.
  const base::TelemetryMode mode =
      base::ReadEnvEnum(telemetry_permitted, "TORVY_SENTRY", "TORVY_TELEMETRY");
  if (mode == base::TelemetryMode::OFF) {
    SENTRY_API_LOG(trace, "no telemetry");
    return;
  }
  SENTRY_API_LOG(trace, "{} telemetry",
                 mode == base::TelemetryMode::PROD ? "prod" : "dev");
  const std::string dsn_text = ErrorReportingDsn(mode);
  std::optional<Dsn> dsn = ParseDsn(dsn_text);
  if (!dsn) {
    SENTRY_API_LOG(warn,
                   "The error-reporting address is not a valid https DSN; no "
                   "errors will be reported");
    return;
  }

  ReporterOptions options{
      .dsn = std::move(*dsn),
      .release = fmt::format("cli@{}", base::BuildVersionText()),
      .environment = base::ReleaseTypeName(),
  };
  if (paths) {
    for (const char* log : {"daemon.log", "lsp_proxy.log", "cli.log"}) {
      options.attachments.push_back(
          {.path = paths->logs_dir / log, .filename = log, .keep_tail = true});
    }
    options.attachments.push_back(
        {.path = paths->settings_dir / "torvy.yaml", .filename = "torvy.yaml"});
  }

  const fs::path database = ErrorReportingDatabaseDir(paths, source);
  // Stays false on a refusal or an exception; errors are then still reported, and only the crash
  // part is skipped.
  bool database_ready = false;
  try {
    // Without paths the check stops at the database itself; the temporary root above it is usually
    // not the user's own and would fail.
    const fs::path top = paths ? paths->repo_cache_dir / "sentry-db" : database;
    database_ready = PrepareDirectory(database, top);
  } catch (const std::exception& e) {
    SENTRY_API_LOG(warn, "Could not prepare {} for error reports: {}",
                   database.string(), e.what());
  }
  SENTRY_API_LOG(trace, "sentry db path: {}", database.string());

  auto reporter = std::make_shared<Reporter>(std::move(options));
  reporter->SetUser({{"id", std::string(anonymous_id)}});
  std::shared_ptr<Reporter> previous;
  {
    std::lock_guard lock(g_mutex);
    previous = std::exchange(g_reporter, reporter);
  }
  // Holds the reporter weakly, so that the transport does not keep a closed one alive; once it is
  // gone, events are refused with false.
  sentry::SetEventTransport(
      [weak = std::weak_ptr<Reporter>(reporter)](const nlohmann::json& event) {
        std::shared_ptr<Reporter> current = weak.lock();
        return current && current->Capture(event);
      });
  // Closed only after the transport points at the new reporter, and outside the lock, so that the
  // setters need not wait while it drains.
  if (previous) previous->Close();

  // options was moved from above, so the release and environment are read back from the reporter.
  if (database_ready &&
      InstallCrashHandler(database, reporter->options().release,
                          reporter->options().environment)) {
    SENTRY_API_LOG(trace, "crash handler installed for {}", database.string());
    SendWaitingCrashReports(*reporter, database);
  } else {
    SENTRY_API_LOG(warn,
                   "Crash handler not installed. No crashes will be "
                   "reported");
  }
}

void SetSentryUser(std::string_view id, std::string_view username,
                   std::string_view email) {
  if (base::GetReleaseType() == base::ReleaseType::kTest) return;
  std::lock_guard lock(g_mutex);
  if (!g_reporter) return;
  // The anonymous id set at the start is lost here, since the user is replaced as a whole.
  g_reporter->SetUser({{"id", std::string(id)},
                       {"username", std::string(username)},
                       {"email", std::string(email)}});
}

void SetSentryTag(std::string_view key, std::string_view value) {
  std::lock_guard lock(g_mutex);
  if (g_reporter) g_reporter->SetTag(std::string(key), std::string(value));
}

void CloseErrorReporting() {
  std::shared_ptr<Reporter> reporter;
  {
    std::lock_guard lock(g_mutex);
    // Moving out leaves g_reporter null, so a second call, such as the one at exit, has nothing to
    // close.
    reporter = std::move(g_reporter);
  }
  sentry::SetEventTransport({});
  if (reporter) reporter->Close();
}

bool ErrorReportingStarted() {
  std::lock_guard lock(g_mutex);
  return g_reporter != nullptr;
}

}  // namespace torvy::cli::error_reporting
