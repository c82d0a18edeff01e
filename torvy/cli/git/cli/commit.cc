// `commit`: stages every change of the work tree, runs the pre-commit
// actions and commits with git's configured identity, in process through
// libgit2.
#include <fmt/format.h>
#include <git2.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/cli/actions/hooks/git_hooks.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/git/cli/ask.h"
#include "torvy/cli/git/cli/git_commands.h"
#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::git {
namespace {

namespace fs = std::filesystem;

struct SignatureDeleter {
  void operator()(git_signature* p) const { git_signature_free(p); }
};
using SignaturePtr = std::unique_ptr<git_signature, SignatureDeleter>;

constexpr unsigned kIndexBits =
    GIT_STATUS_INDEX_NEW | GIT_STATUS_INDEX_MODIFIED |
    GIT_STATUS_INDEX_DELETED | GIT_STATUS_INDEX_RENAMED |
    GIT_STATUS_INDEX_TYPECHANGE;

// The state files of one merge, revert or cherry-pick, which the commit that
// concludes it ends; a rebase, a bisect or a series of picks goes on.
constexpr const char* kOperationFiles[] = {
    "MERGE_HEAD", "MERGE_MSG",        "MERGE_MODE",  "AUTO_MERGE",
    "SQUASH_MSG", "CHERRY_PICK_HEAD", "REVERT_HEAD",
};

// Whether the e-mail's domain (all after its first "@") is one of `domains`,
// compared exactly; an empty list approves everything. Prints the refusal.
bool EmailAllowed(
    context::AppContext& context, std::string_view email,
    const google::protobuf::RepeatedPtrField<std::string>& domains) {
  if (domains.empty()) return true;
  const size_t at = email.find('@');
  if (at == std::string_view::npos) {
    base::PrintError(context.out.stream(), context.color,
                     "Your git configured email '{}' is not a valid email "
                     "address",
                     email);
    return false;
  }
  const std::string_view domain = email.substr(at + 1);
  for (const std::string& allowed : domains) {
    if (allowed == domain) return true;
  }
  base::PrintError(context.out.stream(), context.color,
                   "Your git configured email '{}' does not match an approved "
                   "domain for this repo",
                   email);
  return false;
}

// Large-file storage keeps such files out of the object store through its
// filter, which libgit2 cannot run; staging them here would store them raw.
bool IsLfsManaged(GitClient& client, const std::string& path) {
  const source_control::AttributeValue filter =
      client.GetAttribute(0, path, "filter");
  const auto* value = filter ? std::get_if<std::string>(&*filter) : nullptr;
  return value != nullptr && *value == "lfs";
}

// The size git would store, in whole kilobytes: a link counts as the text it
// holds, so a dangling one is measured too.
uintmax_t SizeInKilobytes(const fs::path& file) {
  struct stat info {};
  if (lstat(file.c_str(), &info) != 0) {
    throw base::ErrnoException("lstat", file.c_str(), errno);
  }
  return static_cast<uintmax_t>(info.st_size) / 1024;
}

bool ConfirmLargeFile(context::AppContext& context, const std::string& path,
                      uintmax_t kilobytes) {
  bool answer = false;
  Ask(context, answer,
      fmt::format("{} is {}kb, are you sure you want to commit this file", path,
                  kilobytes));
  return answer;
}

// The entry's letter once staged: "S" already staged, "A" added, "D"
// removed, "M" otherwise; nothing when the entry stays out.
std::optional<char> Stage(context::AppContext& context, GitClient& client,
                          git_index* index, const git_status_entry& entry,
                          const std::string& path, uint32_t threshold_kb) {
  if (IsLfsManaged(client, path)) {
    base::PrintStyled(context.color, stderr, base::kWarningStyle,
                      "Skipping LFS-managed file: {}\n", path);
    return std::nullopt;
  }
  if ((entry.status & kIndexBits) != 0) return 'S';
  if ((entry.status & GIT_STATUS_WT_DELETED) != 0) {
    Check(git_index_remove_bypath(index, path.c_str()));
    return 'D';
  }
  if ((entry.status & GIT_STATUS_WT_NEW) != 0) {
    if (threshold_kb != 0) {
      const fs::path file =
          fs::path(git_repository_workdir(client.repository())) / path;
      const uintmax_t kilobytes = SizeInKilobytes(file);
      if (kilobytes > threshold_kb &&
          !ConfirmLargeFile(context, path, kilobytes)) {
        return std::nullopt;
      }
    }
    Check(git_index_add_bypath(index, path.c_str()));
    return 'A';
  }
  Check(git_index_add_bypath(index, path.c_str()));
  return 'M';
}

int CollectMergeHead(const git_oid* id, void* payload) {
  static_cast<std::vector<git_oid>*>(payload)->push_back(*id);
  return 0;
}

// HEAD, then for a merge the commits being merged, as git records them.
std::vector<CommitPtr> Parents(GitClient& client) {
  git_repository* repository = client.repository();
  std::vector<git_oid> ids(1);
  Check(git_reference_name_to_id(&ids[0], repository, "HEAD"));
  if (git_repository_state(repository) == GIT_REPOSITORY_STATE_MERGE) {
    Check(git_repository_mergehead_foreach(repository, CollectMergeHead, &ids));
  }
  std::vector<CommitPtr> parents;
  for (const git_oid& id : ids) parents.push_back(client.LookupCommit(id));
  return parents;
}

void EndConcludedOperation(git_repository* repository) {
  const fs::path git_dir = git_repository_path(repository);
  for (const char* name : kOperationFiles) {
    std::error_code ignored;
    fs::remove(git_dir / name, ignored);
  }
}

}  // namespace

int RunCommit(context::AppContext& context, const CommandRunner& runner,
              const CommitOptions& options) {
  std::FILE* out = context.out.stream();
  GitClient client(fs::current_path());
  git_repository* repository = client.repository();

  git_signature* signature_raw = nullptr;
  if (git_signature_default(&signature_raw, repository) < 0) {
    base::PrintError(out, context.color,
                     "Your git 'email' and 'name' are not propertly "
                     "configured");
    return 1;
  }
  SignaturePtr signature(signature_raw);

  // Checked before the configuration, which a bare repository cannot hold.
  if (git_repository_is_bare(repository) == 1) {
    base::PrintError(out, context.color, "Cannot commit to bare repository");
    return 1;
  }
  const auto config = context.GetTorvyConfigPb();
  const auto& git_config = config->repo().git();
  if (!EmailAllowed(context, signature->email,
                    git_config.allowed_user_email_domains())) {
    return 1;
  }

  git_index* index_raw = nullptr;
  Check(git_repository_index(&index_raw, repository));
  IndexPtr index(index_raw);

  git_status_options status_options;
  Check(git_status_options_init(&status_options, GIT_STATUS_OPTIONS_VERSION));
  status_options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  status_options.flags =
      GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
  git_status_list* list_raw = nullptr;
  Check(git_status_list_new(&list_raw, repository, &status_options));
  StatusListPtr list(list_raw);

  std::map<std::string, char> summary;
  const size_t count = git_status_list_entrycount(list.get());
  for (size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    const git_diff_delta* delta = entry->head_to_index != nullptr
                                      ? entry->head_to_index
                                      : entry->index_to_workdir;
    const std::string path = delta->old_file.path;
    if (std::optional<char> letter =
            Stage(context, client, index.get(), *entry, path,
                  git_config.new_files_warning_threshold_kb())) {
      summary[path] = *letter;
    }
  }
  if (summary.empty()) {
    base::PrintSuccess(out, context.color, "Already up-to-date.");
    return 0;
  }
  Check(git_index_write(index.get()));

  if (!options.no_verify) {
    actions::GitHooksCallbackOptions hook;
    hook.hook = "pre-commit";
    // The index's own path: a linked work tree or a submodule has no
    // ".git/index" of its own.
    hook.env.emplace_back("GIT_INDEX_FILE", git_index_path(index.get()));
    // Every pre-commit action runs, as from git's own hook: an action's
    // interactive setting defaults to false, so leaving those out would let
    // through commits that the repository's checks block.
    hook.skip_non_interactive = false;
    if (actions::GitHooksCallback(context, runner, hook, "") != 0) return 1;
  }

  // The actions may have staged fixes of their own.
  Check(git_index_read(index.get(), /*force=*/1));
  git_oid tree_id;
  Check(git_index_write_tree(&tree_id, index.get()));
  git_tree* tree_raw = nullptr;
  Check(git_tree_lookup(&tree_raw, repository, &tree_id));
  TreePtr tree(tree_raw);

  const std::vector<CommitPtr> parents = Parents(client);
  std::vector<const git_commit*> parent_pointers;
  for (const CommitPtr& parent : parents)
    parent_pointers.push_back(parent.get());
  git_oid commit_id;
  Check(git_commit_create(&commit_id, repository, "HEAD", signature.get(),
                          signature.get(), "utf-8", options.message.c_str(),
                          tree.get(), parent_pointers.size(),
                          parent_pointers.data()));

  base::PrintSuccess(out, context.color, "Committed {} files", summary.size());
  base::PrintMessage(out, "------------------");
  for (const auto& [path, letter] : summary) {
    base::PrintMessage(out, "{} {}", letter, path);
  }
  EndConcludedOperation(repository);
  return 0;
}

}  // namespace torvy::cli::git
