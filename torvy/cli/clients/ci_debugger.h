// The CI debugger's relay client. As the source of a session it owns the
// debugging shell on a pseudo-terminal: the remote terminal's keystrokes and
// size go into it and its output goes out to the relay. As a destination
// (an in-shell command) it only sends requests and receives responses.
//
//   base::socketio::Client socket;
//   CiDebugger debugger(socket, auth, color);
//   debugger.StartSocketIO(session_id, org, /*destination=*/false);
//   debugger.StartPTY(session_id, org);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/io/io.h"

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf
namespace torvy::services::ci_debugger::relay::proto::v1 {
enum Command : int;
}  // namespace torvy::services::ci_debugger::relay::proto::v1

namespace torvy::base {
class AuthManager;
class Pty;
namespace socketio {
class Client;
struct Event;
}  // namespace socketio
}  // namespace torvy::base

namespace torvy::cli::clients {

class CiDebugger : public base::io::Writer {
 public:
  using Command = ::torvy::services::ci_debugger::relay::proto::v1::Command;
  using InitCallback = std::function<void(std::string_view url)>;
  using Callback = std::function<void()>;

  // `client` and `auth_manager` outlive this object; `color` is the output
  // mode of the lines printed to standard output.
  CiDebugger(base::socketio::Client& client, base::AuthManager& auth_manager,
             int color);
  ~CiDebugger() override;
  CiDebugger(const CiDebugger&) = delete;
  CiDebugger& operator=(const CiDebugger&) = delete;

  // Connects to the relay's destination or source endpoint with the session
  // id as "x-id" and the organization as "orgSlug". Without TORVY_TOKEN, or
  // when the API address may not receive it, prints why and connects not.
  // Returns whether a connection was started.
  bool StartSocketIO(const std::string& session_id, const std::string& org_slug,
                     bool destination);
  // Starts the debugging shell (login bash, 100 by 100) and defines the
  // in-shell commands as aliases of this program's breakpoint subcommands.
  // Throws boost::system::system_error when the shell cannot be started.
  void StartPTY(std::string_view session_id, std::string_view org_slug);
  // Types "alias NAME='COMMAND'" into the shell, quoting COMMAND for it.
  void AddAlias(std::string_view name, std::string_view command);
  // Emits `message` as the single binary argument of the event `command`.
  void Send(Command command, const google::protobuf::MessageLite& message);
  // Sends `data` as terminal output, each line feed followed by a carriage
  // return; yields the size of `data`.
  base::io::Awaitable<absl::StatusOr<size_t>> Write(
      std::span<const char> data) override;
  // Kills the shell once; the connection stays. Any thread, any number of
  // times.
  void Stop();

  // Callbacks run on the relay's network thread (init, input) or on the
  // sender's thread (send), in the order added. Safe to add at any time.
  void AddInitCallback(InitCallback callback);
  void AddInputCallback(Callback callback);
  void AddSendCallback(Callback callback);

  // The shell, or null before StartPTY.
  std::shared_ptr<base::Pty> pty() const;

 private:
  void SetupCallbacks();
  void StopCheck();
  void Init(const base::socketio::Event& event);
  void Input(const base::socketio::Event& event);
  void TerminalResize(const base::socketio::Event& event);

  base::socketio::Client* client_;
  base::AuthManager* auth_manager_;
  int color_;

  // Guards stopped_ and the reading of the connection state.
  mutable std::mutex mutex_;
  bool stopped_ = false;

  // The network thread reads these while the owner may still add to them.
  mutable std::mutex shared_mutex_;
  std::shared_ptr<base::Pty> pty_;
  std::vector<InitCallback> init_callbacks_;
  std::vector<Callback> input_callbacks_;
  std::vector<Callback> send_callbacks_;
};

}  // namespace torvy::cli::clients
