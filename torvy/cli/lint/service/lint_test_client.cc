// A small client of the running daemon's lint service for end-to-end tests,
// run in the repository:
//
//   torvy_lint_test_client lint PATH...      # one session over PATHs
//   torvy_lint_test_client pause true|false  # SetPausedBackgroundLinting
//   torvy_lint_test_client watch-files       # the file service's stream
//   torvy_lint_test_client fix [--restore] PATH...  # apply every prompt
//   torvy_lint_test_client format PATH       # stdin formatted as PATH
//   torvy_lint_test_client enable|disable [--bypass] NAME...
//
// `watch-files` prints each batch as "modified=A,B deleted=C config=BOOL",
// flushed, until the stream ends. `lint` prints each lint action as "action
// LINTER PATHS... cache=HIT" and each issue as "issue FILE:LINE CODE". `fix`
// prints each prompt as "prompt LINTER PATH FIXES" before applying its first
// fix, then restores PATHs with --restore; `enable` and `disable` print the
// answer as text. Exits 1 with the status on stderr when a call fails.
#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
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

// Returns 1 so that callers can pass the result straight on as the exit code. The status code
// prints as its number: an INVALID_ARGUMENT answer to End starts with "End failed: 3". It goes to
// stderr, so stdout holds nothing but results.
int Fail(std::string_view call, const grpc::Status& status) {
  std::cerr << call << " failed: " << status.error_code() << " "
            << status.error_message() << "\n";
  return 1;
}

// A gRPC ClientContext serves one call, so each call takes a fresh one. A unary call can pass
// Context().get() directly, because the temporary lives until the full expression ends; a
// streaming call has to keep the context in a variable that outlives its reader. The service reads
// this metadata key and puts the value in the prefix of its log lines.
std::unique_ptr<grpc::ClientContext> Context() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("lint-user-agent", "lint-test-client/1");
  return context;
}

// Opens a session, lints `paths` and leaves the session open; 0 on failure.
uint64_t OpenLintedSession(pb::LintService::Stub& stub,
                           const std::vector<std::string>& paths);

// Reads the results after the Lint stream has finished and before End, since both later calls name
// the session by its id. Issues do not affect the exit code: 0 means that the calls succeeded, so
// a test has to look at the printed lines.
int Lint(pb::LintService::Stub& stub, const std::vector<std::string>& paths) {
  const uint64_t session = OpenLintedSession(stub, paths);
  if (session == 0) return 1;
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

// Works through the prompts of one linted session, then optionally restores, then ends it. The
// paths serve twice: as the files to lint and as the list sent to RestoreFiles.
int Fix(pb::LintService::Stub& stub, bool restore,
        const std::vector<std::string>& paths) {
  const uint64_t session = OpenLintedSession(stub, paths);
  if (session == 0) return 1;
  // Each turn asks for the current prompt again instead of keeping a list, so the loop relies on
  // Apply moving the session on. An answer without a prompt is the normal way out. A prompt with
  // two fixes for a.cc prints a line ending in "a.cc 2".
  while (true) {
    pb::GetCurrentDiagnosticRequest request;
    request.set_session_id(session);
    pb::GetCurrentDiagnosticResponse response;
    grpc::Status status =
        stub.GetCurrentDiagnostic(Context().get(), request, &response);
    if (!status.ok()) return Fail("GetCurrentDiagnostic", status);
    if (!response.has_prompt()) break;
    std::cout << "prompt " << response.prompt().linter() << " "
              << response.prompt().path() << " "
              << response.prompt().autofixes_size() << "\n";
    pb::ApplyRequest apply;
    apply.set_session_id(session);
    apply.set_index(0);
    pb::ApplyResponse applied;
    status = stub.Apply(Context().get(), apply, &applied);
    if (!status.ok()) return Fail("Apply", status);
  }
  // Has to come before End, because the request names the open session. The list is what the
  // command line gave, not the paths seen in the prompts.
  if (restore) {
    pb::RestoreFilesRequest request;
    request.set_session_id(session);
    for (const std::string& path : paths) request.add_files(path);
    pb::RestoreFilesResponse response;
    grpc::Status status =
        stub.RestoreFiles(Context().get(), request, &response);
    if (!status.ok()) return Fail("RestoreFiles", status);
  }
  pb::EndRequest end;
  end.set_session_id(session);
  end.set_skip_usage_tracking(true);
  pb::EndResponse ended;
  grpc::Status status = stub.End(Context().get(), end, &ended);
  return status.ok() ? 0 : Fail("End", status);
}

// Uses no session: the path, the text and the session type travel in a single request. The answer
// is printed without an added newline, so stdout holds exactly the returned buffer and can be
// compared byte for byte.
int Format(pb::LintService::Stub& stub, const std::string& path) {
  pb::FormatBufferRequest request;
  request.set_path(path);
  // Reads stdin to its end. istreambuf_iterator keeps white space, which a formatter's input must
  // not lose, and {} is the end iterator. Empty stdin sends an empty buffer.
  request.set_buffer(std::string(std::istreambuf_iterator<char>(std::cin), {}));
  request.set_session_type(pb::SESSION_TYPE_LSP);
  pb::FormatBufferResponse response;
  grpc::Status status = stub.FormatBuffer(Context().get(), request, &response);
  if (!status.ok()) return Fail("FormatBuffer", status);
  std::cout << response.buffer();
  return 0;
}

// Takes the names by value because the flag is cut out of them below.
int Switch(pb::LintService::Stub& stub, bool enable,
           std::vector<std::string> names) {
  bool bypass = false;
  // The flag counts only in first place: "--bypass a b" leaves the names a and b, while "a
  // --bypass" would send both words as linter names.
  if (!names.empty() && names[0] == "--bypass") {
    bypass = true;
    names.erase(names.begin());
  }
  // Declared outside the branches because the two responses have different types; each branch
  // turns its own into text, which is printed only once the shared status check has passed.
  std::string text;
  grpc::Status status;
  if (enable) {
    pb::EnableRequest request;
    for (const std::string& name : names) request.add_linter(name);
    request.set_bypass_validated(bypass);
    pb::EnableResponse response;
    status = stub.Enable(Context().get(), request, &response);
    google::protobuf::TextFormat::PrintToString(response, &text);
  } else {
    pb::DisableRequest request;
    for (const std::string& name : names) request.add_linter(name);
    pb::DisableResponse response;
    status = stub.Disable(Context().get(), request, &response);
    google::protobuf::TextFormat::PrintToString(response, &text);
  }
  if (!status.ok()) return Fail(enable ? "Enable" : "Disable", status);
  std::cout << text;
  return 0;
}

// The order is fixed: Start yields the id, Queue fills that session, and Lint checks what was
// queued. Each failure is printed here and answered with 0, so callers just exit with 1. On
// success the caller has to send End.
uint64_t OpenLintedSession(pb::LintService::Stub& stub,
                           const std::vector<std::string>& paths) {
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
    // Reads until the stream closes, since Finish is meant to follow the last message. Not every
    // message need carry an id, so zero ones are skipped and the last non-zero id is kept.
    while (reader->Read(&response)) {
      if (response.session_id() != 0) session = response.session_id();
    }
    grpc::Status status = reader->Finish();
    if (!status.ok()) {
      Fail("Start", status);
      return 0;
    }
  }
  {
    pb::QueueRequest queue;
    queue.set_session_id(session);
    for (const std::string& path : paths) {
      queue.mutable_paths_filter()->add_paths(path);
    }
    pb::QueueResponse response;
    grpc::Status status = stub.Queue(Context().get(), queue, &response);
    if (!status.ok()) {
      Fail("Queue", status);
      return 0;
    }
  }
  {
    pb::LintRequest lint;
    lint.set_session_id(session);
    auto context = Context();
    auto reader = stub.Lint(context.get(), lint);
    pb::LintResponse response;
    // The messages are dropped, but the stream still has to be drained: its end tells that linting
    // is over, and callers fetch the outcome with later calls.
    while (reader->Read(&response)) {
    }
    grpc::Status status = reader->Finish();
    if (!status.ok()) {
      Fail("Lint", status);
      return 0;
    }
  }
  return session;
}

// Joins without a trailing comma: A and B give "A,B", and an empty list gives an empty string, so
// the printed key stays with nothing after the equals sign.
std::string Joined(
    const google::protobuf::RepeatedPtrField<std::string>& paths) {
  std::string out;
  for (const std::string& path : paths) {
    if (!out.empty()) out += ",";
    out += path;
  }
  return out;
}

// Blocks for as long as the service keeps the stream open. The context is declared before the
// reader, so it is destroyed after it, as the reader needs.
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
  const std::vector<std::string> commands = {
      "pause", "lint", "watch-files", "fix", "format", "enable", "disable"};
  // The empty test comes first because the others read args[0]. Requiring two arguments for pause
  // and format is what makes args[1] and rest[0] valid further down. Wrong usage exits with 2,
  // apart from the 1 of a failed call.
  if (args.empty() || (args[0] == "pause" && args.size() != 2) ||
      (args[0] == "format" && args.size() != 2) ||
      std::find(commands.begin(), commands.end(), args[0]) == commands.end()) {
    std::cerr << "usage: torvy_lint_test_client lint PATH... | pause "
                 "true|false | watch-files | fix [--restore] PATH... | format "
                 "PATH | enable [--bypass] NAME... | disable NAME...\n";
    return 2;
  }
  try {
    // The daemon is found through the paths worked out from the current directory, so where the
    // client is started decides which daemon it talks to.
    const std::unique_ptr<torvy::cli::config::Paths> paths =
        torvy::cli::context::TryPreparePaths(std::filesystem::current_path(),
                                             torvy::cli::config::GetCacheDir());
    std::shared_ptr<grpc::Channel> channel =
        torvy::cli::process::DaemonChannel(*paths);
    if (args[0] == "watch-files") return WatchFiles(channel);
    auto stub = pb::LintService::NewStub(channel);
    // Drops the command word. For "fix --restore a.cc" this holds "--restore" and "a.cc", and the
    // fix branch then removes the flag, leaving a.cc as the only path.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "lint") return Lint(*stub, rest);
    if (args[0] == "format") return Format(*stub, rest[0]);
    if (args[0] == "enable" || args[0] == "disable") {
      return Switch(*stub, args[0] == "enable", rest);
    }
    if (args[0] == "fix") {
      const bool restore = !rest.empty() && rest[0] == "--restore";
      if (restore) rest.erase(rest.begin());
      return Fix(*stub, restore, rest);
    }
    // Only pause gets here: the usage check rejected unknown words and the other commands have
    // returned.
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
