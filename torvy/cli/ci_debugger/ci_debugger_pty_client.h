// The destination side of a debugging session: what the in-shell commands
// (retry, continue, getexit, setexit, download) use to reach the session's
// owner through the relay. One client serves one request.
//
//   CiDebuggerPtyClient client(auth, session_id, org, color);
//   std::optional<int> code = client.GetExitCode();
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "torvy/base/socketio/client.h"
#include "torvy/cli/clients/ci_debugger.h"

namespace torvy::base {
class AuthManager;
}  // namespace torvy::base

namespace torvy::cli::ci_debugger {

// How long a request waits for its answer: TORVY_BREAKPOINT_ANSWER_TIMEOUT
// seconds, else an hour (a retry answers only once the command ran again).
std::chrono::milliseconds AnswerTimeout();

class CiDebuggerPtyClient {
 public:
  // Connects as a destination of session `session_id`. Throws
  // base::UserException when no connection can be made (no TORVY_TOKEN, an
  // untrusted API address); the reason was printed.
  CiDebuggerPtyClient(base::AuthManager& auth, const std::string& session_id,
                      const std::string& org_slug, int color,
                      std::chrono::milliseconds timeout = AnswerTimeout());
  ~CiDebuggerPtyClient();
  CiDebuggerPtyClient(const CiDebuggerPtyClient&) = delete;
  CiDebuggerPtyClient& operator=(const CiDebuggerPtyClient&) = delete;

  // Each sends its request and waits for the owner's answer. Throws
  // base::UserException when none arrives within the time limit or the
  // connection ends first, and std::runtime_error for a malformed answer.
  void Retry();
  void Continue();
  void SetExitCode(int exit_code);
  // Empty when the owner has none (or failed, which is printed).
  std::optional<int> GetExitCode();
  // The download address; empty when the owner refused (printed).
  std::optional<std::string> DownloadFile(const std::string& file_path);

 private:
  template <typename T>
  struct FutureState;

  template <typename T>
  T Await(FutureState<T>& state, const char* what);

  base::socketio::Client client_;
  clients::CiDebugger debugger_;
  int color_;
  std::chrono::milliseconds timeout_;
};

}  // namespace torvy::cli::ci_debugger
