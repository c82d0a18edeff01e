// One editor connection of `lsp-proxy`: the `initialize` handshake, then the
// ten worker threads until the shutdown, and the command itself.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "torvy/cli/lsp/proxy/server_context.h"
#include "torvy/cli/lsp/proxy/workers.h"

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::base {
class Version;
}  // namespace torvy::base

namespace torvy::cli::lsp {

// The oldest editor extension that the proxy serves: 3.2.0-rc.2.
base::Version MinimumExtensionVersion();

// Thrown by Serve() after answering a bad first message.
class LanguageServerConnectionUnexpectedInitializationMethod
    : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The answer to `initialize`.
struct InitializeResult {
  bool open_close = true;
  int32_t change = 2;
  bool will_save = false;
  bool will_save_wait_until = false;
  bool save = true;
  std::vector<std::string> code_action_kinds = {"quickfix", "source.fixAll"};
  bool code_action_resolve_provider = false;
  std::string mixpanel_id;
  std::string segment_id;
  std::optional<std::string> torvy_id;
  std::string remote_name;
  std::string remote_url;
  std::string organization;
  std::string repository;
  std::string user_name;
  std::string user_email;
  std::string launcher_version;
  bool document_formatting_provider = true;
  std::string server_name = "torvy-lsp-proxy";
  std::string server_version;
};

nlohmann::json ToJson(const InitializeResult& result);

// CheckExtensionVersion()
//
// Throws std::runtime_error "Incompatible VSCode extension version. ..." for
// a VS Code or untyped client older than the minimum; other client types are
// never refused.
void CheckExtensionVersion(const base::Version& version,
                           const std::optional<std::string>& client_type);

// A file descriptor read as a stream that gives up (end of input) once its
// stop condition holds, so that a reader blocked on a silent editor still
// sees the shutdown. Until a condition is set it blocks like any stream.
class EditorInput : public std::streambuf {
 public:
  explicit EditorInput(int fd) : fd_(fd) {}
  void StopWhen(std::function<bool()> stop);

 protected:
  int_type underflow() override;

 private:
  const int fd_;
  std::mutex mutex_;
  std::function<bool()> stop_;
  char buffer_[65536];
};

class Server {
 public:
  // `input` and `output` are the editor's streams; `interruptible`, when
  // given, is the buffer under `input`, told to give up at shutdown.
  Server(context::AppContext& app_context, std::istream& input,
         std::ostream& output, EditorInput* interruptible = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs one connection to its end: returns after an orderly shutdown and
  // after a refused first message; throws otherwise.
  void Serve(const std::shared_ptr<grpc::Channel>& channel,
             const ServerOptions& options);

  // Whether the editor sent `exit` without a `shutdown` before it.
  bool exit_without_shutdown() const { return exit_without_shutdown_; }

  void set_keep_alive_interval(std::chrono::steady_clock::duration interval) {
    keep_alive_.interval = interval;
  }

 private:
  std::thread Spawn(const char* name, std::function<void()> body);

  context::AppContext& app_context_;
  std::istream& input_;
  std::ostream& output_;
  EditorInput* interruptible_;
  std::shared_ptr<ServerContext> context_;
  // Built with the context, before the first thread starts.
  std::shared_ptr<LoginHandler> login_handler_;
  KeepAliveControl keep_alive_;
  bool exit_without_shutdown_ = false;
};

// SetupCli()
//
// Adds the hidden `lsp-proxy` with "-j,--jobs"; an `exit` without a
// `shutdown` sets `exit_code` to 1.
void SetupCli(context::AppContext& context, CLI::App& root, int& exit_code);

// ReserveEditorOutput()
//
// Keeps the real standard output for the editor's messages alone and points
// file descriptor 1 at standard error, so that nothing else of the process
// or its children can ever write there. Call once, before anything prints.
void ReserveEditorOutput();

// The editor's output: the reserved standard output, else std::cout.
std::ostream& EditorOutput();

}  // namespace torvy::cli::lsp
