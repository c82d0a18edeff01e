// A small client of the running daemon's lint service for end-to-end tests,
// run in the repository:
//
//   torvy_lint_test_client lint PATH...      # one session over PATHs
//   torvy_lint_test_client pause true|false  # SetPausedBackgroundLinting
//   torvy_lint_test_client watch-files       # the file service's stream
//
// `watch-files` prints each batch as "modified=A,B deleted=C config=BOOL",
// flushed, until the stream ends. `lint` prints each lint action as "action LINTER PATHS... cache=HIT" and
// each issue as "issue FILE:LINE CODE". Exits 1 with the status on stderr
// when a call fails.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/files/proto/v1/service.grpc.pb.h"
#include "torvy/cli/lint/proto/v1/service.grpc.pb.h"
#include "torvy/cli/process/connection.h"

namespace pb = ::torvy::cli::lint::proto::v1;

namespace {

int Fail(std::string_view call, const grpc::Status& status) {
  std::cerr << call << " failed: " << status.error_code() << " "
            << status.error_message() << "\n";
  return 1;
}

std::unique_ptr<grpc::ClientContext> Context() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("lint-user-agent", "lint-test-client/1");
  return context;
}

int Lint(pb::LintService::Stub& stub, const std::vector<std::string>& paths) {
  pb::StartRequest start;
  start.set_session_type(pb::SESSION_TYPE_CLI);
  start.set_cache_enabled(true);
  start.set_skip_upstream(true);
  start.set_num_jobs(2);
  uint64_t session = 0;
  {
    auto context = Context();
    auto reader = stub.Start(context.get(), start);
    pb::StartResponse response;
    while (reader->Read(&response)) {
      if (response.session_id() != 0) session = response.session_id();
    }
    grpc::Status status = reader->Finish();
    if (!status.ok()) return Fail("Start", status);
  }
  {
    pb::QueueRequest queue;
    queue.set_session_id(session);
    for (const std::string& path : paths) {
      queue.mutable_paths_filter()->add_paths(path);
    }
    pb::QueueResponse response;
    grpc::Status status = stub.Queue(Context().get(), queue, &response);
    if (!status.ok()) return Fail("Queue", status);
  }
  {
    pb::LintRequest lint;
    lint.set_session_id(session);
    auto context = Context();
    auto reader = stub.Lint(context.get(), lint);
    pb::LintResponse response;
    while (reader->Read(&response)) {
    }
    grpc::Status status = reader->Finish();
    if (!status.ok()) return Fail("Lint", status);
  }
  pb::GetLandingStateRequest request;
  request.set_session_id(session);
  pb::GetLandingStateResponse landing;
  grpc::Status status =
      stub.GetLandingState(Context().get(), request, &landing);
  if (!status.ok()) return Fail("GetLandingState", status);
  for (const pb::LintAction& action : landing.state().lint_actions()) {
    std::cout << "action " << action.linter();
    for (const std::string& path : action.paths()) std::cout << " " << path;
    std::cout << " cache=" << pb::CacheHit_Name(action.cache_hit()) << "\n";
  }
  for (const auto& issue : landing.state().issues()) {
    std::cout << "issue " << issue.file() << ":" << issue.line() << " "
              << issue.code() << "\n";
  }
  pb::EndRequest end;
  end.set_session_id(session);
  end.set_skip_usage_tracking(true);
  pb::EndResponse ended;
  status = stub.End(Context().get(), end, &ended);
  if (!status.ok()) return Fail("End", status);
  return 0;
}

std::string Joined(const google::protobuf::RepeatedPtrField<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) {
    if (!out.empty()) out += ",";
    out += path;
  }
  return out;
}

int WatchFiles(const std::shared_ptr<grpc::Channel>& channel) {
  namespace files = ::torvy::cli::files::proto::v1;
  auto stub = files::FileService::NewStub(channel);
  grpc::ClientContext context;
  auto reader = stub->WatchFiles(&context, files::WatchFilesRequest());
  files::WatchFilesResponse response;
  while (reader->Read(&response)) {
    std::cout << "modified=" << Joined(response.modified())
              << " deleted=" << Joined(response.deleted())
              << " config=" << (response.config_updated() ? "true" : "false")
              << std::endl;
  }
  grpc::Status status = reader->Finish();
  return status.ok() ? 0 : Fail("WatchFiles", status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args[0] == "pause" && args.size() != 2) ||
      (args[0] != "pause" && args[0] != "lint" && args[0] != "watch-files")) {
    std::cerr << "usage: torvy_lint_test_client lint PATH... | pause "
                 "true|false | watch-files\n";
    return 2;
  }
  try {
    const std::unique_ptr<torvy::cli::config::Paths> paths =
        torvy::cli::context::TryPreparePaths(
            std::filesystem::current_path(),
            torvy::cli::config::GetCacheDir());
    std::shared_ptr<grpc::Channel> channel =
        torvy::cli::process::DaemonChannel(*paths);
    if (args[0] == "watch-files") return WatchFiles(channel);
    auto stub = pb::LintService::NewStub(channel);
    if (args[0] == "lint") {
      return Lint(*stub, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    pb::SetPausedBackgroundLintingRequest request;
    request.set_is_paused(args[1] == "true");
    pb::SetPausedBackgroundLintingResponse response;
    grpc::Status status =
        stub->SetPausedBackgroundLinting(Context().get(), request, &response);
    if (!status.ok()) return Fail("SetPausedBackgroundLinting", status);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
}
