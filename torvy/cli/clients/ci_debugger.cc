#include "torvy/cli/clients/ci_debugger.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "torvy/base/auth_manager.h"
#include "torvy/base/console/console.h"
#include "torvy/base/process/self.h"
#include "torvy/base/pty/pty.h"
#include "torvy/base/socketio/client.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/clients/relay_address.h"
#include "torvy/cli/log.h"
#include "torvy/services/proto/relay/v1/relay.pb.h"

namespace torvy::cli::clients {
namespace relay = ::torvy::services::ci_debugger::relay::proto::v1;

CiDebugger::CiDebugger(base::socketio::Client& client,
                       base::AuthManager& auth_manager, int color)
    : client_(&client), auth_manager_(&auth_manager), color_(color) {}

CiDebugger::~CiDebugger() {
  StopCheck();
  std::shared_ptr<base::Pty> pty;
  {
    std::lock_guard lock(shared_mutex_);
    pty.swap(pty_);
  }
}

bool CiDebugger::StartSocketIO(const std::string& session_id,
                               const std::string& org_slug, bool destination) {
  const std::string api_address = auth_manager_->GetApiAddress();
  const std::string base = RelayBaseUrl(api_address);
  const std::string endpoint =
      destination ? RelayDestinationEndpoint(base) : RelaySourceEndpoint(base);
  const char* token = std::getenv("TORVY_TOKEN");
  if (token == nullptr) {
    base::PrintError(stdout, color_,
                     "TORVY_TOKEN is a required env var and is not set");
    return false;
  }
  // The API token goes only where the user pointed the program.
  if (!auth_manager_->MaySendUserTokens()) {
    base::PrintError(stdout, color_,
                     "TORVY_TOKEN is not sent to the relay of {}: that API "
                     "address comes from the repository's configuration; set "
                     "TORVY_API_ADDRESS to trust it",
                     api_address);
    return false;
  }
  std::map<std::string, std::string> headers = {{"x-api-token", token},
                                                {"x-id", session_id}};
  CLI_LOG(debug, "With x-id: {}", session_id);
  SetupCallbacks();
  CLI_LOG(debug, "Connecting to API: {}", endpoint);
  client_->Connect(endpoint, {{"orgSlug", org_slug}}, headers);
  return true;
}

void CiDebugger::SetupCallbacks() {
  auto opened = [this] {
    std::lock_guard lock(mutex_);
    stopped_ = false;
  };
  client_->SetOpenListener(opened);
  client_->SetSocketOpenListener([opened](const std::string&) { opened(); });
  client_->SetCloseListener([this] {
    CLI_LOG(debug, "set_close_listener called");
    StopCheck();
  });
  client_->SetSocketCloseListener([this](const std::string& nsp) {
    CLI_LOG(debug, "set_socket_close_listener called with nsp {}", nsp);
    StopCheck();
  });
  client_->SetFailListener([this] {
    CLI_LOG(debug, "set_fail_listener called");
    StopCheck();
  });
  client_->On("disconnect", [this](const base::socketio::Event&) {
    CLI_LOG(debug, "disconnect called");
    StopCheck();
  });
  client_->On(relay::Command_Name(relay::COMMAND_INIT),
              [this](const base::socketio::Event& event) {
                CLI_LOG(debug, "Init");
                Init(event);
              });
  client_->On(relay::Command_Name(relay::COMMAND_INPUT),
              [this](const base::socketio::Event& event) { Input(event); });
  client_->On(relay::Command_Name(relay::COMMAND_RESIZE_TERMINAL),
              [this](const base::socketio::Event& event) {
                CLI_LOG(debug, "Resize");
                TerminalResize(event);
              });
}

void CiDebugger::StopCheck() {
  bool open = false;
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    open = client_->Opened();
    stopped = stopped_;
  }
  if (!open && stopped) return;
  Stop();
}

void CiDebugger::Init(const base::socketio::Event& event) {
  // The relay sends this one as text; anything else reads as empty text.
  std::string text;
  if (!event.arguments.empty() &&
      event.arguments[0].kind == base::socketio::Argument::Kind::kText) {
    text = event.arguments[0].data;
  }
  relay::Init init;
  if (!init.ParseFromString(text)) {
    CLI_LOG(debug, "Could not parse init struct");
    return;
  }
  base::PrintSuccess(stdout, color_, "Breakpoint triggered: {}", init.url());
  std::fflush(stdout);
  std::vector<InitCallback> callbacks;
  {
    std::lock_guard lock(shared_mutex_);
    callbacks = init_callbacks_;
  }
  for (const auto& callback : callbacks) callback(init.url());
}

void CiDebugger::Input(const base::socketio::Event& event) {
  std::shared_ptr<base::Pty> pty;
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(shared_mutex_);
    pty = pty_;
    callbacks = input_callbacks_;
  }
  if (!pty) {
    CLI_LOG(debug, "Received Input when PTY is not set");
    return;
  }
  for (const auto& callback : callbacks) callback();
  CLI_LOG(debug, "Input");
  const std::string* bytes = base::socketio::BinaryArgument(event);
  relay::Input input;
  if (bytes == nullptr || !input.ParseFromString(*bytes)) {
    CLI_LOG(debug, "Could not parse input struct");
    return;
  }
  // A failed write into the shell is not the remote terminal's concern.
  (void)pty->WriteSync(input.value());
}

void CiDebugger::TerminalResize(const base::socketio::Event& event) {
  std::shared_ptr<base::Pty> pty = this->pty();
  if (!pty) {
    CLI_LOG(debug, "Received TerminalResize when PTY is not set");
    return;
  }
  const std::string* bytes = base::socketio::BinaryArgument(event);
  relay::ResizeTerminal resize;
  if (bytes == nullptr || !resize.ParseFromString(*bytes)) {
    CLI_LOG(debug, "Could not parse resize_terminal struct");
    return;
  }
  CLI_LOG(debug, "Resizing to: cols: {}, rows: {}", resize.columns(),
          resize.rows());
  pty->Resize(static_cast<std::uint16_t>(resize.columns() & 0xffff),
              static_cast<std::uint16_t>(resize.rows() & 0xffff));
}

void CiDebugger::StartPTY(std::string_view session_id,
                          std::string_view org_slug) {
  auto pty = std::make_shared<base::posix::PtyImpl>(
      std::map<std::string, std::string>{}, "bash");
  pty->AddReadCallback([this](std::shared_ptr<std::string> chunk) {
    relay::Output output;
    output.set_value(*chunk);
    Send(relay::COMMAND_OUTPUT, output);
  });
  pty->Resize(100, 100);
  std::shared_ptr<base::Pty> previous;
  {
    std::lock_guard lock(shared_mutex_);
    previous = std::move(pty_);
    pty_ = pty;
  }
  if (previous) previous->Kill();
  const std::string self = base::GetSelfExecutablePath().string();
  for (const char* name :
       {"continue", "retry", "setexit", "getexit", "download"}) {
    // Each word quoted so that the alias passes it unchanged, whatever the
    // organization, the session id or the path hold.
    AddAlias(name, fmt::format("{} breakpoint --org={} --session_id={} {}",
                               base::ShellSingleQuote(self),
                               base::ShellSingleQuote(org_slug),
                               base::ShellSingleQuote(session_id), name));
  }
}

void CiDebugger::AddAlias(std::string_view name, std::string_view command) {
  std::shared_ptr<base::Pty> pty = this->pty();
  if (!pty) return;
  // The leading blank keeps the line out of the shell's history.
  const std::string line =
      fmt::format(" alias {}={}\n", name, base::ShellSingleQuote(command));
  (void)pty->WriteSync(line);
}

void CiDebugger::Send(Command command,
                      const google::protobuf::MessageLite& message) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(shared_mutex_);
    callbacks = send_callbacks_;
  }
  for (const auto& callback : callbacks) callback();
  std::string payload;
  if (!message.SerializeToString(&payload)) payload.clear();
  client_->EmitBinary(relay::Command_Name(command), std::move(payload));
}

base::io::Awaitable<absl::StatusOr<size_t>> CiDebugger::Write(
    std::span<const char> data) {
  std::string text;
  text.reserve(data.size());
  for (char c : data) {
    text += c;
    if (c == '\n') text += '\r';
  }
  relay::Output output;
  output.set_value(std::move(text));
  Send(relay::COMMAND_OUTPUT, output);
  co_return data.size();
}

void CiDebugger::Stop() {
  CLI_LOG(debug, "Stop");
  std::lock_guard lock(mutex_);
  CLI_LOG(debug, "Locked");
  if (stopped_) return;
  stopped_ = true;
  std::shared_ptr<base::Pty> pty = this->pty();
  if (pty) pty->Kill();
  CLI_LOG(debug, "Done");
}

void CiDebugger::AddInitCallback(InitCallback callback) {
  std::lock_guard lock(shared_mutex_);
  init_callbacks_.push_back(std::move(callback));
}

void CiDebugger::AddInputCallback(Callback callback) {
  std::lock_guard lock(shared_mutex_);
  input_callbacks_.push_back(std::move(callback));
}

void CiDebugger::AddSendCallback(Callback callback) {
  std::lock_guard lock(shared_mutex_);
  send_callbacks_.push_back(std::move(callback));
}

std::shared_ptr<base::Pty> CiDebugger::pty() const {
  std::lock_guard lock(shared_mutex_);
  return pty_;
}

}  // namespace torvy::cli::clients
