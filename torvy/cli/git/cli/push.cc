// `push`: HEAD to a remote through the git program, after the pre-push
// actions, with git's report cut down to a few lines.
#include <git2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/console/console.h"
#include "torvy/cli/actions/hooks/git_hooks.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/git/cli/ask.h"
#include "torvy/cli/git/cli/git_commands.h"
#include "torvy/cli/git/cli/run_git.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::git {
namespace {

// Releases the strings inside the array but not the `git_strarray` itself, which is a local
// variable in `ChooseRemote`.
struct StrArrayDeleter {
  void operator()(git_strarray* p) const { git_strarray_dispose(p); }
};

// Split at every line feed: "" gives one empty piece, and a text ending in
// a line feed gives an empty last piece.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (;;) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // Must come before the `remove_prefix`: `npos + 1` wraps round to 0, nothing would be removed
    // and the loop would never end.
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

enum class PushOutcome { kNone, kUpToDate, kDiverged, kPullRequestLink };

// What `ReadPushOutput` gathers from one git run. Each text field holds its lines with a line feed
// after each, so a field is empty only when no line of its kind was seen.
struct PushOutput {
  std::string fatal;
  std::string error;
  std::string hint;
  std::string remote;
  std::string info;
  // Stays `kNone` when no known phrase turns up; the exit code alone then decides the report.
  PushOutcome outcome = PushOutcome::kNone;
  std::string link;
};

// What follows "prefix" and the one character after it (normally a blank).
std::string_view AfterPrefix(std::string_view line, std::string_view prefix) {
  // The length test also keeps `substr` in range. For a bare "hint:" the start would be 6 in a
  // text of 5 characters, which throws.
  return line.size() > prefix.size() ? line.substr(prefix.size() + 1)
                                     : std::string_view();
}

void Append(std::string& bucket, std::string_view text) {
  bucket.append(text);
  bucket.push_back('\n');
}

// Sorts standard error by line prefix, then adds standard output. A later match overwrites
// `outcome`, so the order of reading is the order of precedence: a link after the "behind" hint
// replaces `kDiverged`, and "up to date" on standard output replaces both.
PushOutput ReadPushOutput(std::string_view std_out, std::string_view std_err,
                          std::string_view code_host) {
  PushOutput output;
  for (std::string_view line : SplitLines(std_err)) {
    if (line.starts_with("fatal:")) {
      Append(output.fatal, AfterPrefix(line, "fatal:"));
    } else if (line.starts_with("error:")) {
      Append(output.error, AfterPrefix(line, "error:"));
    } else if (line.starts_with("hint:")) {
      const std::string_view text = AfterPrefix(line, "hint:");
      Append(output.hint, text);
      // Lines are searched one at a time, so the phrase has to stand on a single line of git's
      // wrapped hint.
      if (text.find("tip of your current branch is behind") !=
          std::string_view::npos) {
        output.outcome = PushOutcome::kDiverged;
      }
    } else if (line.starts_with("remote:")) {
      std::string_view text = AfterPrefix(line, "remote:");
      Append(output.remote, text);
      // If several remote lines match, the last one supplies the link.
      if (text.find(code_host) != std::string_view::npos &&
          text.find("/pull") != std::string_view::npos) {
        output.outcome = PushOutcome::kPullRequestLink;
        // git pads the remote's lines with blanks when standard error is
        // no terminal; they are no part of the link.
        constexpr std::string_view kBlanks = " \t\r\v\f";
        // `first` cannot be `npos`, because the text contains "/pull". With two blanks before a
        // link of 36 characters, `first` is 2 and the last character is at 37, so the length is 37
        // + 1 - 2 = 36.
        const size_t first = text.find_first_not_of(kBlanks);
        output.link = std::string(
            text.substr(first, text.find_last_not_of(kBlanks) + 1 - first));
      }
    } else {
      Append(output.info, line);
    }
  }
  // Read last, so that it wins over the other outcomes.
  for (std::string_view line : SplitLines(std_out)) {
    Append(output.info, line);
    // With `--porcelain` git writes one status line per ref to standard output, such as "=", the
    // refs and "[up to date]", separated by tabs.
    if (line.find("up to date") != std::string_view::npos) {
      output.outcome = PushOutcome::kUpToDate;
    }
  }
  return output;
}

// Prints the heading, an empty line and each piece indented by one blank. As the text ends in a
// line feed, its last piece is empty and closes the section with a line holding just a blank.
void PrintSection(std::FILE* out, std::string_view name,
                  std::string_view text) {
  if (text.empty()) return;
  base::PrintMessage(out, "{}:\n", name);
  for (std::string_view piece : SplitLines(text)) {
    base::PrintMessage(out, " {}", piece);
  }
}

void PrintResult(std::FILE* out, int color, int exit_code) {
  if (exit_code != 0) {
    base::PrintError(out, color, "Push failed");
  } else {
    base::PrintSuccess(out, color, "Push complete");
  }
}

// The remote to push to, or nothing after a refusal.
std::optional<std::string> ChooseRemote(context::AppContext& context,
                                        GitClient& client) {
  std::FILE* out = context.out.stream();
  git_strarray names_raw{};
  Check(git_remote_list(&names_raw, client.repository()));
  // Owns the contents of `names_raw` until the function returns. The names are copied into
  // `remotes` first, so the result does not point into the disposed array.
  std::unique_ptr<git_strarray, StrArrayDeleter> names(&names_raw);
  std::vector<std::string> remotes(names->strings,
                                   names->strings + names->count);
  if (remotes.empty()) {
    base::PrintError(out, context.color, "No remotes found");
    return std::nullopt;
  }
  // A single remote is used whatever its name; "origin" is preferred only when there are several.
  if (remotes.size() == 1) return remotes.front();
  for (const std::string& name : remotes) {
    if (name == "origin") {
      base::PrintMessage(out, "Found {} remotes, defaulting to use {}",
                         remotes.size(), name);
      return name;
    }
  }
  base::PrintError(out, context.color,
                   "Found {} remotes, please specify which to use",
                   remotes.size());
  for (size_t i = 0; i < remotes.size(); ++i) {
    base::PrintMessage(out, "\t{}.  {}", i + 1, remotes[i]);
  }
  // The list is numbered from 1, so 0 is never a valid choice and an answer that leaves this value
  // unchanged is refused. With three remotes 1 to 3 are accepted, and 3 picks `remotes[2]`.
  unsigned choice = 0;
  Ask(context, choice, "Which remote would you like to push to? ");
  if (choice == 0 || choice > remotes.size()) {
    base::PrintError(out, context.color, "Invalid remote choice");
    return std::nullopt;
  }
  return remotes[choice - 1];
}

}  // namespace

void PrintPushReport(std::FILE* out, int color, int exit_code,
                     std::string_view std_out, std::string_view std_err,
                     std::string_view code_host) {
  const PushOutput output = ReadPushOutput(std_out, std_err, code_host);
  // Up to date and diverged end the report without looking at the exit code. The other two
  // outcomes go on to `PrintResult`, so a link can be followed by either "Push complete" or "Push
  // failed".
  switch (output.outcome) {
    case PushOutcome::kUpToDate:
      base::PrintSuccess(out, color, "Already up-to-date");
      return;
    case PushOutcome::kDiverged:
      base::PrintError(out, color,
                       "Your branch has diverged from its remote counterpart, "
                       "please merge or force push");
      return;
    case PushOutcome::kPullRequestLink:
      base::PrintMessage(out,
                         "To create a pull request for this branch, "
                         "visit:\n\t{}",
                         output.link);
      break;
    case PushOutcome::kNone:
      // What the remote's hooks said is noise here; git's own words count.
      if (exit_code != 0) {
        PrintSection(out, "fatal", output.fatal);
        PrintSection(out, "error", output.error);
        PrintSection(out, "hint", output.hint);
        PrintSection(out, "info", output.info);
      }
      break;
  }
  PrintResult(out, color, exit_code);
}

int RunPush(context::AppContext& context, const CommandRunner& runner,
            const PushOptions& options) {
  GitClient client(std::filesystem::current_path());
  const std::optional<std::string> remote = ChooseRemote(context, client);
  // `ChooseRemote` has already told the user why.
  if (!remote) return 1;
  git_remote* remote_raw = nullptr;
  Check(git_remote_lookup(&remote_raw, client.repository(), remote->c_str()));
  // Has to outlive `url`, which points into the remote object.
  RemotePtr handle(remote_raw);
  const char* url = git_remote_url(handle.get());

  if (!options.no_verify) {
    actions::GitHooksCallbackOptions hook;
    hook.hook = "pre-push";
    // The remote's name and URL are the two arguments git itself gives a pre-push hook. libgit2
    // may return a null URL, and a `std::string` must not be built from null, hence the empty
    // text.
    hook.args = {*remote, url != nullptr ? url : ""};
    // A failing action returns before git is started, so nothing has been pushed.
    if (actions::GitHooksCallback(context, runner, hook, "HEAD\n") != 0) {
      return 1;
    }
  }

  // The actions ran above, or were declined: git's own hooks never run.
  // "--" keeps a remote whose name starts with "-" from reading as an option.
  const base::ExecutionResult result =
      RunGit({"push", "--no-verify", options.force ? "--force" : "--porcelain",
              "--", *remote, "HEAD"},
             /*capture=*/true);
  // If a signal ended git the code is negative, -9 for signal 9, and since it is not 0 the report
  // treats it as a failure.
  const int exit_code = ExitCodeOf(result);
  PrintPushReport(context.out.stream(), context.color, exit_code,
                  result.std_out, result.std_err, github::WebAddress());
  return exit_code;
}

}  // namespace torvy::cli::git
