/*
 * Runs real command lines through the program's own command tree and compares the options record
 * they fill with what is expected. The fixture hangs the shared options on a command named
 * "probe"; its Run() parses one argument list and leaves the outcome in options_, ran_, fix_name_
 * and the context's output. These hold the latest run only, so a test reads them before it runs
 * again. The exit code tells the outcomes apart: 0 for success, 1 for a failed option check, 100
 * or more for a value the parser refuses.
 */
#include "torvy/cli/lint/run/check_fmt_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/cli/options_validator.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/execute.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The shared options on a test command "probe", run through the program's
// own command tree and option checks.
class SetupCliCommonTest : public ::testing::Test {
 protected:
  SetupCliCommonTest() {
    auto paths = std::make_unique<config::Paths>();
    paths->repo_root = repo_;
    // IndexFileIsTakenFromTheRepositoryRoot passes this same directory as an absolute path, so the
    // two must stay the same.
    paths->prompts_dir = scratch_.path() / "prompts";
    context_ = std::make_unique<context::AppContext>(
        std::move(paths), context::RunMode::kClient, context::RepoKind::kNone);
    // Plain output, because the tests compare messages as exact strings.
    context_->color = 0;
    // The context's own output is the process's standard output, which must
    // stay open: it is swapped out, not replaced.
    std::swap(context_->out, output_);
  }
  // After this swap the context holds its own stream again, and output_ holds the temporary file
  // of the last run.
  ~SetupCliCommonTest() override { std::swap(context_->out, output_); }

  // Runs "torvy probe ARGS..." and returns the exit code; the parsed record
  // is in options_ afterwards.
  int Run(std::vector<std::string> args, std::string_view verb = "check",
          ClientOptions initial = {}) {
    // A new file for each run, so that Output() never shows messages of an earlier one.
    context_->out = base::File::TempFile();
    // This flag lives in the context, which all runs of a test share, unlike the record below.
    // Without the reset a --ci in one table row would still be set when the next row starts.
    context_->options.ci = false;
    options_ = std::make_shared<ClientOptions>(std::move(initial));
    ran_ = false;
    // The program name and the command come first, as in a real argv. The insertion has to precede
    // the loop below, since it moves the strings whose addresses argv takes.
    args.insert(args.begin(), {"torvy", "probe"});
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which stays alive and unchanged until Execute()
    // returns.
    for (std::string& arg : args) argv.push_back(arg.data());
    const ExtraCommands probe = [this, verb](context::AppContext& context,
                                             CLI::App& root,
                                             base::OptionsValidator& validator,
                                             int& exit_code) {
      CLI::App* command = root.add_subcommand("probe", "test command");
      // The name is copied out because the option itself belongs to the command tree. An option
      // with a short and a long name reports the long one, so -y,--fix gives "--fix".
      fix_name_ = SetupCliCommon(options_, verb, context, *command, validator)
                      ->get_name();
      // The parser calls this only once it has accepted the arguments, so ran_ shows that the
      // command was really reached. An exit code of 0 does not prove that, as --help gives 0 too.
      command->callback([this, &exit_code] {
        ran_ = true;
        exit_code = 0;
      });
    };
    return Execute(*context_, static_cast<int>(argv.size()), argv.data(),
                   /*full_options=*/false, probe);
  }

  std::string Output() { return context_->out.ReadAll(); }

  // Declared before repo_, which is initialized from it; members are initialized in the order of
  // their declaration.
  base::AutoDeleteDir scratch_ = base::AutoDeleteDir::Create("options");
  fs::path repo_ = scratch_.path();
  std::unique_ptr<context::AppContext> context_;
  // Starts as a spare temporary file; from the constructor's swap to the destructor's it keeps the
  // context's original output.
  base::File output_ = base::File::TempFile();
  std::shared_ptr<ClientOptions> options_;
  // The name of the option SetupCliCommon returns.
  std::string fix_name_;
  bool ran_ = false;
};

TEST_F(SetupCliCommonTest, DefaultsWithoutOptions) {
  ASSERT_EQ(Run({}), 0);
  EXPECT_TRUE(ran_);
  const ClientOptions& o = *options_;
  EXPECT_EQ(o.user_agent, "unknown");
  EXPECT_FALSE(o.all);
  EXPECT_EQ(o.autofix_mode, AutofixMode::kPromptUser);
  EXPECT_FALSE(o.show_existing);
  EXPECT_EQ(o.diff_mode, DiffMode::kCompact);
  EXPECT_TRUE(o.cache);
  EXPECT_FALSE(o.jobs.has_value());
  EXPECT_FALSE(o.filter.has_value());
  EXPECT_FALSE(o.index_file.has_value());
  EXPECT_EQ(o.scope, CheckScope::kAll);
  EXPECT_EQ(o.sample, 0u);
  EXPECT_TRUE(o.paths.empty());
  EXPECT_TRUE(o.ignore.empty());
  // The default root is the working directory of the process, not the scratch repository of the
  // context.
  EXPECT_EQ(o.root, fs::current_path());
  EXPECT_TRUE(o.github_annotate_new_only);
  // With neither `analyze` nor `ci` set, the mode falls through to the interactive one.
  EXPECT_EQ(GetRunMode(o), RunMode::kUser);
  EXPECT_EQ(fix_name_, "--fix");
}

// Every option against the field it writes.
TEST_F(SetupCliCommonTest, EachOptionWritesItsField) {
  // Each row carries a predicate instead of an expected value, because the fields differ in type.
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const ClientOptions&)> holds;
  } cases[] = {
      {{"-a"}, [](const ClientOptions& o) { return o.all; }},
      {{"--all"}, [](const ClientOptions& o) { return o.all; }},
      {{"--show-existing"},
       [](const ClientOptions& o) { return o.show_existing; }},
      {{"--include-existing-autofixes"},
       [](const ClientOptions& o) { return o.show_existing; }},
      {{"--ignore-git-state"},
       [](const ClientOptions& o) { return o.ignore_git_state; }},
      {{"a.cc", "dir/b.py"},
       [](const ClientOptions& o) {
         // Paths are stored as typed, in order, without being joined to a root.
         return o.paths == std::vector<fs::path>{"a.cc", "dir/b.py"};
       }},
      {{"--force"}, [](const ClientOptions& o) { return o.force; }},
      {{"--diff", "FULL"},
       [](const ClientOptions& o) { return o.diff_mode == DiffMode::kFull; }},
      {{"--diff=none"},
       [](const ClientOptions& o) { return o.diff_mode == DiffMode::kNone; }},
      // The number of a listed value is accepted too.
      {{"--diff", "2"},
       [](const ClientOptions& o) { return o.diff_mode == DiffMode::kFull; }},
      {{"--scope", "Security"},
       [](const ClientOptions& o) { return o.scope == CheckScope::kSecurity; }},
      {{"--scope", "1"},
       [](const ClientOptions& o) { return o.scope == CheckScope::kSecurity; }},
      {{"--filter", "eslint,-clippy"},
       [](const ClientOptions& o) { return o.filter == "eslint,-clippy"; }},
      {{"--exclude", "a"},
       [](const ClientOptions& o) { return o.filter == "-a"; }},
      {{"--exclude", "eslint,shellcheck/SC2301"},
       [](const ClientOptions& o) {
         // Only the comma separates entries: the one with a slash gets a single "-" in front.
         return o.filter == "-eslint,-shellcheck/SC2301";
       }},
      // Both write the field; --exclude was added later, so it is kept.
      {{"--exclude", "y", "--filter", "x"},
       [](const ClientOptions& o) { return o.filter == "-y"; }},
      {{"--ignore", "docs/**/*.md", "--ignore", "*.txt"},
       [](const ClientOptions& o) {
         // A repeated --ignore appends to the list instead of replacing it.
         return o.ignore == std::vector<std::string>{"docs/**/*.md", "*.txt"};
       }},
      {{"--cache=false"}, [](const ClientOptions& o) { return !o.cache; }},
      {{"--cache"}, [](const ClientOptions& o) { return o.cache; }},
      {{"-j", "1"}, [](const ClientOptions& o) { return o.jobs == 1u; }},
      {{"--jobs", "4294967295"},
       [](const ClientOptions& o) { return o.jobs == 4294967295u; }},
      {{"--sample", "10"},
       [](const ClientOptions& o) { return o.sample == 10; }},
      {{"--upstream", "origin/dev"},
       [](const ClientOptions& o) { return o.upstream == "origin/dev"; }},
      {{"--print-failures"},
       [](const ClientOptions& o) { return o.print_failures; }},
      {{"--index"}, [](const ClientOptions& o) { return o.index; }},
      {{"--commit-ref", "HEAD~1"},
       [](const ClientOptions& o) { return o.commit_ref == "HEAD~1"; }},
      {{"--commit-ref-from-pre-push", "/tmp/in"},
       [](const ClientOptions& o) {
         return o.commit_ref_from_pre_push == "/tmp/in";
       }},
      {{"--root", "/"},
       [](const ClientOptions& o) { return o.root == fs::path("/"); }},
      {{"-r", "/"},
       [](const ClientOptions& o) { return o.root == fs::path("/"); }},
  };
  // Each row starts from a fresh record, so a field set by one row cannot make the next one pass.
  // The checks do not abort, so one bad row leaves the rest of the table running, and the trace
  // names its arguments.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), 0) << Output();
    EXPECT_TRUE(ran_);
    EXPECT_TRUE(c.holds(*options_));
  }
}

// The three options share the autofix mode, and the order on the command line decides. After "--ci
// --fix" the mode is kApplyAll and ci is false again; after "--no-fix --ci" it is kSkipAll with ci
// true.
TEST_F(SetupCliCommonTest, TheLastOfFixNoFixAndCiWins) {
  struct Case {
    std::vector<std::string> args;
    AutofixMode mode;
    bool ci;
  } cases[] = {
      {{"--no-fix", "--fix"}, AutofixMode::kApplyAll, false},
      {{"--fix", "--no-fix"}, AutofixMode::kSkipAll, false},
      {{"-y"}, AutofixMode::kApplyAll, false},
      {{"-n"}, AutofixMode::kSkipAll, false},
      {{"--ci", "--fix"}, AutofixMode::kApplyAll, false},
      {{"--no-fix", "--ci"}, AutofixMode::kSkipAll, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ClientOptions analyzing;
    // Set beforehand so that the check below can show that every row clears it; with the default
    // record it would prove nothing.
    analyzing.analyze = true;
    ASSERT_EQ(Run(c.args, "check", analyzing), 0) << Output();
    EXPECT_EQ(options_->autofix_mode, c.mode);
    EXPECT_FALSE(options_->analyze);
    // The flag is read from the context's options, since that is where --ci is recorded here.
    EXPECT_EQ(context_->options.ci, c.ci);
  }
}

TEST_F(SetupCliCommonTest, IndexFileIsTakenFromTheRepositoryRoot) {
  // The unnamed stream is destroyed at the end of the statement, so the file is written and closed
  // before the run looks for it.
  std::ofstream(repo_ / "idx") << "index";
  ASSERT_EQ(Run({"--index-file", "idx"}), 0) << Output();
  EXPECT_EQ(options_->index_file, repo_ / "idx");

  // An absolute path is kept as it is instead of being placed under the repository root.
  const fs::path absolute = scratch_.path() / "prompts";
  ASSERT_EQ(Run({"--index-file", absolute.string()}), 0) << Output();
  EXPECT_EQ(options_->index_file, absolute);
}

TEST_F(SetupCliCommonTest, MissingIndexFileEndsTheParse) {
  EXPECT_EQ(Run({"--index-file", "missing"}), 1);
  EXPECT_FALSE(ran_);
  // The message gives the path after it was joined to the repository root, not the bare "missing"
  // that was typed.
  EXPECT_EQ(Output(),
            "✖ '" + (repo_ / "missing").string() + "' does not exist\n");
}

TEST_F(SetupCliCommonTest, BadValuesAreRefusedByTheParser) {
  // The values sit just outside what is accepted: --diff takes 2 for its last mode, so 3 is one
  // too many, and --jobs starts at 1, so 0 is refused.
  const std::vector<std::string> cases[] = {
      {"--diff", "verbose"},
      {"--diff", "3"},
      {"--scope", "lint"},
      {"--jobs", "0"},
      {"-j", "-1"},
      {"--sample", "x"},
      {"--root", "/nonexistent/dir"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // CLI11 numbers its parse errors from 100 up, which separates a refusal by the parser from the
    // 1 of a failed option check.
    EXPECT_GE(Run(args), 100);
    EXPECT_FALSE(ran_);
  }
}

TEST_F(SetupCliCommonTest, ExclusionsAreReportedTogether) {
  // The last row sets three options that exclude one another and expects a line for each of the
  // three pairs, so reporting must not stop at the first conflict. Its index file is "/", a path
  // that exists; a missing one would end the run with a different message.
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"-a", "file.cc"}, "✖ --all is incompatible with explicit file paths\n"},
      {{"--index", "--commit-ref", "HEAD"},
       "✖ --index is incompatible with --commit-ref\n"},
      {{"--index", "--commit-ref-from-pre-push", "in"},
       "✖ --index is incompatible with --commit-ref-from-pre-push\n"},
      {{"--commit-ref", "HEAD", "--commit-ref-from-pre-push", "in"},
       "✖ --commit-ref is incompatible with --commit-ref-from-pre-push\n"},
      {{"--index-file", "/", "--commit-ref", "HEAD",
        "--commit-ref-from-pre-push", "in"},
       "✖ --index-file is incompatible with --commit-ref\n"
       "✖ --index-file is incompatible with --commit-ref-from-pre-push\n"
       "✖ --commit-ref is incompatible with --commit-ref-from-pre-push\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_FALSE(ran_);
    EXPECT_EQ(Output(), c.output);
  }
}

// Help goes to the process's standard output.
TEST_F(SetupCliCommonTest, HelpNamesTheVerb) {
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Run({"--help"}, "format"), 0);
  // This also ends the capture. GoogleTest allows one capture of standard output at a time, so it
  // has to come before the second CaptureStdout().
  const std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(help,
              HasSubstr("format all files instead of only changed files"));
  EXPECT_THAT(help, HasSubstr("files or directories to format (if omitted, "
                              "formats all changed files)"));
  EXPECT_THAT(help, HasSubstr("diff printing mode {none | compact | full}"));
  // --root is listed only from the hidden visibility level on.
  EXPECT_THAT(help, Not(HasSubstr("root dir of the git repository")));

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(Run({"--help"}, "check"), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("files or directories to check (if omitted, checks "
                        "all changed files)"));
}

TEST(ExcludeToFilterTest, PrefixesEveryEntry) {
  EXPECT_EQ(ExcludeToFilter("a"), "-a");
  EXPECT_EQ(ExcludeToFilter("a,b,c"), "-a,-b,-c");
  // Empty text counts as one empty entry, so the result is a lone "-" and not an empty filter.
  EXPECT_EQ(ExcludeToFilter(""), "-");
}

}  // namespace
}  // namespace torvy::cli::lint
