/*
 * Checks the pull and push reports against fixed samples of git's output, and the five commands as
 * whole command lines. The two report tests need no repository: each table row goes through the
 * printing function into a temporary file, and the text read back must match exactly. The fixture
 * builds a repository with one commit, makes it the current directory, redirects the context's
 * output to a file and records the usage events. Its directory change affects the whole process,
 * so code running at the same time in that process would see it too.
 */
#include "torvy/cli/git/cli/git_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/mixpanel/service.h"
#include "torvy/cli/segment/service.h"
#include "torvy/cli/source_control/git_test_util.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli::git {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What `print` writes to the stream it is given.
template <typename F>
std::string Printed(F print) {
  // `print` writes through a stdio stream, which may still hold text in its buffer when it
  // returns. Without the flush, that text could be missing from what `ReadAll` gives back.
  base::File out = base::File::TempFile();
  print(out.stream());
  std::fflush(out.stream());
  return out.ReadAll();
}

std::string Summary(int exit_code, std::string_view std_out,
                    std::string_view std_err) {
  return Printed([&](std::FILE* out) {
    PrintPullSummary(out, 0, exit_code, std_out, std_err);
  });
}

// In the fast-forward row, the line " 1 file changed, 1 insertion(+)" contains " changed, " and is
// printed with its own leading blank, hence two blanks after the mark. Reading stops there, so the
// later " 3 files changed, later" never shows. In the diverged row the hint line is unknown and
// prints "Pull failed." before the fatal line is recognised and ends the report.
TEST(PrintPullSummaryTest, ClassifiesGitsOutput) {
  struct Case {
    const char* label;
    int exit_code;
    std::string std_out;
    std::string std_err;
    std::string printed;
  } cases[] = {
      {"fast-forward", 0,
       "Updating 1..2\nFast-forward\n a.txt | 1 +\n 1 file changed, 1 "
       "insertion(+)\n 3 files changed, later\n",
       "", "✔  1 file changed, 1 insertion(+)\n"},
      {"up to date", 0, "Already up to date.\n", "", "✔ Already up-to-date.\n"},
      // Only the spelling with blanks is recognised.
      {"hyphens", 0, "Already up-to-date.\n", "", "✔ Up to date\n"},
      {"nothing said", 0, "", "", "✔ Up to date\n"},
      {"no upstream", 1, "",
       "There is no tracking information for the current branch.\n"
       "Please specify which branch you want to merge with.\n",
       "✖ This branch has no upstream branch set, did you mean to merge?\n"},
      {"diverged", 128, "",
       "hint: Diverging branches can't be fast-forwarded\n"
       "fatal: Not possible to fast-forward, aborting.\n",
       "✖ Pull failed.\n"
       "✖ Local and remote branches have diverged, merge instead.\n"},
      {"unreachable", 128, "",
       "fatal: 'x' does not appear to be a git repository\n"
       "fatal: Could not read from remote repository.\n\nPlease make sure\n",
       "✖ Pull failed.\n"
       "✖ Could not access remote repository. Make sure your connection is "
       "good.\n"},
      // One line per unknown line, the last one without a line feed too;
      // the success texts of standard output do not count after a failure.
      {"unknown lines", 1, "Already up to date.\n", "error: a\nerror: b\nc",
       "✖ Pull failed.\n✖ Pull failed.\n✖ Pull failed.\n"},
      {"silent failure", 1, "", "", ""},
  };
  for (const Case& c : cases) {
    // `EXPECT_EQ` lets the loop go on after a mismatch, so the label is what tells which row
    // failed.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Summary(c.exit_code, c.std_out, c.std_err), c.printed);
  }
}

std::string PushReport(int exit_code, std::string_view std_out,
                       std::string_view std_err) {
  return Printed([&](std::FILE* out) {
    // The link rows depend on this host: a remote line must contain it as well as "/pull" to be
    // taken for a pull-request link.
    PrintPushReport(out, 0, exit_code, std_out, std_err, "https://code.test");
  });
}

// In the sections row, "hint:" without text still prints its heading, because an empty line is
// stored for it. The info section has five pieces: the empty line, "Please make sure", the empty
// piece after the last line feed of standard error, the one empty piece that empty standard output
// gives, and the empty piece after the bucket's own last line feed.
TEST(PrintPushReportTest, ClassifiesGitsOutput) {
  struct Case {
    const char* label;
    int exit_code;
    std::string std_out;
    std::string std_err;
    std::string printed;
  } cases[] = {
      {"pushed", 0,
       "To ../o.git\n*\tHEAD:refs/heads/main\t[new branch]\nDone\n", "",
       "✔ Push complete\n"},
      {"up to date", 0,
       "To ../o.git\n=\tHEAD:refs/heads/main\t[up to date]\nDone\n", "",
       "✔ Already up-to-date\n"},
      {"behind", 1,
       "To ../o.git\n!\tHEAD:refs/heads/main\t[rejected] (non-fast-forward)\n",
       "error: failed to push some refs to '../o.git'\n"
       "hint: Updates were rejected because the tip of your current branch is "
       "behind\nhint: its remote counterpart.\n",
       "✖ Your branch has diverged from its remote counterpart, please merge "
       "or force push\n"},
      // The blanks around the link go; the remote's other lines are not
      // shown.
      {"pull-request link", 0, "",
       "remote: \nremote: Create a pull request:\n"
       "remote:   https://code.test/o/n/pull/new/topic        \nTo ../o.git\n",
       "To create a pull request for this branch, visit:\n"
       "\thttps://code.test/o/n/pull/new/topic\n✔ Push complete\n"},
      // Another host's link, or the host without "/pull", is no link.
      {"other host", 0, "",
       "remote: https://elsewhere.test/o/n/pull/new/topic\n"
       "remote: https://code.test/o/n\n",
       "✔ Push complete\n"},
      {"sections", 128, "",
       "fatal: 'x' does not appear to be a git repository\n"
       "fatal: Could not read from remote repository.\n\nPlease make sure\n"
       "remote: hidden\nhint:\n",
       "fatal:\n\n 'x' does not appear to be a git repository\n"
       " Could not read from remote repository.\n \n"
       "hint:\n\n \n \n"
       "info:\n\n \n Please make sure\n \n \n \n"
       "✖ Push failed\n"},
      // Up to date is read last and wins.
      {"up to date wins", 1, "=\tHEAD:refs/heads/main\t[up to date]",
       "hint: the tip of your current branch is behind\n",
       "✔ Already up-to-date\n"},
      {"error section", 1, "", "error: src refspec HEAD does not match any",
       "error:\n\n src refspec HEAD does not match any\n \n"
       "info:\n\n \n \n✖ Push failed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(PushReport(c.exit_code, c.std_out, c.std_err), c.printed);
  }
}

// Keeps the product-analytics events.
class RecordingSender : public mixpanel::SendInterface {
 public:
  explicit RecordingSender(std::shared_ptr<std::vector<std::string>> events)
      : events_(std::move(events)) {}
  void Enqueue(const mixpanel::proto::v1::Message& message) override {
    // Messages of other kinds are dropped, so the list holds event names only.
    if (message.has_event()) events_->push_back(message.event().event());
  }

 private:
  // Shared with the fixture, whose `events_` is declared after `context_` and so is destroyed
  // before it. This share keeps the list valid for as long as the sender exists.
  std::shared_ptr<std::vector<std::string>> events_;
};

// Answers both configuration getters with the same default `TorvyConfig`, so the tests do not
// depend on a configuration file.
class ConfiguredContext : public context::AppContext {
 public:
  ConfiguredContext()
      : AppContext(nullptr, context::RunMode::kClient,
                   context::RepoKind::kNone) {}
  std::shared_ptr<const TorvyConfig> GetTorvyConfigPb(bool) override {
    return config_;
  }
  std::shared_ptr<const TorvyConfig> GetTorvyConfigPb() override {
    return config_;
  }

 private:
  std::shared_ptr<const TorvyConfig> config_ = std::make_shared<TorvyConfig>();
};

class GitCommandsTest : public ::testing::Test {
 protected:
  GitCommandsTest() : previous_dir_(std::filesystem::current_path()) {
    // From here on the context prints into the temporary file, and `output_` holds the context's
    // former output until the destructor swaps them back.
    std::swap(context_.out, output_);
    context_.color = 0;
    repo_.Write("a.txt", "a\n");
    repo_.CommitAll("first");
    // `RunPush` opens its repository from the current path and the git child starts there as well,
    // so this is what directs the commands at the temporary repository.
    std::filesystem::current_path(repo_.path());
    context_.telemetry = std::make_shared<telemetry::Telemetry>(
        telemetry::TelemetrySetup{.telemetry_enabled = true},
        telemetry::SenderFactories{
            .product =
                [this](base::TelemetryMode) {
                  return std::make_unique<RecordingSender>(events_);
                },
            .event =
                [](base::TelemetryMode) {
                  return std::make_unique<segment::NoopSender>();
                }});
  }
  ~GitCommandsTest() override {
    // The destructor body runs before the members are destroyed, so the process has left the
    // repository's directory by the time `repo_` goes away.
    std::filesystem::current_path(previous_dir_);
    std::swap(context_.out, output_);
  }

  // Parses and runs one command line; returns the exit code it stored.
  int Run(std::vector<std::string> args) {
    CLI::App root("", "torvy");
    // A start value that none of the expected results uses: if no command stores its exit code,
    // the comparison fails instead of passing by chance.
    int exit_code = -1;
    SetupCli(context_, runner_, root, exit_code);
    // The program name takes the place of `argv[0]`. It has to go in before the pointers are
    // collected, since inserting moves the strings and would leave earlier pointers dangling.
    args.insert(args.begin(), "torvy");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    root.parse(static_cast<int>(argv.size()), argv.data());
    return exit_code;
  }

  std::filesystem::path previous_dir_;
  source_control::testing::TempRepo repo_;
  ConfiguredContext context_;
  base::File output_ = base::File::TempFile();
  std::shared_ptr<std::vector<std::string>> events_ =
      std::make_shared<std::vector<std::string>>();
  // Any command line a hook hands to the runner counts as successful.
  CommandRunner runner_ = [](context::AppContext&, int, char**) { return 0; };
};

TEST_F(GitCommandsTest, EachReturningCommandReportsOneEventNamedAfterIt) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{"branch"}, 0},
      // git's own failures are results, not errors of the command.
      {{"pull"}, 1},               // the branch has no upstream
      {{"clone"}, 128},            // no repository named
      {{"commit", "-m", "x"}, 1},  // no identity in git's configuration
      {{"push"}, 1},               // no remote
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    // The list lives as long as the fixture; uncleared, the "pull" row would find both "branch"
    // and "pull".
    events_->clear();
    EXPECT_EQ(Run(c.args), c.exit_code);
    // `ElementsAre` with one name demands exactly one event, so a command that reports twice fails
    // as well as one that reports nothing.
    EXPECT_THAT(*events_, ElementsAre(c.args.front()));
  }
}

}  // namespace
}  // namespace torvy::cli::git
