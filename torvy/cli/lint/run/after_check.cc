/*
 * Runs the two follow-ups to a check: the git hook refresh is handed on to the actions code, and
 * the notifications are fetched with one blocking call and printed. A bad status becomes an
 * exception, so it ends in the same handler as other errors and is logged.
 */
#include "torvy/cli/lint/run/after_check.h"

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <exception>

#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/actions/hooks/git_hooks.h"
#include "torvy/cli/actions/proto/v1/service.grpc.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/log.h"

namespace torvy::cli::lint {

void TryGitHooksSync(context::AppContext& context, bool quiet,
                     bool skip_development_builds) {
  // The qualified name matters: without it the call would resolve to this function and recurse.
  actions::TryGitHooksSync(context, quiet, skip_development_builds);
}

void TryShowLatestNotifications(context::AppContext& context,
                                const std::shared_ptr<grpc::Channel>& channel) {
  namespace pb = actions::proto::v1;
  try {
    auto stub = pb::ActionsService::NewStub(channel);
    pb::GetNotificationsRequest request;
    request.set_client(cli::proto::v1::CLIENT_TYPE_CLI);
    request.set_policy(cli::proto::v1::NOTIFICATION_POLICY_LATEST);
    pb::GetNotificationsResponse response;
    grpc::ClientContext call;
    base::ExpectOkOrThrow(stub->GetNotifications(&call, request, &response));
    std::FILE* out = context.NoticeStream();
    for (const cli::proto::v1::Notification& notification :
         response.notifications()) {
      // Rendered text wins over the plain message, and an entry with neither prints nothing. No
      // newline is added, so texts have to bring their own.
      if (notification.has_rendered()) {
        fmt::print(out, "{}", notification.rendered());
      } else if (notification.has_message()) {
        fmt::print(out, "{}", notification.message());
      }
    }
    std::fflush(out);
  } catch (const std::exception& e) {
    CLI_LOG(err, "Failed to fetch notifications: {}", e.what());
  }
}

}  // namespace torvy::cli::lint
