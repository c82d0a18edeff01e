/*
 * Checks which statuses pass, which exception type the others throw and what is logged. The
 * fixture swaps spdlog's default logger for one that writes to a string stream, so each test can
 * compare the log text exactly, including that nothing was logged.
 */
#include "torvy/base/grpc/expect_ok.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

class ExpectOkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown() can put it back. The sink holds a reference to `log_`, so the test
    // logger must not stay the default once the fixture is gone.
    previous_ = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    // Level and message only: a time stamp would make exact comparison impossible.
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(ExpectOkTest, OkAndCancelledPassQuietly) {
  ExpectOkOrThrow(grpc::Status::OK);
  ExpectOkOrThrow(grpc::Status(grpc::StatusCode::CANCELLED, "gone"));
  // Even a CANCELLED status with a message leaves the log empty.
  EXPECT_EQ(log_.str(), "");
}

TEST_F(ExpectOkTest, FailuresAreLoggedAndThrownByKind) {
  // `user` tells whether a UserException is expected. Code 42 has no name, so its log line shows
  // an empty one, and it is thrown as std::runtime_error.
  struct {
    grpc::StatusCode code;
    bool user;
    std::string log;
  } cases[] = {
      {grpc::StatusCode::INTERNAL, true,
       "error GRPC Failed (error code INTERNAL): the message\n"},
      {grpc::StatusCode::UNIMPLEMENTED, true,
       "error GRPC Failed (error code UNIMPLEMENTED): the message\n"},
      {grpc::StatusCode::UNAVAILABLE, false,
       "error GRPC Failed (error code UNAVAILABLE): the message\n"},
      {grpc::StatusCode::UNAUTHENTICATED, false,
       "error GRPC Failed (error code UNAUTHENTICATED): the message\n"},
      {static_cast<grpc::StatusCode>(42), false,
       "error GRPC Failed (error code ): the message\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    // Cleared for each case, as the comparison below covers the whole log.
    log_.str("");
    try {
      ExpectOkOrThrow(grpc::Status(c.code, "the message"));
      ADD_FAILURE() << "nothing thrown";
    } catch (const UserException& e) {
      EXPECT_TRUE(c.user);
      EXPECT_STREQ(e.what(), "the message");
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.user);
      EXPECT_STREQ(e.what(), "the message");
    }
    EXPECT_EQ(log_.str(), c.log);
  }
}

// Covers both ends of the table, -1 and 16, and the first value beyond each.
TEST(GrpcStatusCodeNameTest, Names) {
  EXPECT_STREQ(GrpcStatusCodeName(-1), "DO_NOT_USE");
  EXPECT_STREQ(GrpcStatusCodeName(0), "OK");
  EXPECT_STREQ(GrpcStatusCodeName(16), "UNAUTHENTICATED");
  EXPECT_STREQ(GrpcStatusCodeName(17), "");
  EXPECT_STREQ(GrpcStatusCodeName(-2), "");
}

TEST_F(ExpectOkTest, StrictCheckPassesCancelledOnlyWhenCancelledOnPurpose) {
  const grpc::Status cancelled(grpc::StatusCode::CANCELLED, "gone");
  ExpectOkOrThrow(grpc::Status::OK, /*cancelled_on_purpose=*/false);
  ExpectOkOrThrow(cancelled, /*cancelled_on_purpose=*/true);
  EXPECT_EQ(log_.str(), "");
  EXPECT_THROW(ExpectOkOrThrow(cancelled, /*cancelled_on_purpose=*/false),
               std::runtime_error);
  EXPECT_EQ(log_.str(), "error GRPC Failed (error code CANCELLED): gone\n");
  // The flag excuses CANCELLED alone; an INTERNAL status still throws.
  EXPECT_THROW(ExpectOkOrThrow(grpc::Status(grpc::StatusCode::INTERNAL, "m"),
                               /*cancelled_on_purpose=*/true),
               UserException);
}

}  // namespace
}  // namespace torvy::base
