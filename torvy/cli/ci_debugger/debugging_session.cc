// A debugging session of a wrapped CI step: the relay connection, the shell
// on its pseudo-terminal, the inactivity timer, the pull-request comment
// that announces the session, and the answers to the in-shell commands.
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "torvy/base/console/console.h"
#include "torvy/base/hardware/ci.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/net/http_request.h"
#include "torvy/base/pty/pty.h"
#include "torvy/base/socketio/client.h"
#include "torvy/base/strings/base64.h"
#include "torvy/cli/ci_debugger/ci_debugger_server.h"
#include "torvy/cli/ci_debugger/session_record.h"
#include "torvy/cli/clients/ci_debugger.h"
#include "torvy/cli/clients/edge_client.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/log.h"
#include "torvy/services/proto/ci_debugger/v1/service.pb.h"
#include "torvy/services/proto/relay/v1/relay.pb.h"

namespace torvy::cli::ci_debugger {

namespace cd = ::torvy::services::ci_debugger::proto::v1;
namespace relay = ::torvy::services::ci_debugger::relay::proto::v1;

namespace {

constexpr std::string_view kSessionIdAlphabet =
    "_-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

std::string GithubDocsUrl() {
  const char* value = std::getenv("TORVY_GITHUB_DOCS_URL");
  return value != nullptr && *value != '\0' ? value : "https://docs.github.com";
}

// Restarts the window; runs on the terminal's executor, where the timer
// lives.
void ArmTimer(CiDebuggerServer::Session& session, std::FILE* out) {
  if (!session.timer) return;
  session.timer->expires_after(InactivityLimit());
  session.timer->async_wait([&session, out](boost::system::error_code error) {
    if (error) return;  // restarted or destroyed
    base::PrintMessage(out, "Timeout waiting for user interactions");
    std::fflush(out);
    if (std::shared_ptr<base::Pty> pty = session.relay->pty()) pty->Kill();
  });
}

// Resets come from the network thread and the terminal's thread; the timer
// is touched only on the terminal's executor.
void PostTimerReset(CiDebuggerServer::Session& session, std::FILE* out) {
  std::shared_ptr<base::Pty> pty = session.relay->pty();
  if (!pty) return;
  boost::asio::post(pty->GetExecutor(),
                    [&session, out] { ArmTimer(session, out); });
}

}  // namespace

CiDebuggerServer::~CiDebuggerServer() { session_.reset(); }

std::string NewSessionId() {
  // 64 symbols: the low six bits of each random byte pick one uniformly.
  unsigned char bytes[10];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("No random bytes for the session id");
  }
  std::string id;
  for (unsigned char byte : bytes) id += kSessionIdAlphabet[byte & 63];
  return id;
}

std::chrono::milliseconds InactivityLimit() {
  const char* value = std::getenv("TORVY_BREAKPOINT_INACTIVITY_TIMEOUT");
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    const double seconds = std::strtod(value, &end);
    if (end != value && *end == '\0' && seconds > 0) {
      return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
    CLI_LOG(warn,
            "Ignoring TORVY_BREAKPOINT_INACTIVITY_TIMEOUT={}: not a positive "
            "number of seconds",
            value);
  }
  return std::chrono::minutes(5);
}

void CiDebuggerServer::StartDebuggingSession(
    const torvy::proto::v1::UUID& breakpoint_id,
    const std::string& organization, const torvy::proto::v1::UUID& rule_id) {
  CLI_LOG(debug, "Resetting callbacks");
  if (session_) session_->Quiet();
  session_.reset();
  session_ = std::make_unique<Session>(context_);
  Session& session = *session_;
  clients::CiDebugger& relay_client = *session.relay;

  auto on = [&](relay::Command command,
                std::function<void(const base::socketio::Event&)> handler) {
    session.socket.On(relay::Command_Name(command), std::move(handler));
  };
  on(relay::COMMAND_RETRY_REQUEST,
     [this](const base::socketio::Event&) { Retry(); });
  on(relay::COMMAND_GET_EXIT_CODE_REQUEST,
     [this](const base::socketio::Event&) { GetExitCode(); });
  on(relay::COMMAND_SET_EXIT_CODE_REQUEST,
     [this](const base::socketio::Event& event) { SetExitCode(event); });
  on(relay::COMMAND_DOWNLOAD_REQUEST,
     [this](const base::socketio::Event& event) { DownloadFile(event); });
  on(relay::COMMAND_CONTINUE_REQUEST,
     [this](const base::socketio::Event&) { Continue(); });

  const std::string session_id = NewSessionId();

  cd::CreateDebuggerSessionMetadataRequest request;
  request.set_id(session_id);
  *request.mutable_breakpoint_id() = breakpoint_id;
  *request.mutable_breakpoint_rule_id() = rule_id;
  auto& fields = *request.mutable_key_values()->mutable_fields();
  for (const auto& [key, value] : metadata_.key_values) fields[key] = value;
  for (const auto& [key, link] : metadata_.key_links) {
    (*request.mutable_key_links())[key] = link;
  }
  CLI_LOG(debug, "Creating session metadata");
  {
    grpc::ClientContext client_context;
    clients::BoundBackendCall(client_context);
    clients::AddApiTokenMetadata(context_, client_context, api_token_);
    cd::CreateDebuggerSessionMetadataResponse response;
    // A refusal does not stop the session.
    const grpc::Status status =
        edge_client_->GetStub()->CreateDebuggerSessionMetadata(
            &client_context, request, &response);
    if (!status.ok()) {
      CLI_LOG(debug, "CreateDebuggerSessionMetadata failed: {}",
              status.error_message());
    }
  }

  CLI_LOG(debug, "Starting session");
  std::FILE* out = context_.out.stream();
  if (base::DetectCiProvider(base::GetEnv).provider ==
      base::CiProvider::kGithubActions) {
    if (std::getenv("GH_TOKEN") != nullptr) {
      // Read now, on this thread: the retry may write the metadata later.
      std::optional<double> pr_number;
      if (auto it = metadata_.key_values.find("pr_number");
          it != metadata_.key_values.end() &&
          it->second.kind_case() == google::protobuf::Value::kNumberValue) {
        pr_number = it->second.number_value();
      }
      relay_client.AddInitCallback([this, pr_number](std::string_view url) {
        Announce(url, pr_number);
      });
    } else {
      base::PrintWarning(out, context_.color,
                         "GH_TOKEN environment variable is not set, skipping "
                         "posting comment on PR");
      std::fflush(out);
    }
  }

  const bool connecting = relay_client.StartSocketIO(session_id, organization,
                                                     /*destination=*/false);
  relay_client.StartPTY(session_id, organization);
  std::shared_ptr<base::Pty> pty = relay_client.pty();
  // A relay that failed before the shell existed could not stop it; nobody
  // can reach this session, so it ends now rather than at the timeout.
  if (!connecting || session.socket.Ended()) {
    CLI_LOG(debug, "The relay connection ended before the shell started");
    pty->Kill();
  }
  session.timer =
      std::make_unique<boost::asio::steady_timer>(pty->GetExecutor());
  // The callbacks hold the record itself: the server's pointer to it
  // changes on this thread only.
  relay_client.AddInputCallback(
      [&session, out] { PostTimerReset(session, out); });
  relay_client.AddSendCallback(
      [&session, out] { PostTimerReset(session, out); });
  ResetInactivityTimer();

  pty->Wait();
  // No other thread may still use the record when the pointer changes.
  session.Quiet();
  session_.reset();
}

void CiDebuggerServer::ResetInactivityTimer() {
  if (session_) PostTimerReset(*session_, context_.out.stream());
}

void CiDebuggerServer::Announce(std::string_view url,
                                std::optional<double> pr_number) {
  std::FILE* out = context_.out.stream();
  const int color = context_.color;
  if (!pr_number) {
    CLI_LOG(info,
            "Not posting a comment on the pull request: this run is not for "
            "a pull request");
    return;
  }
  // A failed comment must not end the session or the network thread.
  try {
    const std::string number =
        std::trunc(*pr_number) == *pr_number
            ? fmt::format("{}", static_cast<long long>(*pr_number))
            : fmt::format("{}", *pr_number);
    const std::string address =
        fmt::format("{}/repos/{}/{}/issues/{}/comments", github::ApiBase(),
                    repo_.owner(), repo_.name(), number);
    const std::string text = fmt::format(
        "Breakpoint **{}** was triggered on exit. Click [here]({}) to connect "
        "to the session.",
        breakpoint_name_, url);
    net::HttpRequestMessage request;
    request.method = "POST";
    request.body = nlohmann::json{{"body", text}}.dump();
    request.fields.Add("Accept", "application/vnd.github+json");
    request.fields.Add("Content-Type", "application/json");
    const char* token = std::getenv("GH_TOKEN");
    request.fields.Add("Authorization",
                       fmt::format("Bearer {}", token != nullptr ? token : ""));
    net::HttpRequest http;
    http.max_redirects_ = 5;
    const unsigned status =
        http.SendRequest(std::move(request), address).status;
    if (status >= 200 && status < 300) return;
    // The step's output may be a file, and this thread prints while the
    // step's own thread waits.
    struct Flush {
      std::FILE* out;
      ~Flush() { std::fflush(out); }
    } flush{out};
    if (status == 403) {
      base::PrintWarning(
          out, color,
          "Failed to post comment to github. Github token only has read "
          "access. Update the permissions in the actions subsection of your "
          "github settings, remove 'permissions: read-all' from your "
          "workflow YAML");
      base::PrintWarning(out, color, "More information available at {}",
                         GithubDocsUrl() +
                             "/en/actions/security-guides/"
                             "automatic-token-authentication#permissions-for-"
                             "the-github_token");
      return;
    }
    base::PrintError(out, color,
                     "Failed to post comment to github. Service returned {}",
                     status);
  } catch (const std::exception& e) {
    base::PrintWarning(out, color, "Failed to post comment to github: {}",
                       e.what());
    std::fflush(out);
  }
}

// --- request handlers -------------------------------------------------------

namespace {

constexpr int64_t kLargestDownload = 104857600;
constexpr size_t kDigestChunk = 8096;

// Closes its descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  throw std::runtime_error(
      fmt::format("{} {}: {}", what, path, std::strerror(errno)));
}

// Reads up to `size` bytes, retrying interrupted reads; 0 at the end.
size_t ReadSome(int fd, char* data, size_t size, const std::string& path) {
  while (true) {
    const ssize_t count = ::read(fd, data, size);
    if (count >= 0) return static_cast<size_t>(count);
    if (errno != EINTR) ThrowErrno("read", path);
  }
}

// The SHA-256 digest of the file from its current position on, in base64.
std::string DigestBase64(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  std::string chunk(kDigestChunk, '\0');
  while (size_t count = ReadSome(fd, chunk.data(), chunk.size(), path)) {
    EVP_DigestUpdate(digest.get(), chunk.data(), count);
  }
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest.get(), bytes, &size);
  base::Base64Stream base64;
  base64.Update(std::span<const unsigned char>(bytes, size));
  return base64.Finish();
}

// The last component of `path`; empty when it ends with a slash.
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The CI job's log for a retry's output: standard output through the loop,
// or written directly when the loop cannot watch it (a regular file).
class JobLogWriter : public base::io::Writer {
 public:
  base::io::Awaitable<absl::StatusOr<size_t>> Write(
      std::span<const char> data) override {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t count = ::write(1, data.data() + done, data.size() - done);
      if (count < 0) {
        if (errno == EINTR) continue;
        co_return absl::InternalError(std::strerror(errno));
      }
      done += static_cast<size_t>(count);
    }
    co_return data.size();
  }
};

}  // namespace

void CiDebuggerServer::OnTerminalLoop(std::function<void()> work) {
  std::shared_ptr<base::Pty> pty =
      session_ ? session_->relay->pty() : std::shared_ptr<base::Pty>();
  if (!pty) {
    work();
    return;
  }
  boost::asio::post(pty->GetExecutor(), std::move(work));
}

void CiDebuggerServer::Continue() {
  CLI_LOG(debug, "In Continue");
  if (!session_) return;
  if (std::shared_ptr<base::Pty> pty = session_->relay->pty()) pty->Kill();
}

void CiDebuggerServer::GetExitCode() {
  if (!session_) return;
  clients::CiDebugger* relay_client = session_->relay.get();
  // The exit code and its flags change only on the terminal's loop.
  OnTerminalLoop([this, relay_client] {
    relay::GetExitCodeResponse response;
    response.set_success(true);
    if (command_has_run_) response.set_exit_code(exit_code_);
    relay_client->Send(relay::COMMAND_GET_EXIT_CODE_RESPONSE, response);
  });
}

void CiDebuggerServer::SetExitCode(const base::socketio::Event& event) {
  if (!session_) return;
  clients::CiDebugger* relay_client = session_->relay.get();
  relay::SetExitCodeRequest request;
  const std::string* bytes = base::socketio::BinaryArgument(event);
  if (bytes == nullptr || !request.ParseFromString(*bytes)) {
    relay::SetExitCodeResponse response;
    response.set_success(false);
    relay_client->Send(relay::COMMAND_SET_EXIT_CODE_RESPONSE, response);
    return;
  }
  const int code = request.exit_code();
  OnTerminalLoop([this, relay_client, code] {
    exit_code_set_ = true;
    exit_code_ = code;
    RecordExitCode();
    relay::SetExitCodeResponse response;
    response.set_success(true);
    relay_client->Send(relay::COMMAND_SET_EXIT_CODE_RESPONSE, response);
  });
}

void CiDebuggerServer::Retry() {
  if (!session_) return;
  clients::CiDebugger& relay_client = *session_->relay;
  std::shared_ptr<base::Pty> pty = relay_client.pty();
  if (!pty) return;
  boost::asio::co_spawn(pty->GetExecutor(), AsyncRetry(relay_client),
                        [](std::exception_ptr error) {
                          if (!error) return;
                          try {
                            std::rethrow_exception(error);
                          } catch (const std::exception& e) {
                            CLI_LOG(debug, "Retry ended: {}", e.what());
                          } catch (...) {
                            CLI_LOG(debug, "Retry ended");
                          }
                        });
}

base::io::Awaitable<void> CiDebuggerServer::AsyncRetry(
    clients::CiDebugger& relay_client) {
  boost::asio::any_io_executor executor =
      co_await boost::asio::this_coro::executor;
  CLI_LOG(debug, "In retry command");
  relay::RetryResponse response;
  response.set_success(false);
  response.set_exit_code(0);
  if (!command_has_run_) {
    relay_client.Send(relay::COMMAND_RETRY_RESPONSE, response);
    co_return;
  }
  std::FILE* out = context_.out.stream();
  std::unique_ptr<ShellCommand> command;
  try {
    command = BuildShellCommand();
  } catch (const std::exception& e) {
    // The in-shell `retry` waits for an answer.
    base::PrintError(out, context_.color, "Command failed execution");
    std::fflush(out);
    CLI_LOG(debug, "Command failed execution: {}", e.what());
    relay_client.Send(relay::COMMAND_RETRY_RESPONSE, response);
    co_return;
  }
  base::io::WriterFanout fanout(executor);
  std::unique_ptr<base::io::Writer> job_log;
  try {
    job_log =
        std::make_unique<base::io::BoostStreamWriter<base::io::PosixStream>>(
            executor);
  } catch (const boost::system::system_error&) {
    job_log = std::make_unique<JobLogWriter>();
  }
  co_await fanout.AddWriter(job_log.get());
  co_await fanout.AddWriter(&relay_client);
  command->output = &fanout;
  // Standard error stays on the job's own descriptor.
  command->inherit_streams = true;
  const absl::Status status = co_await ProcessRun(*command, executor);
  if (status.ok()) {
    const int code = command->exit_info->exit_code;
    if (!exit_code_set_) {
      exit_code_ = code;
      RecordExitCode();
    }
    response.set_success(true);
    response.set_exit_code(code);
  } else {
    base::PrintError(out, context_.color, "Command failed execution");
    std::fflush(out);
    CLI_LOG(debug, "Command failed execution: {}",
            std::string(status.message()));
  }
  relay_client.Send(relay::COMMAND_RETRY_RESPONSE, response);
}

void CiDebuggerServer::DownloadFile(const base::socketio::Event& event) {
  if (!session_) return;
  clients::CiDebugger& relay_client = *session_->relay;
  relay::DownloadResponse response;
  response.set_success(false);
  relay::DownloadRequest request;
  const std::string* bytes = base::socketio::BinaryArgument(event);
  if (bytes == nullptr || !request.ParseFromString(*bytes)) {
    relay_client.Send(relay::COMMAND_DOWNLOAD_RESPONSE, response);
    return;
  }
  std::FILE* out = context_.out.stream();
  std::string failure;
  try {
    const std::string& path = request.file_path();
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) ThrowErrno("open", path);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) ThrowErrno("fstat", path);
    if (S_ISDIR(info.st_mode)) {
      throw std::runtime_error(fmt::format("{} is a directory", path));
    }
    const int64_t size = info.st_size;
    if (size > kLargestDownload) {
      base::PrintError(out, context_.color,
                       "Downloads are limited to 100mb: {}", path);
      std::fflush(out);
      relay_client.Send(relay::COMMAND_DOWNLOAD_RESPONSE, response);
      return;
    }
    cd::CreateFilePutUrlRequest put_request;
    *put_request.mutable_breakpoint_id() = breakpoint_id_;
    put_request.set_checksum_sha_256(DigestBase64(file.get(), path));
    put_request.set_content_length_bytes(size);
    cd::CreateFilePutUrlResponse put_url;
    {
      grpc::ClientContext client_context;
      clients::BoundBackendCall(client_context);
      clients::AddApiTokenMetadata(context_, client_context, api_token_);
      const grpc::Status status = edge_client_->GetStub()->CreateFilePutUrl(
          &client_context, put_request, &put_url);
      if (clients::PrintRpcError(status)) {
        relay_client.Send(relay::COMMAND_DOWNLOAD_RESPONSE, response);
        return;
      }
    }

    if (::lseek(file.get(), 0, SEEK_SET) != 0) ThrowErrno("lseek", path);
    std::string content;
    content.reserve(static_cast<size_t>(size));
    std::string chunk(1 << 16, '\0');
    while (size_t count =
               ReadSome(file.get(), chunk.data(), chunk.size(), path)) {
      content.append(chunk.data(), count);
    }
    // The upload address carries its own authorisation; none of ours.
    net::HttpRequestMessage upload;
    upload.method = "PUT";
    upload.fields.Add("Content-Length", std::to_string(content.size()));
    upload.body = std::move(content);
    net::HttpRequest http;
    http.max_redirects_ = 5;
    const net::HttpResponseMessage& stored =
        http.SendRequest(std::move(upload), put_url.url());
    if (stored.status != 200) {
      CLI_LOG(debug, "S3 returned an error: {}", stored.status);
      CLI_LOG(debug, "Body: {} ", stored.body);
      relay_client.Send(relay::COMMAND_DOWNLOAD_RESPONSE, response);
      return;
    }

    cd::CreateFileGetUrlRequest get_request;
    *get_request.mutable_breakpoint_id() = breakpoint_id_;
    get_request.set_key(put_url.key());
    get_request.set_file_name(FileNameOf(path));
    cd::CreateFileGetUrlResponse get_url;
    grpc::ClientContext client_context;
    clients::BoundBackendCall(client_context);
    clients::AddApiTokenMetadata(context_, client_context, api_token_);
    const grpc::Status status = edge_client_->GetStub()->CreateFileGetUrl(
        &client_context, get_request, &get_url);
    if (!clients::PrintRpcError(status)) {
      response.set_download_url(get_url.url());
      response.set_success(true);
    }
  } catch (const std::exception& e) {
    failure = fmt::format("Download request failed: {}", e.what());
  } catch (...) {
    failure = "Download request failed";
  }
  relay_client.Send(relay::COMMAND_DOWNLOAD_RESPONSE, response);
  if (!failure.empty()) CLI_LOG(debug, "{}", failure);
}

}  // namespace torvy::cli::ci_debugger
