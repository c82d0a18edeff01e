// `upload-linter-versions`: sends a results file of validated linter
// versions to the backend with an API token.
#include <google/protobuf/util/json_util.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/commands.h"
#include "torvy/cli/context/app_context.h"

namespace torvy::cli::lint {
namespace {

namespace rv = services::release_version::proto::v1;

struct UploadOptions {
  std::string token;
  std::string results;
};

class ValidatedLinterUploader {
 public:
  ValidatedLinterUploader(context::AppContext& context, std::string token,
                          std::string results)
      : context_(context),
        token_(std::move(token)),
        results_(std::move(results)),
        client_(context) {}
  virtual ~ValidatedLinterUploader() = default;

  // The one call: the API token alone, no renewal, the default bound.
  virtual clients::GrpcResult<rv::UploadLinterVersionsResponse>
  UploadLinterVersions(const rv::UploadLinterVersionsRequest& request) {
    grpc::ClientContext client_context;
    clients::BoundBackendCall(client_context);
    clients::AddApiTokenMetadata(context_, client_context, token_);
    clients::GrpcResult<rv::UploadLinterVersionsResponse> result;
    result.status = client_.GetStub()->UploadLinterVersions(
        &client_context, request, &result.response);
    return result;
  }

  int Upload() {
    // A regular file of bounded size: a device or FIFO never ends the read.
    const std::string text = base::ReadRegularFile(results_);

    rv::UploadLinterVersionsRequest parsed;
    try {
      const auto status =
          google::protobuf::util::JsonStringToMessage(text, &parsed);
      POSTCONDITION(status.ok());
      POSTCONDITION(!parsed.cli_version().empty());
    } catch (const std::exception& e) {
      spdlog::error("Failure to parse results file {}", e.what());
      base::PrintError(context_.out.stream(), context_.color,
                       "Failed to parse JSON input {}", results_);
      return 1;
    }
    rv::UploadLinterVersionsRequest request;
    *request.mutable_validated_versions() = parsed.validated_versions();
    request.set_cli_version(parsed.cli_version());
    request.set_plugin_version(parsed.plugin_version());

    const auto result = UploadLinterVersions(request);
    if (clients::PrintRpcError(result.status)) {
      base::PrintError(context_.out.stream(), context_.color, "Upload Failed");
      return 1;
    }
    base::PrintSuccess(context_.out.stream(), context_.color, "Upload Success");
    return 0;
  }

 private:
  context::AppContext& context_;
  std::string token_;
  std::string results_;
  clients::EdgeClient client_;
};

}  // namespace

void SetupCliUploadLinters(context::AppContext& context, CLI::App& root,
                           int& exit_code) {
  auto options = std::make_shared<UploadOptions>();
  CLI::App* command = root.add_subcommand(
      "upload-linter-versions", "upload validated linter results for upgrades");
  base::ApplyCliVisibility(command, base::CliVisibility::kHidden);
  command->add_option("--token", options->token, "torvy api token")
      ->envname("TORVY_TOKEN")
      ->required();
  command->add_option("results", options->results, "file with results json")
      ->required()
      ->check(CLI::Validator(
          [](std::string& path) -> std::string {
            std::error_code error;
            if (!std::filesystem::exists(path, error)) {
              return "'" + path + "' does not exist";
            }
            return "";
          },
          "", "validates results file exists"));
  command->final_callback([&context, &exit_code, options] {
    ValidatedLinterUploader uploader(context, options->token, options->results);
    exit_code = uploader.Upload();
  });
}

}  // namespace torvy::cli::lint
