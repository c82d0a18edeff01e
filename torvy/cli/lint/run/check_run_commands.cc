/*
 * Reports on check runs in two separate ways, each ending in an exit code of 0 or 1 with errors
 * printed to the context's output. One way opens a check run for a commit, then loads a saved
 * protobuf report and publishes it through that run. The other sends the backend a single gRPC
 * request to close a run known by its id, with a summary built from the target and the CI job's
 * environment. Order matters in both: the run exists before the report is read, so a bad report
 * still has a run to close, and the call's limits and token are set before the request goes out.
 */
#include "torvy/cli/lint/run/check_run_commands.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "torvy/base/console/console.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/run/github_check_run.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint {
namespace {

namespace crc_check = services::check::proto::v1;

void CrcPrintPostError(context::AppContext& context,
                       const std::exception_ptr& error) {
  try {
    // An exception_ptr does not give access to the exception it holds, so it is thrown again here
    // to reach the message. Something not derived from std::exception has none and gets the
    // shorter line.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    base::PrintError(context.out.stream(), context.color,
                     "Failed to post annotations to github: {}", e.what());
  } catch (...) {
    base::PrintError(context.out.stream(), context.color,
                     "Failed to post annotations to github");
  }
}

proto::v1::ContinuousIntegrationReport CrcReadReport(
    const std::filesystem::path& file) {
  // Opened in binary mode because the report is serialized protobuf, not text.
  base::File in = base::File::Open(file, O_RDONLY, "rb");
  const std::string bytes = in.ReadRemaining();
  in.Close();
  proto::v1::ContinuousIntegrationReport report;
  // Publishing a damaged report would post a wrong conclusion.
  if (!report.ParseFromString(bytes)) {
    throw std::runtime_error(fmt::format(
        "'{}' does not hold a check report saved with --github-annotate-file",
        file.string()));
  }
  return report;
}

// The details a person needs to look into a check run that never finished,
// in this order.
std::string CrcDetailsYaml(const FinalizeOptions& options,
                           const base::EnvLookup& env) {
  const std::optional<std::string> repository = env("GITHUB_REPOSITORY");
  const std::optional<std::string> run_id = env("GITHUB_RUN_ID");
  const std::string web = github::WebAddress();
  YAML::Emitter out;
  out << YAML::BeginMap;
  out << YAML::Key << "target" << YAML::Value << options.target;
  out << YAML::Key << "check_run_id" << YAML::Value
      << std::to_string(options.check_run_id);
  // Each link needs its own parts, so an unset variable drops the keys that depend on it. With
  // repository "o/r" and run id "7" the address ends in "/o/r/actions/runs/7"; with the repository
  // alone only the general runs_url is written, and with the run id alone no link at all.
  if (repository && run_id) {
    out << YAML::Key << "run_url" << YAML::Value
        << fmt::format("{}/{}/actions/runs/{}", web, *repository, *run_id);
  }
  if (repository) {
    out << YAML::Key << "github_repository" << YAML::Value << *repository;
    out << YAML::Key << "runs_url" << YAML::Value
        << fmt::format("{}/{}/actions/runs/", web, *repository);
  }
  if (run_id) out << YAML::Key << "github_run_id" << YAML::Value << *run_id;
  out << YAML::EndMap;
  // The pointer belongs to the emitter, but the return value is a std::string, so the text is
  // copied before the emitter is destroyed.
  return out.c_str();
}

}  // namespace

int GithubAnnotate(context::AppContext& context, const ClientOptions& options,
                   const std::filesystem::path& file) {
  // Declared outside both try blocks so that the second handler can still destroy the run before
  // it prints.
  std::unique_ptr<GithubCheckRun> run;
  try {
    // Gathering the options is inside the try as well: a failure to read the repository's
    // configuration ends in the same printed error and exit code 1.
    GithubCheckRunOptions run_options{
        .via_backend = false,
        .check_run_id = 0,
        .head_sha = options.github_commit,
        .repo = context.GetSourceControl()->GetRepoConfig(),
        .github_token = options.github_token,
        .label = options.github_label,
        .details_url = options.github_annotate_details_url,
    };
    run = std::make_unique<GithubCheckRun>(std::move(run_options), context,
                                           options.token);
  } catch (...) {
    CrcPrintPostError(context, std::current_exception());
    return 1;
  }
  try {
    // The report is read and parsed as an argument, so it must load completely before Publish
    // starts; a damaged file publishes nothing.
    run->Publish(CrcReadReport(file), options.github_annotate_new_only);
  } catch (...) {
    // Closes the run as failed before the error line.
    run.reset();
    CrcPrintPostError(context, std::current_exception());
    return 1;
  }
  return 0;
}

int FinalizeGithubCheckRun(context::AppContext& context,
                           const FinalizeOptions& options,
                           const base::EnvLookup& env) {
  const std::string_view target = options.target;
  // Splits the target at its first slash and drops whatever follows a second one: "a/b/c" gives
  // owner "a" and name "b". Without a slash the whole target is the owner and the name stays
  // empty. The views point into options.target, which outlives them.
  const size_t first = target.find('/');
  const std::string_view owner = target.substr(0, first);
  std::string_view name;
  if (first != std::string_view::npos) {
    name = target.substr(first + 1);
    name = name.substr(0, name.find('/'));
  }

  crc_check::FinalizeGitHubPrCheckRequest request;
  // The condition travels with the request, so the backend decides whether the run still needs
  // closing. Its answer comes back as finalize_applied, which picks the message printed at the
  // end.
  request.add_skip_if(crc_check::CHECK_RUN_PR_STATUS_COMPLETED);
  // A reference into the request itself, so the fields set through it need no copying back.
  crc_check::UpdateGitHubPrCheckRequest& finalize = *request.mutable_finalize();
  finalize.mutable_repo()->set_host(github::WebDomain());
  finalize.mutable_repo()->set_owner(std::string(owner));
  finalize.mutable_repo()->set_name(std::string(name));
  finalize.set_check_run_id(options.check_run_id);
  finalize.set_conclusion(crc_check::CHECK_RUN_CONCLUSION_TIMED_OUT);
  finalize.mutable_output()->set_title("timed out");
  finalize.mutable_output()->set_summary(fmt::format(
      "Something went wrong. Please reach out to us at {} and include the "
      "attached details:\n\n```\n{}\n```",
      clients::CommunityUrl(), CrcDetailsYaml(options, env)));
  // The token travels as metadata only, never in this dump.
  spdlog::trace("FinalizeGithubPrCheckRequest\n{}", request.DebugString());

  clients::EdgeClient client(context);
  // A gRPC client context serves one call only, and its limits and metadata have to be in place
  // before that call starts.
  grpc::ClientContext client_context;
  clients::BoundBackendCall(client_context);
  clients::AddApiTokenMetadata(context, client_context, options.token);
  crc_check::FinalizeGitHubPrCheckResponse response;
  const grpc::Status status = client.GetStub()->FinalizeGitHubPrCheck(
      &client_context, request, &response);
  if (!status.ok()) {
    context.out.Write(clients::FormatRpcError(status, context.color));
    base::PrintError(context.out.stream(), context.color,
                     "Failed to finalize check run");
    return 1;
  }
  if (response.finalize_applied()) {
    base::PrintError(context.out.stream(), context.color,
                     "Check run did not have status COMPLETED, even though "
                     "check is done; setting conclusion to FAILURE.");
  } else {
    base::PrintMessage(context.out.stream(),
                       "Check run has status COMPLETED; no finalization "
                       "needed.");
  }
  return 0;
}

}  // namespace torvy::cli::lint
