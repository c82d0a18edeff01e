/*
 * Runs HandleRpc() through a stand-alone handler and compares the returned status with the
 * captured log text. Each case supplies a body together with the code, the message and the end of
 * the exit record it should lead to. A second table checks the wording of DescribeStatus() by
 * itself.
 */
#include "torvy/cli/sentry/grpc/grpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/context/app_context.h"

namespace torvy::cli::sentry::grpc {
namespace {

using ::testing::HasSubstr;

struct Handler {
  // The call site names the handler, as a service method would.
  ::grpc::Status Enable(context::AppContext& context,
                        const std::function<::grpc::Status()>& body) {
    // No location is passed: the default argument is evaluated at this call, so the logged
    // signature is that of Enable().
    return HandleRpc(context, body);
  }
};

TEST(HandleRpcTest, StatusesPassAndExceptionsBecomeInternal) {
  context::AppContext app(nullptr, context::RunMode::kDaemon,
                          context::RepoKind::kNone);
  struct Case {
    std::string name;
    std::function<::grpc::Status()> body;
    ::grpc::StatusCode code;
    std::string message;
    std::string exit_record;
  } cases[] = {
      {"ok", [] { return ::grpc::Status::OK; }, ::grpc::StatusCode::OK, "",
       " status=OK"},
      {"not found",
       [] {
         return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, "no such tool");
       },
       ::grpc::StatusCode::NOT_FOUND, "no such tool",
       " status=NOT_FOUND err='no such tool'"},
      {"user error",
       []() -> ::grpc::Status {
         throw base::UserException("The tool foo is not defined");
       },
       ::grpc::StatusCode::INTERNAL, "The tool foo is not defined",
       " status=INTERNAL err='The tool foo is not defined'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps the records of earlier cases out of the searches below.
    base::LogCapture log;
    int runs = 0;
    const ::grpc::Status status = Handler().Enable(app, [&] {
      ++runs;
      return c.body();
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(status.error_code(), c.code);
    // The empty message of the "ok" case matches any text, so that case rests on the code and the
    // exit record.
    EXPECT_THAT(status.error_message(), HasSubstr(c.message));
    const std::string text = log.text();
    const std::string signature = "Handler::Enable(";
    // Entry, then exit with the handler's signature and the outcome.
    const size_t rx = text.find("RX:");
    const size_t tx = text.find("TX:");
    // Both positions must be valid before they are used, as substr() throws when it starts past
    // the end.
    ASSERT_NE(rx, std::string::npos) << text;
    ASSERT_NE(tx, std::string::npos) << text;
    EXPECT_LT(rx, tx);
    // The slice stops where the exit record begins, so the signature in that record cannot satisfy
    // this check.
    EXPECT_THAT(text.substr(rx, tx - rx), HasSubstr(signature));
    // With no newline after the record the count is npos - tx, which substr() cuts down to the
    // rest of the text.
    const std::string exit_line = text.substr(tx, text.find('\n', tx) - tx);
    EXPECT_THAT(exit_line, HasSubstr(signature));
    EXPECT_THAT(exit_line, ::testing::EndsWith(c.exit_record));
    EXPECT_THAT(exit_line, ::testing::StartsWith("TX:"));
  }
}

// Code 17 lies just past UNAUTHENTICATED, which is 16, and shows that a code without a name leaves
// the name blank while the message is kept.
TEST(HandleRpcTest, DescribesEveryCodeByName) {
  struct Case {
    ::grpc::StatusCode code;
    std::string text;
  } cases[] = {
      {::grpc::StatusCode::CANCELLED, "status=CANCELLED err='m'"},
      {::grpc::StatusCode::UNAUTHENTICATED, "status=UNAUTHENTICATED err='m'"},
      {static_cast<::grpc::StatusCode>(17), "status= err='m'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeStatus(::grpc::Status(c.code, "m")), c.text);
  }
  EXPECT_EQ(DescribeStatus(::grpc::Status::OK), "status=OK");
}

}  // namespace
}  // namespace torvy::cli::sentry::grpc
