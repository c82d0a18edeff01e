/*
 * Drives the state through its public members and checks what the queries hand out, with real
 * files in temporary directories. StateTest has no lint context, so its tests fill the maps by
 * hand, call a query and compare the result. The two fixtures over LintContextTest build real
 * contexts from YAML configurations in a git repository, to check comment formats, enable
 * candidates and how often a context is built. Results that come out of unordered maps are sorted
 * or gathered in ordered containers before they are compared.
 */
#include "torvy/cli/lsp/language_server_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lsp/lsp_test_util.h"
#include "torvy/cli/lsp/uri.h"

namespace torvy::cli::lsp {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// A workspace in its own temporary directory, with a state over it that has
// no lint context.
class StateTest : public ::testing::Test {
 protected:
  // canonical() resolves symbolic links in the temporary path, so URIs and paths built from
  // `root_` share one spelling. The null factory makes LintContext() return null.
  StateTest()
      : dir_(base::AutoDeleteDir::Create("lsp-state-")),
        root_(fs::canonical(dir_.path())),
        state_(root_, nullptr) {}

  // The temporary stream is closed at the end of its statement, so the content is on disk when
  // this returns. Parent directories are made on demand for paths such as `.torvy/torvy.yaml`.
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).path().parent_path());
    std::ofstream((root_ / path).path(), std::ios::binary) << text;
  }

  std::string Uri(const std::string& path) {
    return PathToUri(root_, base::RelativePath(path));
  }

  // Adds a document without needing a file on disk; for a tracked path it changes just the open
  // state. The reference stays valid while other documents are added, since a rehash does not move
  // the map's elements, but not after the entry is erased.
  FileState& Track(const std::string& path, OpenState open_state) {
    FileState& document =
        state_.documents.try_emplace(Uri(path), Uri(path), path, nullptr)
            .first->second;
    document.open_state = open_state;
    return document;
  }

  // Order matters: `root_` is taken from `dir_` and `state_` from `root_`, and destruction runs
  // backwards, so the directory goes last.
  base::AutoDeleteDir dir_;
  base::AbsolutePath root_;
  LanguageServerState state_;
};

Diagnostic Named(std::string message) {
  Diagnostic diagnostic;
  diagnostic.message = std::move(message);
  return diagnostic;
}

TEST_F(StateTest, WorkspaceFiles) {
  Write("a.cc", "x");
  fs::create_directories((root_ / "dir").path());
  EXPECT_TRUE(state_.UriIsWorkspaceFile(Uri("a.cc")));
  EXPECT_FALSE(state_.UriIsWorkspaceFile(Uri("missing.cc")));
  EXPECT_FALSE(state_.UriIsWorkspaceFile(Uri("dir")));
  EXPECT_FALSE(state_.UriIsWorkspaceFile("file:///etc/passwd"));
  EXPECT_FALSE(state_.UriIsWorkspaceFile("untitled:Untitled-1"));
}

TEST_F(StateTest, OpenWorkspaceUrisAreRelativePathsOfDocumentsWaiting) {
  for (const char* path :
       {"open.cc", "sub/open.cc", "submitted.cc", "received.cc", "closed.cc"}) {
    Write(path, "x");
  }
  Track("open.cc", OpenState::kOpen);
  Track("sub/open.cc", OpenState::kOpen);
  Track("submitted.cc", OpenState::kSubmitted);
  Track("received.cc", OpenState::kResultsReceived);
  Track("closed.cc", OpenState::kClosed);
  // Tracked and open, but never written to disk, so the file test drops it.
  Track("deleted.cc", OpenState::kOpen);
  std::vector<std::string> paths = GetOpenWorkspaceUris(state_);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"open.cc", "sub/open.cc"}));
}

TEST_F(StateTest, DiagnosticTargets) {
  Write("open.cc", "x");
  Write("changed.cc", "x");
  Write("closed.cc", "x");
  Write(".torvy/torvy.yaml", "version: 0.1\n");
  // `gone.cc` is reported as changed yet has no file, which sets it apart from `changed.cc`: the
  // exception for changed files asks for both.
  state_.changed_files = {"changed.cc", "gone.cc"};

  FileState& fresh = Track("open.cc", OpenState::kOpen);
  fresh.diagnostics["lint"]["open.cc"] = {Named("one"), Named("two")};
  fresh.published = false;
  // Keeps `published` as the constructor left it, so its old diagnostics are not due. It has no
  // file either, which does not matter for a document that is not closed.
  Track("published.cc", OpenState::kResultsReceived)
      .diagnostics["lint"]["x"] = {Named("old")};
  Track("changed.cc", OpenState::kClosed).published = false;
  Track("gone.cc", OpenState::kClosed);
  Track("closed.cc", OpenState::kClosed);
  // Closed like the files above, yet its diagnostics are sent and the document stays tracked,
  // because the configuration file is treated as open.
  FileState& config = Track(".torvy/torvy.yaml", OpenState::kClosed);
  config.diagnostics["torvy"][".torvy/torvy.yaml"] = {Named("bad key")};
  config.published = false;

  std::map<std::string, std::vector<std::string>> published;
  for (const PublishDiagnosticsParams& due : CollectDiagnosticTargets(state_)) {
    // Indexing makes an entry even for an empty diagnostics list, so the clearing messages show up
    // in the comparison.
    std::vector<std::string>& messages = published[due.uri];
    for (const Diagnostic& d : due.diagnostics) messages.push_back(d.message);
  }
  EXPECT_EQ(published,
            (std::map<std::string, std::vector<std::string>>{
                {Uri("open.cc"), {"one", "two"}},
                // Deleted from disk: cleared although it is a changed file.
                {Uri("gone.cc"), {}},
                {Uri("closed.cc"), {}},
                {Uri(".torvy/torvy.yaml"), {"bad key"}}}));
  std::set<std::string> tracked;
  for (const auto& [uri, document] : state_.documents) tracked.insert(uri);
  EXPECT_EQ(tracked, (std::set<std::string>{Uri("open.cc"), Uri("published.cc"),
                                            Uri("changed.cc"),
                                            Uri(".torvy/torvy.yaml")}));
  // Nothing changed since: nothing is due again.
  EXPECT_TRUE(CollectDiagnosticTargets(state_).empty());
}

TEST_F(StateTest, FailureUpdatesAreDueOncePerLintRun) {
  SteadyNanos clock = 100;
  // The lambda reads `clock` by reference, so assigning to it moves the state's time.
  state_.now = [&] { return clock; };
  state_.failures["shellcheck"] = {
      .failures = {{"file:///cache/detail.log", "exit code 3"}},
      .recorded_at = 50};
  EXPECT_EQ(CollectDueUpdates(state_),
            (std::vector<FailureUpdate>{FailureUpdate{
                "shellcheck",
                {FailureEntry{"file:///cache/detail.log", "exit code 3"}}}}));
  clock = 200;
  // Time passing makes nothing due: the publication at 100 is still later than the recording at
  // 50.
  EXPECT_TRUE(CollectDueUpdates(state_).empty());
  // Recorded again by a run that started before the last publication.
  state_.failures["shellcheck"].recorded_at = 90;
  EXPECT_TRUE(CollectDueUpdates(state_).empty());
  // A run that started at the publication's time counts.
  state_.failures["shellcheck"].recorded_at = 100;
  // An emptied record is still handed out, with no failures in it.
  state_.failures["shellcheck"].failures.clear();
  EXPECT_EQ(CollectDueUpdates(state_),
            (std::vector<FailureUpdate>{FailureUpdate{"shellcheck", {}}}));
  EXPECT_EQ(state_.failures["shellcheck"].published_at, 200);
  EXPECT_TRUE(CollectDueUpdates(state_).empty());
}

TEST_F(StateTest, MarkSubmitted) {
  Write("open.cc", "on disk");
  Write("closed.cc", "closed");
  Write("new.cc", "new text\n");
  Write("empty.cc", "");
  FileState& open = Track("open.cc", OpenState::kOpen);
  // Differs from the disk content, so the check below shows that a tracked document is not read
  // again.
  open.text = "edited";
  Track("closed.cc", OpenState::kClosed);

  LogCapture log;
  state_.MarkSubmitted(
      {"open.cc", "closed.cc", "new.cc", "empty.cc", "missing.cc"}, 42);
  for (const char* path : {"open.cc", "closed.cc", "new.cc", "empty.cc"}) {
    SCOPED_TRACE(path);
    const FileState& document = state_.documents.at(Uri(path));
    EXPECT_EQ(document.open_state, OpenState::kSubmitted);
    EXPECT_EQ(document.submission_status, SubmissionStatus(Submitted{42}));
  }
  EXPECT_EQ(state_.documents.at(Uri("open.cc")).text, "edited");
  const FileState& created = state_.documents.at(Uri("new.cc"));
  EXPECT_EQ(created.text, "new text\n");
  EXPECT_EQ(created.path, "new.cc");
  // A document made from disk starts as published: it has no diagnostics yet, so nothing is due
  // for it.
  EXPECT_TRUE(created.published);
  EXPECT_FALSE(state_.documents.contains(Uri("missing.cc")));
  // The exact match shows that the empty file is logged once, although it is marked like the
  // others, and that the missing one logs nothing.
  EXPECT_EQ(log.text(), "error Received empty text for file from file read " +
                            Uri("empty.cc") + "\n");
}

TEST_F(StateTest, MarkSubmittedRefusesPathsOutsideTheWorkspace) {
  Write("a.cc", "x");
  for (const char* path : {"/etc/passwd", "../a.cc"}) {
    SCOPED_TRACE(path);
    EXPECT_ANY_THROW(state_.MarkSubmitted({"a.cc", path}, 7));
    // The paths before it stay marked, and the mutex is free again.
    std::unique_lock lock(state_.mutex, std::try_to_lock);
    // Taking the mutex without waiting succeeds if the lock guard let go during unwinding; a plain
    // lock could hang the test instead.
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(state_.documents.at(Uri("a.cc")).open_state,
              OpenState::kSubmitted);
  }
}

// An editor session deletes and recreates files all the time; one that goes
// between the existence test and the read is skipped like one that was never
// there, never failing the submission (which would end the language server).
TEST_F(StateTest, MarkSubmittedSkipsAFileDeletedWhileItIsRead) {
  const fs::path churned = (root_ / "churn.cc").path();
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    while (!stop) {
      // Creating the file and removing it at once keeps both the existence test and the open
      // racing against a deletion.
      std::ofstream(churned) << "x";
      fs::remove(churned);
    }
  });
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    try {
      state_.MarkSubmitted({"churn.cc"}, i);
    } catch (const std::exception&) {
      // Counted rather than let out: leaving the test with `churn` still joinable would end the
      // process through std::terminate().
      ++failures;
    }
    std::lock_guard lock(state_.mutex);
    // Without this the first success would leave a tracked document, and later rounds would never
    // open the file.
    state_.documents.clear();
  }
  // The thread uses `stop` and `churned` by reference, so it is stopped and joined before they go
  // out of scope.
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0);
}

LinterJobStatus Job(std::string path, std::string name = "job") {
  return {.name = std::move(name),
          .path = std::move(path),
          .jobStatus = 2,
          .jobType = 1};
}

TEST_F(StateTest, LinterStatusesShowTheFilesInView) {
  for (const char* path : {"open.cc", "changed.cc", "closed.cc"})
    Write(path, "x");
  Track("open.cc", OpenState::kSubmitted);
  Track("closed.cc", OpenState::kClosed);
  state_.changed_files = {"changed.cc"};
  const std::string root = root_.string();

  LintStatus first;
  first.linterStatuses = {
      {.linterName = "clang-tidy",
       .linterJobStatuses = {Job(root + "/open.cc"), Job(root + "/closed.cc")},
       .totalLinterJobs = 2,
       .finishedLinterJobs = 1},
      {.linterName = "hidden",
       .linterJobStatuses = {Job(root + "/closed.cc")},
       .totalLinterJobs = 5,
       .finishedLinterJobs = 5}};
  LintStatus second;
  second.linterStatuses = {
      {.linterName = "clang-tidy",
       // The same job again, and one on a file deleted meanwhile.
       .linterJobStatuses = {Job(root + "/open.cc"), Job(root + "/deleted.cc")},
       .totalLinterJobs = 3,
       .finishedLinterJobs = 0},
      {.linterName = "shellcheck",
       .linterJobStatuses = {Job(root + "/open.cc")},
       .totalLinterJobs = 1,
       .finishedLinterJobs = 0},
      {.linterName = "clang-tidy",
       // Only seen jobs: its counts are not added.
       .linterJobStatuses = {Job(root + "/open.cc")},
       .totalLinterJobs = 100,
       .finishedLinterJobs = 100}};
  LintStatus third;
  third.linterStatuses = {{.linterName = "clang-format",
                           .linterJobStatuses = {Job(root + "/changed.cc")},
                           .totalLinterJobs = 1,
                           .finishedLinterJobs = 1}};
  // An ordered map, so `buffer 1` is merged first and its `open.cc` job wins over the later
  // repeats.
  state_.linter_statuses = {
      {"buffer 1", first}, {"buffer 2", second}, {"buffer 3", third}};

  const LintStatus summary = state_.CollectLinterStatuses();
  std::map<std::string, std::vector<std::string>> jobs;
  std::map<std::string, std::pair<uint64_t, uint64_t>> counts;
  for (const LinterStatus& status : summary.linterStatuses) {
    for (const LinterJobStatus& job : status.linterJobStatuses) {
      jobs[status.linterName].push_back(job.path.substr(root.size() + 1));
    }
    // Adds linters without jobs, so that `hidden` can be compared too.
    jobs.try_emplace(status.linterName);
    counts[status.linterName] = {status.totalLinterJobs,
                                 status.finishedLinterJobs};
  }
  EXPECT_EQ(jobs, (std::map<std::string, std::vector<std::string>>{
                      {"clang-tidy", {"open.cc", "deleted.cc"}},
                      {"hidden", {}},
                      {"shellcheck", {"open.cc"}},
                      {"clang-format", {"changed.cc"}}}));
  EXPECT_EQ(counts, (std::map<std::string, std::pair<uint64_t, uint64_t>>{
                        {"clang-tidy", {5, 1}},
                        {"hidden", {0, 0}},
                        {"shellcheck", {1, 0}},
                        {"clang-format", {1, 1}}}));
  EXPECT_EQ(summary.totalLintJobs, 7u);
  EXPECT_EQ(summary.finishedLintJobs, 2u);

  state_.linter_statuses.clear();
  const LintStatus idle = state_.CollectLinterStatuses();
  EXPECT_TRUE(idle.linterStatuses.empty());
  EXPECT_EQ(idle.totalLintJobs, 0u);
  EXPECT_EQ(idle.finishedLintJobs, 0u);
}

// Both file types have a linter, but only `hashed` names a comment format, which separates a file
// without comment syntax from a file no linter applies to.
constexpr char kCommentConfig[] = R"(lint:
  files:
    - {name: hashed, extensions: [hsh], comments: [hash]}
    - {name: bare, extensions: [bare]}
  comment_formats:
    - {name: hash, leading_delimiter: "#"}
  definitions:
    - name: hsh
      files: [hashed]
      commands:
        - {name: lint, output: pass_fail, run: h, success_codes: [0, 1]}
    - name: br
      files: [bare]
      commands:
        - {name: lint, output: pass_fail, run: b, success_codes: [0, 1]}
  enabled: [hsh]
)";

class CommentFormatTest : public lint::testing::LintContextTest {
 protected:
  // The quotes keep a path with spaces together in the shell. EXPECT is used because the ASSERT
  // macros of GoogleTest return from the function and do not compile in a constructor.
  CommentFormatTest() {
    const std::string init = "git init -q '" + repo_.string() + "'";
    EXPECT_EQ(std::system(init.c_str()), 0);
    WriteConfig(kCommentConfig);
    std::ofstream(repo_ / "a.hsh") << "x\n";
    std::ofstream(repo_ / "a.bare") << "x\n";
  }
};

TEST_F(CommentFormatTest, FromTheFileTypeOfAMatchingLinter) {
  int built = 0;
  LanguageServerState state(base::AbsolutePath(fs::canonical(repo_)), [&] {
    ++built;
    return std::make_unique<lint::LintContext>(App(), lint::SessionType::kLsp,
                                               std::nullopt, false,
                                               std::vector<std::string>{});
  });
  const lint::CommentFormat* format = GetCommentFormat(state, "a.hsh");
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(format->name, "hash");
  EXPECT_EQ(format->leading_delimiter, "#");
  EXPECT_EQ(state.comment_formats.at("a.hsh"), format);
  // A file type without comment formats: nothing, and nothing cached.
  EXPECT_EQ(GetCommentFormat(state, "a.bare"), nullptr);
  EXPECT_FALSE(state.comment_formats.contains("a.bare"));
  // No linter for it at all.
  EXPECT_EQ(GetCommentFormat(state, "notes.unknown-kind"), nullptr);
  EXPECT_EQ(GetCommentFormat(state, "a.hsh"), format);
  // Three of the four lookups miss the cache, but they share one context.
  EXPECT_EQ(built, 1);
}

TEST_F(CommentFormatTest, ABrokenConfigurationGivesNoCommentFormat) {
  // The file type refers to a comment format that is not defined, so building the context throws.
  WriteConfig(
      "lint:\n  files:\n    - {name: x, extensions: [x], comments: [nope]}\n");
  LogCapture log;
  LanguageServerState state(base::AbsolutePath(fs::canonical(repo_)), [&] {
    return std::make_unique<lint::LintContext>(App(), lint::SessionType::kLsp,
                                               std::nullopt, false,
                                               std::vector<std::string>{});
  });
  EXPECT_EQ(GetCommentFormat(state, "a.x"), nullptr);
  EXPECT_EQ(GetCommentFormat(state, "b.x"), nullptr);
  // Tried once, logged once.
  const std::string text = log.text();
  EXPECT_NE(text.find("error Failed to build the lint context: "),
            std::string::npos);
  // The second search starts one character past the first match, so finding nothing means a single
  // log entry for two lookups.
  EXPECT_EQ(text.find("Failed to build", text.find("Failed to build") + 1),
            std::string::npos);
}

// `zeta` and `alpha` qualify as they stand; the others fail one condition each: `on` is enabled,
// `off` is disabled, `beta` wants its own configuration file, `quiet` is never suggested and the
// command of `gamma` is switched off. The definitions are not in the expected order of the
// results, so the sort is tested too.
constexpr char kEnableConfig[] = R"(lint:
  files:
    - {name: hashed, extensions: [hsh], comments: [hash]}
  comment_formats:
    - {name: hash, leading_delimiter: "#"}
  definitions:
    - name: on
      files: [hashed]
      suggest_if: files_present
      commands:
        - {name: lint, output: pass_fail, run: a, success_codes: [0, 1]}
    - name: off
      files: [hashed]
      suggest_if: files_present
      commands:
        - {name: lint, output: pass_fail, run: a, success_codes: [0, 1]}
    - name: zeta
      files: [hashed]
      suggest_if: files_present
      commands:
        - {name: lint, output: pass_fail, run: a, success_codes: [0, 1]}
    - name: alpha
      files: [ALL]
      suggest_if: files_present
      commands:
        - {name: lint, output: pass_fail, run: a, success_codes: [0, 1]}
    - name: beta
      files: [hashed]
      suggest_if: config_present
      direct_configs: [.betarc]
      commands:
        - {name: lint, output: pass_fail, run: a, success_codes: [0, 1]}
    - name: quiet
      files: [hashed]
      suggest_if: never
      commands:
        - {name: lint, output: pass_fail, run: a, success_codes: [0, 1]}
    - name: gamma
      files: [hashed]
      suggest_if: files_present
      commands:
        - {name: lint, output: pass_fail, run: a, success_codes: [0, 1], enabled: false}
  enabled: [on]
  disabled: [off]
)";

class EnableCandidatesTest : public lint::testing::LintContextTest {
 protected:
  EnableCandidatesTest() {
    const std::string init = "git init -q '" + repo_.string() + "'";
    EXPECT_EQ(std::system(init.c_str()), 0);
    WriteConfig(kEnableConfig);
    std::ofstream(repo_ / "a.hsh") << "x\n";
    std::ofstream(repo_ / "b.hsh") << "x\n";
    // No named file type covers it, so it can match just the linter for "ALL".
    std::ofstream(repo_ / "notes.txt") << "x\n";
  }

  // The state can be neither copied nor moved; returning it works because it is built directly in
  // the caller's variable. The factory captures the fixture, so `built_` counts the builds of any
  // state made here.
  LanguageServerState MakeState() {
    return LanguageServerState(base::AbsolutePath(fs::canonical(repo_)), [&] {
      ++built_;
      return std::make_unique<lint::LintContext>(App(), lint::SessionType::kLsp,
                                                 std::nullopt, false,
                                                 std::vector<std::string>{});
    });
  }

  int built_ = 0;
};

TEST_F(EnableCandidatesTest, SuggestedLintersNeitherEnabledNorDisabled) {
  LanguageServerState state = MakeState();
  ComputeEnableCandidates(state, "a.hsh");
  // Named file types first, then "ALL"; beta lacks its configuration file.
  EXPECT_EQ(state.enable_candidates.at("a.hsh"),
            (std::vector<EnableCandidate>{{"zeta", true}, {"alpha", false}}));
  ComputeEnableCandidates(state, "notes.txt");
  EXPECT_EQ(state.enable_candidates.at("notes.txt"),
            (std::vector<EnableCandidate>{{"alpha", false}}));
}

TEST_F(EnableCandidatesTest, ConfigPresentNeedsTheLintersOwnConfigFile) {
  // With this file `beta` qualifies, and it sorts before `zeta` by name; both name their file
  // types, so `alpha` stays last.
  std::ofstream(repo_ / ".betarc") << "x\n";
  LanguageServerState state = MakeState();
  ComputeEnableCandidates(state, "a.hsh");
  EXPECT_EQ(state.enable_candidates.at("a.hsh"),
            (std::vector<EnableCandidate>{
                {"beta", true}, {"zeta", true}, {"alpha", false}}));
}

TEST_F(EnableCandidatesTest, TheFirstListStaysAndFailuresStoreNothing) {
  LanguageServerState state = MakeState();
  ComputeEnableCandidates(state, "a.hsh");
  WriteConfig(std::string(kEnableConfig) + "  # changed\n");
  // A list computed now would include `beta`, so its absence below shows that the first one was
  // kept.
  std::ofstream(repo_ / ".betarc") << "x\n";
  ComputeEnableCandidates(state, "a.hsh");
  // The second call builds a context too, even though its list is thrown away.
  EXPECT_EQ(built_, 2);
  EXPECT_EQ(state.enable_candidates.at("a.hsh"),
            (std::vector<EnableCandidate>{{"zeta", true}, {"alpha", false}}));

  WriteConfig(
      "lint:\n  files:\n    - {name: x, extensions: [x], comments: [nope]}\n");
  // The build throws before anything is stored, so `b.hsh` gets no entry.
  EXPECT_ANY_THROW(ComputeEnableCandidates(state, "b.hsh"));
  EXPECT_FALSE(state.enable_candidates.contains("b.hsh"));
}

}  // namespace
}  // namespace torvy::cli::lsp
