// A lint run end to end on a real repository: queueing, discovery in
// batches, the lint tasks of the real result cache on a worker pool, and
// collection with ignore directives, the --filter selection, discards,
// failed tasks and unsupported linters.
#include "torvy/cli/lint/runner/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/lint/runner/runner_testing.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using source_control::testing::Git;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

constexpr char kUnquoted[] = "#!/bin/sh\necho $1\n";
constexpr char kUnformatted[] = "int  main( ){return 0;}\n";

// Flattens issues to "file:line code", such as "a.sh:2 SC2086", in the order the state holds them.
// Unformatted files are a separate list and do not appear here.
std::vector<std::string> IssueTexts(const LandingState& state) {
  std::vector<std::string> out;
  for (const auto& issue : state.issues) {
    out.push_back(issue.file.string() + ":" + std::to_string(issue.line) + " " +
                  issue.code);
  }
  return out;
}

class LintRunTest : public testing::RunnerTest {};

// Covers the whole path from AddPaths to the landing state with three linters, then a second Lint
// on the same runner to show what accumulates and what is drained.
TEST_F(LintRunTest, LintsQueuedFilesAndDirectoriesThroughTheCache) {
  Write("a.sh", kUnquoted);
  Write("dir/b.sh", kUnquoted);
  Write("un.cc", kUnformatted);
  Write("other.py", "bad\n");
  Git(repo_, {"add", "-A"});
  Git(repo_, {"commit", "-q", "-m", "files"});
  Write("dir/c.py", "ok\nbad\n");  // untracked, still queued
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();

  const std::vector<base::RelativePath> paths = {"a.sh", "dir", "un.cc",
                                                 "missing.sh"};
  // The directory expands to its two files and the missing path adds nothing, so a.sh, dir/b.sh,
  // dir/c.py and un.cc make four.
  EXPECT_EQ(runner.AddPaths(paths), 4u);
  EXPECT_THAT(RunnerTestPeer::State(runner).to_lint_,
              UnorderedElementsAre("a.sh", "dir/b.sh", "dir/c.py", "un.cc"));

  runner.Lint();
  EXPECT_THAT(
      Keys(RunnerTestPeer::State(runner).current_results_),
      UnorderedElementsAre("shellcheck:lint a.sh", "shellcheck:lint dir/b.sh",
                           "words:lint dir/c.py", "clang-format:format un.cc"));
  EXPECT_THAT(Findings("words", "dir/c.py"), ElementsAre("dir/c.py:2 BAD"));
  ASSERT_NE(RunnerTestPeer::State(runner).htl_result_, nullptr);
  EXPECT_THAT(
      IssueTexts(RunnerTestPeer::State(runner).htl_result_->landing_state),
      UnorderedElementsAre("a.sh:2 SC2086", "dir/b.sh:2 SC2086",
                           "dir/c.py:2 BAD"));
  // The formatter's result lands here, which is why un.cc has a query among the current results
  // but no entry in the issue list above.
  ASSERT_EQ(RunnerTestPeer::State(runner)
                .htl_result_->landing_state.unformatted_files.size(),
            1u);
  EXPECT_EQ(RunnerTestPeer::State(runner)
                .htl_result_->landing_state.unformatted_files[0]
                .file,
            base::RelativePath("un.cc"));
  // Lint drains to_lint_ but leaves queued_paths_ alone, so the latter keeps growing over the
  // runner's life: four paths now, five after the second run.
  EXPECT_THAT(RunnerTestPeer::State(runner).to_lint_, IsEmpty());
  EXPECT_EQ(RunnerTestPeer::State(runner).queued_paths_.size(), 4u);
  EXPECT_EQ(RunnerTestPeer::State(runner).analytics_.files_checked_, 4u);
  EXPECT_EQ(RunnerTestPeer::State(runner).analytics_.LintActions().size(), 4u);
  EXPECT_NE(RunnerTestPeer::State(runner).current_findings_, nullptr);

  // A second run on another file keeps the first run's results.
  Queue({"other.py"});
  runner.Lint();
  // Four results from the first run plus words on other.py. The earlier files were not queued
  // again, so their results must have been carried over.
  EXPECT_EQ(RunnerTestPeer::State(runner).current_results_.size(), 5u);
  EXPECT_THAT(Findings("words", "other.py"), ElementsAre("other.py:1 BAD"));
  EXPECT_EQ(RunnerTestPeer::State(runner).analytics_.files_checked_, 5u);
  EXPECT_EQ(RunnerTestPeer::State(runner).queued_paths_.size(), 5u);
}

// The third spelling, ./a.py, has to normalize to the same path as the other two. If it did not,
// files_checked_ and the lint actions would each show an extra entry.
TEST_F(LintRunTest, PathQueuedTwiceIsLintedAndCountedOnce) {
  Write("a.py", "bad\n");
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  Queue({"a.py", "a.py", "./a.py"});
  runner.Lint();
  EXPECT_EQ(RunnerTestPeer::State(runner).analytics_.files_checked_, 1u);
  ASSERT_EQ(RunnerTestPeer::State(runner).analytics_.LintActions().size(), 1u);
  EXPECT_THAT(Keys(RunnerTestPeer::State(runner).current_results_),
              ElementsAre("words:lint a.py"));
}

// One bad entry must stop the run before a.py is linted, and the failed Lint must leave the queue
// as it was, with no results and no landing state.
TEST_F(LintRunTest, QueuedRootFailsBeforeAnyLinting) {
  Write("a.py", "bad\n");
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  Queue({"a.py", "."});
  try {
    runner.Lint();
    FAIL() << "linted a queue holding the root";
  } catch (const base::GslException& e) {
    EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("Precondition"));
  }
  // The matcher checks order: "." stands first although it was queued second, so the queue does
  // not keep the order of insertion here.
  EXPECT_THAT(RunnerTestPeer::State(runner).to_lint_, ElementsAre(".", "a.py"));
  EXPECT_EQ(RunnerTestPeer::State(runner).queued_paths_.size(), 2u);
  EXPECT_THAT(RunnerTestPeer::State(runner).current_results_, IsEmpty());
  EXPECT_EQ(RunnerTestPeer::State(runner).htl_result_, nullptr);
}

// A run with nothing to lint still goes through collection: htl_result_ is set and merely holds no
// issues. Contrast the failing runs in this suite, which leave it null.
TEST_F(LintRunTest, EmptyQueueStillCollectsAndHoldsTheLine) {
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  runner.Lint();
  ASSERT_NE(RunnerTestPeer::State(runner).htl_result_, nullptr);
  EXPECT_THAT(RunnerTestPeer::State(runner).htl_result_->landing_state.issues,
              IsEmpty());
  EXPECT_EQ(RunnerTestPeer::State(runner).current_findings_, nullptr);
  EXPECT_THAT(RunnerTestPeer::State(runner).pending_results_, IsEmpty());
}

// Discovery cuts the queue into chunks of 1,024 paths, numbers the batches
// from 0, closes the channel and marks its progress job done.
TEST_F(LintRunTest, DiscoverySendsBatchesOfAtMost1024Paths) {
  for (int i = 0; i < 2500; ++i) Write(fmt::format("f{:04}.py", i), "x\n");
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  for (int i = 0; i < 2500; ++i) Queue({fmt::format("f{:04}.py", i)});

  BatchChannel channel;
  // Called directly on the test's thread, with no consumer yet, so the channel has to take all
  // three batches without blocking. The loop below then drains it and ends when Pop returns an
  // empty optional.
  runner.ScanFilesystem(channel, "HEAD");
  std::vector<size_t> sizes;
  std::vector<uint64_t> numbers;
  while (std::optional<Batch> batch = channel.Pop()) {
    sizes.push_back(batch->queries.size());
    numbers.push_back(batch->execution->execution_id_);
  }
  // 2500 paths make two full chunks and a rest of 2500 - 2048 = 452. Each of these files matches
  // one linter command, so queries and paths come to the same number.
  EXPECT_THAT(sizes, ElementsAre(1024u, 1024u, 452u));
  EXPECT_THAT(numbers, ElementsAre(0u, 1u, 2u));
  EXPECT_TRUE(channel.closed);

  const torvy::proto::v1::ExecutionStatus status =
      session_->status_reporter_->WaitForStatus(0);
  // Checked before the lookup because at() on a protobuf map aborts the process for a missing key
  // instead of failing the test.
  ASSERT_TRUE(status.blocks().contains("torvy"));
  const auto& jobs = status.blocks().at("torvy").jobs();
  ASSERT_TRUE(jobs.contains("torvy::scanning"));
  EXPECT_EQ(jobs.at("torvy::scanning").status(), torvy::proto::v1::STATUS_DONE);
  EXPECT_EQ(jobs.at("torvy::scanning").name(), "Scanning the filesystem");
}

// With sampling, the queue is reordered so that file types take turns.
TEST_F(LintRunTest, SamplingMixesFileTypes) {
  for (const char* name : {"b.py", "a.py", "c.js", "d"}) Write(name, "x\n");
  SessionOptions options;
  options.sample_size = 1;
  StartSession(testing::RunnerConfig(), options);
  Runner& runner = MakeRunner();
  Queue({"b.py", "a.py", "c.js", "d"});
  BatchChannel channel;
  runner.ScanFilesystem(channel, "HEAD");
  // The sample size of 1 does not shorten the queue at this stage; discovery only reorders it.
  ASSERT_EQ(RunnerTestPeer::State(runner).to_lint_.size(), 4u);
  // There are three kinds of file: no extension, .js and .py. The first round takes d, c.js and
  // one .py file, the second the .py file left over. Which of the two .py files goes first is left
  // open, hence the unordered match on the tail.
  EXPECT_EQ(RunnerTestPeer::State(runner).to_lint_[0], base::RelativePath("d"));
  EXPECT_EQ(RunnerTestPeer::State(runner).to_lint_[1],
            base::RelativePath("c.js"));
  EXPECT_THAT(std::vector<base::RelativePath>(
                  RunnerTestPeer::State(runner).to_lint_.begin() + 2,
                  RunnerTestPeer::State(runner).to_lint_.end()),
              UnorderedElementsAre("a.py", "b.py"));
}

// One setting of force with the outcome expected of it. The linted entries have the form Keys
// gives, "linter:command path", and the ignores have the form built in the loop of the test.
struct IgnoreCase {
  bool force;
  std::vector<std::string> linted;
  std::vector<std::string> ignores;  // "path git_ignored ignored"
};

TEST_F(LintRunTest, ForceLintsIgnoredFilesOtherwiseRecordedAsIgnores) {
  // Without force each skipped file is recorded with its cause: ignored.py by git, "1 0", and
  // vendor/v.py by the lint configuration, "0 1". With force both are linted and nothing is
  // recorded.
  const IgnoreCase cases[] = {
      {false, {"words:lint ok.py"}, {"ignored.py 1 0", "vendor/v.py 0 1"}},
      {true,
       {"words:lint ok.py", "words:lint ignored.py", "words:lint vendor/v.py"},
       {}},
  };
  Write(".gitignore", ".torvy/*\n!.torvy/torvy.yaml\nignored.py\n");
  for (const char* name : {"ok.py", "ignored.py", "vendor/v.py"}) {
    Write(name, "bad\n");
  }
  for (const IgnoreCase& c : cases) {
    SCOPED_TRACE(c.force);
    SessionOptions options;
    options.force = c.force;
    StartSession(
        testing::RunnerConfig(
            "", "", "  ignore:\n    - {linters: [ALL], paths: [vendor]}\n"),
        options);
    Runner& runner = MakeRunner();
    Queue({"ok.py", "ignored.py", "vendor/v.py"});
    runner.Lint();
    EXPECT_THAT(Keys(RunnerTestPeer::State(runner).current_results_),
                ::testing::UnorderedElementsAreArray(c.linted));
    std::vector<std::string> ignores;
    for (const LandingState::Ignore& ignore :
         RunnerTestPeer::State(runner).analytics_.ignores_) {
      EXPECT_EQ(ignore.linter, "words");
      // The d format prints the two flags as 0 or 1 instead of true or false, to match the texts
      // in the cases.
      ignores.push_back(fmt::format("{} {:d} {:d}", ignore.path.string(),
                                    ignore.git_ignored, ignore.ignored));
    }
    EXPECT_THAT(ignores, ::testing::UnorderedElementsAreArray(c.ignores));
  }
}

// A path whose status cannot be read fails discovery in the third chunk:
// the two batches already sent are linted, then the failure reaches the
// caller and nothing is collected.
TEST_F(LintRunTest, DiscoveryFailingAfterTwoBatches) {
  // 2048 files fill exactly two chunks of 1,024. The name zzz.py sorts after f2047.py, which puts
  // the unreadable path alone in the third chunk.
  for (int i = 0; i < 2048; ++i) Write(fmt::format("f{:04}.py", i), "x\n");
  fs::create_symlink("zzz.py", repo_ / "zzz.py");  // a loop: stat fails
  // Only a linter that reads nothing, so the 2,048 targets lint quickly.
  StartSession(R"yaml(version: 0.1
lint:
  definitions:
    - name: quiet
      files: [python]
      commands:
        - {name: lint, output: regex, run: "true ${target}", batch: true,
           success_codes: [0, 1], parse_regex: "(?P<path>x):(?P<line>1)"}
  enabled: [quiet]
)yaml");
  Runner& runner = MakeRunner();
  for (int i = 0; i < 2048; ++i) Queue({fmt::format("f{:04}.py", i)});
  Queue({"zzz.py"});
  EXPECT_THROW(runner.Lint(), fs::filesystem_error);
  // The 2048 results of the two batches are left pending, one for each target, since the failure
  // came before collection.
  EXPECT_EQ(RunnerTestPeer::State(runner).pending_results_.size(), 2048u);
  EXPECT_EQ(RunnerTestPeer::State(runner).htl_result_, nullptr);
  // Unlike after a successful run, the queue still holds everything: the 2048 files and zzz.py.
  EXPECT_EQ(RunnerTestPeer::State(runner).to_lint_.size(), 2049u);
  EXPECT_THAT(RunnerTestPeer::State(runner).current_results_, IsEmpty());
}

TEST_F(LintRunTest, IgnoreDirectivesSuppressFindingsOfTheirLines) {
  Write("a.sh",
        "#!/bin/sh\n"
        "# torvy-ignore(shellcheck/SC2086)\n"
        "echo $1 $2\n"
        "echo $3\n");
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  Queue({"a.sh"});
  runner.Lint();
  EXPECT_THAT(Findings("shellcheck", "a.sh"), ElementsAre("a.sh:4 SC2086"));
  ASSERT_NE(RunnerTestPeer::State(runner).htl_result_, nullptr);
  // The directive was used, so it raises no finding of its own.
  EXPECT_THAT(
      IssueTexts(RunnerTestPeer::State(runner).htl_result_->landing_state),
      ElementsAre("a.sh:4 SC2086"));
}

TEST_F(LintRunTest, FilterKeepsOnlySelectedCodes) {
  Write("a.sh", "#!/bin/sh\nx=1\necho $1\n");
  Write("a.py", "bad\n");
  SessionOptions options;
  options.filter = "shellcheck/SC2034";
  StartSession(testing::RunnerConfig(), options);
  Runner& runner = MakeRunner();
  Queue({"a.sh", "a.py"});
  runner.Lint();
  EXPECT_THAT(Findings("shellcheck", "a.sh"), ElementsAre("a.sh:2 SC2034"));
  EXPECT_THAT(Findings("words", "a.py"), IsEmpty());
}

// The ignored result is not removed: its query stays in current_results_ with a factory that
// counts zero results. Code that walks the map must therefore not take an entry to mean there is a
// finding.
TEST_F(LintRunTest, WholeFileIgnoreOfAFormatterLeavesTheFileFormatted) {
  Write("un.cc",
        std::string("// torvy-ignore-all(clang-format)\n") + kUnformatted);
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  Queue({"un.cc"});
  runner.Lint();
  ASSERT_EQ(RunnerTestPeer::State(runner).current_results_.size(), 1u);
  // The size assertion above makes begin() valid. The reference points into the runner's map, so
  // it is good only while that map is left unchanged.
  const auto& result =
      RunnerTestPeer::State(runner).current_results_.begin()->second;
  ASSERT_NE(result.factory, nullptr);
  EXPECT_EQ(result.factory->ResultCount(), 0u);
  ASSERT_NE(RunnerTestPeer::State(runner).htl_result_, nullptr);
  EXPECT_THAT(RunnerTestPeer::State(runner)
                  .htl_result_->landing_state.unformatted_files,
              IsEmpty());
  // Used, so not reported as an ignore that does nothing.
  EXPECT_THAT(RunnerTestPeer::State(runner).htl_result_->landing_state.issues,
              IsEmpty());
}

// A file that disappears while it is being linted gives a kNotFound discard and no current result.
// It must not fail the run or cost kept.py its result.
TEST_F(LintRunTest, FileDeletedDuringTheRunIsDiscarded) {
  Write("gone.py", "bad vanish\n");
  Write("kept.py", "bad\n");
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  Queue({"gone.py", "kept.py"});
  runner.Lint();
  ASSERT_EQ(RunnerTestPeer::State(runner).discards_.size(), 1u);
  EXPECT_EQ(RunnerTestPeer::State(runner).discards_[0].file_path,
            base::RelativePath("gone.py"));
  EXPECT_EQ(RunnerTestPeer::State(runner).discards_[0].linter_name, "words");
  EXPECT_EQ(RunnerTestPeer::State(runner).discards_[0].reason,
            DiscardReason::kNotFound);
  EXPECT_THAT(Keys(RunnerTestPeer::State(runner).current_results_),
              ElementsAre("words:lint kept.py"));
}

TEST_F(LintRunTest, FailedLinterLeavesAReportFile) {
  // Exit code 3 is outside the success_codes of 0 and 1 configured below, so this is a failed task
  // and not a linter that found something.
  Script("broken", "echo oops >&2\nexit 3");
  Write("a.py", "x\n");
  StartSession(testing::RunnerConfig(R"yaml(    - name: broken
      files: [python]
      commands:
        - {name: lint, output: pass_fail, run: broken, success_codes: [0, 1]}
)yaml",
                                     ", broken"));
  Runner& runner = MakeRunner();
  Queue({"a.py"});
  runner.Lint();
  ASSERT_EQ(RunnerTestPeer::State(runner).task_failures_.size(), 1u);
  const TaskFailureReport& failure =
      RunnerTestPeer::State(runner).task_failures_[0];
  EXPECT_EQ(failure.name, "broken");
  EXPECT_TRUE(fs::is_regular_file(failure.detail_path));
  // The report is written directly into the repository's output directory, not into a subdirectory
  // for each linter.
  EXPECT_EQ(failure.detail_path.parent_path(), app_->paths->repo_out_dir);
  EXPECT_EQ(failure.detail_path.extension(), ".yaml");
  // The handler keeps its own record for the incremental states.
  std::lock_guard lock(
      RunnerTestPeer::State(runner).result_handler_->failures_mutex_);
  ASSERT_EQ(
      RunnerTestPeer::State(runner).result_handler_->task_failures_.size(), 1u);
  EXPECT_EQ(
      RunnerTestPeer::State(runner).result_handler_->task_failures_[0].name,
      "broken");
  // The other linters' results are still collected.
  EXPECT_THAT(Keys(RunnerTestPeer::State(runner).current_results_),
              Contains("words:lint a.py"));
}

// With an upstream, only the results that need no upstream side count as
// seen: added files, formatters, and commands exempt from upstream runs.
TEST_F(LintRunTest, SeenQueriesWithAndWithoutAnUpstream) {
  Write("a.sh", kUnquoted);
  Write("un.cc", kUnformatted);
  Git(repo_, {"add", "-A"});
  Git(repo_, {"commit", "-q", "-m", "upstream"});
  Git(repo_, {"checkout", "-q", "-b", "topic"});
  // Changes a committed file, so a.sh has an older side to compare with and must not count as seen
  // when main is the upstream. un.cc keeps its committed content and counts because its linter is
  // a formatter.
  Write("a.sh", std::string(kUnquoted) + "echo $2\n");
  // Unlike a.sh: a copy of a file the change modifies pairs with it.
  Write("new.sh", "#!/bin/sh\nprintf '%s\\n' $3 $4 $5\n");

  struct Case {
    std::string upstream;
    std::vector<std::string> seen;
  };
  // The two cases differ in a.sh alone: it waits for an upstream result in the first and has none
  // to wait for in the second.
  const Case cases[] = {
      {"main", {"shellcheck:lint new.sh", "clang-format:format un.cc"}},
      {"",
       {"shellcheck:lint a.sh", "shellcheck:lint new.sh",
        "clang-format:format un.cc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    SessionOptions options;
    options.upstream = c.upstream;
    StartSession(testing::RunnerConfig(), options);
    // Guards the setup: if main were not found, the first case would run without an upstream and
    // fail on the seen list for a misleading reason.
    ASSERT_EQ(session_->upstream_info_.has_value(), !c.upstream.empty());
    Runner& runner = MakeRunner();
    Queue({"a.sh", "new.sh", "un.cc"});
    runner.Lint();
    std::lock_guard lock(RunnerTestPeer::State(runner).result_handler_->mutex_);
    std::vector<std::string> seen;
    for (const LinterQueryResult& query :
         RunnerTestPeer::State(runner).result_handler_->seen_queries_) {
      seen.push_back(query.KeyText() + " " + query.path.string());
    }
    EXPECT_THAT(seen, ::testing::UnorderedElementsAreArray(c.seen));
  }
}

// The task manager's failure callback: discards for vanished files whatever
// the task's report flag, one record and report file per reported failure,
// nothing for cancellations and for what the runner reports as notices.
TEST_F(LintRunTest, FailureCallbackSortsFailedTasks) {
  StartSession(testing::RunnerConfig());
  auto handler = std::make_shared<IncrementalResultHandler>(session_);
  const fs::path dir = app_->paths->repo_out_dir;
  base::NullStatusReporter reporter;
  base::TaskManager manager(&reporter);
  auto add = [&](const std::string& name, bool report,
                 std::function<void()> body) {
    // The first part of the key is the name that failures and discards carry. The display name
    // does not reach them: the records say "one", not "one (lint)".
    return manager.AddTask(base::TaskOptions{.key = {name, "job"},
                                             .report_failure = report,
                                             .name = name + " (lint)"},
                           std::move(body));
  };
  // The two reported failures happen at the same moment.
  std::latch both(2);
  add("one", true, [&] {
    both.arrive_and_wait();
    throw std::runtime_error("one failed");
  });
  add("two", true, [&] {
    both.arrive_and_wait();
    throw std::runtime_error("two failed");
  });
  // The error carries an absolute path, while the recorded discard is expected to be relative to
  // the repository, as gone.py.
  const std::string gone = (repo_ / "gone.py").string();
  add("gone", false,
      [gone] { throw DiscardError(gone, DiscardReason::kNotFound); });
  // Has the same report flag as gone but an ordinary exception, so the pair shows that the flag
  // silences a plain failure and not a discard.
  add("quiet", false, [] { throw std::runtime_error("not reported"); });
  // From here on the tasks ask to be reported, and it is the type of their exception that keeps
  // them out of task_failures_.
  add("cancelled", true, [] { throw LintCancellationException("words"); });
  add("skipped", true, [] { throw BatchFailureException(); });
  add("download", true,
      [] { throw base::MissingDownloadException("dl", "1.0.0"); });
  add("platform", true,
      [] { throw base::UnsupportedPlatformException("platform"); });
  // The pool needs at least two workers. With one, the first task would wait at the latch for the
  // second, which could never start.
  base::TaskExecutor executor(8, handler->AddFailuresFunc(dir));
  executor.Execute(manager);
  // Has to come before the lists are read, since they are read without locks, and before the latch
  // that the tasks hold by reference goes out of scope.
  executor.Wait();

  std::vector<std::string> names;
  for (const TaskFailureReport& failure : handler->task_failures_) {
    names.push_back(failure.name);
    EXPECT_TRUE(fs::is_regular_file(failure.detail_path)) << failure.name;
  }
  EXPECT_THAT(names, UnorderedElementsAre("one", "two"));
  ASSERT_EQ(handler->task_failures_.size(), 2u);
  // Failures at the same moment must still get separate report files, or one report would
  // overwrite the other.
  EXPECT_NE(handler->task_failures_[0].detail_path,
            handler->task_failures_[1].detail_path);
  ASSERT_EQ(handler->discards_.size(), 1u);
  EXPECT_EQ(handler->discards_[0].file_path, base::RelativePath("gone.py"));
  EXPECT_EQ(handler->discards_[0].linter_name, "gone");
  EXPECT_EQ(handler->discards_[0].reason, DiscardReason::kNotFound);
}

}  // namespace
// Reaches the notice in two ways: winonly's download has an entry for Windows only, and mac names
// macOS as its only supported platform. The expectations therefore hold only where the test runs
// on neither. The anonymous namespace has closed above, but LintRunTest is still visible within
// this translation unit.
TEST_F(LintRunTest, LinterWithoutABuildForThisPlatformBecomesANotice) {
  Write("a.py", "x\n");
  StartSession(testing::RunnerConfig(
      R"yaml(    - name: winonly
      files: [python]
      download: win-dl
      commands:
        - {name: lint, output: pass_fail, run: x, success_codes: [0, 1]}
    - name: mac
      files: [python]
      supported_platforms: [macos]
      commands:
        - {name: lint, output: pass_fail, run: x, success_codes: [0, 1]}
)yaml",
      ", winonly@1.0.0, mac",
      "  downloads:\n"
      "    - name: win-dl\n"
      "      downloads: [{os: {windows: windows}, url: "
      "'https://example.invalid/w'}]\n"));
  Runner& runner = MakeRunner();
  Queue({"a.py"});
  runner.Lint();
  std::vector<std::string> notices;
  for (const LandingState::Notice& notice :
       RunnerTestPeer::State(runner).notices_) {
    EXPECT_TRUE(notice.unsupported) << notice.name;
    notices.push_back(notice.name + ": " + notice.message);
  }
  // The first notice goes by the name of the download, win-dl, and not by that of the linter using
  // it. The second goes by the linter's own name.
  EXPECT_THAT(notices, UnorderedElementsAre(
                           ::testing::StartsWith("win-dl: "),
                           "mac: 'mac' is not supported on your platform"));
  // A linter that cannot run on this platform is not a failed task, so it leaves no failure record
  // beside its notice.
  EXPECT_THAT(RunnerTestPeer::State(runner).task_failures_, IsEmpty());
}

}  // namespace torvy::cli::lint
