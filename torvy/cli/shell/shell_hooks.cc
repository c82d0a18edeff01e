/*
 * Works out how PATH must change when a shell enters or leaves a repository, and adds the commands
 * around that to the command line. RunShellHooks() builds the wanted directory list with
 * ToolsDirList(), compares it through ComputeTransition() with the list the shell loaded last, and
 * prints statements for the shell to evaluate. A committed torvy.yaml counts only with an approval
 * that AllowPathAdd() stored earlier. Between runs, state lives in an environment variable of the
 * shell and in the approval file in the cache.
 */
#include "torvy/cli/shell/shell_hooks.h"

#include <absl/strings/str_replace.h>
#include <fmt/format.h>
#include <git2.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "torvy/base/blake3.h"
#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/shell/detect.h"
#include "torvy/cli/shell/hooks.h"

namespace torvy::cli::shell_hooks {
namespace {

namespace fs = std::filesystem;

// Holds the list last put in front of PATH, so that the next run can take exactly that text out
// again. Unset or empty means that nothing is loaded.
constexpr std::string_view kToolsDirVariable = "TORVY_SHELL_HOOKS_TOOLS_DIR";

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A PATH entry the shell takes as one directory, wherever it is entered.
bool UsablePathEntry(std::string_view entry) {
  return !entry.empty() && entry.front() == '/' &&
         entry.find_first_of(":\n\r") == std::string_view::npos;
}

constexpr std::string_view kPathAddKey = "cli.shell_hooks.path_add";

// The entries of `file`'s cli.shell_hooks.path_add as written; nothing when
// the file or the key is missing. An entry that is not a scalar ends the
// list there, reported on `err`.
std::optional<std::vector<std::string>> ReadPathAdd(const fs::path& file,
                                                    std::FILE* err) {
  std::error_code error;
  if (!fs::exists(file, error)) return std::nullopt;
  std::vector<std::string> entries;
  try {
    const YAML::Node document = YAML::Load(base::ReadRegularFile(file));
    // Looked up step by step: a missing key is no error, a scalar on the
    // way is.
    const YAML::Node cli = document["cli"];
    if (!cli) return std::nullopt;
    const YAML::Node hooks = cli["shell_hooks"];
    if (!hooks) return std::nullopt;
    const YAML::Node path_add = hooks["path_add"];
    // A path_add that is no sequence is treated like a missing one, without a message.
    if (!path_add || !path_add.IsSequence()) return std::nullopt;
    for (const YAML::Node& element : path_add) {
      if (!element.IsDefined() || !element.IsScalar()) {
        throw std::runtime_error(
            "Unexpected entry in torvy config under cli -> shell_hooks -> "
            "path_add");
      }
      entries.push_back(element.as<std::string>());
    }
  } catch (const std::exception& e) {
    std::fputs(
        fmt::format("Failed to parse torvy config: {}\n", e.what()).c_str(),
        err);
  }
  // Entries read before a failure are kept: [/a, {b: c}, /d] gives /a alone. A file that cannot be
  // parsed gives an empty list rather than nullopt, so callers test for both.
  return entries;
}

// Whether git tracks `relative` in the repository at `root`: a committed
// file is the repository's word, not the user's. Outside git nothing is
// committed; an unreadable index counts as tracking everything.
bool TrackedByGit(const fs::path& root, const std::string& relative) {
  // libgit2 counts its initialisations, so this one is paired with the shutdown at the end, which
  // each path through the function reaches.
  git_libgit2_init();
  bool tracked = false;
  git_repository* repository = nullptr;
  if (git_repository_open(&repository, root.c_str()) == 0) {
    git_index* index = nullptr;
    tracked = true;
    if (git_repository_index(&index, repository) == 0) {
      // The index is asked, not the last commit, so a file that is staged but not yet committed
      // counts as tracked too.
      tracked = git_index_get_bypath(index, relative.c_str(), 0) != nullptr;
      git_index_free(index);
    }
    git_repository_free(repository);
  }
  git_libgit2_shutdown();
  return tracked;
}

// Identifies the list as written, before ${workspace} is replaced. Order matters, so a reordered
// list needs a new approval.
std::string PathAddDigest(const std::vector<std::string>& entries) {
  base::Blake3 hasher;
  for (const std::string& entry : entries) {
    hasher.Update(entry);
    // Marks the end of each entry: without it "ab", "c" and "a", "bc" would hash alike. The length
    // is given because a plain "\0" would make an empty view.
    hasher.Update(std::string_view("\0", 1));
  }
  return hasher.HexDigest(32);
}

// One file per repository, keyed by its root. It lies in the cache and not in the work tree, so
// that a commit does not carry its own approval.
fs::path ApprovalFile(const fs::path& root) {
  return config::GetCacheDir() / "shell-hooks" / "allowed" /
         context::RepoCacheKey(root);
}

bool Approved(const fs::path& root, const std::vector<std::string>& entries) {
  try {
    std::error_code error;
    const fs::path file = ApprovalFile(root);
    if (!fs::is_regular_file(file, error)) return false;
    // The line break belongs to the comparison, as AllowPathAdd() writes it after the digest. Any
    // difference in the list, and any error on the way, means not approved.
    return base::ReadRegularFile(file, 1024) == PathAddDigest(entries) + "\n";
  } catch (const std::exception&) {
    return false;
  }
}

// Inside the repository's managed tool directory (the checked link into the
// cache), links resolved, with no ".." on the way.
bool InsideToolsDir(const std::string& entry,
                    const std::optional<fs::path>& tools_dir) {
  if (!tools_dir) return false;
  const fs::path path(entry);
  for (const fs::path& part : path) {
    // Refused before links are resolved, because ".." behind a link can lead somewhere other than
    // the text suggests.
    if (part == "..") return false;
  }
  std::error_code error;
  const fs::path target = fs::canonical(*tools_dir, error);
  if (error) return false;
  // The tool directory itself must exist for canonical(), but an entry may name a subdirectory
  // that is not there yet, which weakly_canonical() accepts.
  const fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return false;
  // Compared by path component, not by character: against /c/tools, the entry /c/tools/x runs
  // through the whole target and is inside, while /c/toolsmith already differs at the second name.
  // The directory itself counts as inside.
  const auto [end, ignored] = std::mismatch(target.begin(), target.end(),
                                            resolved.begin(), resolved.end());
  return end == target.end();
}

void RunShellHooks(const std::string& target) {
  // DetectShell() looks at SHELL first, so a target given on the command line decides whose syntax
  // is printed.
  if (!target.empty()) setenv("SHELL", target.c_str(), 1);
  try {
    const fs::path root = context::DetectRepoTarget(fs::current_path()).root;
    std::error_code error;
    // symlink_status() does not follow the link, so a .torvy that is a link with a missing target
    // still counts as a repository.
    const bool in_repository =
        fs::exists(fs::symlink_status(root / ".torvy", error));
    // Notes about the configuration are shown only when the environment
    // changes, not at every prompt.
    char* notes_text = nullptr;
    size_t notes_size = 0;
    std::FILE* notes = open_memstream(&notes_text, &notes_size);
    const std::string wanted =
        ToolsDirList(root, RepositoryToolsDir(root), notes ? notes : stderr);
    // The buffer and its size are valid only after the stream is closed or flushed, so this comes
    // before they are read; the buffer then belongs to the caller and is freed below. If the
    // stream could not be opened, the notes went straight to stderr and noted stays empty.
    if (notes) std::fclose(notes);
    const std::string noted =
        notes_text ? std::string(notes_text, notes_size) : "";
    std::free(notes_text);
    const shell::ShellSet shells;
    const shell::Shell& shell = *shell::DetectShell(shells);
    const Transition transition = ComputeTransition(
        EnvOrEmpty("PATH"), EnvOrEmpty(kToolsDirVariable.data()), wanted,
        in_repository);
    // An empty message means that nothing changes. Standard output then stays empty, and the shell
    // has nothing to evaluate.
    if (!transition.message.empty()) {
      std::fputs(noted.c_str(), stderr);
      std::fputs((transition.message + "\n").c_str(), stderr);
      const std::string text = shell.ExportStatements(transition.changes);
      if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    // The shell evaluates standard output: errors go to standard error.
    std::fputs(fmt::format("torvy: {}\n", e.what()).c_str(), stderr);
    // Thrown from inside the handler, so it leaves the function and the success below is not
    // reached.
    base::ThrowCliRuntimeError(1);
  }
  // Ends the run while the command line is parsed, with success and no
  // further output.
  base::ThrowCliSuccess("CallForShellHooks");
}

}  // namespace

// Accepts the tools link only when it points to the very cache directory that belongs to this
// repository and release type. A link to any other place gives nullopt, so it does not reach PATH.
std::optional<fs::path> RepositoryToolsDir(const fs::path& root) {
  const base::ReleaseType release = base::GetReleaseType();
  const fs::path link =
      root / ".torvy" / context::LinkName(context::LinkedDir::kTools, release);
  std::error_code error;
  // Reads the link's own text without resolving it further. It fails when the link is missing or
  // is a real directory, which both count as no tool directory.
  const fs::path target = fs::read_symlink(link, error);
  if (error) return std::nullopt;
  try {
    const fs::path expected = config::GetCacheDir() /
                              context::ReposFolderName(release) /
                              context::RepoCacheKey(root) /
                              context::CacheDirName(context::LinkedDir::kTools);
    if (target != expected) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // The link is returned, not its target, so PATH shows the directory inside the repository.
  return link;
}

std::string ToolsDirList(const fs::path& root,
                         const std::optional<fs::path>& tools_dir,
                         std::FILE* err) {
  // The list grows from the back: the tool directory is the last element, and each accepted entry
  // goes in front of it.
  std::string list = tools_dir ? tools_dir->native() : std::string();
  const fs::path settings = root / ".torvy";
  std::error_code error;
  // The user's own layer is user_torvy.yaml when present, else user.yaml.
  const char* user_name = fs::exists(settings / "user_torvy.yaml", error)
                              ? "user_torvy.yaml"
                              : "user.yaml";
  for (const char* name : {"torvy.yaml", user_name}) {
    const std::optional<std::vector<std::string>> entries =
        ReadPathAdd(settings / name, err);
    if (!entries || entries->empty()) continue;
    const std::string shown = fmt::format(".torvy/{}", name);
    // A committed value counts only once the user approved it, and then
    // only for directories inside the repository's tool directory.
    const bool committed = TrackedByGit(root, fmt::format(".torvy/{}", name));
    // Approval exists for torvy.yaml alone, so a user file that is tracked is ignored whatever it
    // holds. The digest is taken from the entries just read, so the list that is checked is the
    // list that is used.
    if (committed &&
        (std::string_view(name) != "torvy.yaml" || !Approved(root, *entries))) {
      std::fputs(fmt::format("torvy: ignoring {} of {}: it is committed to the "
                             "repository{}\n",
                             kPathAddKey, shown,
                             std::string_view(name) == "torvy.yaml"
                                 ? "; run `torvy shellhooks allow` to use it"
                                 : "")
                     .c_str(),
                 err);
      continue;
    }
    for (const std::string& written : *entries) {
      // Replaced before the checks, so they see the final text: a workspace path that contains ":"
      // makes the entry unusable too.
      const std::string entry =
          absl::StrReplaceAll(written, {{"${workspace}", root.native()}});
      if (!UsablePathEntry(entry)) {
        // Relative entries would follow the shell's working directory, and
        // ":" or a line break would add entries nobody wrote.
        std::fputs(fmt::format("Failed to parse torvy config: skipping "
                               "path_add entry '{}': not an absolute path "
                               "without ':' or a line break\n",
                               entry)
                       .c_str(),
                   err);
        continue;
      }
      // Only committed entries are confined to the tool directory; those from an untracked file
      // may name any absolute directory.
      if (committed && !InsideToolsDir(entry, tools_dir)) {
        std::fputs(fmt::format("torvy: skipping path_add entry '{}' of {}: "
                               "not inside the repository's tool directory "
                               ".torvy/tools\n",
                               entry, shown)
                       .c_str(),
                   err);
        continue;
      }
      // Later entries win over earlier ones, and the user's file over torvy.yaml: with the tool
      // directory /r/t, torvy.yaml listing /a, /b and the user's file listing /c, the result is
      // "/c:/b:/a:/r/t".
      list = list.empty() ? entry : entry + ":" + list;
    }
  }
  return list;
}

namespace {

// Approves the list of torvy.yaml as it stands now; the user's own files are not read. Returns 1
// when there is nothing to approve.
int AllowPathAdd(context::AppContext& context) {
  std::FILE* out = context.out.stream();
  const fs::path root = context::DetectRepoTarget(fs::current_path()).root;
  const std::optional<std::vector<std::string>> entries =
      ReadPathAdd(root / ".torvy" / "torvy.yaml", stderr);
  if (!entries || entries->empty()) {
    std::fputs(fmt::format("No {} in {} to allow.\n", kPathAddKey,
                           (root / ".torvy" / "torvy.yaml").native())
                   .c_str(),
               out);
    return 1;
  }
  const fs::path file = ApprovalFile(root);
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  // Must be the same text that Approved() rebuilds, line break included; a change on one side
  // alone would void the approvals already stored.
  base::ReplaceFileContents(file, PathAddDigest(*entries) + "\n", 0600);
  std::string text =
      fmt::format("Allowed {} of {}/.torvy/torvy.yaml until it changes:\n",
                  kPathAddKey, root.native());
  for (const std::string& entry : *entries)
    text += fmt::format("  {}\n", entry);
  text += "Only directories inside .torvy/tools are put on PATH.\n";
  std::fputs(text.c_str(), out);
  return 0;
}

}  // namespace

// Decides between four outcomes: no change, loading, swapping and unloading. A change always
// carries a message, and RunShellHooks() relies on that to tell it from no change.
Transition ComputeTransition(const std::string& path, const std::string& loaded,
                             const std::string& wanted, bool in_repository) {
  // A repository with nothing to add counts as outside: an empty entry
  // would put the working directory on PATH.
  const bool inside = in_repository && !wanted.empty();
  Transition transition;
  // Covers a prompt in an unchanged repository and one outside with nothing loaded, so repeated
  // prompts do not put the list on PATH twice.
  if (loaded == wanted || (loaded.empty() && !inside)) return transition;
  // Takes out the list together with the ":" that loading put after it: with "/r/t" loaded,
  // "/r/t:/usr/bin" becomes "/usr/bin". Swapping to "/s/t" then gives "/s/t:/usr/bin".
  const std::string without_loaded =
      loaded.empty() ? path : absl::StrReplaceAll(path, {{loaded + ":", ""}});
  const std::string name(kToolsDirVariable);
  if (!inside) {
    transition.message = "torvy: unloading";
    transition.changes["PATH"] = without_loaded;
    // No value, as opposed to an empty one, stands for removing the variable, so the next run sees
    // nothing loaded.
    transition.changes[name] = std::nullopt;
  } else {
    transition.message = loaded.empty() ? "torvy: loading environment"
                                        : "torvy: swapping environment";
    transition.changes["PATH"] = wanted + ":" + without_loaded;
    transition.changes[name] = wanted;
  }
  return transition;
}

void SetupCli(context::AppContext& context, CLI::App& root_app,
              int& exit_code) {
  base::CliCommand root(root_app);
  // Shared by the callbacks, which run after this function has returned and so keep the string
  // alive. Both commands store their target in it.
  auto target = std::make_shared<std::string>();

  base::CliCommand hooks =
      root.add_subcommand("shell-hooks", "Called by shell-hooks");
  hooks->add_option("shell-target", *target, "SHELL target to export variable");
  base::ApplyCliVisibility(hooks, base::CliVisibility::kHidden);
  // Before the frame's own callback: nothing is logged or set up.
  hooks->parse_complete_callback([target] { RunShellHooks(*target); });

  base::CliCommand group = root.add_subcommand("shellhooks", "");
  base::CliCommand install =
      group->add_subcommand("install", "Install shell hooks");
  install->add_option("shell-target", *target,
                      "SHELL target to export variable");
  // context is captured by reference here and, with exit_code, in the callback of `allow`, so both
  // must outlive the parsing of the command line.
  install->final_callback([&context, target] {
    // Has to come before InitializeHooks(), which detects the shell from SHELL to choose the
    // start-up file.
    if (!target->empty()) setenv("SHELL", target->c_str(), 1);
    const shell::ShellSet shells;
    shell::InitializeHooks(shells, context, /*force_rc=*/true);
  });
  base::CliCommand allow = group->add_subcommand(
      "allow",
      "Let this repository's committed cli.shell_hooks.path_add onto PATH");
  allow->final_callback(
      [&context, &exit_code] { exit_code = AllowPathAdd(context); });
}

}  // namespace torvy::cli::shell_hooks
