// `branch`: lists the local branches, or creates or switches to one, in
// process through libgit2.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/git/cli/ask.h"
#include "torvy/cli/git/cli/branch_format.h"
#include "torvy/cli/git/cli/git_commands.h"
#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::git {
namespace {

// Shown after an answer that does not parse as one word, before the question is put again.
constexpr std::string_view kNameHint =
    "Branch name must be a non-empty string without any spaces";

// One word, asked for until typed; an ended input ends the command.
std::string AskBranchName(context::AppContext& context) {
  std::string answer;
  Ask(context, answer, "Branch name", kNameHint);
  return answer;
}

// Filled by CollectConflict() while git_checkout_tree() runs and read by CheckOutSafely() once
// that call has refused.
struct CheckoutConflicts {
  std::vector<std::string> paths;
};

// libgit2 calls this once per colliding path. Returning 0 lets it go on to the next one, so the
// error can name them all; any other value would stop the checkout at the first. The path is
// copied into a string because libgit2 owns the pointer.
int CollectConflict(git_checkout_notify_t, const char* path,
                    const git_diff_file*, const git_diff_file*,
                    const git_diff_file*, void* payload) {
  static_cast<CheckoutConflicts*>(payload)->paths.emplace_back(path);
  return 0;
}

// Brings the work tree and index to `target` as `git switch` does: local
// changes that do not collide stay; a collision refuses with the paths
// named and changes nothing. Returns whether the switch may go on.
bool CheckOutSafely(context::AppContext& context, GitClient& client,
                    const git_object* target, const std::string& name) {
  CheckoutConflicts conflicts;
  git_checkout_options options;
  Check(git_checkout_options_init(&options, GIT_CHECKOUT_OPTIONS_VERSION));
  // The safe strategy updates only files whose content still matches the baseline, by default
  // HEAD's tree. HEAD must therefore still be on the old branch when this runs.
  options.checkout_strategy = GIT_CHECKOUT_SAFE;
  options.notify_flags = GIT_CHECKOUT_NOTIFY_CONFLICT;
  options.notify_cb = CollectConflict;
  options.notify_payload = &conflicts;
  const int result = git_checkout_tree(client.repository(), target, &options);
  // A conflict is an expected outcome with its own message, so it is picked out before Check()
  // treats the result as a failure. With a.txt and b.txt in the way, the message reads "Your local
  // changes to a.txt, b.txt would be overwritten".
  if (result == GIT_ECONFLICT) {
    std::string paths;
    for (const std::string& path : conflicts.paths) {
      if (!paths.empty()) paths.append(", ");
      paths.append(path);
    }
    base::PrintError(context.out.stream(), context.color,
                     "Your local changes to {} would be overwritten by "
                     "switching to Branch {}; commit or stash them first",
                     paths, name);
    return false;
  }
  Check(result);
  return true;
}

// Expands the typed name through the format, then creates that branch at HEAD's commit or switches
// to the existing one. Returns 1 when local changes block the switch and 0 otherwise, also when
// the branch is already current. HEAD must resolve to a commit, since both the new branch and the
// later comparison start from it.
int Checkout(context::AppContext& context, GitClient& client, std::string name,
             const std::string& format) {
  std::FILE* out = context.out.stream();
  if (!format.empty()) {
    // The lookup below uses the expanded name, so with "feat/${BRANCH_NAME}" typing "Login" finds
    // or creates "feat/login".
    name = ExpandBranchFormat(out, context.color, format, name,
                              /*satisfied=*/false);
  }
  git_repository* repository = client.repository();
  git_oid head_id;
  Check(git_reference_name_to_id(&head_id, repository, "HEAD"));
  CommitPtr head_commit = client.LookupCommit(head_id);

  git_reference* found = nullptr;
  const int lookup =
      git_branch_lookup(&found, repository, name.c_str(), GIT_BRANCH_LOCAL);
  // Not found is the signal to create, so it is handled before Check() sees the result. The new
  // branch points at HEAD's own commit, which means files and index already fit it and no checkout
  // is needed.
  if (lookup == GIT_ENOTFOUND) {
    git_reference* created = nullptr;
    Check(git_branch_create(&created, repository, name.c_str(),
                            head_commit.get(), /*force=*/0));
    ReferencePtr branch(created);
    base::PrintSuccess(out, context.color,
                       "Created new branch {} and switched to it", name);
    client.SetHead(git_reference_name(branch.get()));
    return 0;
  }
  Check(lookup);
  ReferencePtr branch(found);

  git_reference* head_reference = nullptr;
  Check(git_repository_head(&head_reference, repository));
  ReferencePtr head(head_reference);
  // Full reference names are compared. With a detached HEAD, git_repository_head() gives a
  // reference named "HEAD", which equals no "refs/heads/..." name, so the switch goes ahead.
  if (std::strcmp(git_reference_name(head.get()),
                  git_reference_name(branch.get())) == 0) {
    base::PrintSuccess(out, context.color, "Already on Branch {}", name);
    return 0;
  }

  // Moving HEAD alone would leave the old branch's files behind, and the
  // next commit would record them on this branch.
  git_object* peeled = nullptr;
  Check(git_reference_peel(&peeled, branch.get(), GIT_OBJECT_COMMIT));
  ObjectPtr target(peeled);
  // Two branches on the same commit share one tree, so only HEAD has to move. Otherwise the files
  // come first: if they cannot be replaced, the command ends with HEAD still on the old branch.
  if (!git_oid_equal(git_object_id(target.get()), &head_id) &&
      !CheckOutSafely(context, client, target.get(), name)) {
    return 1;
  }
  base::PrintSuccess(out, context.color, "Switched to Branch {}", name);
  client.SetHead(git_reference_name(branch.get()));
  return 0;
}

// The text of the format around ${BRANCH_NAME}, expanded; both empty when
// the format has no such token.
std::pair<std::string, std::string> NameAffixes(context::AppContext& context,
                                                const std::string& format) {
  // Each token is recorded as the positions of its "$" and its "}". In "feat/${BRANCH_NAME}-x"
  // these are 5 and 18, so the prefix is the first 5 characters, "feat/", and the suffix starts at
  // 19, "-x".
  std::FILE* out = context.out.stream();
  std::map<BranchFormatToken, std::pair<size_t, size_t>> tokens;
  size_t position = 0;
  while (position < format.size()) {
    const size_t open = format.find("${", position);
    if (open == std::string::npos) break;
    const size_t close = format.find('}', open + 2);
    if (close == std::string::npos) {
      PrintBranchFormatMismatch(out, context.color);
      ThrowBadBranchFormat();
    }
    const BranchFormatToken token = ParseBranchFormatToken(
        out, context.color,
        std::string_view(format).substr(open + 2, close - open - 2));
    tokens[token] = {open, close};
    position = close + 1;
  }
  const auto name = tokens.find(BranchFormatToken::kBranchName);
  if (name == tokens.end()) return {};
  // The two pieces are cut without the name token, so they are expanded as satisfied; otherwise
  // they would be refused for lacking it. Expansion also lower-cases them, which makes "Team/"
  // match the "team/login" that Checkout() creates.
  return {ExpandBranchFormat(out, context.color,
                             format.substr(0, name->second.first), "",
                             /*satisfied=*/true),
          ExpandBranchFormat(out, context.color,
                             format.substr(name->second.second + 1), "",
                             /*satisfied=*/true)};
}

void List(context::AppContext& context, GitClient& client,
          const BranchOptions& options, const std::string& format) {
  // The format is parsed even when all branches are wanted, so a malformed one ends the listing
  // before anything is shown.
  const auto [prefix, suffix] = NameAffixes(context, format);
  BranchIteratorPtr iterator = client.NewBranchIterator(GIT_BRANCH_LOCAL);
  while (ReferencePtr branch = client.NextBranch(iterator.get())) {
    const std::string name = client.BranchName(branch.get());
    // The typed name is a case-sensitive substring filter and applies with the all option too.
    // That option lifts only the prefix and suffix test below, which empty affixes pass for every
    // branch.
    if (!options.name.empty() && name.find(options.name) == std::string::npos) {
      continue;
    }
    if (!options.all && !(name.starts_with(prefix) && name.ends_with(suffix))) {
      continue;
    }
    if (Check(git_branch_is_head(branch.get())) == 1) {
      base::PrintStyled(context.color, context.out.stream(),
                        fmt::fg(fmt::terminal_color::green), "* {}", name);
      base::PrintMessage(context.out.stream(), "");
    } else {
      base::PrintMessage(context.out.stream(), "  {}", name);
    }
  }
}

}  // namespace

// The name has two roles: with checkout it is the branch to go to and is asked for when empty;
// without checkout it only narrows the listing and creates nothing.
int RunBranch(context::AppContext& context, const BranchOptions& options) {
  std::string name = options.name;
  if (options.checkout && name.empty()) name = AskBranchName(context);
  GitClient client(std::filesystem::current_path());
  const std::string format =
      context.GetTorvyConfigPb()->repo().git().branch_name_format();
  if (options.checkout) return Checkout(context, client, name, format);
  List(context, client, options, format);
  return 0;
}

}  // namespace torvy::cli::git
