/*
 * Runs SentryAPI() against a local HTTP server and checks which requests arrive and what becomes
 * of the crash files. A test sets the switches, starts the reporter, reports something, and calls
 * CloseErrorReporting() before it looks at the server, because closing sends what is queued. The
 * environment, the reporter and the crash handler belong to the whole process, so the fixture
 * resets them around each test.
 */
#include "torvy/cli/error_reporting/sentry_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/cli/error_reporting/crash_handler.h"
#include "torvy/cli/sentry/reports.h"

namespace torvy::cli::error_reporting {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kSwitches[] = {"TORVY_SENTRY", "TORVY_TELEMETRY"};

class SentryApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSwitches) ::unsetenv(name);
    // One project for each address, so that the path of a request shows which address was chosen.
    server_.Serve("/api/1111111/envelope/", {.status = 200});
    server_.Serve("/api/2222222/envelope/", {.status = 200});
    ::setenv("TORVY_ERROR_REPORTING_DSN_PROD", Dsn(1111111).c_str(), 1);
    ::setenv("TORVY_ERROR_REPORTING_DSN_DEV", Dsn(2222222).c_str(), 1);
    paths_->repo_cache_dir = dir_.path() / "cache";
    paths_->logs_dir = dir_.path() / "cache" / "logs";
    paths_->settings_dir = dir_.path() / "repo" / ".torvy";
  }
  void TearDown() override {
    CloseErrorReporting();
    UninstallCrashHandler();
    for (const char* name : kSwitches) ::unsetenv(name);
  }

  std::string Dsn(int project) const {
    return fmt::format(
        "http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/{}",
        server_.port(), project);
  }

  std::filesystem::path Database() const {
    return paths_->repo_cache_dir / "sentry-db" / "client";
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("sentry");
  net::testing::TestHttpServer server_;
  std::shared_ptr<config::Paths> paths_ = std::make_shared<config::Paths>();
};

// TORVY_SENTRY outranks TORVY_TELEMETRY, in any letter case: Dev with off still reports to the
// development project, and OFF with prod reports nothing. The permission counts only when both are
// unset.
TEST_F(SentryApiTest, TheSwitchesChooseTheProjectOrNone) {
  struct {
    const char* sentry;
    const char* telemetry;
    bool permitted;
    std::optional<std::string> path;
  } cases[] = {
      {"prod", nullptr, false, "/api/1111111/envelope/"},
      {"Dev", "off", false, "/api/2222222/envelope/"},
      {nullptr, "DEV", false, "/api/2222222/envelope/"},
      {"OFF", "prod", true, std::nullopt},
      {nullptr, "off", true, std::nullopt},
      {nullptr, nullptr, false, std::nullopt},
      // This build is a release: its reports go to the production project.
      {nullptr, nullptr, true, "/api/1111111/envelope/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.sentry ? c.sentry : "-",
                             c.telemetry ? c.telemetry : "-", c.permitted));
    // The server counts across rows, so each row compares with its own start: the first three
    // send, the count stays at 3 for the next three, and the last makes it 4.
    const size_t before = server_.request_count();
    if (c.sentry) ::setenv("TORVY_SENTRY", c.sentry, 1);
    if (c.telemetry) ::setenv("TORVY_TELEMETRY", c.telemetry, 1);
    SentryAPI("anon", nullptr, "client", c.permitted);
    std::optional<std::string> id =
        sentry::TryReportMessage("detail", "summary", {}, {});
    CloseErrorReporting();
    EXPECT_EQ(id.has_value(), c.path.has_value());
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), before + (c.path ? 1 : 0));
    if (c.path) {
      EXPECT_EQ(requests.back().path, *c.path);
      EXPECT_THAT(requests.back().body, HasSubstr(*id));
    }
    for (const char* name : kSwitches) ::unsetenv(name);
  }
}

TEST_F(SentryApiTest, ASwitchThatNamesNoModeIsTheUsersError) {
  // An empty value counts as a name that fits no mode, not as unset, even though telemetry is
  // permitted.
  for (const char* value : {"sometimes", ""}) {
    SCOPED_TRACE(value);
    ::setenv("TORVY_TELEMETRY", value, 1);
    EXPECT_THROW(SentryAPI("anon", nullptr, "client", true),
                 base::UserException);
    EXPECT_FALSE(ErrorReportingStarted());
  }
}

TEST_F(SentryApiTest, ReportsCarryTheUserTagsAndFilesOfTheRun) {
  ::setenv("TORVY_SENTRY", "prod", 1);
  // Two of the four attached files exist; daemon.log and lsp_proxy.log do not, and the report must
  // arrive all the same.
  std::filesystem::create_directories(paths_->logs_dir);
  std::filesystem::create_directories(paths_->settings_dir);
  std::ofstream(paths_->logs_dir / "cli.log") << "a log line\n";
  std::ofstream(paths_->settings_dir / "torvy.yaml") << "version: 0.1\n";
  SentryAPI("anon-7", paths_, "client", true);
  SetSentryUser("distinct-1", "Ann", "ann@example.com");
  SetSentryTag("command", "check");
  std::optional<std::string> id = sentry::TryReportException(
      std::runtime_error("boom"), "Exception in CLI: boom",
      {{sentry::SentryTag::kCallsite, "init"}}, {});
  CloseErrorReporting();
  ASSERT_TRUE(id);
  ASSERT_THAT(server_.requests(), SizeIs(1));
  const std::string body = server_.requests()[0].body;
  EXPECT_THAT(body, HasSubstr(fmt::format(R"("event_id":"{}")", *id)));
  // nlohmann::json writes object keys in alphabetical order, which the expected text follows. The
  // id is distinct-1 because SetSentryUser() replaced anon-7.
  EXPECT_THAT(body, HasSubstr(R"("user":{"email":"ann@example.com",)"
                              R"("id":"distinct-1","username":"Ann"})"));
  EXPECT_THAT(body,
              HasSubstr(R"("tags":{"callsite":"init","command":"check"})"));
  EXPECT_THAT(body, HasSubstr(R"("release":"cli@)"));
  EXPECT_THAT(body, HasSubstr(R"("filename":"cli.log")"));
  EXPECT_THAT(body, HasSubstr(R"("filename":"torvy.yaml")"));

  struct stat info {};
  ASSERT_EQ(::stat(Database().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(Database().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SentryApiTest, ALinkInPlaceOfTheDatabaseIsNotFollowed) {
  ::setenv("TORVY_SENTRY", "prod", 1);
  base::AutoDeleteDir elsewhere = base::AutoDeleteDir::Create("elsewhere");
  std::filesystem::create_directories(paths_->repo_cache_dir);
  // The lstat() of sentry-db/client passes through this link and finds a real directory, so that
  // level alone does not reveal it; the check of sentry-db itself does.
  std::filesystem::create_directory_symlink(
      elsewhere.path(), paths_->repo_cache_dir / "sentry-db");
  std::filesystem::create_directory(elsewhere.path() / "client");
  // Had the link been followed, this file would have been sent or deleted, so its survival and the
  // single request show that it was not.
  std::ofstream(elsewhere.path() / "client" / "1-1-1.crash")
      << "torvy crash report 1\nsignal: 11\n";
  SentryAPI("anon", paths_, "client", true);
  // Errors are still reported; crash reports are neither read nor written.
  EXPECT_TRUE(sentry::TryReportMessage("detail", "summary", {}, {}));
  CloseErrorReporting();
  EXPECT_THAT(server_.requests(), SizeIs(1));
  EXPECT_TRUE(
      std::filesystem::exists(elsewhere.path() / "client" / "1-1-1.crash"));
}

TEST_F(SentryApiTest, AWaitingCrashReportIsSentAndDeletedOnceAccepted) {
  ::setenv("TORVY_SENTRY", "prod", 1);
  std::filesystem::create_directories(Database());
  const std::filesystem::path report = Database() / "100-1-1.crash";
  // The event must carry the release stored here, that of the crashed run, and not the running
  // build's.
  auto plant = [&] {
    std::ofstream(report) << "torvy crash report 1\nsignal: 6\n"
                             "fault_address: 0x0\npid: 1\nthread_id: 1\n"
                             "timestamp: 100\nrelease: cli@0.9.0\n"
                             "environment: prod\nframe: 0x10\n";
  };
  plant();
  server_.Serve("/api/1111111/envelope/", {.status = 503});
  SentryAPI("anon", paths_, "client", true);
  // Closing waits for the 503, whose callback gives the report its old name back. The next start
  // could not do so: the claim bears this process's pid, which is alive.
  CloseErrorReporting();
  ASSERT_THAT(server_.requests(), SizeIs(1));
  EXPECT_THAT(server_.requests()[0].body, HasSubstr(R"("type":"SIGABRT")"));
  // Refused: kept for the next start.
  EXPECT_THAT(FindCrashReports(Database()), SizeIs(1));

  server_.Serve("/api/1111111/envelope/", {.status = 200});
  SentryAPI("anon", paths_, "client", true);
  CloseErrorReporting();
  ASSERT_THAT(server_.requests(), SizeIs(2));
  EXPECT_THAT(server_.requests()[1].body,
              HasSubstr(R"("release":"cli@0.9.0")"));
  EXPECT_THAT(FindCrashReports(Database()), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(report));

  // With the report gone a further start has nothing to send, and the count stays at 2.
  SentryAPI("anon", paths_, "client", true);
  CloseErrorReporting();
  EXPECT_THAT(server_.requests(), SizeIs(2));
}

}  // namespace
}  // namespace torvy::cli::error_reporting
