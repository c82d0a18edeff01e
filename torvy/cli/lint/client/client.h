// The command-line side of one lint session in the daemon: the constructor
// opens the session (`Start`), each operation is one blocking call of the
// lint service, and the destructor ends the session (`End`). `check`, `fmt`,
// the linter listing and query commands and `init` drive the daemon through
// it. It has no threads of its own.
//
// Example:
//   Client client(channel, options, {.start = ..., .lint = ...});
//   client.QueueChanged();
//   auto context = client.MakeContext();
//   client.Lint(*context);
//   while (auto diagnostic = client.GetCurrentDiagnostic()) client.Discard();
//   proto::v1::LandingState state = client.GetLandingState();
//
// Callers of the value-returning operations include
// "torvy/cli/lint/proto/v1/service.pb.h"; callers of GetStub() include
// "torvy/cli/lint/client/client_stub.h".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/definition/client_options.h"

namespace grpc {
class Channel;
class ClientContext;
class Status;
template <class R>
class ClientReaderInterface;
}  // namespace grpc

namespace torvy::cli::lint {

namespace proto::v1 {
class GetLandingStateResponse;
class LandingState;
class LintResponse;
class QueueResponse;
class StartResponse;
}  // namespace proto::v1

namespace internal {
struct ClientStub;
}  // namespace internal

class Client {
 public:
  // Reads a server stream to its end; returns its final status and the last
  // response read. The same type as the progress display's stream
  // consumers.
  template <typename Response>
  using Consumer = std::function<std::pair<grpc::Status, Response>(
      grpc::ClientContext*, grpc::ClientReaderInterface<Response>&)>;

  struct StreamConsumers {
    Consumer<proto::v1::StartResponse> start;
    Consumer<proto::v1::LintResponse> lint;
    // Whether `lint` reads each message's incremental landing state; when
    // not, the daemon sends none and collects the results once.
    bool lint_reads_landing_states = false;
  };

  // Consumers that read each stream to its end and show nothing, for
  // commands whose session is only a carrier of their own calls.
  static StreamConsumers SilentConsumers();

  struct Autofix {
    std::vector<base::RelativePath> paths;
    std::string diff;
  };

  // The diagnostic whose autofixes wait for a decision.
  struct Diagnostic {
    std::vector<Autofix> autofixes;
    // The rendered diagnostic.
    std::string diagnostic;
    std::string linter;
    std::string path;
    // A formatter's whole-file change rather than a linter's autofix.
    bool formatter = false;
    // The autofixes are shown only: the checked snapshot's file differs
    // from the work tree's.
    bool not_applicable = false;
  };

  // Linter name to (file type to number of files).
  using CheckListResult =
      absl::flat_hash_map<std::string, std::map<std::string, uint64_t>>;

  // Opens the session: sends `Start` built from `options` and reads the
  // stream through `consumers.start`. Throws when the stream fails (a
  // failed start has no session to work on).
  Client(std::shared_ptr<grpc::Channel> channel, const ClientOptions& options,
         StreamConsumers consumers);
  // Ends the session while the channel is READY; never throws.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  uint64_t session_id() const { return session_id_; }
  const ClientOptions& options() const { return options_; }
  // Sent with `End`: the user skipped the check.
  void set_skip_usage_tracking(bool skip) { skip_usage_tracking_ = skip; }

  // A fresh call context carrying "lint-user-agent" = options().user_agent.
  std::unique_ptr<grpc::ClientContext> MakeContext() const;

  CheckListResult CheckList();
  proto::v1::QueueResponse QueuePaths(const std::vector<std::string>& paths);
  proto::v1::QueueResponse QueueEverything();
  proto::v1::QueueResponse QueueChanged();
  // Streams the session's results through the lint consumer until the work
  // is done or `context` is cancelled (from another thread). The stream's
  // status is the consumer's business.
  void Lint(grpc::ClientContext& context);
  // Which findings the walk stops at; the others are discarded by the
  // daemon in the same call.
  enum class PromptFilter {
    kAll,
    kWithAutofix,
    // Discards every remaining finding; no diagnostic is returned.
    kNone,
  };
  // Empty when no diagnostic waits for a decision.
  std::optional<Diagnostic> GetCurrentDiagnostic(
      PromptFilter filter = PromptFilter::kAll);
  // Applies autofix `index` (0-based) of the current diagnostic.
  void Apply(uint32_t index);
  void Discard();
  proto::v1::LandingState GetLandingState();
  // The same into `response`, which may live on an arena.
  void GetLandingState(proto::v1::GetLandingStateResponse& response);
  // The text to show the user.
  std::string UploadResults();
  std::string FormatBuffer(const std::string& path, const std::string& buffer);
  // Lints `paths` and applies the first autofix of every diagnostic,
  // discarding those without one; for `init` and the post-upgrade step.
  void Format(const std::vector<std::string>& paths);
  void SetPausedBackgroundLinting(bool paused);

 private:
  friend internal::ClientStub& GetStubHolder(Client& client);

  uint64_t session_id_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<internal::ClientStub> stub_;
  ClientOptions options_;
  bool skip_usage_tracking_ = false;
  Consumer<proto::v1::StartResponse> start_consumer_;
  Consumer<proto::v1::LintResponse> lint_consumer_;
  bool lint_reads_landing_states_ = false;
};

// The number of jobs a session asks for: `jobs` when given, else the
// processors this process may use, at least 1.
uint32_t SessionJobs(const ClientOptions& options, long usable_processors);

}  // namespace torvy::cli::lint
