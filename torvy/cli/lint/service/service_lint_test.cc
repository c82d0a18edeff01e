// Sessions that lint: queueing, the linters a queue would run, the result
// stream with its cancellation, the landing state held against the upstream
// and the analytics, with real git repositories, shellcheck and small
// script linters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "torvy/base/feature_flags.h"
#include "torvy/base/hardware/processors.h"
#include "torvy/cli/clients/edge_testing.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/lint/landing/lint_analytics_collector.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/runner/runner_peer_testing.h"
#include "torvy/cli/lint/service/service_impl.h"
#include "torvy/cli/lint/service/service_testing.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli::lint::testing {
namespace {

using source_control::testing::LogCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Script linters over shell files: "seen" reports the first line each file
// holds; "slow" does the same after `SLOW_SECONDS` (default 3) and records
// when it starts and ends.
std::string Config(const std::string& enabled = "[seen]",
                   const std::string& extra = "") {
  // The scripts exit with 1 when they have findings, so success_codes takes 0 and 1; any other
  // code, such as 3, makes the run a task failure. The raw string keeps both backslashes, and
  // YAML's double quotes turn them into one for the regex. `extra` lands inside the lint section
  // just before `enabled`, so it has to bring its own two-space indentation and final newline.
  return R"yaml(version: 0.1
lint:
  definitions:
    - name: seen
      files: [shell]
      commands:
        - name: lint
          output: regex
          run: seen ${target}
          success_codes: [0, 1]
          parse_regex: "(?P<path>[^:\\n]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>[^\\n]*)"
    - name: slow
      files: [shell]
      commands:
        - name: lint
          output: regex
          run: slow ${target}
          success_codes: [0, 1]
          parse_regex: "(?P<path>[^:\\n]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>[^\\n]*)"
)yaml" + extra +
         "  enabled: " + enabled + "\n";
}

// A file that does not exist yet reads as an empty string, which lets callers poll a log before
// the first linter has created it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// "file:line linter code" of each issue.
std::vector<std::string> Issues(const pb::LandingState& state) {
  // Issues keep the order of the landing state, and duplicates stay in, so a caller either sorts
  // the result or compares it without order.
  std::vector<std::string> out;
  for (const auto& issue : state.issues()) {
    out.push_back(fmt::format("{}:{} {} {}", issue.file(), issue.line(),
                              issue.linter(), issue.code()));
  }
  return out;
}

// Issues() with the issue's class.
std::vector<std::string> ClassifiedIssues(const pb::LandingState& state) {
  // The class is appended by its enum name, giving for example "new.sh:2 shellcheck SC2086
  // ISSUE_CLASS_NEW".
  std::vector<std::string> out;
  for (const auto& issue : state.issues()) {
    out.push_back(fmt::format("{}:{} {} {} {}", issue.file(), issue.line(),
                              issue.linter(), issue.code(),
                              pb::IssueClass_Name(issue.issue_class())));
  }
  return out;
}

// Answers true and records the keys asked for; once closed, holds every read
// until opened.
class GatedFlags : public base::FeatureFlags {
 public:
  // The caller's default is ignored. The key is copied into a string because the view may not
  // outlive the call.
  bool BoolVariation(std::string_view key, bool) override {
    bool closed;
    {
      std::lock_guard lock(mutex_);
      asked_.emplace_back(key);
      // The state is copied under the lock and the wait happens after its release. Waiting with
      // the mutex held would block asked(), Close() and every other read until the gate opens.
      closed = closed_;
    }
    if (closed) gate_.wait();
    return true;
  }
  // Affects reads that start afterwards; one that has already copied `closed_` as false goes
  // through.
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // May be called once per object, since a second set_value() throws. `closed_` stays true, but
  // the gate is ready from here on, so later reads pass without waiting.
  void Open() { open_.set_value(); }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  // Must be declared before `gate_`, whose initializer takes its future from this promise. The
  // shared future lets several held reads wait on the one promise.
  std::promise<void> open_;
  std::shared_future<void> gate_ = open_.get_future().share();
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::string> asked_;
};

// Fixture for tests that run linters through the service's RPCs. Its helpers wrap one call each
// and report transport failures as non-fatal expectations, so a test goes on after a helper has
// failed.
class ServiceLintTest : public LintServiceTest {
 protected:
  ServiceLintTest() {
    // For a file a.sh that starts with "a" this prints "a.sh:1:1: E1 saw a", which parse_regex
    // splits into path, line, column, code and message. Each run also adds a line to seen.log, so
    // the absence of that file shows that the linter was not run.
    Script("seen",
           "echo \"$PWD $*\" >> '" + (dir_.path() / "seen.log").string() +
               "'\nfor f in \"$@\"; do echo \"$f:1:1: E1 saw $(head -n 1 "
               "\"$f\")\"; done\nexit 1");
    // The start line ends with the shell's own process id, as in "start a.sh 4242", so a test can
    // check whether that process still exists. The "done" line is written after the sleep, so a
    // run stopped while sleeping leaves a start without a done.
    Script("slow", "log='" + slow_log_.string() +
                       "'\necho \"start $* $$\" >> \"$log\"\n"
                       "sleep \"${SLOW_SECONDS:-3}\"\n"
                       "echo \"done $*\" >> \"$log\"\n"
                       "for f in \"$@\"; do echo \"$f:1:1: S1 slow $(head -n 1 "
                       "\"$f\")\"; done\nexit 1");
  }

  internal::LintServiceImpl& Impl() {
    // The cast is unchecked: it holds as long as the service under test is the real implementation
    // and not another implementation of the interface.
    return static_cast<internal::LintServiceImpl&>(*service_->grpc_service());
  }

  // The session's queue, read between calls.
  std::vector<std::string> Queued(uint64_t sid) {
    auto session = Impl().FindSession(sid);
    EXPECT_NE(session, nullptr);
    // The runner's queue belongs to the session, so it is read under the session's mutex, and the
    // paths are copied out before the lock goes.
    std::lock_guard lock(session->mutex);
    std::vector<std::string> out;
    for (const auto& path : RunnerTestPeer::State(*session->runner).to_lint_) {
      out.push_back(path.string());
    }
    // Sorted so that a test can compare with a plain list; a path queued twice appears twice.
    std::sort(out.begin(), out.end());
    return out;
  }

  // `set` picks the queue option on a request that already carries the session. `num_files` is
  // written whatever the status is, so a caller should look at the status before trusting the
  // count.
  grpc::Status Queue(uint64_t sid,
                     const std::function<void(pb::QueueRequest&)>& set,
                     uint64_t* num_files = nullptr) {
    pb::QueueRequest request;
    request.set_session_id(sid);
    set(request);
    pb::QueueResponse response;
    grpc::Status status =
        Call(&pb::LintService::Stub::Queue, request, &response);
    if (num_files) *num_files = response.num_files();
    return status;
  }

  // Returns what this one call reported, not the length of the queue after it.
  uint64_t QueuePaths(uint64_t sid, const std::vector<std::string>& paths) {
    uint64_t count = 0;
    EXPECT_TRUE(Queue(
                    sid,
                    [&](pb::QueueRequest& r) {
                      for (const auto& path : paths) {
                        r.mutable_paths_filter()->add_paths(path);
                      }
                    },
                    &count)
                    .ok());
    return count;
  }

  // Reads the whole Lint stream; `on_message` sees each message as it comes.
  StreamResult<pb::LintResponse> Lint(
      uint64_t sid,
      const std::function<void(const pb::LintResponse&)>& on_message = {},
      bool without_landing_states = false) {
    grpc::ClientContext context;
    // Metadata has to be on the context before the call starts, so this stands ahead of the stub's
    // Lint().
    AddAgent(context);
    pb::LintRequest request;
    request.set_session_id(sid);
    request.set_without_landing_states(without_landing_states);
    StreamResult<pb::LintResponse> result;
    auto reader = stub_->Lint(&context, request);
    pb::LintResponse response;
    while (reader->Read(&response)) {
      // The message is copied because `response` is reused by the next Read().
      result.messages.push_back(response);
      // Runs on the reading thread between two reads, while the stream is still open. That is what
      // allows a callback to send another RPC, such as CancelFiles, in the middle of a run.
      if (on_message) on_message(response);
    }
    // The final status is available after Read() has returned false; the loop above drains the
    // stream first.
    result.status = reader->Finish();
    return result;
  }

  // On a failed call the expectation is recorded and an empty state comes back, so checks for
  // absent issues would still pass on it.
  pb::LandingState Landing(uint64_t sid) {
    pb::GetLandingStateRequest request;
    request.set_session_id(sid);
    pb::GetLandingStateResponse response;
    grpc::Status status =
        Call(&pb::LintService::Stub::GetLandingState, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.state();
  }

  // Tells whether the session has nothing left to lint: false once files are queued, true again
  // after the stream has drained them.
  bool DoneLinting(uint64_t sid) {
    pb::DoneLintingRequest request;
    request.set_session_id(sid);
    pb::DoneLintingResponse response;
    EXPECT_TRUE(
        Call(&pb::LintService::Stub::DoneLinting, request, &response).ok());
    return response.value();
  }

  // Waits (at most 30 s) until `ready` holds.
  static bool WaitFor(const std::function<bool()>& ready) {
    // 1500 sleeps of 20 ms make the 30 seconds; time spent inside `ready` comes on top. The
    // predicate runs many times, so it must bear being repeated, and it gets one last try after
    // the final sleep.
    for (int i = 0; i < 1500; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
  }

  // Default member initializers run before the constructor's body, which writes this path into the
  // "slow" script. `dir_` belongs to the base class and therefore exists already.
  const fs::path slow_log_ = dir_.path() / "slow.log";
};

// The road of a check: a session on a branch queues its changed files,
// streams incremental landing states and ends with shellcheck's findings
// held against the upstream: the finding the main branch already had is
// not reported.
TEST_F(ServiceLintTest, ChangedFilesHeldAgainstTheUpstream) {
  // Committed on main, so the configuration is not a change of the branch and the count of 3 below
  // covers just the three scripts.
  Write(".torvy/torvy.yaml", Config("[shellcheck, slow]"));
  Write("old.sh", "#!/bin/sh\necho $1\n");
  Write("slow.sh", "#!/bin/sh\n");
  Commit("main");
  Git({"checkout", "-q", "-b", "topic"});
  Write("old.sh", "#!/bin/sh\necho $1\necho $2\n");
  // Left untracked, as the edits around it are left uncommitted: `changed` has to pick up the
  // working tree and not only commits.
  Write("new.sh", "#!/bin/sh\nls $1\n");
  Write("slow.sh", "#!/bin/sh\necho slow\n");
  // Set before the service starts. One second keeps the stream open for a while after shellcheck
  // is likely to be done, yet keeps the test short.
  env_.Set("SLOW_SECONDS", "1");
  StartService(Config("[shellcheck, slow]"));

  const uint64_t sid = OpenSession();
  uint64_t count = 0;
  ASSERT_TRUE(Queue(
                  sid, [](pb::QueueRequest& r) { r.set_changed(true); }, &count)
                  .ok());
  EXPECT_EQ(count, 3u);
  EXPECT_FALSE(DoneLinting(sid));

  StreamResult<pb::LintResponse> stream = Lint(sid);
  ASSERT_TRUE(stream.status.ok()) << stream.status.error_message();
  ASSERT_FALSE(stream.messages.empty());
  // Durations may repeat but must not go backwards from one message to the next.
  uint64_t last_ms = 0;
  std::vector<std::string> streamed;
  for (const pb::LintResponse& message : stream.messages) {
    EXPECT_GE(message.duration_ms(), last_ms);
    last_ms = message.duration_ms();
    for (const std::string& issue :
         Issues(message.incremental_landing_state())) {
      streamed.push_back(issue);
    }
  }
  // Progress went with the messages.
  EXPECT_TRUE(stream.messages.back().has_status());
  EXPECT_TRUE(DoneLinting(sid));

  const pb::LandingState state = Landing(sid);
  // The state also holds the "slow" linter's findings, which are filtered out here because the
  // classes of shellcheck's are what matters.
  std::vector<std::string> shellcheck;
  for (const std::string& issue : ClassifiedIssues(state)) {
    if (issue.find("shellcheck") != std::string::npos)
      shellcheck.push_back(issue);
  }
  // The final state does contain the finding from main, marked as existing, so a reader tells old
  // from new by the class and not by its absence.
  EXPECT_THAT(shellcheck,
              UnorderedElementsAre("new.sh:2 shellcheck SC2086 ISSUE_CLASS_NEW",
                                   "old.sh:3 shellcheck SC2086 ISSUE_CLASS_NEW",
                                   "old.sh:2 shellcheck SC2086 "
                                   "ISSUE_CLASS_EXISTING"));
  // Every streamed issue is one of the final ones, each streamed once.
  const std::vector<std::string> final_issues = Issues(state);
  // A set drops duplicates, so equal sizes mean that no issue was streamed twice. The loop below
  // then checks one direction: the final state may hold issues that were not streamed.
  std::set<std::string> unique(streamed.begin(), streamed.end());
  EXPECT_EQ(unique.size(), streamed.size());
  for (const std::string& issue : streamed) {
    EXPECT_THAT(final_issues, Contains(issue));
  }
  EXPECT_TRUE(EndSession(sid).ok());
}

// A caller that reads no incremental states gets progress only, and the
// same final landing state, session after session.
TEST_F(ServiceLintTest, AStreamWithoutLandingStatesEndsInTheSameState) {
  Write(".torvy/torvy.yaml", Config("[shellcheck]"));
  Write("a.sh", "#!/bin/sh\necho $1\n");
  Write("b.sh", "#!/bin/sh\nls $1\necho $2\n");
  Commit("main");
  StartService(Config("[shellcheck]"));

  std::vector<std::vector<std::string>> finals;
  // The three sessions run one after another against the same service. The mode changes both ways
  // between them, so a result that depends on what an earlier session did would show up.
  for (const bool without : {true, false, true}) {
    SCOPED_TRACE(without);
    const uint64_t sid = OpenSession();
    ASSERT_TRUE(
        Queue(sid, [](pb::QueueRequest& r) { r.set_everything(true); }).ok());
    StreamResult<pb::LintResponse> stream = Lint(sid, {}, without);
    ASSERT_TRUE(stream.status.ok()) << stream.status.error_message();
    ASSERT_FALSE(stream.messages.empty());
    EXPECT_TRUE(stream.messages.back().has_status());
    std::vector<std::string> streamed;
    for (const pb::LintResponse& message : stream.messages) {
      // Holds for each message and not just for the last: the field is absent throughout without
      // landing states and present throughout with them. An absent field reads as an empty state,
      // so the loop below is harmless in either mode.
      EXPECT_EQ(message.has_incremental_landing_state(), !without);
      for (const std::string& issue :
           Issues(message.incremental_landing_state())) {
        streamed.push_back(issue);
      }
    }
    std::vector<std::string> issues = Issues(Landing(sid));
    std::sort(issues.begin(), issues.end());
    EXPECT_THAT(issues, ElementsAre("a.sh:2 shellcheck SC2086",
                                    "b.sh:2 shellcheck SC2086",
                                    "b.sh:3 shellcheck SC2086"));
    // Here the stream has to be complete: the incremental states add up to exactly the final
    // issues. Without them `streamed` is empty and there is nothing to compare.
    if (!without) {
      EXPECT_THAT(streamed, UnorderedElementsAreArray(issues));
    }
    EXPECT_TRUE(EndSession(sid).ok());
  }
}

TEST_F(ServiceLintTest, QueueChoices) {
  Write("a.sh", "a\n");
  Write("dir/c.sh", "c\n");
  Write("gone.sh", "gone\n");
  Write("m.sh", "m\n");
  Write(".torvy/torvy.yaml", Config());
  Commit("main");
  Git({"checkout", "-q", "-b", "topic"});
  // The topic commit changes m.sh and adds added.sh; the steps after it then make commit, index
  // and disk disagree, so that each kind of session gives a different answer.
  Write("m.sh", "m changed\n");
  Write("added.sh", "added\n");
  Commit("topic");
  // The link is staged, yet no "changed" case below expects link.sh, not even the index session:
  // links are passed over.
  fs::create_symlink("a.sh", repo_ / "link.sh");
  Git({"add", "link.sh"});
  fs::remove(repo_ / "gone.sh");
  // m.sh is deleted from disk without being staged. HEAD and the index still have the changed
  // version, while the working tree has none.
  fs::remove(repo_ / "m.sh");
  StartService(Config());

  // One queue request and its outcome. `num_files` is the count the call returns and `queued` the
  // sorted content of the queue; the two differ where deleted files are counted but not queued.
  struct Case {
    std::string name;
    pb::StartRequest start;
    std::function<void(pb::QueueRequest&)> set;
    uint64_t num_files;
    std::vector<std::string> queued;
  };
  pb::StartRequest commit_session;
  commit_session.set_commit_ref("HEAD");
  pb::StartRequest index_session;
  index_session.set_index(true);
  std::vector<Case> cases = {
      {"paths",
       {},
       [](pb::QueueRequest& r) {
         r.mutable_paths_filter()->add_paths("a.sh");
         r.mutable_paths_filter()->add_paths("dir");
       },
       2,
       {"a.sh", "dir/c.sh"}},
      // Tracked files deleted from disk are counted, not queued.
      {"everything",
       {},
       [](pb::QueueRequest& r) { r.set_everything(true); },
       0,
       {}},
      // m.sh is gone from disk, so the working tree has it deleted, not
      // changed.
      {"changed in the working tree",
       {},
       [](pb::QueueRequest& r) { r.set_changed(true); },
       1,
       {"added.sh"}},
      // The commit changed m.sh: queued although it is gone from disk.
      {"changed in a commit",
       commit_session,
       [](pb::QueueRequest& r) { r.set_changed(true); },
       2,
       {"added.sh", "m.sh"}},
      // The index still holds m.sh.
      {"changed in the index",
       index_session,
       [](pb::QueueRequest& r) { r.set_changed(true); },
       2,
       {"added.sh", "m.sh"}},
      {"overwritten",
       {},
       [](pb::QueueRequest& r) { r.set_overwritten(true); },
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per case, because queueing appends and an earlier case's files would
    // otherwise still be in the queue.
    const uint64_t sid = OpenSession(c.start);
    uint64_t count = 0;
    ASSERT_TRUE(Queue(sid, c.set, &count).ok());
    // The 0 and the empty list in this case's row are not used. The full list is not spelled out;
    // the test checks single members and the relation between count and queue instead.
    if (c.name == "everything") {
      std::vector<std::string> queued = Queued(sid);
      EXPECT_THAT(queued, Contains("a.sh"));
      EXPECT_THAT(queued, Not(Contains("gone.sh")));
      EXPECT_THAT(queued, Not(Contains("m.sh")));
      // The difference of 2 is gone.sh and m.sh, both tracked but missing from disk.
      EXPECT_EQ(count, queued.size() + 2);
    } else {
      EXPECT_EQ(count, c.num_files);
      EXPECT_EQ(Queued(sid), c.queued);
    }
    // An empty queue counts as done, as in "overwritten". "everything" is excluded by name because
    // its row has an empty list although its real queue is not empty.
    EXPECT_EQ(DoneLinting(sid), c.queued.empty() && c.name != "everything");
    EndSession(sid);
  }

  const uint64_t sid = OpenSession();
  // Queueing only appends.
  EXPECT_EQ(QueuePaths(sid, {"a.sh"}), 1u);
  // Again 1 and not 2: the count covers this request alone, while the queue below now holds a.sh
  // twice.
  EXPECT_EQ(QueuePaths(sid, {"a.sh"}), 1u);
  EXPECT_EQ(Queued(sid), (std::vector<std::string>{"a.sh", "a.sh"}));

  // A request without any option is refused as the caller's mistake, unlike the path outside the
  // repository below, which comes back as an internal error.
  grpc::Status none = Queue(sid, [](pb::QueueRequest&) {});
  EXPECT_EQ(none.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(none.error_message(), "Queue option was not set");
  grpc::Status outside = Queue(sid, [](pb::QueueRequest& r) {
    r.mutable_paths_filter()->add_paths("../x.sh");
  });
  EXPECT_EQ(outside.error_code(), grpc::StatusCode::INTERNAL);
  // Both refused requests have left the queue as it was.
  EXPECT_EQ(Queued(sid), (std::vector<std::string>{"a.sh", "a.sh"}));
}

TEST_F(ServiceLintTest, ChangedNeedsAnUpstream) {
  Write("a.sh", "a\n");
  Commit("first");
  Git({"checkout", "-q", "-b", "topic"});
  // Renaming main takes away the branch that the topic would be compared with. The commits are all
  // still there; what fails is finding the upstream.
  Git({"branch", "-q", "-m", "main", "trunk"});
  StartService(Config());
  const uint64_t sid = OpenSession();
  grpc::Status status =
      Queue(sid, [](pb::QueueRequest& r) { r.set_changed(true); });
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(status.error_message(),
              HasSubstr("Unable to detect an upstream commit on this branch"));

  // The call without a session looks for the upstream as well and has to fail with the same
  // message.
  pb::GetChangedFilesResponse changed;
  status = Call(&pb::LintService::Stub::GetChangedFiles,
                pb::GetChangedFilesRequest(), &changed);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(status.error_message(),
              HasSubstr("Unable to detect an upstream commit on this branch"));
}

TEST_F(ServiceLintTest, ChangedFilesWithoutASession) {
  Write("a.sh", "a\n");
  Write("m.sh", "m\n");
  Write("d.sh", "d\n");
  // Committed before branching, so the configuration does not turn up among the changed files.
  Write(".torvy/torvy.yaml", Config());
  Commit("main");
  Git({"checkout", "-q", "-b", "topic"});
  Write("m.sh", "m2\n");
  Write("n.sh", "n\n");
  // One deleted file and one link join the modified m.sh and the untracked n.sh, so the working
  // tree holds one change of each kind and two of the four are expected back.
  fs::remove(repo_ / "d.sh");
  fs::create_symlink("a.sh", repo_ / "link.sh");
  StartService(Config());
  pb::GetChangedFilesResponse changed;
  ASSERT_TRUE(Call(&pb::LintService::Stub::GetChangedFiles,
                   pb::GetChangedFilesRequest(), &changed)
                  .ok());
  // Deleted files and links are left out.
  EXPECT_THAT(changed.files(), UnorderedElementsAre("m.sh", "n.sh"));
}

TEST_F(ServiceLintTest, QueryAndCheckList) {
  Write("a.sh", "#!/bin/sh\n");
  Write("dir/c.sh", "#!/bin/sh\n");
  Write("README.md", "text\n");
  Write(".torvy/torvy.yaml", Config("[seen, shellcheck]"));
  Commit("main");
  StartService(Config("[seen, shellcheck]"));
  const uint64_t sid = OpenSession();
  // Three files end up queued, since the directory contributes dir/c.sh. README.md is there to
  // show the difference between the two calls: Query has no record for it, while CheckList counts
  // it.
  QueuePaths(sid, {"a.sh", "dir", "README.md"});

  pb::QueryRequest query;
  query.set_session_id(sid);
  pb::QueryResponse files;
  ASSERT_TRUE(Call(&pb::LintService::Stub::Query, query, &files).ok());
  std::vector<std::string> seen;
  for (const pb::FileQueryResult& file : files.files()) {
    std::vector<std::string> linters;
    for (const auto& linter : file.linters())
      linters.push_back(linter.linter());
    // The order of linters within a record is not part of what is tested, so the names are sorted
    // before they are joined.
    std::sort(linters.begin(), linters.end());
    seen.push_back(file.file() + ": " +
                   fmt::format("{}", fmt::join(linters, ",")));
    EXPECT_FALSE(file.is_git_ignored());
  }
  // A file no linter checks has no record.
  EXPECT_THAT(seen, UnorderedElementsAre("a.sh: seen,shellcheck",
                                         "dir/c.sh: seen,shellcheck"));

  pb::CheckListRequest list;
  list.set_session_id(sid);
  pb::CheckListResponse counts;
  // Counts are per linter and file type over the queued files: two shell files give "shfmt shell
  // 2", and a linter for all types gets the full three, "codespell ALL 3".
  ASSERT_TRUE(Call(&pb::LintService::Stub::CheckList, list, &counts).ok());
  std::vector<std::string> lines;
  for (const auto& linter : counts.linters()) {
    for (const auto& type : linter.file_type_counts()) {
      lines.push_back(fmt::format("{} {} {}", linter.name(), type.name(),
                                  type.num_files()));
    }
  }
  // Linters that are defined but not enabled count too, the default
  // plugin's among them.
  EXPECT_THAT(lines, UnorderedElementsAre(
                         "seen shell 2", "shellcheck shell 2", "slow shell 2",
                         "markdownlint markdown 1", "prettier markdown 1",
                         "codespell ALL 3", "shfmt shell 2"));
  // Neither ran a linter.
  EXPECT_FALSE(fs::exists(dir_.path() / "seen.log"));
}

// A client that goes away mid-run ends its session: the linter is stopped
// and the session's identifier is unknown afterwards.
TEST_F(ServiceLintTest, ClientCancellingTheStreamEndsTheSession) {
  Write("a.sh", "a\n");
  Write(".torvy/torvy.yaml", Config("[slow]"));
  Commit("main");
  // Far longer than the cancellation should take, so a linter that ends early was stopped and did
  // not simply finish.
  env_.Set("SLOW_SECONDS", "30");
  StartService(Config("[slow]"));
  const uint64_t sid = OpenSession();
  QueuePaths(sid, {"a.sh"});

  // The test keeps its own context instead of using the Lint() helper, because TryCancel() has to
  // be called on the context of the open stream.
  grpc::ClientContext context;
  pb::LintRequest request;
  request.set_session_id(sid);
  auto reader = stub_->Lint(&context, request);
  pb::LintResponse response;
  // Read() blocks until the next message, so each attempt moves the stream one message on. Both
  // conditions are needed: the stream has delivered something and the linter process has written
  // its start line.
  ASSERT_TRUE(WaitFor([&] {
    return reader->Read(&response) &&
           ReadFile(slow_log_).find("start") != std::string::npos;
  }));
  context.TryCancel();
  // Messages already under way are read and dropped; Finish() is called when no more can arrive.
  while (reader->Read(&response)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);

  pb::GetLandingStateRequest landing;
  landing.set_session_id(sid);
  pb::GetLandingStateResponse state;
  // The session is ended on the server's side after the client has its CANCELLED status, so the
  // identifier may stay valid for a moment and is polled.
  ASSERT_TRUE(WaitFor([&] {
    return Call(&pb::LintService::Stub::GetLandingState, landing, &state)
               .error_message() == "Invalid session ID";
  }));
  // The linter process was stopped, not left to run its 30 seconds.
  std::istringstream log(ReadFile(slow_log_));
  std::string word, file;
  pid_t pid = 0;
  // Takes the log's first line apart, for example "start a.sh 4242".
  log >> word >> file >> pid;
  // Guards the probe below. If nothing was parsed the pid is 0, and kill() with pid 0 addresses
  // the test's own process group, which exists, so the wait would run to its end.
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only checks whether the process exists. A process that has ended
  // but has not been reaped still counts as existing, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }));
  EXPECT_THAT(ReadFile(slow_log_), Not(HasSubstr("done")));
}

// CancelFiles reaches a session whose stream holds its lock: the cancelled
// file's linter stops, the other one finishes.
TEST_F(ServiceLintTest, CancelFilesDuringTheStream) {
  Write("a.sh", "a\n");
  Write("b.sh", "b\n");
  Write(".torvy/torvy.yaml", Config("[slow]"));
  Commit("main");
  // Long enough that a.sh is still sleeping when the cancel request arrives after its start line
  // was seen.
  env_.Set("SLOW_SECONDS", "4");
  StartService(Config("[slow]"));
  pb::StartRequest start;
  start.set_num_jobs(4);
  // Without upstream runs, each file is linted once and a "start" or "done" line in the log can
  // only mean the current version.
  start.set_skip_upstream(true);
  const uint64_t sid = OpenSession(start);
  QueuePaths(sid, {"a.sh", "b.sh"});

  bool cancelled = false;
  // Both run at once where two processors let them; on one, b.sh may come
  // first or last.
  const bool at_once = base::UsableProcessors() >= 2;
  StreamResult<pb::LintResponse> stream =
      Lint(sid, [&](const pb::LintResponse&) {
        const std::string log = ReadFile(slow_log_);
        // Cancels once, and not before a.sh is seen running. With two processors b.sh must have
        // started too, so the cancel has to pick one of two live runs. Looking for "start b.sh"
        // relies on one run per file: a shared run would log "start a.sh b.sh".
        if (cancelled || log.find("start a.sh") == std::string::npos ||
            (at_once && log.find("start b.sh") == std::string::npos)) {
          return;
        }
        pb::CancelFilesRequest request;
        request.set_session_id(sid);
        request.add_files("a.sh");
        pb::CancelFilesResponse response;
        EXPECT_TRUE(
            Call(&pb::LintService::Stub::CancelFiles, request, &response).ok());
        cancelled = true;
      });
  ASSERT_TRUE(stream.status.ok()) << stream.status.error_message();
  // Without this, a callback that never got to cancel would surface only as a puzzling "done a.sh"
  // further down.
  ASSERT_TRUE(cancelled);
  const std::string log = ReadFile(slow_log_);
  EXPECT_THAT(log, HasSubstr("done b.sh"));
  EXPECT_THAT(log, Not(HasSubstr("done a.sh")));
  const std::vector<std::string> issues = Issues(Landing(sid));
  EXPECT_THAT(issues, Contains("b.sh:1 slow S1"));
  EXPECT_THAT(issues, Not(Contains("a.sh:1 slow S1")));
}

// A modified file's finding is streamed once its upstream result is in too,
// not when its current result arrives.
TEST_F(ServiceLintTest, AQueryWaitsForItsUpstreamResult) {
  Write("m.sh", "before\n");
  Write("late.sh", "late\n");
  Write(".torvy/torvy.yaml", Config("[seen, slow]"));
  Commit("main");
  Git({"checkout", "-q", "-b", "topic"});
  // The single line differs between main and the topic, so "seen" reports "saw before" upstream
  // and "saw after" here at the same place.
  Write("m.sh", "after\n");
  Write("late.sh", "later\n");
  // "seen" is slow on the upstream's checkout only; "slow" keeps the stream
  // open after that.
  Script("seen", "case \"$PWD\" in '" + repo_.string() +
                     "') ;; *) sleep 2; echo upstream >> '" +
                     (dir_.path() / "upstream.log").string() +
                     "';; esac\nfor f in \"$@\"; do echo \"$f:1:1: E1 saw "
                     "$(head -n 1 \"$f\")\"; done\nexit 1");
  // Four seconds against the upstream's two: the stream is still running when the delayed result
  // arrives, so the finding can be carried by a message and not just by the final state.
  env_.Set("SLOW_SECONDS", "4");
  StartService(Config("[seen, slow]"));
  pb::StartRequest start;
  // Several jobs let the current run, the delayed upstream run and "slow" overlap; one after
  // another, there might be no time in which only the upstream result is missing.
  start.set_num_jobs(4);
  const uint64_t sid = OpenSession(start);
  QueuePaths(sid, {"m.sh", "late.sh"});

  int carried = 0;
  int before_upstream = 0;
  StreamResult<pb::LintResponse> stream =
      Lint(sid, [&](const pb::LintResponse& message) {
        // The marker is written after the upstream run's sleep and before it prints, so as long as
        // the file is missing, that result cannot have arrived.
        const bool upstream_done = fs::exists(dir_.path() / "upstream.log");
        for (const std::string& issue :
             Issues(message.incremental_landing_state())) {
          if (issue == "m.sh:1 seen E1") {
            ++carried;
            EXPECT_TRUE(upstream_done);
          }
        }
        // Counts messages received while the upstream result was still out. If there were none,
        // the check above would prove nothing, which is why the count must be positive.
        if (!upstream_done) ++before_upstream;
      });
  ASSERT_TRUE(stream.status.ok()) << stream.status.error_message();
  EXPECT_GT(before_upstream, 0);
  // Exactly one: the finding must appear, and later messages must not repeat it.
  EXPECT_EQ(carried, 1);
}

// A failed linter run is reported in one message of the stream, and in the
// final landing state.
TEST_F(ServiceLintTest, TaskFailuresAreStreamedOnce) {
  Write("a.sh", "a\n");
  Write("b.sh", "b\n");
  Write(".torvy/torvy.yaml", Config("[seen, slow]"));
  Commit("main");
  // Different words per file: two rows (the same words would share one).
  Script("seen", "echo broken \"$1\" >&2\nexit 3");
  // Keeps messages coming for about three seconds after "seen" has failed. A failure repeated in
  // those messages would push the count above 2.
  env_.Set("SLOW_SECONDS", "3");
  StartService(Config("[seen, slow]"));
  pb::StartRequest start;
  start.set_num_jobs(4);
  // With upstream runs the broken linter could fail there as well, so the expected two failures
  // rest on linting the current files alone.
  start.set_skip_upstream(true);
  const uint64_t sid = OpenSession(start);
  QueuePaths(sid, {"a.sh", "b.sh"});
  StreamResult<pb::LintResponse> stream = Lint(sid);
  ASSERT_TRUE(stream.status.ok()) << stream.status.error_message();
  int failures = 0;
  for (const pb::LintResponse& message : stream.messages) {
    for (const auto& failure :
         message.incremental_landing_state().task_failures()) {
      ++failures;
      EXPECT_FALSE(failure.detail_path().empty());
      // The detail path is given relative, so a client has to resolve it before opening it.
      EXPECT_FALSE(fs::path(failure.detail_path()).is_absolute());
    }
  }
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(Landing(sid).task_failures_size(), 2);
}

TEST_F(ServiceLintTest, AnalyticsTables) {
  // `ignore` belongs to the lint section next to `enabled`, which is where the second argument is
  // inserted.
  const std::string config =
      Config("[seen]", "  ignore:\n    - {linters: [ALL], paths: [vendor]}\n");
  Write("a.sh", "a\n");
  Write("b.sh", "b\n");
  Write("vendor/v.sh", "v\n");
  Write(".torvy/torvy.yaml", config);
  Commit("main");
  StartService(config);
  // Forced, the ignored files reach discovery, which records them.
  pb::StartRequest start;
  start.set_force(true);
  const uint64_t sid = OpenSession(start);
  pb::GetLintAnalyticsRequest request;
  request.set_session_id(sid);
  pb::GetLintAnalyticsResponse before;
  ASSERT_TRUE(
      Call(&pb::LintService::Stub::GetLintAnalytics, request, &before).ok());
  // A message with no field set serializes to zero bytes, so this covers the whole answer without
  // naming its fields.
  EXPECT_EQ(before.value().ByteSizeLong(), 0u);
  // Before any run the landing state is empty.
  EXPECT_EQ(Landing(sid).issues_size(), 0);

  QueuePaths(sid, {"a.sh", "b.sh", "vendor"});
  ASSERT_TRUE(Lint(sid).status.ok());
  pb::GetLintAnalyticsResponse after;
  ASSERT_TRUE(
      Call(&pb::LintService::Stub::GetLintAnalytics, request, &after).ok());
  std::vector<std::string> enabled;
  // Three findings come from a.sh, b.sh and vendor/v.sh. The forced file therefore counts here and
  // is also listed as ignored below.
  for (const auto& group : after.value().linter_analytics()) {
    for (const auto& linter : group.lint_analytics()) {
      enabled.push_back(fmt::format("{} {} {}", group.group_name(),
                                    linter.linter_name(),
                                    linter.issue_count()));
    }
  }
  // One finding per file, summed per linter; forced, the ignored file is
  // linted too.
  EXPECT_THAT(enabled, ElementsAre("shell seen 3"));
  std::vector<std::string> not_linted;
  for (const auto& entry : after.value().not_linted()) {
    for (const std::string& path : entry.paths()) {
      not_linted.push_back(
          fmt::format("{} {}", static_cast<int>(entry.reason()), path));
    }
  }
  // Paths the configuration ignores.
  EXPECT_THAT(not_linted,
              ElementsAre(fmt::format("{} vendor/v.sh",
                                      static_cast<int>(pb::FILENAME_IGNORED))));
  // The same again while the report does not change.
  pb::GetLintAnalyticsResponse again;
  ASSERT_TRUE(
      Call(&pb::LintService::Stub::GetLintAnalytics, request, &again).ok());
  // Comparing the serialized bytes also catches a changed order of groups, linters or paths, which
  // a check of the totals would miss.
  EXPECT_EQ(again.value().SerializeAsString(),
            after.value().SerializeAsString());
}

TEST(BuildLintAnalyticsTest, SumsPerGroupAndLinter) {
  LintAnalyticsCollector report;
  // The two python flake8 rows add up to 2 + 3 = 5. The shell row with the same linter name stays
  // apart because the group is part of the key, and black keeps its entry with a count of 0.
  for (auto [group, linter, count] :
       {std::tuple{"python", "flake8", 2u}, std::tuple{"python", "flake8", 3u},
        std::tuple{"python", "black", 0u}, std::tuple{"shell", "flake8", 1u}}) {
    report.issue_counts_.push_back(std::make_unique<LinterIssueCount>(
        LinterIssueCount{group, linter, count}));
  }
  // One entry per file: three equal pairs become a single linter with a file_count of 3.
  for (int i = 0; i < 3; ++i) {
    report.disabled_linters_.emplace_back("shell", "shfmt");
  }
  // Given out of alphabetical order on purpose, so that a sorted result would fail the check on
  // order.
  report.config_ignored_paths_ = {"vendor/b.sh", "vendor/a.sh"};
  const pb::LintAnalytics analytics = internal::BuildLintAnalytics(report);

  std::vector<std::string> enabled;
  for (const auto& group : analytics.linter_analytics()) {
    for (const auto& linter : group.lint_analytics()) {
      enabled.push_back(fmt::format("{} {} {}", group.group_name(),
                                    linter.linter_name(),
                                    linter.issue_count()));
    }
  }
  EXPECT_THAT(enabled, UnorderedElementsAre("python flake8 5", "python black 0",
                                            "shell flake8 1"));
  ASSERT_EQ(analytics.disabled_linter_analytics_size(), 1);
  const auto& disabled = analytics.disabled_linter_analytics(0);
  EXPECT_EQ(disabled.group_name(), "shell");
  ASSERT_EQ(disabled.lint_analytics_size(), 1);
  EXPECT_EQ(disabled.lint_analytics(0).linter_name(), "shfmt");
  EXPECT_EQ(disabled.lint_analytics(0).file_count(), 3u);
  // Only reasons with paths are written, paths in the report's order.
  ASSERT_EQ(analytics.not_linted_size(), 1);
  EXPECT_EQ(analytics.not_linted(0).reason(), pb::FILENAME_IGNORED);
  EXPECT_THAT(analytics.not_linted(0).paths(),
              ElementsAre("vendor/b.sh", "vendor/a.sh"));

  // A second kind of path adds a second entry, since the paths are grouped by reason.
  report.paths_without_linters_ = {"README.md"};
  EXPECT_EQ(internal::BuildLintAnalytics(report).not_linted_size(), 2);
  EXPECT_EQ(
      internal::BuildLintAnalytics(LintAnalyticsCollector()).ByteSizeLong(),
      0u);
}

// End reports the finished check to the backend in the background, when
// the repository has a remote, the flag is on and the session linted. The
// flag is read in the background too: a slow flag service never holds End.
TEST_F(ServiceLintTest, EndSendsTheUsageEventOfAFinishedCheck) {
  // In place before the service, the telemetry senders and the flag poller
  // start: their threads read the default logger without a lock.
  LogCapture log;
  clients::testing::FakeEdgeServer backend;
  ASSERT_TRUE(backend.started());
  // The environment has to point at the fake backend before the service and its senders start
  // below.
  env_.Set("TORVY_API_ADDRESS", backend.address());
  env_.Set("TORVY_TELEMETRY", "PROD");
  auto flags = std::make_shared<GatedFlags>();
  // Process-wide, so it outlives this test unless it is reset; the guard below does that on every
  // way out.
  base::SetProcessFeatureFlags(flags);
  // An ASSERT that fails returns early. The destructor then opens the gate, so that no background
  // thread stays stuck in a flag read, and takes the flags out of the process. `opened` keeps it
  // from opening twice, which would throw from a destructor.
  struct ResetFlags {
    GatedFlags& flags;
    bool opened = false;
    ~ResetFlags() {
      if (!opened) flags.Open();
      base::SetProcessFeatureFlags(nullptr);
    }
  } reset_flags{*flags};

  Write("a.sh", "a\n");
  Write(".torvy/torvy.yaml", Config());
  Commit("main");
  // The event's host, owner and name are read from this address: github.com, acme and widgets.
  Git({"remote", "add", "origin", "https://github.com/acme/widgets.git"});
  StartService(Config());
  telemetry::GetTelemetry(*app_, "daemon launch");
  app_->GetUserConfig();
  app_->UpdateUserConfig([](context::AppContext::UserConfig& config) {
    config.mutable_torvy_user()->set_email("dev@example.com");
  });

  // Ended before linting, or asking for no tracking: no event.
  const uint64_t unlinted = OpenSession();
  pb::EndRequest end;
  end.set_session_id(unlinted);
  pb::EndResponse ended;
  ASSERT_TRUE(Call(&pb::LintService::Stub::End, end, &ended).ok());
  const uint64_t skipped = OpenSession();
  QueuePaths(skipped, {"a.sh"});
  ASSERT_TRUE(Lint(skipped).status.ok());
  ASSERT_TRUE(EndSession(skipped).ok());

  const uint64_t sid = OpenSession();
  QueuePaths(sid, {"a.sh"});
  ASSERT_TRUE(Lint(sid).status.ok());
  // Fetched before End, while the session still exists; its totals are compared with the event's
  // counts below.
  const pb::LandingState state = Landing(sid);
  end.set_session_id(sid);
  // End answers while the flag read is still held.
  flags->Close();
  // End runs on a thread of its own so that a hang can be noticed. The future of std::async waits
  // for its task on destruction and is destroyed before `reset_flags`, so returning early from
  // here until the gate is open would block for good if End waited for the flag.
  auto ending = std::async(std::launch::async, [&] {
    return Call(&pb::LintService::Stub::End, end, &ended);
  });
  // The result is kept and asserted after the gate has been opened, for the reason given above.
  const bool answered =
      ending.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // With the flag read still held, nothing may have been uploaded.
  EXPECT_TRUE(backend.service.usage_requests.empty());
  // Set before the call so that the guard does not open the gate a second time.
  reset_flags.opened = true;
  flags->Open();
  ASSERT_TRUE(answered) << "End waited for the flag read";
  ASSERT_TRUE(ending.get().ok());
  EXPECT_FALSE(ended.has_upload_error());

  // The upload runs in the background after End has answered, so its log line is the sign that it
  // is finished.
  ASSERT_TRUE(WaitFor([&] {
    return log.text().find("TrackCheckUsageEvent upload ok") !=
           std::string::npos;
  }));
  // Only the finished, tracked session asked for the flag. The ask runs
  // after End has answered, so it is looked at once the upload is done.
  EXPECT_THAT(flags->asked(), ElementsAre("enableCliUsageTracking2"));
  EXPECT_THAT(log.text(),
              HasSubstr("TrackCheckUsageEvent upload ok: true with code: ok"));
  StopService();  // no upload runs any more
  // Three sessions have ended by now and a single request arrived, the one for the last.
  ASSERT_EQ(backend.service.usage_requests.size(), 1u);
  const auto& request = backend.service.usage_requests[0];
  EXPECT_EQ(request.repo().host(), "github.com");
  EXPECT_EQ(request.repo().owner(), "acme");
  EXPECT_EQ(request.repo().name(), "widgets");
  const auto& event = request.event();
  EXPECT_EQ(event.check_usage_id().value().size(), 36u);
  EXPECT_GT(event.check_completed_at().seconds(), 0);
  EXPECT_EQ(event.user_email(), "dev@example.com");
  EXPECT_EQ(event.client(), "cli");
  EXPECT_FALSE(event.cli_version().empty());
  EXPECT_EQ(event.file_count(), 1);
  EXPECT_EQ(event.linter_issue_count(), state.issues_size());
  EXPECT_EQ(event.lint_action_count(), state.lint_actions_size());
  // Makes sure that the comparison before it is not just zero with zero.
  EXPECT_GE(event.lint_action_count(), 1);
  EXPECT_EQ(event.security_issue_count(), 0);
}

// The new-user hint goes out once per daemon process, so the check runs in
// a process of its own.
TEST_F(ServiceLintTest, NewUserHintOncePerProcess) {
  Write("a.sh", "a\n");
  Commit("main");
  Git({"checkout", "-q", "-b", "topic"});
  // In this style the child process runs the test binary again from the start of this test instead
  // of continuing from a bare fork, so the setup above is executed there as well, and no threads
  // are carried over half-way.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The change adds the configuration.
        StartService(Config());
        Git({"add", "-A"});
        Git({"commit", "-q", "-m", "set up"});
        int shown = 0;
        for (int i = 0; i < 2; ++i) {
          // Two sessions with two reads each. The first read of a session adds 1 and the second
          // adds 10, so the exit code tells what went wrong: 1 is a single hint on the very first
          // read or on the second session's, 2 one hint per session, 11 a hint repeated within one
          // session.
          const uint64_t sid = OpenSession();
          QueuePaths(sid, {"a.sh"});
          Lint(sid);
          shown += Landing(sid).show_new_user_hint() ? 1 : 0;
          shown += Landing(sid).show_new_user_hint() ? 10 : 0;
        }
        StopService();
        std::exit(shown);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace torvy::cli::lint::testing
