/*
 * Checks what lint submissions send to the editor and how they end, without a running daemon. Some
 * tests call a single buffer's methods on the test's own thread. The others start buffers through
 * a set, whose pool runs them on other threads, and let the set go out of scope before they look
 * at the outcome, because its destructor waits for running submissions. Outcomes are read from the
 * outbound channel, the shared language server state, the captured log and the frames written to
 * the fixture's output.
 */
#include "torvy/cli/lsp/proxy/submission_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lsp/lsp_test_util.h"
#include "torvy/cli/lsp/proxy/proxy_test_util.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::lsp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;

// Gives each test a fresh temporary workspace, server context and language server state. The
// buffers and sets of one test share that state, so it can be prepared before a call and inspected
// afterwards.
class SubmissionTest : public ::testing::Test {
 protected:
  // The temporary directory's path may contain symbolic links. Resolving them once gives the state
  // and the expected paths the same spelling of the root.
  SubmissionTest()
      : dir_(base::AutoDeleteDir::Create("lsp-submit-")),
        root_(fs::canonical(dir_.path())),
        state_(std::make_shared<LanguageServerState>(root_, nullptr)) {
    // Torvy's own extension, which takes the progress as it is.
    fixture_.context->initialization_options.version_given = true;
    fixture_.context->SetHandlersReady();
  }

  // Makes a buffer that no set knows, with no cancel callback and no configuration change. It
  // suits direct calls of NotifyProgress and FinalizeProgress, and the finish callback may be left
  // empty.
  std::shared_ptr<SubmissionBuffer> Buffer(const std::string& name,
                                           std::function<void()> finish = {}) {
    return std::make_shared<SubmissionBuffer>(
        name, fixture_.context, state_, false, nullptr, std::move(finish));
  }

  // The progress notifications sent so far, emptying the channel.
  std::vector<json> Sent() {
    std::vector<json> sent;
    // A wait of zero seconds ends the loop as soon as the channel is empty, so a second call
    // returns just what was sent after the first.
    while (auto message = fixture_.context->outbound_messages.Receive(
               std::chrono::seconds(0))) {
      sent.push_back(**message);
    }
    return sent;
  }

  // Builds a status with one running job for one linter. The totals of the linter and of the whole
  // status agree: one of two jobs is finished.
  static LintStatus Status(const std::string& linter, const std::string& path) {
    LintStatus status;
    status.linterStatuses.push_back(
        {.linterName = linter,
         .linterJobStatuses =
             {{.name = linter, .path = path, .jobStatus = 2, .jobType = 1}},
         .totalLinterJobs = 2,
         .finishedLinterJobs = 1});
    status.totalLintJobs = 2;
    status.finishedLintJobs = 1;
    return status;
  }

  // The order of these members matters: the root is computed from the directory and the state from
  // the root, and members are initialized in the order of their declaration.
  base::AutoDeleteDir dir_;
  base::AbsolutePath root_;
  testing::ContextFixture fixture_;
  std::shared_ptr<LanguageServerState> state_;
};

// Covers the three shapes a job can have: a file job with paths, a file job without any, and a
// preparation job that is known by its map key.
TEST_F(SubmissionTest,
       ExecutionStatusBecomesOneEntryPerLinterWithFileJobsPerPath) {
  ::torvy::proto::v1::ExecutionStatus status;
  // The overall counts, 3 of 7, differ from the block's 2 of 5, so the test would notice if one
  // were computed from the other.
  status.set_total(7);
  status.set_finished(3);
  auto& block = (*status.mutable_blocks())["shellcheck"];
  // The linter's name in the result has to be the key of the block, \"shellcheck\", and not this
  // group name.
  block.set_group_name("ignored");
  block.set_total(5);
  block.set_finished(2);
  // Two paths under one job become two entries that repeat its name, status and type, each with
  // its path made absolute under the root.
  auto& files = (*block.mutable_jobs())["check"];
  files.set_name("shellcheck check");
  files.set_type(::torvy::proto::v1::JOB_TYPE_CHECK_FILE);
  files.set_status(::torvy::proto::v1::STATUS_RUNNING);
  files.add_paths("a.sh");
  files.add_paths("sub/b.sh");
  // A file job with no paths has nothing to show and must add no entry, which is why three entries
  // are expected from three jobs.
  auto& empty = (*block.mutable_jobs())["nothing"];
  empty.set_type(::torvy::proto::v1::JOB_TYPE_CHECK_FILE);
  // This job has no paths either but still gives one entry, whose path is its map key joined to
  // the root.
  auto& prepare = (*block.mutable_jobs())["tool/shellcheck"];
  prepare.set_name("install");
  prepare.set_type(::torvy::proto::v1::JOB_TYPE_PREPARE);
  prepare.set_status(::torvy::proto::v1::STATUS_DONE);

  const LintStatus out = LintStatusFromExecution(root_, status);
  EXPECT_EQ(out.totalLintJobs, 7u);
  EXPECT_EQ(out.finishedLintJobs, 3u);
  ASSERT_EQ(out.linterStatuses.size(), 1u);
  const LinterStatus& linter = out.linterStatuses[0];
  EXPECT_EQ(linter.linterName, "shellcheck");
  EXPECT_EQ(linter.totalLinterJobs, 5u);
  EXPECT_EQ(linter.finishedLinterJobs, 2u);
  // Each job is flattened to name, path, status and type. The comparison ignores order because a
  // protobuf map iterates in no fixed order.
  std::vector<std::string> seen;
  for (const LinterJobStatus& job : linter.linterJobStatuses) {
    seen.push_back(fmt::format("{}|{}|{}|{}", job.name, job.path, job.jobStatus,
                               job.jobType));
  }
  EXPECT_THAT(seen,
              ::testing::UnorderedElementsAre(
                  "shellcheck check|" + (root_ / "a.sh").string() + "|2|1",
                  "shellcheck check|" + (root_ / "sub/b.sh").string() + "|2|1",
                  "install|" + (root_ / "tool/shellcheck").string() + "|3|2"));
}

// Walks through the combinations of client type, given version and work-done support that decide
// which message, if any, carries the progress. The client type is compared with its case:
// \"jetbrains\" gets a method of its own, while \"JetBrains\" is treated as another editor.
TEST_F(SubmissionTest, TorvysExtensionsGetTheStatusOthersWorkDoneProgress) {
  const struct {
    std::optional<std::string> type;
    bool version_given;
    bool work_done_progress;
    // Empty: nothing is sent.
    std::string method;
  } cases[] = {{"jetbrains", true, true, "$torvy/progress"},
               {"vscode", true, true, "$/progress"},
               {"vscode", false, false, "$/progress"},
               // An extension that sends its version alone.
               {std::nullopt, true, true, "$/progress"},
               {std::nullopt, true, false, "$/progress"},
               // Another editor: only when it shows work-done progress, and
               // then the token is created first. One set up by hand sends
               // no version.
               {"JetBrains", true, false, ""},
               {"neovim", true, false, ""},
               {std::nullopt, false, false, ""},
               {std::nullopt, false, true, "window/workDoneProgress/create"},
               {"neovim", true, true, "window/workDoneProgress/create"}};
  // All cases share one context, so progress state left by one case would reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} version {} work-done progress {}",
                             c.type.value_or("none"), c.version_given,
                             c.work_done_progress));
    fixture_.context->initialization_options.client_type = c.type;
    fixture_.context->initialization_options.version_given = c.version_given;
    fixture_.context->initialization_options.work_done_progress =
        c.work_done_progress;
    Buffer("diagnostics buffer 0")->NotifyProgress(json(Status("x", "/p")));
    const std::vector<json> sent = Sent();
    if (c.method.empty()) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], c.method);
    if (c.method == "window/workDoneProgress/create") {
      // The create request carries a token but no lint status. The status has to wait until the
      // editor accepts the token.
      EXPECT_TRUE(sent[0]["params"]["token"].is_string());
      ASSERT_TRUE(sent[0]["id"].is_string());
      // Refused, so that the next case starts a round of its own.
      EXPECT_TRUE(fixture_.context->work_done_progress.TakeResponse(
          {{"jsonrpc", "2.0"},
           {"id", sent[0]["id"]},
           {"error", {{"code", -32603}, {"message", "no"}}}}));
    } else {
      EXPECT_EQ(sent[0]["params"], json(Status("x", "/p")));
    }
  }
}

// Two buffers have progress at first. When the first finishes, the editor must still see
// \"linting\" with the other's linter, and \"idle\" may go out after the second.
TEST_F(SubmissionTest, FinishingBuffersLeaveTheOthersProgressThenIdle) {
  const std::string file = (root_ / "a.sh").string();
  // The statuses are placed under the buffers' names, the keys by which FinalizeProgress finds and
  // drops its own entry.
  state_->linter_statuses["diagnostics buffer 0"] = Status("shellcheck", file);
  state_->linter_statuses["diagnostics buffer 1"] = Status("shfmt", file);
  // Jobs on no workspace file are shown.
  int finished = 0;
  Buffer("diagnostics buffer 0", [&] { ++finished; })->FinalizeProgress();
  std::vector<json> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"]["status"], "linting");
  ASSERT_EQ(sent[0]["params"]["linterStatuses"].size(), 1u);
  EXPECT_EQ(sent[0]["params"]["linterStatuses"][0]["linterName"], "shfmt");
  EXPECT_EQ(finished, 1);

  // A buffer that has only queued its paths does not hold idle back, and
  // keeps its count.
  state_->queued_counts["diagnostics buffer 2"] = 4;
  // This buffer has no finish callback, so finalizing must also cope with an empty one.
  Buffer("diagnostics buffer 1")->FinalizeProgress();
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"], json({{"status", "idle"}}));
  EXPECT_TRUE(state_->linter_statuses.empty());
  EXPECT_EQ(state_->queued_counts.count("diagnostics buffer 2"), 1u);
}

// Once shutdown is requested, finalizing sends no progress and leaves the shared maps as they are,
// but the callback still has to run exactly once.
TEST_F(SubmissionTest, AfterShutdownFinalizingOnlyRunsTheFinishCallback) {
  state_->linter_statuses["diagnostics buffer 0"] = Status("shellcheck", "/x");
  state_->queued_counts["diagnostics buffer 0"] = 2;
  fixture_.context->RequestShutdown();
  int finished = 0;
  Buffer("diagnostics buffer 0", [&] { ++finished; })->FinalizeProgress();
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(state_->linter_statuses.size(), 1u);
  EXPECT_EQ(state_->queued_counts.size(), 1u);
}

// A paused submission counts as completed, not failed: it ends with an idle report and no
// shutdown, and never asks for the daemon's clients.
TEST_F(SubmissionTest, PausedLintingContactsNoDaemonAndTheBufferIsRemoved) {
  LogCapture log;
  // Atomic because the factory would run on a thread of the pool while the test's thread owns the
  // counter.
  std::atomic<int> connects = 0;
  fixture_.context->set_clients_factory(
      [&]() -> std::shared_ptr<DaemonClients> {
        ++connects;
        throw std::runtime_error("no daemon here");
      });
  state_->linting_paused = 1;
  {
    // The closing brace of this scope waits for the submission, so the checks below see its final
    // log, messages and flags.
    SubmissionBufferSet set(fixture_.context, state_);
    set.StartNewBuffer(false);
  }
  EXPECT_EQ(connects, 0);
  EXPECT_THAT(log.text(),
              HasSubstr("diagnostics buffer 0: Submission completed"));
  const std::vector<json> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"], json({{"status", "idle"}}));
  EXPECT_FALSE(fixture_.context->shutdown_requested());
}

// Shows that a call which starts nothing also uses up no number: the buffer that starts later is
// still number 0.
TEST_F(SubmissionTest,
       NothingOpenAfterTheFirstReportStartsNothingAndTakesNoNumber) {
  LogCapture log;
  fixture_.context->set_clients_factory([]() -> std::shared_ptr<DaemonClients> {
    throw std::runtime_error("x");
  });
  {
    SubmissionBufferSet set(fixture_.context, state_);
    // With open files only and no document open there is nothing to lint, so no buffer may be
    // registered.
    state_->open_files_only = true;
    set.StartNewBuffer(false);
    EXPECT_TRUE(set.RunningNames().empty());
    state_->open_files_only = false;
    // Pausing keeps the second call away from the throwing factory, whose error would otherwise
    // end the proxy.
    state_->linting_paused = 1;
    set.StartNewBuffer(false);
  }
  EXPECT_THAT(log.text(), HasSubstr("diagnostics buffer 0: Submission began"));
  EXPECT_THAT(log.text(), Not(HasSubstr("diagnostics buffer 1")));
}

// A failure with no daemon restart behind it is fatal. It must request shutdown, keep the
// exception for the proxy, and reach both the log and the editor.
TEST_F(SubmissionTest, AFailedSubmissionEndsTheProxyAndSaysWhy) {
  LogCapture log;
  fixture_.context->set_clients_factory([]() -> std::shared_ptr<DaemonClients> {
    throw std::runtime_error("torvy daemon is not running");
  });
  {
    SubmissionBufferSet set(fixture_.context, state_);
    set.StartNewBuffer(false);
  }
  EXPECT_TRUE(fixture_.context->shutdown_requested());
  EXPECT_TRUE(fixture_.context->worker_exception());
  EXPECT_THAT(
      log.text(),
      HasSubstr("diagnostics buffer 0: Submission failed: torvy daemon is "
                "not running"));
  EXPECT_THAT(log.text(), Not(HasSubstr("Submission completed")));
  bool reported = false;
  // The error report is looked for among the frames already written to the output, not in the
  // outbound channel that Sent reads.
  for (const json& frame : testing::Frames(fixture_.output.str())) {
    if (frame["method"] == "$torvy/log.Error") {
      reported = true;
      EXPECT_THAT(frame["params"]["message"].get<std::string>(),
                  HasSubstr("torvy daemon is not running"));
    }
  }
  EXPECT_TRUE(reported);
}

// A failure that coincides with a daemon restart is not fatal. The submission asks for another
// round through resubmission_requested, the flag that LintSubmissionLoop::Pass consumes, and the
// editor is told of no error.
TEST_F(SubmissionTest, ASubmissionWhoseDaemonWasReplacedIsLintedAgain) {
  // The restarter starts nothing and returns null, which is enough for the restart to count here.
  fixture_.context->set_daemon_restarter([] { return nullptr; });
  fixture_.context->set_clients_factory(
      [this]() -> std::shared_ptr<DaemonClients> {
        // The monitor ended the hung daemon this call waited on.
        fixture_.context->RestartDaemon();
        throw std::runtime_error("Socket closed");
      });
  {
    SubmissionBufferSet set(fixture_.context, state_);
    set.StartNewBuffer(false);
  }
  EXPECT_FALSE(fixture_.context->shutdown_requested());
  EXPECT_FALSE(fixture_.context->worker_exception());
  EXPECT_TRUE(fixture_.context->resubmission_requested);
  for (const json& frame : testing::Frames(fixture_.output.str())) {
    EXPECT_NE(frame["method"], "$torvy/log.Error");
  }
}

}  // namespace
}  // namespace torvy::cli::lsp
