#include "torvy/cli/lint/context/session_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "torvy/base/concurrency_group.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/task_manager/status_reporter.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter_query.h"
#include "torvy/cli/lint/context/linter_sampler.h"
#include "torvy/cli/source_control/git_test_util.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using source_control::testing::Git;
using source_control::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// One linter that needs nothing installed, with a configuration file.
constexpr char kEnabledLinter[] = R"(version: 0.1
lint:
  definitions:
    - name: alpha
      files: [python]
      direct_configs: [alpha.toml]
      commands:
        - {name: lint, output: pass_fail, run: alpha, success_codes: [0, 1]}
  enabled: [alpha]
)";
constexpr char kNoLinter[] = "version: 0.1\n";

std::string ReadSessionFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string ErrorText(const std::exception_ptr& error) {
  if (error == nullptr) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

class FakeCheckRunClient : public CheckRunClient {
 public:
  explicit FakeCheckRunClient(int32_t status) : status_(status) {}
  int32_t GetCheckRunStatus(const std::string& repo_id,
                            const std::string& commit_hash,
                            const std::string& api_token) override {
    calls += repo_id + " " + commit_hash + " " + api_token + "\n";
    return status_;
  }
  std::string calls;

 private:
  int32_t status_;
};

// A git repository on "main" with two commits, a feature branch "topic"
// with one more, and its own cache, home and temporary directories.
class SessionContextTest : public ::testing::Test {
 protected:
  SessionContextTest() {
    env_.Set("TORVY_CACHE", (dir_.path() / "cache").string());
    env_.Set("TORVY_PLUGINS_CACHE", std::nullopt);
    env_.Set("HOME", (dir_.path() / "home").string());
    env_.Set("XDG_CACHE_HOME", std::nullopt);
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(repo_ / ".torvy");
    Git(repo_, {"init", "-q", "-b", "main"});
    WriteFile(repo_ / ".gitignore", ".torvy/*\n!.torvy/torvy.yaml\n");
    WriteFile(repo_ / "a.txt", "a1\n");
    WriteFile(repo_ / "alpha.toml", "config 1\n");
    first_ = Commit("first");
    WriteFile(repo_ / "a.txt", "a2\n");
    second_ = Commit("second");
    Git(repo_, {"checkout", "-q", "-b", "topic"});
    WriteFile(repo_ / "b.txt", "b\n");
    topic_ = Commit("topic");
  }

  std::string Commit(const std::string& message) {
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", message});
    std::string sha = Git(repo_, {"rev-parse", "HEAD"});
    sha.pop_back();
    return sha;
  }

  context::AppContext& App(const std::string& config,
                           context::RepoKind kind = context::RepoKind::kGit) {
    WriteFile(repo_ / ".torvy" / "torvy.yaml", config);
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, dir_.path() / "cache"),
        context::RunMode::kClient, kind);
    return *app_;
  }

  std::shared_ptr<SessionContext> Start(const std::string& config,
                                        SessionOptions options) {
    context::AppContext& app = App(config);
    return std::make_shared<SessionContext>(app, options);
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("session-test");
  context::testing::EnvOverride env_;
  const fs::path repo_ = dir_.path() / "repo";
  std::string first_;
  std::string second_;
  std::string topic_;
  std::unique_ptr<context::AppContext> app_;
};

TEST_F(SessionContextTest, WorkingTreeSessionAgainstTheDivergentCommit) {
  WriteFile(repo_ / "a.txt", "a3\n");
  WriteFile(repo_ / "alpha.toml", "config 2\n");
  auto session = Start(kEnabledLinter, {});

  EXPECT_EQ(session->root_.path(), repo_);
  EXPECT_FALSE(session->index_info_.has_value());
  EXPECT_FALSE(session->target_info_.has_value());
  EXPECT_EQ(session->upstream_error_, nullptr);
  ASSERT_TRUE(session->upstream_info_.has_value());
  // The merge base of topic and main.
  EXPECT_EQ(session->upstream_info_->commit->GetSha(), second_);
  const FileChanges& files = session->upstream_info_->files;
  EXPECT_THAT(files.modified, UnorderedElementsAre("a.txt", "alpha.toml"));
  EXPECT_THAT(files.added, UnorderedElementsAre("b.txt", ".torvy/torvy.yaml"));

  const fs::path shadow = session->upstream_info_->shadow_root.path();
  EXPECT_EQ(ReadSessionFile(shadow / "a.txt"), "a2\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(shadow / "b.txt")));
  // The upstream is linted with the current configuration.
  EXPECT_TRUE(fs::is_symlink(shadow / "alpha.toml"));
  EXPECT_EQ(ReadSessionFile(shadow / "alpha.toml"), "config 2\n");
  EXPECT_NE(session->GetLintContext(), nullptr);

  // The shadow tree goes with the session.
  session.reset();
  EXPECT_FALSE(fs::exists(shadow));
  EXPECT_EQ(ReadSessionFile(repo_ / "a.txt"), "a3\n");
}

TEST_F(SessionContextTest, UpstreamRules) {
  WriteFile(dir_.path() / "stored.pb",
            std::string("\x0a\x28", 2) + first_ + "\x12\x00");
  WriteFile(dir_.path() / "bad.pb", std::string("\x0a\x03zzz", 5));
  struct Case {
    std::string name;
    std::string config;
    std::function<void(SessionOptions&)> set;
    std::string commit;  // empty: no upstream
    std::string error;
  } cases[] = {
      {"stored upstream wins", kEnabledLinter,
       [&](SessionOptions& o) {
         o.htl_factories_path = (dir_.path() / "stored.pb").string();
         o.skip_upstream = true;
         o.upstream = "no-such-revision";
       },
       first_, ""},
      {"stored upstream with a bad commit", kEnabledLinter,
       [&](SessionOptions& o) {
         o.htl_factories_path = (dir_.path() / "bad.pb").string();
       },
       "", "--htl-factories-path contains a malformed commit ref 'zzz'"},
      {"skipped", kEnabledLinter,
       [](SessionOptions& o) {
         o.skip_upstream = true;
         o.upstream = "main";
       },
       "", ""},
      {"given", kEnabledLinter,
       [](SessionOptions& o) { o.upstream = "main~1"; }, first_, ""},
      {"given but unknown", kEnabledLinter,
       [](SessionOptions& o) { o.upstream = "no-such-revision"; }, "",
       "--upstream 'no-such-revision' not found in repo."},
      {"no linter enabled", kNoLinter, [](SessionOptions&) {}, topic_, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOptions options;
    c.set(options);
    auto session = Start(c.config, options);
    EXPECT_EQ(ErrorText(session->upstream_error_), c.error);
    if (c.commit.empty()) {
      EXPECT_FALSE(session->upstream_info_.has_value());
    } else {
      ASSERT_TRUE(session->upstream_info_.has_value());
      EXPECT_EQ(session->upstream_info_->commit->GetSha(), c.commit);
    }
  }
}

TEST_F(SessionContextTest, BranchUpstreamAndNoMainBranch) {
  Git(repo_, {"checkout", "-q", "-b", "tracking", "topic"});
  Git(repo_, {"branch", "-q", "--set-upstream-to=topic"});
  WriteFile(repo_ / "c.txt", "c\n");
  Commit("on tracking");
  std::string with_upstream =
      std::string(kEnabledLinter) + "repo:\n  use_branch_upstream: true\n";
  auto tracked = Start(with_upstream, {});
  ASSERT_TRUE(tracked->upstream_info_.has_value());
  EXPECT_EQ(tracked->upstream_info_->commit->GetSha(), topic_);

  // Without a main branch nothing can be compared; the session still starts.
  Git(repo_, {"branch", "-q", "-m", "main", "trunk"});
  auto lost = Start(kEnabledLinter, {});
  EXPECT_FALSE(lost->upstream_info_.has_value());
  EXPECT_THAT(
      ErrorText(lost->upstream_error_),
      HasSubstr("Unable to detect an upstream commit on this branch: "));
}

TEST_F(SessionContextTest, IndexSessions) {
  fs::copy_file(repo_ / ".git" / "index", dir_.path() / "old-index");
  WriteFile(repo_ / "a.txt", "staged\n");
  Git(repo_, {"add", "a.txt"});
  WriteFile(repo_ / "a.txt", "unstaged\n");
  WriteFile(repo_ / "b.txt", "b unstaged\n");

  SessionOptions options;
  options.index = true;
  options.skip_upstream = true;
  auto session = Start(kEnabledLinter, options);
  ASSERT_TRUE(session->index_info_.has_value());
  EXPECT_EQ(session->root_, session->index_info_->shadow_root);
  EXPECT_EQ(ReadSessionFile(session->root_.path() / "a.txt"), "staged\n");
  EXPECT_EQ(ReadSessionFile(session->root_.path() / "b.txt"), "b\n");
  EXPECT_THAT(session->index_info_->files.modified,
              UnorderedElementsAre("a.txt", "b.txt"));

  // Another index file: the state before staging.
  SessionOptions other;
  other.index_file = (dir_.path() / "old-index").string();
  other.upstream = "main";
  auto old_index = Start(kEnabledLinter, other);
  EXPECT_EQ(ReadSessionFile(old_index->root_.path() / "a.txt"), "a2\n");
  // The upstream is compared with the index, not the working tree.
  ASSERT_TRUE(old_index->upstream_info_.has_value());
  EXPECT_THAT(old_index->upstream_info_->files.added,
              UnorderedElementsAre("b.txt"));
  EXPECT_TRUE(old_index->upstream_info_->files.modified.empty());

  // With a commit as well, the linters see the commit.
  SessionOptions both;
  both.index = true;
  both.commit_ref = first_;
  both.upstream = "main";
  auto target = Start(kEnabledLinter, both);
  ASSERT_TRUE(target->index_info_.has_value());
  ASSERT_TRUE(target->target_info_.has_value());
  EXPECT_EQ(target->target_info_->commit->GetSha(), first_);
  EXPECT_EQ(target->root_, target->target_info_->shadow_root);
  EXPECT_EQ(ReadSessionFile(target->root_.path() / "a.txt"), "a1\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(target->root_.path() / "b.txt")));
  // main against the commit: a.txt differs.
  ASSERT_TRUE(target->upstream_info_.has_value());
  EXPECT_THAT(target->upstream_info_->files.modified,
              UnorderedElementsAre("a.txt"));
}

TEST_F(SessionContextTest, IndexOutsideGitFails) {
  context::AppContext& app = App(kNoLinter, context::RepoKind::kTorvy);
  SessionOptions options;
  options.index = true;
  try {
    SessionContext session(app, options);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot make index info for non-git workspaces");
  }

  SessionOptions bad_index;
  // A directory is no index file.
  bad_index.index_file = dir_.path().string();
  try {
    SessionContext session(App(kNoLinter), bad_index);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error creating shadow tree from index");
  }
}

TEST_F(SessionContextTest, ProgressAndConcurrencyLimits) {
  auto reporter = std::make_shared<base::StatusReporter>();
  SessionOptions options;
  options.skip_upstream = true;
  options.status_reporter = reporter;
  context::AppContext& app = App(kNoLinter);
  auto limit = std::make_shared<base::ConcurrencyGroup>();
  limit->limit = 3;
  app.concurrency_groups["alpha/lint"] = limit;
  SessionContext session(app, options);

  EXPECT_EQ(session.status_reporter_, reporter);
  EXPECT_EQ(session.command_limits_.at("alpha/lint"), limit);
  // The session's tasks of that command share one resource of that size.
  ASSERT_TRUE(session.limited_resources_.contains("alpha/lint"));
  EXPECT_EQ(session.limited_resources_.at("alpha/lint")->limit(), 3u);
  EXPECT_EQ(session.upstream_error_, nullptr);
  const std::string status = reporter->WaitForStatus(0).DebugString();
  EXPECT_THAT(status, HasSubstr("Detecting changed files"));
  EXPECT_THAT(status, HasSubstr("STATUS_DONE"));
  EXPECT_THAT(status, ::testing::Not(HasSubstr("STATUS_RUNNING")));
}

TEST_F(SessionContextTest, UploadGuard) {
  SessionOptions options;
  options.skip_upstream = true;
  options.upload_options.emplace();
  options.upload_options->api_token = "token";
  try {
    Start(kNoLinter, options);
    FAIL() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(), "Uploading check results is not supported yet");
  }

  struct Case {
    int32_t status;
    bool replace;
    bool fails;
  } cases[] = {{1, false, true},  {2, false, true},  {3, false, true},
               {4, false, false}, {5, false, false}, {0, false, false},
               {3, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto client = std::make_shared<FakeCheckRunClient>(c.status);
    SetCheckRunTargetMaker([&](const UploadOptions& upload,
                               context::AppContext&,
                               source_control::SourceControl&) {
      return CheckRunTarget{.api_token = upload.api_token,
                            .replace = c.replace,
                            .commit_hash = topic_,
                            .repo_id = "repo-1",
                            .client = client};
    });
    auto reporter = std::make_shared<base::StatusReporter>();
    options.status_reporter = reporter;
    if (c.fails) {
      try {
        Start(kNoLinter, options);
        FAIL() << "no exception";
      } catch (const base::UserException& e) {
        EXPECT_STREQ(e.what(),
                     "Check results have previously been uploaded for this "
                     "commit.\nRun with --replace to overwrite them.");
      }
      // The progress job ends also when the session does not start.
      EXPECT_THAT(reporter->WaitForStatus(0).DebugString(),
                  ::testing::Not(HasSubstr("STATUS_RUNNING")));
    } else {
      EXPECT_NO_THROW(Start(kNoLinter, options));
    }
    EXPECT_EQ(client->calls, c.replace ? "" : "repo-1 " + topic_ + " token\n");
  }
  SetCheckRunTargetMaker(nullptr);
}

TEST_F(SessionContextTest, SamplerWantsSamplesOfTheEnabledLinters) {
  SessionOptions options;
  options.skip_upstream = true;
  auto session = Start(kEnabledLinter, options);
  LinterSampler sampler(2, *session->GetLintContext());
  EXPECT_TRUE(sampler.IsSampling());
  EXPECT_EQ(sampler.remaining("alpha"), 2u);

  // Queries come back in their key order: "a/b" before "a-b".
  const Linter* alpha =
      session->GetLintContext()->linters().begin()->second.get();
  std::vector<LinterQueryResult> queries(2);
  queries[0].linter = alpha;
  queries[0].path = "a-b";
  queries[1].linter = alpha;
  queries[1].path = "a/b";
  std::vector<LinterQueryResult> picked = sampler.Sample(queries);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[0].path, base::RelativePath("a/b"));
  EXPECT_EQ(picked[1].path, base::RelativePath("a-b"));
  EXPECT_TRUE(sampler.Finished());

  auto idle = Start(kNoLinter, options);
  EXPECT_FALSE(LinterSampler(0, *idle->GetLintContext()).IsSampling());
  EXPECT_THROW(LinterSampler(2, *idle->GetLintContext()), base::GslException);
}

TEST_F(SessionContextTest, NoLintContextIsAContractFailure) {
  SessionOptions options;
  options.skip_upstream = true;
  SessionContext session(App(kNoLinter), nullptr, options);
  EXPECT_THROW(session.GetLintContext(), base::GslException);
}

// A client's environment replaces the program's for the session's linters,
// and its path ignores join the configuration's; without them the program's
// environment is used and nothing more is ignored.
TEST_F(SessionContextTest, ClientEnvironmentAndPathIgnores) {
  WriteFile(repo_ / "x.py", "print(1)\n");
  SessionOptions options;
  options.environment = base::ProcessEnvironment{"PATH=/client/bin", "A=1"};
  options.path_ignores = {"x.py"};
  auto ignored_state = [](const SessionContext& session) {
    std::vector<LinterQueryResult> queries =
        session.GetLintContext()->GetLintersFor(
            {base::RelativePath("x.py")},
            LinterQueryOptions{.enabled_only = true,
                               .session_type = SessionType::kCli});
    EXPECT_EQ(queries.size(), 1u);
    return !queries.empty() &&
           (queries[0].linter_applies_state & kIgnoredByConfig) != 0;
  };
  auto session = Start(kEnabledLinter, options);
  EXPECT_EQ(session->environment_.entries(),
            (std::vector<std::string>{"PATH=/client/bin", "A=1"}));
  EXPECT_TRUE(ignored_state(*session));

  auto plain = Start(kEnabledLinter, {});
  EXPECT_EQ(plain->environment_, base::ProgramEnvironment());
  EXPECT_FALSE(ignored_state(*plain));
}

}  // namespace
}  // namespace torvy::cli::lint
