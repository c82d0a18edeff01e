#include "torvy/cli/sentry/grpc/grpc.h"

#include <spdlog/spdlog.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "torvy/cli/context/app_context.h"
#include "torvy/cli/log.h"
#include "torvy/cli/sentry/reports.h"
#include "torvy/cli/sentry/user_output.h"

namespace torvy::cli::sentry {

const char* StatusCodeName(int code) {
  static constexpr std::array<const char*, 17> kNames = {
      "",
      "CANCELLED",
      "UNKNOWN",
      "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED",
      "NOT_FOUND",
      "ALREADY_EXISTS",
      "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION",
      "ABORTED",
      "OUT_OF_RANGE",
      "UNIMPLEMENTED",
      "INTERNAL",
      "UNAVAILABLE",
      "DATA_LOSS",
      "UNAUTHENTICATED"};
  if (code < 0 || code >= static_cast<int>(kNames.size())) return "";
  return kNames[code];
}

grpc::Status HandleRpc(context::AppContext& context,
                       const std::function<grpc::Status()>& body,
                       std::source_location location) {
  const char* name = location.function_name();
  if (name == nullptr) name = "";
  CLI_LOG(info, "RX:{}", name);
  grpc::Status status;
  try {
    status = body();
  } catch (const std::exception& e) {
    std::optional<std::filesystem::path> report_dir;
    if (context.paths) report_dir = context.paths->out_dir;
    status = grpc::Status(
        grpc::StatusCode::INTERNAL,
        ExceptionToUserOutput(
            context.options.output == context::OutputType::kJson, report_dir,
            e, {{SentryTag::kRpc, name}}, {}));
  }
  const std::string outcome =
      status.ok() ? fmt::format("status={}", "OK")
                  : fmt::format("status={} err='{}'",
                                StatusCodeName(status.error_code()),
                                status.error_message());
  CLI_LOG(info, "TX:{} {}", name, outcome);
  return status;
}

}  // namespace torvy::cli::sentry
