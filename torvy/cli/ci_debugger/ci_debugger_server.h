// The state of one CI step wrapped by `torvy breakpoint`: the command, the
// breakpoint the backend knows, the CI metadata of the run and the step's
// exit code; with the rule evaluation and the wrapped command's run.
#pragma once

#include <absl/status/statusor.h>
#include <google/protobuf/struct.pb.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "torvy/base/hardware/ci.h"
#include "torvy/base/io/io.h"
#include "torvy/cli/ci_debugger/shell_process.h"
#include "torvy/proto/v1/uuid.pb.h"
#include "torvy/repo/proto/v1/repo.pb.h"

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context
namespace torvy::cli::clients {
class CiDebugger;
class EdgeClient;
}  // namespace torvy::cli::clients
namespace torvy::base::socketio {
struct Event;
}  // namespace torvy::base::socketio
namespace torvy::services::ci_debugger::proto::v1 {
enum BreakpointTrigger : int;
}  // namespace torvy::services::ci_debugger::proto::v1

namespace torvy::cli::ci_debugger {

struct CiMetadata {
  std::unordered_map<std::string, google::protobuf::Value> key_values;
  std::unordered_map<std::string, std::string> key_links;
};

// CollectCiMetadata()
//
// The facts of the CI run that `provider` describes, read from the
// environment through `getenv` (and TORVY_GITHUB_CONTEXT on GitHub
// Actions). A variable that does not parse, or a context member that cannot
// be stored, is left out with a warning printed to `out`.
CiMetadata CollectCiMetadata(base::CiProvider provider,
                             const base::EnvLookup& getenv, std::FILE* out,
                             int color);

// JsonToValue()
//
// A JSON text `json` (one value) as a protobuf Value: strings, booleans and
// numbers; throws std::runtime_error "Cannot store complex objects" for
// anything else.
google::protobuf::Value JsonToValue(const std::string& json);

class CiDebuggerServer {
 public:
  // One debugging session: its relay connection, shell and inactivity
  // timer.
  struct Session;

  // Reads TORVY_TOKEN and the repository of the context's source control
  // (throws "AppContext has no source control" without one).
  CiDebuggerServer(context::AppContext& context,
                   std::vector<std::string> command,
                   std::string breakpoint_name, std::string organization,
                   CiMetadata metadata);
  ~CiDebuggerServer();

  // The id of the rule of breakpoint `breakpoint_id` that fires for
  // `trigger` with the run's metadata; nothing when none fires or the call
  // fails.
  std::optional<torvy::proto::v1::UUID> EvaluateRule(
      const torvy::proto::v1::UUID& breakpoint_id,
      services::ci_debugger::proto::v1::BreakpointTrigger trigger);

  // The wrapped command through the user's shell with strict flags: one
  // word as shell text, several quoted word by word. Throws
  // base::BinaryNotFoundException when the shell is not found.
  std::unique_ptr<ShellCommand> BuildShellCommand() const;
  // Runs the command to its end, output passed through; yields its exit
  // code, or why it could not run.
  absl::StatusOr<int> RunCommandSync();
  // Stores the exit code as the metadata's "exit_code".
  void RecordExitCode();

  // StartDebuggingSession()
  //
  // Opens a remote debugging session for the rule `rule_id` of breakpoint
  // `breakpoint_id`: a login shell on a pseudo-terminal, reachable through
  // the relay, that answers the in-shell commands (retry, getexit, setexit,
  // download, continue). Returns once the shell has ended: the user left
  // it, `continue` ended it, or nobody interacted for InactivityLimit().
  // Throws when the relay client or the shell cannot be started.
  void StartDebuggingSession(const torvy::proto::v1::UUID& breakpoint_id,
                             const std::string& organization,
                             const torvy::proto::v1::UUID& rule_id);
  // Restarts the open session's inactivity window; any thread.
  void ResetInactivityTimer();

  // The session's request handlers; each runs on the
  // relay's network thread and never throws.
  // Ends the session by killing its shell; answers nothing.
  void Continue();
  // Uploads the requested file and answers with a link to it.
  void DownloadFile(const base::socketio::Event& event);
  // Runs the wrapped command again on the terminal's loop and answers
  // with its exit code.
  void Retry();
  void GetExitCode();
  void SetExitCode(const base::socketio::Event& event);
  // The body of Retry(), on the session terminal's executor.
  base::io::Awaitable<void> AsyncRetry(clients::CiDebugger& relay);

  clients::EdgeClient& edge_client() { return *edge_client_; }
  const std::string& api_token() const { return api_token_; }
  const torvy::repo::proto::v1::Repo& repo() const { return repo_; }
  const std::vector<std::string>& command() const { return command_; }
  const std::string& breakpoint_name() const { return breakpoint_name_; }
  const std::string& organization() const { return organization_; }
  torvy::proto::v1::UUID& breakpoint_id() { return breakpoint_id_; }
  int exit_code() const { return exit_code_; }
  void set_user_exit_code(int code) {
    exit_code_ = code;
    exit_code_set_ = true;
  }
  bool exit_code_set() const { return exit_code_set_; }
  bool command_has_run() const { return command_has_run_; }
  CiMetadata& metadata() { return metadata_; }

 private:
  // Runs `work` on the session terminal's loop, or here without one.
  void OnTerminalLoop(std::function<void()> work);
  // The pull-request comment that names the session's address.
  void Announce(std::string_view url, std::optional<double> pr_number);

  // Held first, released first (in the destructor).
  std::unique_ptr<Session> session_;
  context::AppContext& context_;
  std::unique_ptr<clients::EdgeClient> edge_client_;
  std::string api_token_;
  torvy::repo::proto::v1::Repo repo_;
  std::vector<std::string> command_;
  std::string breakpoint_name_;
  std::string organization_;
  torvy::proto::v1::UUID breakpoint_id_;
  int exit_code_ = 0;
  bool exit_code_set_ = false;
  bool command_has_run_ = false;
  CiMetadata metadata_;
};

// ContinueWithoutBreakpoints()
//
// Prints the two hint lines, runs the command once and returns its exit
// code, or 1 after an error line when it cannot run.
int ContinueWithoutBreakpoints(CiDebuggerServer& server, std::FILE* out,
                               int color);

// NewSessionId()
//
// Ten characters from a 64-symbol alphabet of letters, digits, "_" and
// "-", drawn from the cryptographic random source.
std::string NewSessionId();

// InactivityLimit()
//
// How long a session waits for any interaction: 5 minutes, or
// TORVY_BREAKPOINT_INACTIVITY_TIMEOUT seconds when that is a positive number.
std::chrono::milliseconds InactivityLimit();

// The CI debugger's documentation page (TORVY_DOCS_URL, else
// "https://docs.torvy.dev", then "/docs/ci-debugger").
std::string CiDebuggerDocsUrl();

}  // namespace torvy::cli::ci_debugger
