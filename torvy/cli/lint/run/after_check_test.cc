// The notifications shown after a check, from an actions service of the
// test's own; a daemon without one only costs a log line.
#include "torvy/cli/lint/run/after_check.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "torvy/base/files/file.h"
#include "torvy/cli/actions/proto/v1/service.grpc.pb.h"
#include "torvy/cli/context/app_context.h"

namespace torvy::cli::lint {
namespace {

namespace apb = actions::proto::v1;
namespace cpb = cli::proto::v1;

// Stands in for the daemon: it records the request and returns whatever answer and status the test
// has set. Calls arrive on a server thread, so tests fill these fields before the call and read
// them after it returns.
class NotificationSource final : public apb::ActionsService::Service {
 public:
  grpc::Status GetNotifications(
      grpc::ServerContext*, const apb::GetNotificationsRequest* request,
      apb::GetNotificationsResponse* response) override {
    last_request = *request;
    *response = answer;
    return status;
  }
  apb::GetNotificationsRequest last_request;
  apb::GetNotificationsResponse answer;
  grpc::Status status = grpc::Status::OK;
};

class NotificationsTest : public ::testing::Test {
 protected:
  NotificationsTest() {
    // The process id keeps parallel test runs apart and the counter keeps tests within one process
    // apart. Abstract sockets leave no file to clean up.
    static int served = 0;
    address_ = "unix-abstract:torvy-notifications-test-" +
               std::to_string(::getpid()) + "-" + std::to_string(++served);
    grpc::ServerBuilder builder;
    builder.AddListeningPort(address_, grpc::InsecureServerCredentials());
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    // The context's own stream is standard output, which must stay open.
    std::swap(context_.out, captured_);
  }
  ~NotificationsTest() override {
    // Gives the context its own stream back before the members are destroyed, so the temporary
    // file is the one closed with captured_.
    std::swap(context_.out, captured_);
    // A deadline of now cancels pending calls instead of waiting for them.
    server_->Shutdown(std::chrono::system_clock::now());
  }

  std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
    return grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  }

  // Flushes and rewinds before reading, as a stream may not switch from writing to reading without
  // that.
  std::string Printed() {
    std::FILE* out = context_.out.stream();
    std::fflush(out);
    std::rewind(out);
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
      text.append(buffer, n);
    }
    return text;
  }

  // An empty optional leaves its field unset, so the matching has_ check is false.
  void Add(std::optional<std::string> rendered,
           std::optional<std::string> message) {
    cpb::Notification* notification = service_.answer.add_notifications();
    if (rendered) notification->set_rendered(*rendered);
    if (message) notification->set_message(*message);
  }

  std::string address_;
  // Declared before server_, so it is destroyed after the server that points to it.
  NotificationSource service_;
  std::unique_ptr<grpc::Server> server_;
  context::AppContext context_{nullptr, context::RunMode::kClient,
                               context::RepoKind::kNone};
  base::File captured_{std::tmpfile(), "out"};
};

// The first entry has both texts and shows just the rendered one, and the second has neither and
// leaves no trace. The single newline in the expected output comes from the first text itself.
TEST_F(NotificationsTest, PrintsRenderedElseMessageBackToBack) {
  Add("rendered one\n", "plain one");
  Add(std::nullopt, std::nullopt);
  Add(std::nullopt, "plain two");
  Add("rendered three", std::nullopt);
  TryShowLatestNotifications(context_, Channel(address_));
  EXPECT_EQ(Printed(), "rendered one\nplain tworendered three");
  EXPECT_EQ(service_.last_request.client(), cpb::CLIENT_TYPE_CLI);
  EXPECT_EQ(service_.last_request.policy(), cpb::NOTIFICATION_POLICY_LATEST);
}

TEST_F(NotificationsTest, FailuresPrintNothingAndDoNotThrow) {
  Add("never shown", std::nullopt);
  // With an error status the client must not use the answer, although one was prepared.
  service_.status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy");
  EXPECT_NO_THROW(TryShowLatestNotifications(context_, Channel(address_)));
  // A daemon without the service, or none at all.
  EXPECT_NO_THROW(TryShowLatestNotifications(
      context_, Channel("unix-abstract:torvy-notifications-test-nobody")));
  // Checked once at the end, so it covers both failing calls.
  EXPECT_EQ(Printed(), "");
}

}  // namespace
}  // namespace torvy::cli::lint
