// The prompt walk through a real gRPC channel: which findings are offered,
// applying and discarding them, and restoring the files they changed, with
// real git repositories, shellcheck and clang-format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/cli/lint/service/service_testing.h"

namespace torvy::cli::lint::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kTwoExpansions[] = "#!/bin/sh\necho $1\necho $2\n";
constexpr char kUnformattedCc[] = "int  main( ){return 0;}\n";

// shellcheck twice: once held against the upstream, once as a linter whose
// findings hold-the-line leaves out.
std::string WalkConfig() {
  return R"yaml(version: 0.1
lint:
  definitions:
    - name: unheld
      files: [shell]
      hold_the_line: false
      commands:
        - {name: lint, output: shellcheck, run: "shellcheck --format=json -- ${target}",
           success_codes: [0, 1], read_output_from: stdout}
  enabled: [shellcheck, clang-format, unheld]
)yaml";
}

std::string WalkRead(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class ServiceAutofixTest : public LintServiceTest {
 protected:
  // A session that linted `paths`; fails the test when a step does.
  uint64_t LintedSession(const std::vector<std::string>& paths,
                         pb::StartRequest start = {}) {
    const uint64_t sid = OpenSession(start);
    pb::QueueRequest queue;
    queue.set_session_id(sid);
    for (const std::string& path : paths) {
      queue.mutable_paths_filter()->add_paths(path);
    }
    pb::QueueResponse queued;
    EXPECT_TRUE(Call(&pb::LintService::Stub::Queue, queue, &queued).ok());
    grpc::ClientContext context;
    AddAgent(context);
    pb::LintRequest lint;
    lint.set_session_id(sid);
    auto reader = stub_->Lint(&context, lint);
    pb::LintResponse response;
    while (reader->Read(&response)) {
    }
    const grpc::Status status = reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return sid;
  }

  std::optional<pb::DiagnosticPrompt> Prompt(uint64_t sid) {
    pb::GetCurrentDiagnosticRequest request;
    request.set_session_id(sid);
    pb::GetCurrentDiagnosticResponse response;
    const grpc::Status status =
        Call(&pb::LintService::Stub::GetCurrentDiagnostic, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    if (!response.has_prompt()) return std::nullopt;
    return response.prompt();
  }

  grpc::Status Apply(uint64_t sid, uint32_t index) {
    pb::ApplyRequest request;
    request.set_session_id(sid);
    request.set_index(index);
    pb::ApplyResponse response;
    return Call(&pb::LintService::Stub::Apply, request, &response);
  }

  grpc::Status Discard(uint64_t sid) {
    pb::DiscardRequest request;
    request.set_session_id(sid);
    pb::DiscardResponse response;
    return Call(&pb::LintService::Stub::Discard, request, &response);
  }

  grpc::Status Restore(uint64_t sid, const std::vector<std::string>& files) {
    pb::RestoreFilesRequest request;
    request.set_session_id(sid);
    for (const std::string& file : files) request.add_files(file);
    pb::RestoreFilesResponse response;
    return Call(&pb::LintService::Stub::RestoreFiles, request, &response);
  }

  // Applies fix 0 of every prompt; returns the prompts' "linter path".
  std::vector<std::string> ApplyAll(uint64_t sid) {
    std::vector<std::string> seen;
    while (std::optional<pb::DiagnosticPrompt> prompt = Prompt(sid)) {
      seen.push_back(prompt->linter() + " " + prompt->path());
      const grpc::Status status = Apply(sid, 0);
      EXPECT_TRUE(status.ok()) << status.error_message();
      if (!status.ok()) break;
    }
    return seen;
  }

  static void ExpectNoCurrentResult(const grpc::Status& status) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "No current result");
  }
};

// Only a finding the upstream already had: without show-existing the walk
// ends at once; with it the finding is offered, the same prompt each time
// until it is applied.
TEST_F(ServiceAutofixTest, ExistingFindingsNeedShowExisting) {
  Write("old.sh", "#!/bin/sh\necho $1\n");
  Commit("main");
  Git({"checkout", "-q", "-b", "topic"});
  Write("old.sh", "#!/bin/sh\n# topic\necho $1\n");
  StartService("version: 0.1\nlint:\n  enabled: [shellcheck]\n");

  for (const bool show_existing : {false, true}) {
    SCOPED_TRACE(show_existing);
    pb::StartRequest start;
    start.set_show_existing(show_existing);
    const uint64_t sid = LintedSession({"old.sh"}, start);
    std::optional<pb::DiagnosticPrompt> prompt = Prompt(sid);
    if (!show_existing) {
      EXPECT_FALSE(prompt.has_value());
      // Skipping the finding ended the walk.
      ExpectNoCurrentResult(Discard(sid));
      ExpectNoCurrentResult(Apply(sid, 0));
      EXPECT_TRUE(EndSession(sid).ok());
      continue;
    }
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ(prompt->linter(), "shellcheck");
    EXPECT_FALSE(prompt->formatter());
    EXPECT_THAT(prompt->diagnostic(), HasSubstr("SC2086"));
    ASSERT_EQ(prompt->autofixes_size(), 1);
    EXPECT_THAT(prompt->autofixes(0).paths(), ElementsAre("old.sh"));
    EXPECT_THAT(prompt->autofixes(0).diff(), HasSubstr("\"$1\""));
    std::optional<pb::DiagnosticPrompt> again = Prompt(sid);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->SerializeAsString(), prompt->SerializeAsString());

    ASSERT_TRUE(Apply(sid, 0).ok());
    EXPECT_EQ(WalkRead(repo_ / "old.sh"), "#!/bin/sh\n# topic\necho \"$1\"\n");
    EXPECT_FALSE(Prompt(sid).has_value());
    ExpectNoCurrentResult(Apply(sid, 0));
    ExpectNoCurrentResult(Discard(sid));
    EXPECT_TRUE(EndSession(sid).ok());
  }
}

// A plain session offers every held finding and whole-file rewrite in
// turn; findings that hold-the-line leaves out are never offered. A fix
// index beyond the choices is refused and leaves the finding in place.
TEST_F(ServiceAutofixTest, WalkOffersHeldFindingsAndFormatterRewrites) {
  Write("run.sh", kTwoExpansions);
  Write("main.cc", kUnformattedCc);
  Commit("first");
  StartService(WalkConfig());
  pb::StartRequest start;
  start.set_skip_upstream(true);
  const uint64_t sid = LintedSession({"run.sh", "main.cc"}, start);

  std::vector<std::string> offered;
  std::optional<pb::DiagnosticPrompt> prompt = Prompt(sid);
  ASSERT_TRUE(prompt.has_value());
  // The first offered finding is discarded, whatever it is.
  offered.push_back(prompt->linter() + " " + prompt->path());
  const pb::DiagnosticPrompt discarded = *prompt;
  ASSERT_TRUE(Discard(sid).ok());

  prompt = Prompt(sid);
  ASSERT_TRUE(prompt.has_value());
  const grpc::Status beyond = Apply(sid, 5);
  EXPECT_FALSE(beyond.ok());
  EXPECT_EQ(WalkRead(repo_ / "run.sh"), kTwoExpansions);
  EXPECT_EQ(WalkRead(repo_ / "main.cc"), kUnformattedCc);
  std::optional<pb::DiagnosticPrompt> kept = Prompt(sid);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->diagnostic(), prompt->diagnostic());

  for (const std::string& next : ApplyAll(sid)) offered.push_back(next);
  std::sort(offered.begin(), offered.end());
  EXPECT_THAT(offered, ElementsAre("clang-format main.cc", "shellcheck .",
                                   "shellcheck ."));
  const std::string script = WalkRead(repo_ / "run.sh");
  const std::string source = WalkRead(repo_ / "main.cc");
  if (discarded.linter() == "clang-format") {
    EXPECT_TRUE(discarded.formatter());
    EXPECT_EQ(source, kUnformattedCc);
    EXPECT_EQ(script, "#!/bin/sh\necho \"$1\"\necho \"$2\"\n");
  } else {
    EXPECT_EQ(source, "int main() { return 0; }\n");
    // The discarded expansion stays as it was, the other is fixed.
    EXPECT_THAT(script, ::testing::AnyOf("#!/bin/sh\necho $1\necho \"$2\"\n",
                                         "#!/bin/sh\necho \"$1\"\necho $2\n"));
    const bool second_line =
        discarded.diagnostic().find(":2:") != std::string::npos;
    EXPECT_EQ(script.find("echo $1") != std::string::npos, second_line);
  }
  ExpectNoCurrentResult(Discard(sid));
}

// The walk's filters discard, within the one call, what needs no answer:
// findings without an autofix are passed over to the next one that has
// one, and discard_all ends the walk; a plain prompt still stops at each.
TEST_F(ServiceAutofixTest, FiltersDiscardWhatNeedsNoAnswer) {
  Write("a.sh", "#!/bin/sh\nx=1\necho $1\n");
  Write("b.sh", "#!/bin/sh\nunused=1\n");
  Write("c.sh", "#!/bin/sh\nls $1\n");
  Commit("first");
  StartService("version: 0.1\nlint:\n  enabled: [shellcheck]\n");
  pb::StartRequest start;
  start.set_skip_upstream(true);
  const std::vector<std::string> files = {"a.sh", "b.sh", "c.sh"};

  auto filtered = [&](uint64_t sid, bool skip_without_autofix,
                      bool discard_all) {
    pb::GetCurrentDiagnosticRequest request;
    request.set_session_id(sid);
    request.set_skip_without_autofix(skip_without_autofix);
    request.set_discard_all(discard_all);
    pb::GetCurrentDiagnosticResponse response;
    const grpc::Status status =
        Call(&pb::LintService::Stub::GetCurrentDiagnostic, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  };

  // Unfiltered: all four findings, the two unused variables among them.
  uint64_t sid = LintedSession(files, start);
  int without_fix = 0;
  int offered = 0;
  while (std::optional<pb::DiagnosticPrompt> prompt = Prompt(sid)) {
    ++offered;
    if (prompt->autofixes_size() == 0) {
      EXPECT_THAT(prompt->diagnostic(), HasSubstr("SC2034"));
      ++without_fix;
    }
    ASSERT_TRUE(Discard(sid).ok());
  }
  EXPECT_EQ(offered, 4);
  EXPECT_EQ(without_fix, 2);
  EXPECT_TRUE(EndSession(sid).ok());

  // Skipping those without autofix: only the two expansions, nothing else.
  sid = LintedSession(files, start);
  std::vector<std::string> fixable;
  for (;;) {
    pb::GetCurrentDiagnosticResponse response = filtered(sid, true, false);
    if (!response.has_prompt()) break;
    EXPECT_GT(response.prompt().autofixes_size(), 0);
    EXPECT_THAT(response.prompt().diagnostic(), HasSubstr("SC2086"));
    fixable.push_back(response.prompt().diagnostic());
    ASSERT_TRUE(Discard(sid).ok());
  }
  EXPECT_EQ(fixable.size(), 2u);
  ExpectNoCurrentResult(Discard(sid));
  EXPECT_TRUE(EndSession(sid).ok());

  // Discarding all: no prompt, and nothing is left for a plain call either;
  // no file was changed.
  sid = LintedSession(files, start);
  EXPECT_FALSE(filtered(sid, false, true).has_prompt());
  EXPECT_FALSE(Prompt(sid).has_value());
  ExpectNoCurrentResult(Discard(sid));
  EXPECT_EQ(WalkRead(repo_ / "a.sh"), "#!/bin/sh\nx=1\necho $1\n");
  EXPECT_EQ(WalkRead(repo_ / "c.sh"), "#!/bin/sh\nls $1\n");
  EXPECT_TRUE(EndSession(sid).ok());
}

// Restoring puts back the text from before the session's first fix, in
// request order, as often as asked; an unknown file fails after the files
// before it were restored.
TEST_F(ServiceAutofixTest, RestoreFilesFromTheSessionsBackups) {
  Write("run.sh", kTwoExpansions);
  Write("sub/other.sh", "#!/bin/sh\nls $1\n");
  Commit("first");
  StartService("version: 0.1\nlint:\n  enabled: [shellcheck]\n");
  pb::StartRequest start;
  start.set_skip_upstream(true);

  // Before any fix there is nothing to restore from, even for no file.
  const uint64_t fresh = LintedSession({"run.sh"}, start);
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{}, std::vector<std::string>{"run.sh"}}) {
    const grpc::Status status = Restore(fresh, files);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(),
              "No backups were created in this lint session. Nothing to "
              "restore from");
  }
  EXPECT_TRUE(EndSession(fresh).ok());

  const uint64_t sid = LintedSession({"run.sh", "sub/other.sh"}, start);
  EXPECT_EQ(ApplyAll(sid).size(), 3u);
  const std::string fixed_run = "#!/bin/sh\necho \"$1\"\necho \"$2\"\n";
  const std::string fixed_other = "#!/bin/sh\nls \"$1\"\n";
  ASSERT_EQ(WalkRead(repo_ / "run.sh"), fixed_run);
  ASSERT_EQ(WalkRead(repo_ / "sub/other.sh"), fixed_other);

  struct Case {
    std::vector<std::string> files;
    std::string run_before;  // written before the call
    std::string error;       // empty: OK
    std::string run_after;
    std::string other_after;
  } cases[] = {
      {{}, fixed_run, "", fixed_run, fixed_other},
      {{"run.sh", "ghost.sh", "sub/other.sh"},
       fixed_run,
       "File ghost.sh not found in backup",
       kTwoExpansions,
       fixed_other},
      {{"sub/other.sh"},
       kTwoExpansions,
       "",
       kTwoExpansions,
       "#!/bin/sh\nls $1\n"},
      // Backups stay: a file changed again is restored again.
      {{"run.sh"}, "changed\n", "", kTwoExpansions, "#!/bin/sh\nls $1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.files));
    Write("run.sh", c.run_before);
    const grpc::Status status = Restore(sid, c.files);
    if (c.error.empty()) {
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(status.error_message(), c.error);
    }
    EXPECT_EQ(WalkRead(repo_ / "run.sh"), c.run_after);
    EXPECT_EQ(WalkRead(repo_ / "sub/other.sh"), c.other_after);
  }

  // A path that leaves the repository is refused.
  const grpc::Status outside = Restore(sid, {"../run.sh"});
  EXPECT_EQ(outside.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(outside.error_message(), HasSubstr("../run.sh"));
  EXPECT_TRUE(EndSession(sid).ok());
}

// A finding whose file is gone by the time it is shown is discarded, as an
// applied fix would be; the walk goes on and never fails.
TEST_F(ServiceAutofixTest, FileGoneBeforeThePromptIsADiscard) {
  Write("gone.sh", "#!/bin/sh\necho $1\n");
  Commit("first");
  StartService("version: 0.1\nlint:\n  enabled: [shellcheck]\n");
  pb::StartRequest start;
  start.set_skip_upstream(true);
  const uint64_t sid = LintedSession({"gone.sh"}, start);
  fs::remove(repo_ / "gone.sh");
  EXPECT_FALSE(Prompt(sid).has_value());

  pb::GetLandingStateRequest request;
  request.set_session_id(sid);
  pb::GetLandingStateResponse response;
  ASSERT_TRUE(
      Call(&pb::LintService::Stub::GetLandingState, request, &response).ok());
  ASSERT_EQ(response.state().discards_size(), 1);
  EXPECT_EQ(response.state().discards(0).file_path(), "gone.sh");
  EXPECT_EQ(response.state().discards(0).reason(),
            pb::DISCARD_REASON_NOT_FOUND);
  EXPECT_TRUE(EndSession(sid).ok());
}

// A session on a snapshot (a commit, the index) offers a fix only for a file
// the work tree holds unchanged, and writes it there; a file that differs
// in the work tree is shown as not applicable and stays as it is.
TEST_F(ServiceAutofixTest, SnapshotFixesReachOnlyFilesTheWorkTreeShares) {
  constexpr char kSame[] = "#!/bin/sh\necho $1\n";
  constexpr char kCommitted[] = "#!/bin/sh\nls $1\n";
  constexpr char kEdited[] = "#!/bin/sh\n# edited\nls $1\n";
  constexpr char kSameFixed[] = "#!/bin/sh\necho \"$1\"\n";
  for (const bool index : {false, true}) {
    SCOPED_TRACE(index ? "index" : "commit");
    Write("same.sh", kSame);
    Write("edited.sh", kCommitted);
    Commit(index ? "index" : "commit");
    Write("edited.sh", kEdited);
    StartService("version: 0.1\nlint:\n  enabled: [shellcheck]\n");
    pb::StartRequest start;
    start.set_skip_upstream(true);
    if (index) {
      start.set_index(true);
    } else {
      start.set_commit_ref("HEAD");
    }
    const uint64_t sid = LintedSession({"same.sh", "edited.sh"}, start);

    std::vector<std::string> seen;
    while (std::optional<pb::DiagnosticPrompt> prompt = Prompt(sid)) {
      ASSERT_EQ(prompt->autofixes_size(), 1);
      const std::string file = prompt->autofixes(0).paths(0);
      seen.push_back(file + (prompt->not_applicable() ? " shown" : " offered"));
      EXPECT_EQ(prompt->not_applicable(), file == "edited.sh");
      // Shown with the snapshot's content either way.
      EXPECT_THAT(prompt->autofixes(0).diff(), HasSubstr("\"$1\""));
      // Applying what cannot be applied only steps past it.
      ASSERT_TRUE(Apply(sid, 0).ok());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_THAT(seen, ElementsAre("edited.sh shown", "same.sh offered"));
    EXPECT_EQ(WalkRead(repo_ / "same.sh"), kSameFixed);
    EXPECT_EQ(WalkRead(repo_ / "edited.sh"), kEdited);
    if (index) {
      // The fix is staged as well; the other file's index entry is not.
      EXPECT_EQ(Git({"show", ":same.sh"}), kSameFixed);
      EXPECT_EQ(Git({"show", ":edited.sh"}), kCommitted);
    } else {
      EXPECT_EQ(Git({"show", "HEAD:same.sh"}), kSame);
    }

    // A commit is not linted again: its content did not change.
    pb::QueueRequest queue;
    queue.set_session_id(sid);
    queue.set_overwritten(true);
    pb::QueueResponse queued;
    ASSERT_TRUE(Call(&pb::LintService::Stub::Queue, queue, &queued).ok());
    EXPECT_EQ(queued.num_files(), index ? 1u : 0u);
    EXPECT_TRUE(EndSession(sid).ok());
    StopService();
    Git({"checkout", "-q", "--", "."});
  }
}

}  // namespace
}  // namespace torvy::cli::lint::testing
