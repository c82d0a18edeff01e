/*
 * Talks to the lint daemon over gRPC on behalf of one session. Constructing a Client sends the
 * options and the process environment in a Start call, and the session id taken from that stream
 * is then put into the requests that act on the session; the destructor sends End. The streaming
 * calls, Start and Lint, are read by consumers the caller supplies, while single-response calls go
 * through Check and reject any status but OK. A full pass queues files, runs Lint, then settles
 * the diagnostics one at a time with Apply or Discard, as Format does.
 */
#include "torvy/cli/lint/client/client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "torvy/base/grpc/expect_ok.h"
#include "torvy/base/hardware/processors.h"
#include "torvy/cli/lint/client/client_stub.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/log.h"

// Has to stay at global scope: declared inside the namespace, it would name a different variable
// from the C library's.
extern char** environ;

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

// Unary calls: a call that was never cancelled on purpose has no result
// when it ends CANCELLED, so only OK passes.
void Check(const grpc::Status& status) {
  base::ExpectOkOrThrow(status, /*cancelled_on_purpose=*/false);
}

// The switch has no default, so a compiler can warn when a new enumerator is not handled. A value
// outside the enum falls through to nullopt, and callers then leave the request field unset.
std::optional<pb::SessionType> ToSessionType(ClientSessionType type) {
  switch (type) {
    case ClientSessionType::kCli:
      return pb::SESSION_TYPE_CLI;
    case ClientSessionType::kCi:
      return pb::SESSION_TYPE_CI;
    case ClientSessionType::kLsp:
      return pb::SESSION_TYPE_LSP;
  }
  return std::nullopt;
}

std::optional<pb::SessionScope> ToScope(CheckScope scope) {
  switch (scope) {
    case CheckScope::kAll:
      return pb::SESSION_SCOPE_ALL;
    case CheckScope::kSecurity:
      return pb::SESSION_SCOPE_SECURITY;
  }
  return std::nullopt;
}

// Builds a consumer that reads a stream to its end and keeps only the last message. A stream
// without messages gives a default Response, so the status has to be checked before the message is
// used.
template <typename Response>
Client::Consumer<Response> DrainStream() {
  return [](grpc::ClientContext*,
            grpc::ClientReaderInterface<Response>& reader) {
    // Two variables, because last is assigned only after a successful Read; the final, failing
    // Read cannot disturb it.
    Response response;
    Response last;
    while (reader.Read(&response)) last = response;
    return std::pair<grpc::Status, Response>(reader.Finish(), std::move(last));
  };
}

// Resolves the leading part of the path that exists and only normalizes the rest, so a file that
// is yet to be created is accepted. Other file system errors throw.
std::string WeaklyCanonical(const std::string& path) {
  return std::filesystem::weakly_canonical(path).string();
}

pb::StartRequest MakeStartRequest(const ClientOptions& options) {
  pb::StartRequest request;
  if (options.filter) request.set_filter(*options.filter);
  request.set_format_only(options.format_only);
  CLI_LOG(info, "upstream is set to {}",
          options.upstream ? *options.upstream : std::string("'null'"));
  if (options.upstream) request.set_upstream(*options.upstream);
  request.set_verbose(options.verbose);
  // Sent independently of upstream, so a request can carry both an upstream and the wish to skip
  // it.
  request.set_skip_upstream(options.all);
  request.set_cache_enabled(options.cache);
  request.set_sample_size(options.sample);
  if (options.action_timeout_ms) {
    request.set_action_timeout_ms(*options.action_timeout_ms);
  }
  request.set_force(options.force);
  request.set_num_jobs(SessionJobs(options, base::UsableProcessors()));
  request.set_show_existing(options.show_existing);
  request.set_index(options.index);
  if (options.index_file) request.set_index_file(options.index_file->string());
  if (options.commit_ref) request.set_commit_ref(*options.commit_ref);
  if (options.client_id) request.set_client_id(*options.client_id);
  // The token, series, upload id and replace flag travel only when upload is on; otherwise the
  // whole submessage stays absent.
  if (options.upload) {
    pb::StartRequest::UploadOptions* upload = request.mutable_upload_options();
    upload->set_api_token(options.token);
    upload->set_series_name(options.series);
    if (options.upload_id) upload->set_upload_id(*options.upload_id);
    upload->set_replace(options.replace);
  }
  if (auto type = ToSessionType(options.session_type)) {
    request.set_session_type(*type);
  }
  if (auto scope = ToScope(options.scope)) request.set_scope(*scope);
  if (options.htl_factories_path) {
    request.set_htl_factories_path(
        WeaklyCanonical(*options.htl_factories_path));
  }
  if (options.dump_factories_path) {
    request.set_dump_factories_path(
        WeaklyCanonical(*options.dump_factories_path));
  }
  // The array ends with a null pointer, and environ itself can be null after clearenv, hence both
  // tests.
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first equals sign only: "A=b=c" becomes name "A" with value "b=c". Without
    // one, find returns npos, substr takes the whole entry as the name, and the value stays unset.
    const size_t equals = text.find('=');
    pb::StartRequest::EnvironmentVariable* variable =
        request.add_environment_variables();
    variable->set_name(std::string(text.substr(0, equals)));
    if (equals != std::string_view::npos) {
      variable->set_value(std::string(text.substr(equals + 1)));
    }
  }
  for (const std::string& glob : options.ignore) request.add_path_ignores(glob);
  return request;
}

}  // namespace

// An explicit job count wins and is returned unchecked, even 0. Otherwise the count comes from the
// processors, and a count of zero or less gives 1.
uint32_t SessionJobs(const ClientOptions& options, long usable_processors) {
  if (options.jobs) return *options.jobs;
  // Linters are processor-bound child processes, but each job also spends
  // part of its time in the daemon, preparing the run and reading its
  // output, and many runs are short: half again as many jobs as the
  // processors this process may use keeps them busy (measured: a cold check
  // of 10,000 files on 6 processors took 10% less time than with 6 jobs,
  // and no less with 12). The daemon still starts no more processes at once
  // than there are processors.
  if (usable_processors <= 0) return 1;
  // Converted only after the test above, since a negative count would wrap to a huge unsigned one.
  const auto processors = static_cast<uint32_t>(usable_processors);
  // Integer division rounds the extra half down: 6 processors give 9 jobs, 5 give 7, and 1 gives
  // 1.
  return processors + processors / 2;
}

Client::StreamConsumers Client::SilentConsumers() {
  return {.start = DrainStream<pb::StartResponse>(),
          .lint = DrainStream<pb::LintResponse>()};
}

// Lends the stub without passing ownership; the reference is valid only while the client lives.
internal::ClientStub& GetStubHolder(Client& client) { return *client.stub_; }

// Blocks until the start consumer returns. If the status is rejected by an exception, the
// destructor does not run, so no End is sent for this client.
Client::Client(std::shared_ptr<grpc::Channel> channel,
               const ClientOptions& options, StreamConsumers consumers)
    : channel_(std::move(channel)),
      stub_(std::make_unique<internal::ClientStub>(
          internal::ClientStub{pb::LintService::NewStub(channel_)})),
      options_(options),
      start_consumer_(std::move(consumers.start)),
      lint_consumer_(std::move(consumers.lint)),
      lint_reads_landing_states_(consumers.lint_reads_landing_states) {
  // Declared before the reader so that it is destroyed after it; a call's context must outlive the
  // call.
  std::unique_ptr<grpc::ClientContext> context = MakeContext();
  const pb::StartRequest request = MakeStartRequest(options_);
  std::unique_ptr<grpc::ClientReaderInterface<pb::StartResponse>> reader =
      stub_->stub->Start(context.get(), request);
  // The consumer must drain the stream and call Finish itself, because the status it returns
  // decides whether the session counts as started.
  auto [status, last] = start_consumer_(context.get(), *reader);
  // Without a session every later call would act on session 0.
  Check(status);
  session_id_ = last.session_id();
  CLI_LOG(debug, "Client initialized; session ID is {}", session_id_);
}

Client::~Client() {
  // Passing false only looks at the state and does not start connecting. A channel that is not
  // ready, an idle one included, gets no End call, so destruction does not wait for a daemon that
  // is gone.
  if (channel_ && stub_ && stub_->stub &&
      channel_->GetState(/*try_to_connect=*/false) == GRPC_CHANNEL_READY) {
    pb::EndRequest request;
    request.set_session_id(session_id_);
    request.set_skip_usage_tracking(skip_usage_tracking_);
    pb::EndResponse response;
    std::unique_ptr<grpc::ClientContext> context = MakeContext();
    // Best effort: the session ends with the daemon anyway.
    static_cast<void>(stub_->stub->End(context.get(), request, &response));
  }
}

// Makes a new context each time because gRPC allows a ClientContext to serve one call only.
std::unique_ptr<grpc::ClientContext> Client::MakeContext() const {
  auto context = std::make_unique<grpc::ClientContext>();
  context->AddMetadata("lint-user-agent", options_.user_agent);
  return context;
}

Client::CheckListResult Client::CheckList() {
  pb::CheckListRequest request;
  request.set_session_id(session_id_);
  pb::CheckListResponse response;
  // The temporary context lives until the end of the full expression, which covers the whole
  // blocking call.
  Check(stub_->stub->CheckList(MakeContext().get(), request, &response));
  CheckListResult result;
  for (const pb::CheckListQueryResult& linter : response.linters()) {
    // Indexing creates the linter's entry even when it has no file types, so it still appears,
    // with an empty map. A linter listed twice is merged, and a file type repeated within it keeps
    // the last count.
    std::map<std::string, uint64_t>& counts = result[linter.name()];
    for (const pb::FileTypeCount& count : linter.file_type_counts()) {
      counts[count.name()] = count.num_files();
    }
  }
  return result;
}

pb::QueueResponse Client::QueuePaths(const std::vector<std::string>& paths) {
  pb::QueueRequest request;
  request.set_session_id(session_id_);
  request.set_force(options_.force);
  for (const std::string& path : paths) {
    request.mutable_paths_filter()->add_paths(path);
  }
  // An empty list still names the paths choice.
  request.mutable_paths_filter();
  pb::QueueResponse response;
  Check(stub_->stub->Queue(MakeContext().get(), request, &response));
  return response;
}

pb::QueueResponse Client::QueueEverything() {
  pb::QueueRequest request;
  request.set_session_id(session_id_);
  request.set_force(options_.force);
  request.set_everything(true);
  pb::QueueResponse response;
  Check(stub_->stub->Queue(MakeContext().get(), request, &response));
  return response;
}

pb::QueueResponse Client::QueueChanged() {
  pb::QueueRequest request;
  request.set_session_id(session_id_);
  request.set_force(options_.force);
  request.set_changed(true);
  pb::QueueResponse response;
  Check(stub_->stub->Queue(MakeContext().get(), request, &response));
  return response;
}

// The caller owns the context, so it can cancel the run from another thread. It must be a context
// no call has used yet.
void Client::Lint(grpc::ClientContext& context) {
  pb::LintRequest request;
  request.set_session_id(session_id_);
  // Every consumer handed to the client merges status changes.
  request.set_status_changes(true);
  // The flag is inverted: a consumer that reads landing states makes this false.
  request.set_without_landing_states(!lint_reads_landing_states_);
  std::unique_ptr<grpc::ClientReaderInterface<pb::LintResponse>> reader =
      stub_->stub->Lint(&context, request);
  // The final status is dropped, so a failed or cancelled run returns just like a finished one;
  // only the consumer sees the difference.
  static_cast<void>(lint_consumer_(&context, *reader));
}

// Returns nullopt when the daemon has no prompt to offer, which is what ends the loop in Format.
// The filter becomes two flags: kWithAutofix sets the first, kNone the second, and any other value
// neither.
std::optional<Client::Diagnostic> Client::GetCurrentDiagnostic(
    PromptFilter filter) {
  pb::GetCurrentDiagnosticRequest request;
  request.set_session_id(session_id_);
  request.set_skip_without_autofix(filter == PromptFilter::kWithAutofix);
  request.set_discard_all(filter == PromptFilter::kNone);
  pb::GetCurrentDiagnosticResponse response;
  Check(stub_->stub->GetCurrentDiagnostic(MakeContext().get(), request,
                                          &response));
  if (!response.has_prompt()) return std::nullopt;
  const pb::DiagnosticPrompt& prompt = response.prompt();
  Diagnostic diagnostic;
  // Keeps the order of the response, since a fix is later chosen by its position.
  for (const pb::AutofixText& text : prompt.autofixes()) {
    Autofix autofix;
    for (const std::string& path : text.paths())
      autofix.paths.emplace_back(path);
    autofix.diff = text.diff();
    diagnostic.autofixes.push_back(std::move(autofix));
  }
  diagnostic.diagnostic = prompt.diagnostic();
  diagnostic.linter = prompt.linter();
  diagnostic.path = prompt.path();
  diagnostic.formatter = prompt.formatter();
  diagnostic.not_applicable = prompt.not_applicable();
  return diagnostic;
}

// The request names no diagnostic, only the session and a fix index, so which diagnostic is meant
// depends on the session's state in the daemon.
void Client::Apply(uint32_t index) {
  pb::ApplyRequest request;
  request.set_session_id(session_id_);
  request.set_index(index);
  pb::ApplyResponse response;
  Check(stub_->stub->Apply(MakeContext().get(), request, &response));
}

void Client::Discard() {
  pb::DiscardRequest request;
  request.set_session_id(session_id_);
  pb::DiscardResponse response;
  Check(stub_->stub->Discard(MakeContext().get(), request, &response));
}

// If the response carries no state, mutable_state creates an empty one, so the caller gets a
// default message.
pb::LandingState Client::GetLandingState() {
  pb::GetLandingStateResponse response;
  GetLandingState(response);
  // Moved, not copied: it holds every finding and lint action.
  return std::move(*response.mutable_state());
}

void Client::GetLandingState(pb::GetLandingStateResponse& response) {
  pb::GetLandingStateRequest request;
  request.set_session_id(session_id_);
  Check(stub_->stub->GetLandingState(MakeContext().get(), request, &response));
}

// Sends only the session id; the token and series went out with the Start request.
std::string Client::UploadResults() {
  pb::UploadResultsRequest request;
  request.set_session_id(session_id_);
  pb::UploadResultsResponse response;
  Check(stub_->stub->UploadResults(MakeContext().get(), request, &response));
  return response.success_message();
}

// Carries no session id, which is why the session type is sent again here.
std::string Client::FormatBuffer(const std::string& path,
                                 const std::string& buffer) {
  pb::FormatBufferRequest request;
  request.set_path(path);
  request.set_buffer(buffer);
  if (auto type = ToSessionType(options_.session_type)) {
    request.set_session_type(*type);
  }
  pb::FormatBufferResponse response;
  Check(stub_->stub->FormatBuffer(MakeContext().get(), request, &response));
  return response.buffer();
}

// The order matters: paths are queued before Lint runs, and diagnostics are fetched after its
// stream has been consumed. Each round then settles one diagnostic before asking for the next.
void Client::Format(const std::vector<std::string>& paths) {
  static_cast<void>(QueuePaths(paths));
  std::unique_ptr<grpc::ClientContext> context = MakeContext();
  Lint(*context);
  while (std::optional<Diagnostic> diagnostic = GetCurrentDiagnostic()) {
    CLI_LOG(err, "{} - {}", diagnostic->linter, diagnostic->path);
    // A diagnostic marked not applicable is discarded even if it has fixes. Otherwise the first
    // fix is taken: with two on offer, index 0 is applied and the second is not tried.
    if (diagnostic->autofixes.empty() || diagnostic->not_applicable) {
      Discard();
    } else {
      Apply(0);
    }
  }
}

// Sends no session id, and its plain context lacks the lint-user-agent metadata that MakeContext
// adds.
void Client::SetPausedBackgroundLinting(bool paused) {
  pb::SetPausedBackgroundLintingRequest request;
  request.set_is_paused(paused);
  pb::SetPausedBackgroundLintingResponse response;
  grpc::ClientContext context;
  Check(stub_->stub->SetPausedBackgroundLinting(&context, request, &response));
}

}  // namespace torvy::cli::lint
