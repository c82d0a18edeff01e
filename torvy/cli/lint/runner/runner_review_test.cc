// Between runs: queueing paths and stale queries, the upstream check, the
// linter query, and the walk over the last run's findings.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/runner/runner_testing.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using source_control::testing::Git;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class RunnerReviewTest : public testing::RunnerTest {
 protected:
  // "linter files" of every finding the review stops at, skipping each.
  std::vector<std::string> Walk() {
    std::vector<std::string> visited;
    while (RunnerTestPeer::State(*runner_).current_findings_) {
      std::string entry =
          RunnerTestPeer::State(*runner_).current_findings_->LinterName();
      for (const std::string& file :
           RunnerTestPeer::State(*runner_).current_files_) {
        entry += " " + file;
      }
      visited.push_back(entry);
      EXPECT_TRUE(runner_->SkipCurrentFinding());
    }
    return visited;
  }
};

TEST_F(RunnerReviewTest, WalkVisitsEveryFindingOnce) {
  Write("a.sh", "#!/bin/sh\necho $1\necho $2\n");
  Write("b.py", "bad\nok\nbad\n");
  Write("c.py", "ok\n");
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  Queue({"a.sh", "b.py", "c.py"});
  runner.Lint();
  // The word linter's findings offer no fix, so they touch no file.
  EXPECT_THAT(Walk(), UnorderedElementsAre("shellcheck a.sh", "shellcheck a.sh",
                                           "words", "words"));
  EXPECT_THAT(RunnerTestPeer::State(runner).pending_results_, IsEmpty());
  EXPECT_FALSE(runner.SkipCurrentFinding());
  EXPECT_FALSE(RunnerTestPeer::State(runner).autofix_conflict_);
}

TEST_F(RunnerReviewTest, UpstreamResultsNeverReachTheReview) {
  Write("a.sh", "#!/bin/sh\necho $1\n");
  Git(repo_, {"add", "-A"});
  Git(repo_, {"commit", "-q", "-m", "upstream"});
  Git(repo_, {"checkout", "-q", "-b", "topic"});
  Write("a.sh", "#!/bin/sh\necho $1\necho $2\n");
  SessionOptions options;
  options.upstream = "main";
  StartSession(testing::RunnerConfig(), options);
  ASSERT_TRUE(session_->upstream_info_.has_value());
  Runner& runner = MakeRunner();
  Queue({"a.sh"});
  runner.Lint();
  bool has_upstream = false;
  for (const auto& result : RunnerTestPeer::State(runner).pending_results_) {
    has_upstream = has_upstream || result.upstream;
  }
  ASSERT_TRUE(has_upstream);
  EXPECT_THAT(Walk(), ElementsAre("shellcheck a.sh", "shellcheck a.sh"));
}

// A finding computed on a file that an earlier result's fix rewrote is
// skipped and flags the conflict; others are still reviewed.
TEST_F(RunnerReviewTest, FindingOnAnOverwrittenFileIsSkipped) {
  Write("a.sh", "#!/bin/sh\necho $1\n");
  Write("b.sh", "#!/bin/sh\necho $1\n");
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  Queue({"a.sh", "b.sh"});
  runner.Lint();
  RunnerTestPeer::State(runner).overwritten_files_.insert("a.sh");
  RunnerTestPeer::State(runner).current_findings_.reset();
  runner.AdvanceToNextFinding();
  EXPECT_THAT(Walk(), ElementsAre("shellcheck b.sh"));
  EXPECT_TRUE(RunnerTestPeer::State(runner).autofix_conflict_);
}

// Two linters report the same finding on one file: once the first one's fix
// is applied, the second result was computed on older content; its cursor
// refuses it (a discard, since the file changed after that run), so no
// stale fix is offered. Re-queueing lints the file again on its new content.
TEST_F(RunnerReviewTest, ConflictAfterAFixToASharedFile) {
  Write("a.sh", "#!/bin/sh\necho $1\n");
  StartSession(testing::RunnerConfig(R"yaml(    - name: sc2
      files: [shell]
      commands:
        - {name: lint, output: shellcheck, run: "shellcheck --format=json -- ${target}",
           success_codes: [0, 1], read_output_from: stdout}
)yaml",
                                     ", sc2"));
  Runner& runner = MakeRunner();
  Queue({"a.sh"});
  runner.Lint();
  ASSERT_NE(RunnerTestPeer::State(runner).current_findings_, nullptr);
  EXPECT_TRUE(runner.ApplyCurrentFinding(0));
  EXPECT_EQ(RunnerTestPeer::State(runner).current_findings_, nullptr);
  ASSERT_EQ(RunnerTestPeer::State(runner).discards_.size(), 1u);
  EXPECT_EQ(RunnerTestPeer::State(runner).discards_[0].file_path,
            base::RelativePath("a.sh"));
  EXPECT_EQ(RunnerTestPeer::State(runner).discards_[0].reason,
            DiscardReason::kModified);
  EXPECT_THAT(RunnerTestPeer::State(runner).overwritten_files_,
              ElementsAre("a.sh"));

  EXPECT_EQ(runner.QueueOverwritten(), 1u);
  runner.Lint();
  EXPECT_THAT(Findings("shellcheck", "a.sh"), IsEmpty());
  EXPECT_THAT(Findings("sc2", "a.sh"), IsEmpty());
  EXPECT_EQ(RunnerTestPeer::State(runner).current_findings_, nullptr);
}

TEST_F(RunnerReviewTest, FindingWhoseFileVanishedBecomesADiscard) {
  Write("a.sh", "#!/bin/sh\necho $1\n");
  Write("b.py", "bad\n");
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  Queue({"a.sh", "b.py"});
  runner.Lint();
  fs::remove(repo_ / "a.sh");
  RunnerTestPeer::State(runner).current_findings_.reset();
  RunnerTestPeer::State(runner).discards_.clear();
  runner.AdvanceToNextFinding();
  EXPECT_THAT(Walk(), ElementsAre("words"));
  ASSERT_EQ(RunnerTestPeer::State(runner).discards_.size(), 1u);
  EXPECT_EQ(RunnerTestPeer::State(runner).discards_[0].file_path,
            base::RelativePath("a.sh"));
  EXPECT_EQ(RunnerTestPeer::State(runner).discards_[0].linter_name,
            "shellcheck");
}

// Skipping all at once ends as skipping one by one does: a result whose
// file has gone is a discard, and after a rewrite a finding on the
// rewritten file still flags the conflict.
TEST_F(RunnerReviewTest, SkipAllFindingsEndsAsTheWalkDoes) {
  for (const bool overwritten : {false, true}) {
    SCOPED_TRACE(overwritten ? "after a rewrite" : "nothing rewritten");
    Write("a.sh", "#!/bin/sh\necho $1\n");
    Write("b.sh", "#!/bin/sh\necho $1\necho $2\n");
    Write("c.py", "bad\nbad\n");
    StartSession(testing::RunnerConfig());
    Runner& runner = MakeRunner();
    Queue({"a.sh", "b.sh", "c.py"});
    runner.Lint();
    fs::remove(repo_ / "a.sh");
    RunnerTestPeer::State(runner).current_findings_.reset();
    RunnerTestPeer::State(runner).discards_.clear();
    RunnerTestPeer::State(runner).autofix_conflict_ = false;
    if (overwritten)
      RunnerTestPeer::State(runner).overwritten_files_.insert("b.sh");
    runner.AdvanceToNextFinding();
    runner.SkipAllFindings();
    EXPECT_EQ(RunnerTestPeer::State(runner).current_findings_, nullptr);
    EXPECT_THAT(RunnerTestPeer::State(runner).pending_results_, IsEmpty());
    EXPECT_FALSE(runner.SkipCurrentFinding());
    ASSERT_EQ(RunnerTestPeer::State(runner).discards_.size(), 1u);
    EXPECT_EQ(RunnerTestPeer::State(runner).discards_[0].file_path,
              base::RelativePath("a.sh"));
    EXPECT_EQ(RunnerTestPeer::State(runner).autofix_conflict_, overwritten);
  }
}

// Past the review position, each later result is still looked at for what
// discards it: its fix's file gone, or written after the run read it.
TEST_F(RunnerReviewTest, SkipAllFindingsDiscardsTheLaterResultsOfChangedFiles) {
  Write("a.sh", "#!/bin/sh\necho $1\n");
  Write("b.sh", "#!/bin/sh\necho $1\n");
  Write("c.sh", "#!/bin/sh\necho $1\n");
  Write("d.sh", "#!/bin/sh\necho $1\n");
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  Queue({"a.sh", "b.sh", "c.sh", "d.sh"});
  runner.Lint();
  ASSERT_NE(RunnerTestPeer::State(runner).current_findings_, nullptr);
  EXPECT_EQ(RunnerTestPeer::State(runner).current_files_,
            std::vector<std::string>{"a.sh"});
  fs::remove(repo_ / "b.sh");
  fs::last_write_time(repo_ / "d.sh",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  RunnerTestPeer::State(runner).discards_.clear();
  runner.SkipAllFindings();
  EXPECT_EQ(RunnerTestPeer::State(runner).current_findings_, nullptr);
  EXPECT_THAT(RunnerTestPeer::State(runner).pending_results_, IsEmpty());
  const auto& discards = RunnerTestPeer::State(runner).discards_;
  ASSERT_EQ(discards.size(), 2u);
  EXPECT_EQ(discards[0].file_path, base::RelativePath("b.sh"));
  EXPECT_EQ(discards[0].reason, DiscardReason::kNotFound);
  EXPECT_EQ(discards[1].file_path, base::RelativePath("d.sh"));
  EXPECT_EQ(discards[1].reason, DiscardReason::kModified);
  EXPECT_FALSE(RunnerTestPeer::State(runner).autofix_conflict_);
}

// A large run's results are looked at on several threads, and still end as
// one walk in their order would: the discards in the results' order, and a
// result that cannot be looked at stops the walk with it in front.
TEST_F(RunnerReviewTest, SkipAllFindingsOfALargeRunKeepsTheResultsOrder) {
  std::vector<std::string> names;
  for (int i = 0; i < 600; ++i) {
    names.push_back(fmt::format("s{:03}.sh", i));
    Write(names.back(), "#!/bin/sh\necho $1\n");
  }
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  Queue(names);
  runner.Lint();
  // The walk stands at the first result; the rest in the order it gives.
  std::vector<std::string> order;
  for (const auto& result : RunnerTestPeer::State(runner).pending_results_) {
    order.push_back(result.lint_result.target.path.string());
  }
  ASSERT_EQ(order.size(), names.size());
  order.erase(order.begin());
  const std::vector<std::string> gone = {order[98], order[349], order[598]};
  const std::string later = order[199];
  const std::string shrunk = order[400];
  for (const std::string& name : gone) fs::remove(repo_ / name);
  fs::last_write_time(repo_ / later,
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  // Shorter than its fix reaches, though as old as the run's read.
  const fs::file_time_type old = fs::last_write_time(repo_ / shrunk);
  Write(shrunk, "#\n");
  fs::last_write_time(repo_ / shrunk, old);

  const auto& state = RunnerTestPeer::State(runner);
  const auto discarded = [&state] {
    std::vector<std::string> paths;
    for (const auto& discard : state.discards_) {
      paths.push_back(discard.file_path.string());
    }
    return paths;
  };
  RunnerTestPeer::State(runner).discards_.clear();
  EXPECT_THROW(runner.SkipAllFindings(), std::runtime_error);
  ASSERT_FALSE(state.pending_results_.empty());
  EXPECT_EQ(state.pending_results_.front().lint_result.target.path.string(),
            shrunk);
  EXPECT_EQ(state.pending_results_.size(), order.size() - 400);
  EXPECT_THAT(discarded(), ElementsAre(gone[0], later, gone[1]));

  // With the file restored the walk goes on from it to the end.
  Write(shrunk, "#!/bin/sh\necho $1\n");
  fs::last_write_time(repo_ / shrunk, old);
  RunnerTestPeer::State(runner).discards_.clear();
  runner.AdvanceToNextFinding();
  runner.SkipAllFindings();
  EXPECT_THAT(state.pending_results_, IsEmpty());
  EXPECT_THAT(discarded(), ElementsAre(gone[2]));
}

TEST_F(RunnerReviewTest, SkipWithoutAReviewPositionChangesNothing) {
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  EXPECT_FALSE(runner.SkipCurrentFinding());
  EXPECT_THAT(RunnerTestPeer::State(runner).pending_results_, IsEmpty());
  EXPECT_FALSE(RunnerTestPeer::State(runner).autofix_conflict_);
}

TEST_F(RunnerReviewTest, QueueOverwrittenRequeuesTheQueriesThatReadThem) {
  Write("a.py", "bad\n");
  Write("b.py", "bad\n");
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  EXPECT_EQ(runner.QueueOverwritten(), 0u);
  EXPECT_THAT(RunnerTestPeer::State(runner).to_lint_, IsEmpty());
  EXPECT_THAT(RunnerTestPeer::State(runner).requeued_queries_, IsEmpty());

  Queue({"a.py", "b.py"});
  runner.Lint();
  // a.py's result read two files that fixes have since rewritten.
  for (auto& [query, result] : RunnerTestPeer::State(runner).current_results_) {
    if (query.path.string() == "a.py") {
      result.known_inputs.try_emplace(base::RelativePath("a.py"),
                                      LinterInputType::kIncludeScan);
      result.known_inputs.try_emplace(base::RelativePath("setup.cfg"),
                                      LinterInputType::kIncludeScan);
    }
  }
  RunnerTestPeer::State(runner).overwritten_files_ = {"a.py", "setup.cfg"};
  EXPECT_EQ(runner.QueueOverwritten(), 2u);
  EXPECT_THAT(RunnerTestPeer::State(runner).to_lint_,
              UnorderedElementsAre("a.py", "setup.cfg"));
  ASSERT_EQ(RunnerTestPeer::State(runner).requeued_queries_.size(), 2u);
  EXPECT_EQ(RunnerTestPeer::State(runner).requeued_queries_[0],
            RunnerTestPeer::State(runner).requeued_queries_[1]);
  EXPECT_THAT(RunnerTestPeer::State(runner).overwritten_files_, IsEmpty());

  Write("a.py", "bad\nbad\n");
  runner.Lint();
  EXPECT_THAT(RunnerTestPeer::State(runner).requeued_queries_, IsEmpty());
  ASSERT_EQ(RunnerTestPeer::State(runner).analytics_.LintActions().size(), 1u);
  EXPECT_EQ(RunnerTestPeer::State(runner).analytics_.LintActions()[0].paths,
            std::vector<base::RelativePath>{"a.py"});
  EXPECT_THAT(Findings("words", "a.py"),
              ElementsAre("a.py:1 BAD", "a.py:2 BAD"));
  EXPECT_THAT(Findings("words", "b.py"), ElementsAre("b.py:1 BAD"));
}

TEST_F(RunnerReviewTest, AddPathsFailsOnAnUnreadableStatusAndQueuesNothing) {
  fs::create_symlink("loop", repo_ / "loop");
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  const std::vector<base::RelativePath> paths = {"loop"};
  EXPECT_THROW(runner.AddPaths(paths), fs::filesystem_error);
  EXPECT_THAT(RunnerTestPeer::State(runner).to_lint_, IsEmpty());
}

TEST_F(RunnerReviewTest, RequireUpstream) {
  Write("a.py", "x\n");
  Git(repo_, {"add", "-A"});
  Git(repo_, {"commit", "-q", "-m", "upstream"});
  struct Case {
    std::string upstream;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"main", ""},
      {"no-such-branch", "?"},
      {"", "Can not detect upstream commit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    SessionOptions options;
    options.upstream = c.upstream;
    StartSession(testing::RunnerConfig(), options);
    std::string error;
    try {
      RequireUpstream(*session_);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (c.error == "?") {
      // The session's own reason for not finding it.
      ASSERT_TRUE(session_->upstream_error_);
      try {
        std::rethrow_exception(session_->upstream_error_);
      } catch (const std::exception& e) {
        EXPECT_EQ(error, e.what());
      }
      EXPECT_FALSE(error.empty());
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(RunnerReviewTest, QueryLintersGroupsByPathWithoutLinting) {
  Write(".gitignore", ".torvy/*\n!.torvy/torvy.yaml\nignored.py\n");
  Write("a.sh", "#!/bin/sh\necho $1\n");
  Write("b.py", "bad\n");
  Write("ignored.py", "bad\n");
  struct Case {
    bool force;
    bool enabled_only;
    std::vector<std::string> expected;  // "path: queries"
  };
  const Case cases[] = {
      {false, true, {"a.sh: shellcheck:lint", "b.py: words:lint"}},
      {true,
       true,
       {"a.sh: shellcheck:lint", "b.py: words:lint", "ignored.py: words:lint"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.force);
    SessionOptions options;
    options.force = c.force;
    StartSession(testing::RunnerConfig(), options);
    Runner& runner = MakeRunner();
    Queue({"a.sh", "b.py", "ignored.py"});
    std::vector<std::string> groups;
    for (const auto& [path, queries] : runner.QueryLinters(c.enabled_only)) {
      std::string text = path.string() + ":";
      for (const LinterQueryResult& query : queries) {
        text += " " + query.KeyText();
      }
      groups.push_back(text);
    }
    EXPECT_THAT(groups, ::testing::UnorderedElementsAreArray(c.expected));
    EXPECT_THAT(RunnerTestPeer::State(runner).current_results_, IsEmpty());
  }

  // Without the enabled filter the default plugin's other Python linters
  // answer too.
  StartSession(testing::RunnerConfig());
  Runner& runner = MakeRunner();
  Queue({"b.py"});
  const QueriesByPath all = runner.QueryLinters(false);
  ASSERT_EQ(all.size(), 1u);
  std::vector<std::string> names;
  for (const LinterQueryResult& query : all[0].second) {
    names.push_back(query.linter->name());
  }
  EXPECT_THAT(names, ::testing::IsSupersetOf({"words", "flake8"}));
}

}  // namespace
}  // namespace torvy::cli::lint
