// FormatBuffer: formats an editor's unsaved buffer as if it were the file at
// its path, in a session of its own over a linked mirror of the repository,
// so the file on disk stays as it is.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/commit_info.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/service/service_impl.h"
#include "torvy/cli/log.h"

namespace torvy::cli::lint::internal {
namespace {

namespace fs = std::filesystem;

// Cascading formatter fixes are re-linted this many times at most.
constexpr int kMaxFormatPasses = 5;

// Every entry of the repository linked at its own path, except `path`,
// above which only real directories exist; `buffer` is written there.
base::AutoDeleteDir MakeBufferTree(const base::AbsolutePath& repo_root,
                                   const base::RelativePath& path,
                                   const std::string& buffer) {
  FileChanges changes;
  changes.added.insert(path);
  base::AutoDeleteDir tree =
      BuildShadowTree(repo_root, changes, {"", base::GetScratchRoot()});
  // Directories the repository lacks are made here; those it has are real
  // directories of the tree already, so nothing is written through a link.
  fs::create_directories(tree.path() / path.ParentPath().path());
  base::File file = base::File::Open(tree.path() / path.path(),
                                     O_WRONLY | O_CREAT | O_TRUNC, "wb");
  file.Write(buffer);
  return tree;
}

SessionOptions BufferSessionOptions(SessionType type,
                                    const base::AbsolutePath& root) {
  SessionOptions options;
  options.formatters_only = true;
  options.skip_upstream = true;
  options.cache_enabled = true;
  // Verbose sessions keep their linters' sandboxes for inspection; an
  // editor formats on every save, so none may stay behind.
  options.verbose = false;
  options.force = false;
  options.index = false;
  options.working_tree = true;
  options.sample_size = 0;
  options.show_existing = false;
  options.num_jobs = std::max(1u, std::thread::hardware_concurrency() / 2);
  options.root = root;
  options.session_type = type;
  return options;
}

// Applies every finding with exactly one fix and steps past the others;
// a fix that made later findings stale queues their files for another pass.
void AutofixPass(Runner& runner) {
  while (runner.current_findings() != nullptr) {
    const bool applied = runner.current_findings()->RenderFixes().size() == 1
                             ? runner.ApplyCurrentFinding(0)
                             : runner.SkipCurrentFinding();
    if (!applied) break;
  }
  if (runner.autofix_conflict()) {
    CLI_LOG(trace, "Found conflict in autofixes, re-linting changed files.");
    runner.QueueOverwritten();
  }
}

}  // namespace

grpc::Status LintServiceImpl::FormatBuffer(
    grpc::ServerContext* context, const pb::FormatBufferRequest* request,
    pb::FormatBufferResponse* response) {
  return HandleRpc(context, [&](Logger&) {
    const base::RelativePath path = RequestPath(request->path());
    const SessionType type = SessionTypeOf(request->session_type());
    if (app_context_.paths == nullptr) {
      throw std::runtime_error("The lint service has no repository");
    }
    const base::AbsolutePath repo_root(app_context_.paths->repo_root);
    // Declared first so that the session and its runner go before it.
    const base::AutoDeleteDir tree =
        MakeBufferTree(repo_root, path, request->buffer());
    const base::AbsolutePath tree_root(tree.path());
    const SessionOptions options = BufferSessionOptions(type, tree_root);
    auto session = std::make_shared<SessionContext>(app_context_, options);
    Runner runner(result_cache_, session, GetThreadPool(options), nullptr);
    // Queued as it stands: a buffer of a file that is new to the
    // repository exists only in the tree, where git's status cannot see it.
    runner.QueueFiles({path});
    for (int pass = 0; pass < kMaxFormatPasses; ++pass) {
      runner.Lint();
      AutofixPass(runner);
      if (!runner.HasQueuedFiles()) break;
    }
    base::File file =
        base::File::Open((tree_root / path).path(), O_RDONLY, "rb");
    response->set_buffer(file.ReadAll());
    return grpc::Status::OK;
  });
}

}  // namespace torvy::cli::lint::internal
