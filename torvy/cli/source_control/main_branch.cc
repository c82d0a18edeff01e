/*
 * Finds the repository's main branch and fills in the repository details that the configuration
 * leaves open. SetRepoConfig stores the configuration, deriving remote, host, owner and name from
 * the remote's fetch URL where it can; GetTorvyBranch later reads the stored configuration to pick
 * a reference and strips it to the branch's own name. Both public methods hold mutex_ throughout,
 * while the helpers take no lock themselves. References travel between the helpers as raw pointers
 * that the receiver must free.
 */
#include "torvy/cli/source_control/main_branch.h"

#include <fmt/format.h>
#include <git2.h>
#include <re2/re2.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/source_control/git_source_control.h"
#include "torvy/cli/source_control/log.h"

namespace torvy::cli::source_control {
namespace {

// The fetch URL of remote `name` with the longest matching
// url.<base>.insteadOf prefix rewritten, as git and git_remote_lookup give
// it; none when the remote has no URL. Read from the configuration itself:
// libgit2 1.5 leaks a PCRE2 match block (megabytes) for every configuration
// entry its remote lookup tests against a pattern, once per session of a
// long-lived daemon.
std::optional<std::string> RemoteFetchUrl(git_repository* repository,
                                          const std::string& name) {
  // The snapshot keeps the URL and the rewrite rules read below consistent with each other, even
  // if the configuration changes meanwhile.
  git_config* raw_config = nullptr;
  if (git_repository_config_snapshot(&raw_config, repository) != 0) {
    return std::nullopt;
  }
  std::unique_ptr<git_config, decltype(&git_config_free)> config(
      raw_config, &git_config_free);
  git_buf value = GIT_BUF_INIT;
  const std::string key = "remote." + name + ".url";
  if (git_config_get_string_buf(&value, config.get(), key.c_str()) != 0) {
    git_buf_dispose(&value);
    return std::nullopt;
  }
  std::string url(value.ptr, value.size);
  git_buf_dispose(&value);

  git_config_iterator* raw_iterator = nullptr;
  // Without an iterator the rules cannot be read, and the URL is returned as configured.
  if (git_config_iterator_new(&raw_iterator, config.get()) != 0) return url;
  std::unique_ptr<git_config_iterator, decltype(&git_config_iterator_free)>
      iterator(raw_iterator, &git_config_iterator_free);
  constexpr std::string_view kUrlSection = "url.";
  // Lower case because libgit2 normalises section and variable names; the base between them keeps
  // its case.
  constexpr std::string_view kInsteadOf = ".insteadof";
  std::string best_base;
  size_t best_length = 0;
  git_config_entry* entry = nullptr;
  while (git_config_next(&entry, iterator.get()) == 0) {
    const std::string_view entry_name = entry->name;
    // The length test requires a base that is not empty. "url.insteadof" has 13 characters, not
    // more than 4 + 10, and is skipped although it passes both the prefix and the suffix test,
    // which share its dot.
    if (entry->value == nullptr ||
        entry_name.size() <= kUrlSection.size() + kInsteadOf.size() ||
        !entry_name.starts_with(kUrlSection) ||
        !entry_name.ends_with(kInsteadOf)) {
      continue;
    }
    const std::string_view prefix = entry->value;
    // Being strictly longer, the first of two equally long prefixes wins, and an empty prefix
    // never matches.
    if (prefix.size() > best_length &&
        std::string_view(url).starts_with(prefix)) {
      best_length = prefix.size();
      // Copied, since the entry is valid only until the next call of git_config_next.
      best_base = std::string(entry_name.substr(
          kUrlSection.size(),
          entry_name.size() - kUrlSection.size() - kInsteadOf.size()));
    }
  }
  if (best_length == 0) return url;
  return best_base + url.substr(best_length);
}

constexpr std::string_view kRemotesPrefix = "refs/remotes/";
constexpr std::string_view kHeadsPrefix = "refs/heads/";

// A direct reference to the branch `spec` names, following symbolic
// references; null when there is none.
git_reference* ResolveBranch(git_repository* repository,
                             const std::string& spec) {
  git_object* object = nullptr;
  git_reference* reference = nullptr;
  // Yields an object even for a plain commit id, but then no reference, so an id counts as no
  // branch. The object is not needed and is freed in either case.
  const int result =
      git_revparse_ext(&object, &reference, repository, spec.c_str());
  git_object_free(object);
  if (result != 0 || reference == nullptr) {
    git_reference_free(reference);
    return nullptr;
  }
  // refs/remotes/origin/HEAD is usually symbolic and leads to, say, refs/remotes/origin/main.
  // Resolving gives a new reference, so the symbolic one is freed whether that succeeds or not.
  if (git_reference_type(reference) == GIT_REFERENCE_SYMBOLIC) {
    git_reference* resolved = nullptr;
    const int resolve_result = git_reference_resolve(&resolved, reference);
    git_reference_free(reference);
    return resolve_result == 0 ? resolved : nullptr;
  }
  return reference;
}

// Cuts "refs/heads/" or "refs/remotes/<remote>/" off a full name and keeps slashes in the rest:
// refs/remotes/origin/feature/x gives "feature/x". Any other reference, such as a tag, throws.
std::string GetOwnName(const std::string& full_name,
                       git_repository* repository) {
  if (full_name.starts_with(kRemotesPrefix)) {
    git_buf remote = {nullptr, 0, 0};
    // The remote's name is asked for rather than cut at the next slash, because it may contain
    // slashes itself.
    git::Check(git_branch_remote_name(&remote, repository, full_name.c_str()));
    const std::string prefix =
        fmt::format("refs/remotes/{}/", std::string(remote.ptr, remote.size));
    git_buf_dispose(&remote);
    return full_name.substr(prefix.size());
  }
  if (full_name.starts_with(kHeadsPrefix)) {
    return full_name.substr(kHeadsPrefix.size());
  }
  throw git::Exception(
      fmt::format("reference '{}' is neither a local nor a remote branch.",
                  full_name),
      GIT_ERROR_INVALID);
}

}  // namespace

// Returns a reference the caller must free, and takes no lock: GetTorvyBranch calls it with the
// mutex held. A configured branch is the only one tried; otherwise the remote's HEAD, main and
// master come first, then the local main and master.
git_reference* GetTorvyBranchReference(GitSourceControl& source_control,
                                       const RepoConfig& repo_config) {
  git_repository* repository = source_control.repository();
  if (!repo_config.torvy_branch.empty()) {
    SOURCE_CONTROL_LOG(debug, "Using torvy branch {}",
                       repo_config.torvy_branch);
    if (git_reference* reference =
            ResolveBranch(repository, repo_config.torvy_branch)) {
      return reference;
    }
    // No fallback to the candidates below, so a mistyped setting is reported instead of quietly
    // replaced by another branch.
    base::ThrowUserException(
        "torvy_branch '{}' configured in .torvy/torvy.yaml does not exist",
        repo_config.torvy_branch);
  }

  // Without a remote configured or detected, the conventional one.
  const std::string remote = repo_config.torvy_primary_remote.empty()
                                 ? "origin"
                                 : repo_config.torvy_primary_remote;
  SOURCE_CONTROL_LOG(debug, "Getting the remote using '{}'", remote);
  const std::array<std::string, 3> remote_candidates = {
      fmt::format("refs/remotes/{}/HEAD", remote),
      fmt::format("refs/remotes/{}/main", remote),
      fmt::format("refs/remotes/{}/master", remote)};
  for (const std::string& candidate : remote_candidates) {
    if (git_reference* reference = ResolveBranch(repository, candidate)) {
      return reference;
    }
  }
  for (const char* local : {"main", "master"}) {
    git_reference* reference = nullptr;
    // Takes the short name, unlike the candidates above, which are spelled out in full.
    if (git_branch_lookup(&reference, repository, local, GIT_BRANCH_LOCAL) ==
        0) {
      return reference;
    }
  }
  base::ThrowUserException(
      "Unable to detect a torvy branch such as 'main'. Checked the following "
      "- {}, {}, {}, main, master. See {} for more information",
      remote_candidates[0], remote_candidates[1], remote_candidates[2],
      kRepoConfigDocsUrl);
}

std::string GitSourceControl::GetTorvyBranch() {
  std::lock_guard lock(mutex_);
  // Owns the reference until the return, which is needed because git_reference_name points into
  // it.
  git::ReferencePtr reference(GetTorvyBranchReference(*this, repo_config_));
  return GetOwnName(git_reference_name(reference.get()), repository_);
}

void GitSourceControl::SetRepoConfig(RepoConfig repo_config) {
  // The URL is an output of this method: callers leave it empty, and it is filled in below.
  PRECONDITION(repo_config.remote_url.empty());
  std::lock_guard lock(mutex_);
  // All three parts must be given to skip the detection. If only one or two are, a recognised URL
  // overwrites them as well.
  if (!repo_config.host.empty() && !repo_config.owner.empty() &&
      !repo_config.name.empty()) {
    repo_config_ = std::move(repo_config);
    return;
  }
  const std::string remote_name = repo_config.torvy_primary_remote.empty()
                                      ? "origin"
                                      : repo_config.torvy_primary_remote;
  const std::optional<std::string> url =
      RemoteFetchUrl(repository_, remote_name);
  // Without a URL there is nothing to derive, and the configuration is stored as given, with the
  // remote's name still empty if it was.
  if (!url) {
    repo_config_ = std::move(repo_config);
    return;
  }
  repo_config.torvy_primary_remote = remote_name;
  // User information is redacted before the URL is stored, and the matching below works on the
  // redacted form.
  repo_config.remote_url = base::RedactUrlUserInfo(*url);

  static const RE2 kSuffix(R"((\.git)*/?$)");
  static const RE2 kUrlForm(
      R"(^(ssh|git|http|https|ftp|ftps)://([^/]*?@)?([^/]*)/(.+)/([^/]+))");
  // The form without a scheme, as in git@host:owner/name; here the part up to "@" is required.
  static const RE2 kScpForm(R"(^([^/]*?@)([^/]*):(.+)/([^/]+))");
  std::string trimmed = repo_config.remote_url;
  RE2::Replace(&trimmed, kSuffix, "");
  std::string scheme, user, host, owner, name;
  // When neither form matches, remote and URL are still stored, and host, owner and name stay as
  // the caller gave them.
  if (RE2::FullMatch(trimmed, kUrlForm, &scheme, &user, &host, &owner, &name) ||
      RE2::FullMatch(trimmed, kScpForm, &user, &host, &owner, &name)) {
    repo_config.host = std::move(host);
    repo_config.owner = std::move(owner);
    repo_config.name = std::move(name);
    SOURCE_CONTROL_LOG(trace,
                       "repo config auto-detected: host={}, owner={}, name={}",
                       repo_config.host, repo_config.owner, repo_config.name);
  }
  repo_config_ = std::move(repo_config);
}

}  // namespace torvy::cli::source_control
