/*
 * Tests the loggers that ConfigureLogging() builds by logging through them and reading back the
 * log file, the captured standard error and the global breadcrumbs. The default logger, the
 * "daemon" logger and the breadcrumb list are shared by the whole process, so the fixture clears
 * or restores them around each test and gives it a directory of its own. Records mostly go through
 * macros that add the source location, because the expected layout includes file and line. The
 * size tests depend on how many bytes a formatted line takes, so a change of pattern or payload
 * can affect them.
 */
#include "torvy/cli/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/logging/sentry_sink.h"
#include "torvy/cli/sentry/breadcrumbs.h"

namespace torvy::cli::logging {
namespace {

using sentry::GlobalBreadcrumbs;
using ::testing::HasSubstr;
using ::testing::Not;

// Passes the file and line of the place of use, which the patterns print as "[logging_test.cc:N]
// ". Plain calls such as spdlog::info() carry no location and are used where that is the point.
#define LOG_TO(logger, severity, ...) \
  SPDLOG_LOGGER_CALL((logger), spdlog::level::severity, __VA_ARGS__)
#define LOG(severity, ...) \
  LOG_TO(spdlog::default_logger_raw(), severity, __VA_ARGS__)

std::string ReadLogFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// getline() gives no extra empty line after a final newline, so the number of lines equals the
// number of one-line records.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keeps one test's loggers from leaking into the next: SetUp() remembers the default logger that
// TearDown() puts back, and breadcrumbs are cleared on both sides because set-up code or an
// earlier test may have left some.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = spdlog::default_logger();
    GlobalBreadcrumbs().Clear();
  }
  void TearDown() override {
    // Dropping a name that is not registered does nothing, so this also suits tests without debug
    // mode.
    spdlog::drop(std::string(kDaemonLoggerName));
    spdlog::set_default_logger(previous_);
    GlobalBreadcrumbs().Clear();
  }

  std::filesystem::path LogFile(std::string_view name = "cli.log") const {
    return dir_.path() / name;
  }

  std::shared_ptr<spdlog::logger> previous_;
  // GoogleTest makes a new fixture object for each test, so each one starts with an empty
  // directory.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("logging");
};

TEST_F(LoggingTest, FileGetsEveryRecordInThePatternTerminalOnlyCritical) {
  // With debug left false the console takes critical records only, while the file follows
  // log_level, which is trace by default.
  ConfigureLogging({.log_file = LogFile()});
  // The capture redirects the standard error descriptor itself, so it also catches console sinks
  // made before it began.
  testing::internal::CaptureStderr();
  LOG(trace, "quiet {}", 1);
  LOG(critical, "loud");
  spdlog::default_logger()->flush();
  std::string terminal = testing::internal::GetCapturedStderr();

  EXPECT_THAT(terminal, HasSubstr("loud"));
  EXPECT_THAT(terminal, Not(HasSubstr("quiet")));
  std::string file = ReadLogFile(LogFile());
  std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u) << file;
  // regex_match() must fit the whole line, so an extra prefix, suffix or colour code would fail as
  // well.
  const std::regex layout(
      R"(\[\d\d-\d\d \d\d:\d\d:\d\d\] \[logging_test\.cc:\d+\] (quiet 1|loud))");
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, layout)) << line;
  }
  EXPECT_EQ(file.back(), '\n');
  EXPECT_EQ(spdlog::default_logger()->name(), "global");
}

TEST_F(LoggingTest, RecordWithoutSourceLocationHasNoEmptyBrackets) {
  ConfigureLogging({.log_file = LogFile()});
  // This call has no source location, so "%*" must print nothing: the message follows the time
  // after a single space.
  spdlog::info("plain call");
  spdlog::default_logger()->flush();
  const std::string file = ReadLogFile(LogFile());
  EXPECT_TRUE(std::regex_match(
      file, std::regex(R"(\[\d\d-\d\d \d\d:\d\d:\d\d\] plain call\n)")))
      << file;
}

TEST_F(LoggingTest, LogFileIsPrivate) {
  ConfigureLogging({.log_file = LogFile()});
  struct stat status {};
  ASSERT_EQ(stat(LogFile().c_str(), &status), 0);
  // The mask leaves out the file type bits, which st_mode holds too.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(LoggingTest, RunModesNameTheirLogFiles) {
  // The value 9 stands for a mode outside the switch: it has to reach the final return, as
  // kUnknown does.
  const struct {
    RunMode mode;
    std::string_view file;
  } cases[] = {
      {RunMode::kClient, "cli.log"},
      {RunMode::kDaemon, "daemon.log"},
      {RunMode::kLspProxy, "lsp_proxy.log"},
      {RunMode::kUnknown, "unknown.log"},
      {static_cast<RunMode>(9), "unknown.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(LogFileName(c.mode), c.file);
  }
}

TEST_F(LoggingTest, FileRollsOverAtTheLimitOfItsLevelKeepingThree) {
  // The limit changes between debug and info, and the table has both sides of that edge: debug
  // still gets the large limit, info is the first with the small one.
  const struct {
    spdlog::level::level_enum level;
    size_t limit;
  } cases[] = {
      {spdlog::level::trace, 10'240'000}, {spdlog::level::debug, 10'240'000},
      {spdlog::level::info, 102'400},     {spdlog::level::warn, 102'400},
      {spdlog::level::err, 102'400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(LogFileSizeLimit(c.level), c.limit);
  }

  // warn: five limits' worth leaves the current file and three older ones.
  ConfigureLogging({.log_level = spdlog::level::warn, .log_file = LogFile()});
  const std::string payload(200, 'x');
  // 102,400 / 200 is 512, so this writes 2560 records. Their payload alone is five limits' worth,
  // and time, location and newline add more, so at least five rollovers happen: enough to leave a
  // cli.4.log if a fourth older file were kept.
  for (int i = 0; i < 5 * 102'400 / 200; ++i) LOG(warn, "{}", payload);
  spdlog::default_logger()->flush();
  for (std::string_view name :
       {"cli.log", "cli.1.log", "cli.2.log", "cli.3.log"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(LogFile(name)));
    EXPECT_LE(std::filesystem::file_size(LogFile(name)), 102'400u);
  }
  EXPECT_FALSE(std::filesystem::exists(LogFile("cli.4.log")));
}

TEST_F(LoggingTest, TraceFileKeepsTenMegabytesBeforeRolling) {
  ConfigureLogging({.log_file = LogFile()});
  const std::string payload(1000, 'y');
  // The payload alone comes to 10,000,000 bytes, which is below the limit of 10,240,000. The time,
  // location and newline of each line carry the file past it, so a shorter pattern or payload
  // could leave it without a rollover.
  for (int i = 0; i < 10'000; ++i) LOG(trace, "{}", payload);  // ~10.3 MB
  spdlog::default_logger()->flush();
  ASSERT_TRUE(std::filesystem::exists(LogFile("cli.1.log")));
  // A rollover happens when the next record no longer fits, so the older file ends within about
  // one line, some 1,000 bytes, of the limit.
  EXPECT_GT(std::filesystem::file_size(LogFile("cli.1.log")), 10'000'000u);
  EXPECT_LE(std::filesystem::file_size(LogFile("cli.1.log")), 10'240'000u);
}

TEST_F(LoggingTest, NoFileWithoutAPathEvenInDebugMode) {
  ConfigureLogging({.debug = true});
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  std::shared_ptr<spdlog::logger> daemon = spdlog::get("daemon");
  ASSERT_NE(daemon, nullptr);
  // Without a file "daemon" has just its console sink, and "global" its console and breadcrumbs. A
  // log path would add one sink to each.
  EXPECT_EQ(daemon->sinks().size(), 1u);
  EXPECT_EQ(spdlog::default_logger()->sinks().size(), 2u);
}

TEST_F(LoggingTest, DaemonRecordsReachTerminalAndFileMarked) {
  ConfigureLogging({.debug = true, .log_file = LogFile()});
  std::shared_ptr<spdlog::logger> daemon = spdlog::get("daemon");
  ASSERT_NE(daemon, nullptr);
  testing::internal::CaptureStderr();
  // In debug mode the console also takes records below critical, so these info records reach the
  // terminal. "daemon" logs first, which makes its record lines[0] below.
  LOG_TO(daemon.get(), info, "from daemon");
  LOG(info, "from client");
  spdlog::default_logger()->flush();
  std::string terminal = testing::internal::GetCapturedStderr();

  // On the terminal the mark comes from the pattern of the daemon's own console sink. In the file
  // it comes from SuffixingSink, since the shared file sink keeps the pattern of "global".
  EXPECT_THAT(terminal, HasSubstr("from daemon [DAEMON]\n"));
  EXPECT_THAT(terminal, HasSubstr("from client\n"));
  std::vector<std::string> lines = Lines(ReadLogFile(LogFile()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\[[-\d :]+\] \[logging_test\.cc:\d+\] )"
                           R"(from daemon \[DAEMON\])")))
      << lines[0];
  // A client line without the mark shows that giving "daemon" its formatter did not change the
  // shared file sink.
  EXPECT_THAT(lines[1], Not(HasSubstr("[DAEMON]")));
}

TEST_F(LoggingTest, BothLoggersShareOneFileAndItsRotation) {
  ConfigureLogging(
      {.debug = true, .log_level = spdlog::level::warn, .log_file = LogFile()});
  std::shared_ptr<spdlog::logger> daemon = spdlog::get("daemon");
  ASSERT_NE(daemon, nullptr);
  // Debug mode sends every one of these records to standard error too; the capture keeps them out
  // of the test's output.
  testing::internal::CaptureStderr();
  const std::string payload(200, 'd');
  // Only the daemon writes: a file of its own would never roll over.
  for (int i = 0; i < 2 * 102'400 / 200; ++i) {
    LOG_TO(daemon.get(), warn, "{}", payload);
  }
  daemon->flush();
  // The text is of no interest here, but the call is needed to end the capture and restore
  // standard error.
  std::ignore = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::exists(LogFile("cli.1.log")));
  EXPECT_LE(std::filesystem::file_size(LogFile()), 102'400u);
}

TEST_F(LoggingTest, ConfiguringTwiceReplacesBothLoggers) {
  ConfigureLogging({.debug = true, .log_file = LogFile("first.log")});
  // spdlog throws when a logger is registered under a name already in use, so the second call
  // succeeds only if it drops the first "daemon".
  ASSERT_NO_THROW(
      ConfigureLogging({.debug = true, .log_file = LogFile("second.log")}));
  testing::internal::CaptureStderr();
  LOG(info, "client after");
  LOG_TO(spdlog::get("daemon").get(), info, "daemon after");
  spdlog::default_logger()->flush();
  spdlog::get("daemon")->flush();
  std::ignore = testing::internal::GetCapturedStderr();

  EXPECT_EQ(spdlog::get("global"), spdlog::default_logger());
  // The first file exists but gets neither record: both loggers have moved to the new sink.
  EXPECT_THAT(ReadLogFile(LogFile("first.log")), Not(HasSubstr("after")));
  std::string second = ReadLogFile(LogFile("second.log"));
  EXPECT_THAT(second, HasSubstr("client after\n"));
  EXPECT_THAT(second, HasSubstr("daemon after [DAEMON]\n"));
  // Only the current sink makes breadcrumbs, and "daemon" makes none.
  ASSERT_EQ(GlobalBreadcrumbs().Snapshot().size(), 1u);

  // Without debug the old "daemon" is gone rather than left on old files.
  ConfigureLogging({.log_file = LogFile("third.log")});
  // get() returns null for a name that is not registered.
  EXPECT_EQ(spdlog::get("daemon"), nullptr);
}

TEST_F(LoggingTest, BreadcrumbsFollowTheGlobalLoggerLevel) {
  ConfigureLogging({.log_level = spdlog::level::info});
  const struct {
    spdlog::level::level_enum level;
    std::string name;
  } cases[] = {
      {spdlog::level::info, "info"},
      {spdlog::level::warn, "warning"},
      {spdlog::level::err, "error"},
      {spdlog::level::critical, "critical"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round needs an empty list, because the checks below find its two records at positions 0
    // and 1.
    GlobalBreadcrumbs().Clear();
    // This has to stay directly above the LOG_TO line, whose number it works out.
    int line = __LINE__ + 1;
    LOG_TO(spdlog::default_logger_raw(), info, "record");
    spdlog::default_logger()->log(spdlog::source_loc{"dir/a.cc", 7, "F"},
                                  c.level, "at {}", c.name);
    std::vector<sentry::Breadcrumb> crumbs = GlobalBreadcrumbs().Snapshot();
    ASSERT_EQ(crumbs.size(), 2u);
    // The formatter ends each record with a newline, and the breadcrumb's message keeps it.
    EXPECT_EQ(crumbs[0].message,
              "[logging_test.cc:" + std::to_string(line) + "] record\n");
    EXPECT_EQ(crumbs[1].message, "[a.cc:7] at " + c.name + "\n");
    EXPECT_EQ(crumbs[1].level, c.name);
    EXPECT_EQ(crumbs[1].type, "log");
    EXPECT_EQ(crumbs[1].category, "log");
  }
  GlobalBreadcrumbs().Clear();
  // Two calls but one breadcrumb: debug is below the logger's level info, so the first record is
  // stopped before it reaches a sink.
  LOG(debug, "below the logger's level");
  spdlog::info("no source location");
  std::ignore = testing::internal::GetCapturedStderr();
  std::vector<sentry::Breadcrumb> crumbs = GlobalBreadcrumbs().Snapshot();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].message, "no source location\n");
}

TEST_F(LoggingTest, BreadcrumbTimeIsTheRecordsInWholeSeconds) {
  // The sink is used without a logger here, so that the test can set the record's time itself.
  auto sink = std::make_shared<sentry_sink_mt>();
  sink->set_pattern("%v");
  spdlog::details::log_msg msg(spdlog::source_loc{}, "n", spdlog::level::info,
                               "late");
  // The time is 1,700,000,000.999 seconds, one millisecond short of the next second. The
  // breadcrumb must cut it to 1,700,000,000; rounding would give 1,700,000,001.
  msg.time = std::chrono::system_clock::time_point(
      std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(999));
  sink->log(msg);
  std::vector<sentry::Breadcrumb> crumbs = GlobalBreadcrumbs().Snapshot();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0].timestamp, 1'700'000'000);
}

TEST_F(LoggingTest, SecretsAreMaskedInFileTerminalAndBreadcrumbs) {
  ConfigureLogging({.debug = true, .log_file = LogFile()});
  testing::internal::CaptureStderr();
  // The secret arrives as a format argument, so it is masked only if masking works on the finished
  // message rather than on the format string.
  LOG(info, "args: login --token {}", "tok-123");
  LOG_TO(spdlog::get("daemon").get(), info, "env TORVY_TOKEN=tok-456");
  spdlog::default_logger()->flush();
  std::string terminal = testing::internal::GetCapturedStderr();
  std::string file = ReadLogFile(LogFile());
  // Breadcrumb 0 is the one from "global", as "daemon" makes none. Both secrets begin with "tok-",
  // so a single search covers them in the terminal and file texts.
  for (const std::string& text :
       {terminal, file, GlobalBreadcrumbs().Snapshot().at(0).message}) {
    EXPECT_THAT(text, Not(HasSubstr("tok-")));
    EXPECT_THAT(text, HasSubstr("--token ****"));
  }
  // The suffix joins the message before the file sink masks it, so the mask must end at the space:
  // "tok-456 [DAEMON]" becomes "**** [DAEMON]".
  EXPECT_THAT(file, HasSubstr("TORVY_TOKEN=**** [DAEMON]"));
}

TEST_F(LoggingTest, ASymbolicLinkInPlaceOfTheLogFileIsRefused) {
  std::filesystem::path target = dir_.path() / "target";
  std::ofstream(target) << "keep\n";
  std::filesystem::create_symlink(target, LogFile());
  // A set-up that works comes first, so that the failing one has loggers it could wrongly replace.
  ConfigureLogging({.log_file = LogFile("good.log")});
  std::shared_ptr<spdlog::logger> before = spdlog::default_logger();

  // The file is opened before any logger is registered or replaced, so the exception leaves
  // spdlog's registry as it was.
  EXPECT_ANY_THROW(ConfigureLogging({.log_file = LogFile()}));
  EXPECT_EQ(ReadLogFile(target), "keep\n");
  // A failed set-up leaves the working loggers in place.
  EXPECT_EQ(spdlog::default_logger(), before);
}

TEST_F(LoggingTest, StartupLogLivesInThePrivateTemporaryRoot) {
  // This call also creates the temporary root when it is absent, so the lstat() below has a
  // directory to look at.
  LoggingOptions options = StartupLoggingOptions();
  EXPECT_EQ(options.log_file.filename(), "startup.log");
  EXPECT_EQ(options.log_file.parent_path(), base::GetTempRoot());
  EXPECT_FALSE(options.debug);
  EXPECT_EQ(options.log_level, spdlog::level::debug);
  struct stat status {};
  // lstat() does not follow links, so a symbolic link in place of the root would fail the
  // directory check.
  ASSERT_EQ(lstat(base::GetTempRoot().c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace torvy::cli::logging
