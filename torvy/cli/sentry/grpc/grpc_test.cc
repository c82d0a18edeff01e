#include "torvy/cli/sentry/grpc/grpc.h"

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvy/base/exceptions.h"
#include "torvy/cli/context/app_context.h"

namespace torvy::cli::sentry {
namespace {

using ::testing::HasSubstr;

TEST(HandleRpc, StatusesExceptionsAndRecords) {
  struct Case {
    std::function<grpc::Status()> body;
    grpc::StatusCode code;
    std::string message;
    std::string exit_record;
  };
  const std::vector<Case> cases = {
      {[] { return grpc::Status::OK; }, grpc::StatusCode::OK, "",
       " status=OK"},
      {[] { return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such tool"); },
       grpc::StatusCode::NOT_FOUND, "no such tool",
       " status=NOT_FOUND err='no such tool'"},
      {[]() -> grpc::Status { throw base::UserException("bad tool name"); },
       grpc::StatusCode::INTERNAL, "bad tool name",
       " status=INTERNAL err='bad tool name"},
  };
  context::AppContext context(nullptr, context::RunMode::kDaemon,
                              context::RepoKind::kNone);
  for (const Case& c : cases) {
    std::ostringstream text;
    auto previous = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(
        "capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(text));
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
    const grpc::Status status = HandleRpc(context, c.body);
    spdlog::set_default_logger(previous);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_THAT(status.error_message(), HasSubstr(c.message));
    EXPECT_THAT(text.str(), HasSubstr("info RX:"));
    EXPECT_THAT(text.str(), HasSubstr("StatusesExceptionsAndRecords"));
    EXPECT_THAT(text.str(), HasSubstr(c.exit_record));
  }
}

TEST(StatusCodeName, KnownAndUnknownCodes) {
  EXPECT_STREQ(StatusCodeName(1), "CANCELLED");
  EXPECT_STREQ(StatusCodeName(16), "UNAUTHENTICATED");
  EXPECT_STREQ(StatusCodeName(17), "");
  EXPECT_STREQ(StatusCodeName(-1), "");
}

}  // namespace
}  // namespace torvy::cli::sentry
