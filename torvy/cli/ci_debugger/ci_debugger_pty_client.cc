#include "torvy/cli/ci_debugger/ci_debugger_pty_client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/cli/log.h"
#include "torvy/services/proto/relay/v1/relay.pb.h"

namespace torvy::cli::ci_debugger {
namespace relay = ::torvy::services::ci_debugger::relay::proto::v1;

namespace {

// Whatever the user types while a command waits is consumed here, so that
// it does not reach the shell's next prompt.
void DrainStandardInput() {
  char buffer[1024];
  while (true) {
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count == 0) return;
    if (count < 0 && errno != EINTR) return;
  }
}

}  // namespace

std::chrono::milliseconds AnswerTimeout() {
  const char* value = std::getenv("TORVY_BREAKPOINT_ANSWER_TIMEOUT");
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    const double seconds = std::strtod(value, &end);
    if (end != value && *end == '\0' && seconds > 0) {
      return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
    CLI_LOG(warn,
            "Ignoring TORVY_BREAKPOINT_ANSWER_TIMEOUT={}: not a positive "
            "number of seconds",
            value);
  }
  return std::chrono::hours(1);
}

template <typename T>
struct CiDebuggerPtyClient::FutureState {
  std::promise<T> promise;
  std::future<T> future = promise.get_future();
  // Only the first answer counts; a later one is ignored.
  std::atomic<bool> settled = false;

  bool Claim() { return !settled.exchange(true); }
};

CiDebuggerPtyClient::CiDebuggerPtyClient(base::AuthManager& auth,
                                         const std::string& session_id,
                                         const std::string& org_slug, int color,
                                         std::chrono::milliseconds timeout)
    : debugger_(client_, auth, color), color_(color), timeout_(timeout) {
  if (!debugger_.StartSocketIO(session_id, org_slug, true)) {
    throw base::UserException(
        "Could not connect to the debugging session (see above)");
  }
  try {
    std::thread(DrainStandardInput).detach();
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), "thread constructor failed");
  }
}

CiDebuggerPtyClient::~CiDebuggerPtyClient() {
  if (client_.Opened()) client_.SyncClose();
}

template <typename T>
T CiDebuggerPtyClient::Await(FutureState<T>& state, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (state.future.wait_for(std::chrono::milliseconds(50)) !=
         std::future_status::ready) {
    if (client_.Ended()) {
      throw base::UserException(fmt::format(
          "{}: the connection to the debugging session ended before it "
          "answered",
          what));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw base::UserException(fmt::format(
          "{}: the debugging session did not answer within {:g} seconds "
          "(TORVY_BREAKPOINT_ANSWER_TIMEOUT)",
          what, static_cast<double>(timeout_.count()) / 1000));
    }
  }
  return state.future.get();
}

namespace {

// Answers that carry nothing to read: any arrival settles the request.
template <typename State>
base::socketio::Client::EventHandler Settle(std::shared_ptr<State> state) {
  return [state](const base::socketio::Event&) {
    if (!state->Claim()) return;
    CLI_LOG(debug, "Setting value of promise");
    state->promise.set_value();
  };
}

}  // namespace

void CiDebuggerPtyClient::Retry() {
  auto state = std::make_shared<FutureState<void>>();
  client_.On(relay::Command_Name(relay::COMMAND_RETRY_RESPONSE), Settle(state));
  debugger_.Send(relay::COMMAND_RETRY_REQUEST, relay::RetryRequest());
  Await(*state, "retry");
}

void CiDebuggerPtyClient::Continue() {
  auto state = std::make_shared<FutureState<void>>();
  client_.On(relay::Command_Name(relay::COMMAND_CONTINUE_RESPONSE),
             Settle(state));
  debugger_.Send(relay::COMMAND_CONTINUE_REQUEST, relay::ContinueRequest());
  Await(*state, "continue");
}

void CiDebuggerPtyClient::SetExitCode(int exit_code) {
  auto state = std::make_shared<FutureState<void>>();
  client_.On(relay::Command_Name(relay::COMMAND_SET_EXIT_CODE_RESPONSE),
             Settle(state));
  relay::SetExitCodeRequest request;
  request.set_exit_code(exit_code);
  debugger_.Send(relay::COMMAND_SET_EXIT_CODE_REQUEST, request);
  Await(*state, "setexit");
}

std::optional<int> CiDebuggerPtyClient::GetExitCode() {
  auto state = std::make_shared<FutureState<std::optional<int>>>();
  const int color = color_;
  client_.On(relay::Command_Name(relay::COMMAND_GET_EXIT_CODE_RESPONSE),
             [state, color](const base::socketio::Event& event) {
               if (!state->Claim()) return;
               const std::string* bytes = base::socketio::BinaryArgument(event);
               relay::GetExitCodeResponse response;
               if (bytes == nullptr || !response.ParseFromString(*bytes)) {
                 CLI_LOG(err, "GetExitCodeResponse is malformed");
                 state->promise.set_exception(std::make_exception_ptr(
                     std::runtime_error("GetExitCodeResponse is malformed")));
                 return;
               }
               CLI_LOG(debug, "Setting value of promise");
               if (!response.success()) {
                 base::PrintError(stdout, color, "Could not call get_exit");
                 std::fflush(stdout);
                 state->promise.set_value(std::nullopt);
               } else if (response.has_exit_code()) {
                 state->promise.set_value(response.exit_code());
               } else {
                 state->promise.set_value(std::nullopt);
               }
             });
  debugger_.Send(relay::COMMAND_GET_EXIT_CODE_REQUEST,
                 relay::GetExitCodeRequest());
  return Await(*state, "getexit");
}

std::optional<std::string> CiDebuggerPtyClient::DownloadFile(
    const std::string& file_path) {
  auto state = std::make_shared<FutureState<std::optional<std::string>>>();
  const int color = color_;
  client_.On(relay::Command_Name(relay::COMMAND_DOWNLOAD_RESPONSE),
             [state, color](const base::socketio::Event& event) {
               if (!state->Claim()) return;
               const std::string* bytes = base::socketio::BinaryArgument(event);
               relay::DownloadResponse response;
               if (bytes == nullptr || !response.ParseFromString(*bytes)) {
                 CLI_LOG(err, "DownloadResponse is malformed");
                 state->promise.set_exception(std::make_exception_ptr(
                     std::runtime_error("DownloadResponse is malformed")));
                 return;
               }
               CLI_LOG(debug, "Setting value of promise");
               if (!response.success()) {
                 base::PrintError(stdout, color, "Could not call download");
                 std::fflush(stdout);
                 state->promise.set_value(std::nullopt);
               } else {
                 state->promise.set_value(response.download_url());
               }
             });
  relay::DownloadRequest request;
  request.set_file_path(file_path);
  debugger_.Send(relay::COMMAND_DOWNLOAD_REQUEST, request);
  return Await(*state, "download");
}

}  // namespace torvy::cli::ci_debugger
