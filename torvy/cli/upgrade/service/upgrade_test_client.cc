// A client of the running daemon's upgrade service for end-to-end tests,
// run in the repository:
//
//   torvy_upgrade_test_client [--cancel] FIELD[=VALUE]...
//
// Each FIELD names a field of GetAvailableUpgradesRequest: a bool field is
// set by its name ("upgrade_tools"), `apply_to=PATH` sets the path, and a
// list field is appended to once per mention ("tools=greet"). Prints one
// line per progress message, "progress DURATION_MS JOBS", then the final
// message as "final JSON" (proto field names). With --cancel the call is
// cancelled after the first progress message and the status is printed as
// "status CODE MESSAGE". Exits 1 when the call fails otherwise.
//
//   torvy_upgrade_test_client --apply [--deadline-ms=N] JSON
//
// sends JSON, an ApplySpecifiedUpgradesRequest in the JSON mapping, to
// ApplySpecifiedUpgrades and prints "applied JSON" with the response, or
// "status CODE MESSAGE" when the call does not succeed.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/upgrade/proto/v1/service.grpc.pb.h"
#include "torvy/proto/v1/status.pb.h"

namespace pb = ::torvy::cli::upgrade::proto::v1;

namespace {

// Sets one request field from "name" or "name=value"; false when unknown.
bool SetField(pb::GetAvailableUpgradesRequest& request,
              const std::string& arg) {
  const size_t equals = arg.find('=');
  const std::string name = arg.substr(0, equals);
  const google::protobuf::FieldDescriptor* field =
      request.GetDescriptor()->FindFieldByName(name);
  if (field == nullptr) return false;
  const google::protobuf::Reflection* reflection = request.GetReflection();
  if (field->type() == google::protobuf::FieldDescriptor::TYPE_BOOL) {
    reflection->SetBool(&request, field, true);
    return equals == std::string::npos;
  }
  if (equals == std::string::npos) return false;
  const std::string value = arg.substr(equals + 1);
  if (field->is_repeated()) {
    reflection->AddString(&request, field, value);
  } else {
    reflection->SetString(&request, field, value);
  }
  return true;
}

std::shared_ptr<grpc::Channel> Channel() {
  const std::unique_ptr<torvy::cli::config::Paths> paths =
      torvy::cli::context::TryPreparePaths(std::filesystem::current_path(),
                                           torvy::cli::config::GetCacheDir());
  return torvy::cli::process::DaemonChannel(*paths);
}

int Apply(std::vector<std::string> args) {
  std::optional<int> deadline_ms;
  constexpr std::string_view kDeadline = "--deadline-ms=";
  if (!args.empty() && args[0].starts_with(kDeadline)) {
    deadline_ms = std::stoi(args[0].substr(kDeadline.size()));
    args.erase(args.begin());
  }
  pb::ApplySpecifiedUpgradesRequest request;
  if (args.size() != 1 ||
      !google::protobuf::util::JsonStringToMessage(args[0], &request).ok()) {
    std::cerr << "usage: torvy_upgrade_test_client --apply "
                 "[--deadline-ms=N] JSON\n";
    return 2;
  }
  auto stub = pb::UpgradeService::NewStub(Channel());
  grpc::ClientContext context;
  if (deadline_ms) {
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::milliseconds(*deadline_ms));
  }
  pb::ApplySpecifiedUpgradesResponse response;
  const grpc::Status status =
      stub->ApplySpecifiedUpgrades(&context, request, &response);
  if (!status.ok()) {
    std::cout << "status " << status.error_code() << " "
              << status.error_message() << "\n";
    return 0;
  }
  std::string json;
  google::protobuf::util::JsonPrintOptions options;
  options.preserve_proto_field_names = true;
  if (!google::protobuf::util::MessageToJsonString(response, &json, options)
           .ok()) {
    std::cerr << "the response does not print as JSON\n";
    return 1;
  }
  std::cout << "applied " << json << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--apply") {
    try {
      return Apply({args.begin() + 1, args.end()});
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  bool cancel = false;
  if (!args.empty() && args[0] == "--cancel") {
    cancel = true;
    args.erase(args.begin());
  }
  pb::GetAvailableUpgradesRequest request;
  for (const std::string& arg : args) {
    if (!SetField(request, arg)) {
      std::cerr << "usage: torvy_upgrade_test_client [--cancel] "
                   "FIELD[=VALUE]...; bad argument "
                << arg << "\n";
      return 2;
    }
  }
  try {
    auto stub = pb::UpgradeService::NewStub(Channel());
    grpc::ClientContext context;
    auto reader = stub->GetAvailableUpgrades(&context, request);
    pb::GetAvailableUpgradesResponse response;
    while (reader->Read(&response)) {
      if (response.has_result()) {
        std::string json;
        google::protobuf::util::JsonPrintOptions options;
        options.preserve_proto_field_names = true;
        if (!google::protobuf::util::MessageToJsonString(response, &json,
                                                         options)
                 .ok()) {
          std::cerr << "the final message does not print as JSON\n";
          return 1;
        }
        std::cout << "final " << json << "\n";
        continue;
      }
      int jobs = 0;
      for (const auto& [group, block] : response.status().blocks()) {
        jobs += block.jobs_size();
      }
      std::cout << "progress " << response.duration_ms() << " " << jobs
                << std::endl;
      if (cancel) context.TryCancel();
    }
    const grpc::Status status = reader->Finish();
    if (cancel) {
      std::cout << "status " << status.error_code() << " "
                << status.error_message() << "\n";
      return 0;
    }
    if (!status.ok()) {
      std::cerr << "GetAvailableUpgrades failed: " << status.error_code() << " "
                << status.error_message() << "\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
