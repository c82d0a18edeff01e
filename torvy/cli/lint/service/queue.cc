// Filling a session's queue, and telling which linters would check it:
// Queue, Query and CheckList.
#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_set.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/service/service_impl.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::lint::internal {
namespace {

namespace fs = std::filesystem;

// Every file of the repository that the head commit's tree reports,
// whatever its status: those still on disk, and the tracked ones deleted
// from it. The status lists no link or other non-file as on disk. Sorted,
// the order the runner lints in.
source_control::Tree::StatusFiles ListRepository(SessionContext& session) {
  std::unique_ptr<source_control::Commit> head =
      session.source_control_->GetHeadCommit();
  // A repository without a first commit ends here. The exception passes through the Queue body and
  // reaches the client as an INTERNAL status.
  if (!head) throw std::runtime_error("HEAD does not name a commit");
  return head->GetTree()->ListStatusFiles();
}

// Only a regular file, as the status lists: a FIFO or a device in a
// tracked file's place is no file to lint, and reading it could block.
bool IsFileFollowingLinks(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A missing file, or a parent that is now a file (a/b where a is no longer a directory), is an
  // ordinary "no". Other errors, such as denied access, are thrown, so that a file that cannot be
  // examined is not quietly left out.
  if (error && error != std::errc::no_such_file_or_directory &&
      error != std::errc::not_a_directory) {
    throw fs::filesystem_error("Cannot read the status of a file", path, error);
  }
  return fs::is_regular_file(status);
}

// Uses symlink_status, which looks at the link itself: a link to a regular file and a dangling
// link both give true. Missing paths give false, and other errors are thrown as above.
bool IsSymlink(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error && error != std::errc::no_such_file_or_directory &&
      error != std::errc::not_a_directory) {
    throw fs::filesystem_error("Cannot read the status of a file", path, error);
  }
  return fs::is_symlink(status);
}

const std::string& LinterName(const LinterQueryResult& query) {
  return query.linter->name();
}

}  // namespace

// Fills the runner's queue from the one source the request chose. The body runs with the session's
// mutex held, so no other session call touches the runner meanwhile. The count sent back describes
// the chosen source and can be larger than the number of files queued.
grpc::Status LintServiceImpl::Queue(grpc::ServerContext* context,
                                    const pb::QueueRequest* request,
                                    pb::QueueResponse* response) {
  return HandleSessionRpc(
      context, request->session_id(), [&](Logger&, RunnerHandle& handle) {
        Runner& runner = handle.runner();
        SessionContext& session = *handle.session->session_context;
        const base::AbsolutePath& root = session.lint_context_->root();
        uint64_t count = 0;
        switch (request->choice_case()) {
          case pb::QueueRequest::CHOICE_NOT_SET:
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "Queue option was not set");
          case pb::QueueRequest::kPathsFilter: {
            std::vector<base::RelativePath> paths;
            for (const std::string& path : request->paths_filter().paths()) {
              paths.emplace_back(path);
            }
            count = runner.AddPaths(paths);
            break;
          }
          case pb::QueueRequest::kEverything: {
            source_control::Tree::StatusFiles files = ListRepository(session);
            // Torvy's own files (a cache kept in the checkout) are neither
            // checked nor counted.
            for (auto* list : {&files.present, &files.deleted}) {
              // Has to run before the count is taken, or these files would be counted.
              std::erase_if(*list, [&](const base::RelativePath& path) {
                return session.lint_context_->IsTorvyOwn(path);
              });
            }
            // Taken before the lists are moved from, as their sizes mean nothing afterwards. With
            // 10 files present and 3 deleted, one of which is back on disk, the count is 13 and 11
            // files are queued.
            count = files.present.size() + files.deleted.size();
            runner.QueueFiles(std::move(files.present));
            // Tracked files deleted from disk count but are not linted,
            // unless a file is back in their place.
            std::vector<base::RelativePath> back;
            for (base::RelativePath& file : files.deleted) {
              // Links are followed, so a link to a regular file counts as a file back in place,
              // while a directory there does not.
              if (IsFileFollowingLinks((root / file).path())) {
                back.push_back(std::move(file));
              }
            }
            runner.QueueFiles(std::move(back));
            break;
          }
          case pb::QueueRequest::kChanged: {
            // Comes first because upstream_info_ is dereferenced right after it.
            RequireUpstream(session);
            const FileChanges& changes = session.upstream_info_->files;
            std::vector<base::RelativePath> changed;
            for (const source_control::PathSet* set :
                 {&changes.added, &changes.modified}) {
              // Adds the whole set before links are skipped: 2 added and 3 modified paths with one
              // link among them give a count of 5 and 4 queued files. Only the added and modified
              // sets are read, so a deleted path is not counted here.
              count += set->size();
              for (const base::RelativePath& path : *set) {
                // A link in the working tree is not what the change holds.
                if (session.options_.working_tree &&
                    IsSymlink((root / path).path())) {
                  continue;
                }
                changed.push_back(path);
              }
            }
            runner.QueueFiles(std::move(changed));
            break;
          }
          case pb::QueueRequest::kOverwritten:
            count = runner.QueueOverwritten();
            break;
        }
        response->set_num_files(count);
        return grpc::Status::OK;
      });
}

// Lists, for each path, the linters that apply and why one of them would skip it. Sorting by path
// makes the answer independent of the order in which the runner returns its queries.
grpc::Status LintServiceImpl::Query(grpc::ServerContext* context,
                                    const pb::QueryRequest* request,
                                    pb::QueryResponse* response) {
  const uint64_t sid = request->session_id();
  return HandleSessionRpc(context, sid, [&](Logger&, RunnerHandle& handle) {
    QueriesByPath queries = handle.runner().QueryLinters(true);
    std::sort(queries.begin(), queries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [path, path_queries] : queries) {
      pb::FileQueryResult* file = response->add_files();
      file->set_file(path.string());
      for (const LinterQueryResult& query : path_queries) {
        const uint16_t state = query.linter_applies_state;
        // The state is a set of bits. The two git flags describe the file, so they are set even
        // when the linter does not apply: kIgnoredByGit alone marks the file and adds no linter,
        // while kApplies with kEmptyFile adds a linter with is_skip_empty set.
        if (state & kIgnoredByGit) file->set_is_git_ignored(true);
        if (state & kLfsFile) file->set_is_git_lfs(true);
        if ((state & kApplies) == 0) continue;
        pb::FileQueryResult::LinterResult* linter = file->add_linters();
        linter->set_linter(LinterName(query));
        linter->set_is_torvy_ignored((state & kIgnoredByConfig) != 0);
        linter->set_is_skip_empty((state & kEmptyFile) != 0);
        linter->set_is_skip_too_large((state & kTooLarge) != 0);
      }
    }
    return ClientGoneEnds(*context, sid);
  });
}

// Adds up file counts per linter and file group. The nested std::map keeps both levels sorted by
// name, so equal input gives an equal answer.
grpc::Status LintServiceImpl::CheckList(grpc::ServerContext* context,
                                        const pb::CheckListRequest* request,
                                        pb::CheckListResponse* response) {
  const uint64_t sid = request->session_id();
  return HandleSessionRpc(context, sid, [&](Logger&, RunnerHandle& handle) {
    absl::flat_hash_set<std::pair<std::string, base::RelativePath>> counted;
    std::map<std::string, std::map<std::string, uint64_t>> counts;
    for (const auto& [path, path_queries] :
         handle.runner().QueryLinters(false)) {
      for (const LinterQueryResult& query : path_queries) {
        // A linter with several commands on one path counts it once.
        if (!counted.emplace(LinterName(query), query.path).second) continue;
        counts[LinterName(query)][query.file_group_name] += query.num_files;
      }
    }
    for (const auto& [linter, by_type] : counts) {
      pb::CheckListQueryResult* result = response->add_linters();
      result->set_name(linter);
      for (const auto& [type, files] : by_type) {
        pb::FileTypeCount* count = result->add_file_type_counts();
        count->set_name(type);
        count->set_num_files(files);
      }
    }
    return ClientGoneEnds(*context, sid);
  });
}

// Run at the end of a query, when the client may have hung up while it was computed; the session
// is then cancelled and dropped. The caller still holds the session's mutex, which is fine because
// HandleSessionRpc keeps its own shared_ptr, so the erased session outlives the lock on it.
grpc::Status LintServiceImpl::ClientGoneEnds(grpc::ServerContext& context,
                                             uint64_t session_id) {
  if (!context.IsCancelled()) return grpc::Status::OK;
  CancelSession(session_id);
  EraseSession(session_id);
  return grpc::Status(grpc::StatusCode::CANCELLED, kClientGone);
}

}  // namespace torvy::cli::lint::internal
