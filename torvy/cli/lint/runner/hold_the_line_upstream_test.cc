// The hold-the-line upstream record on a real git repository: shellcheck and
// clang-format results are saved the way --dump-factories-path saves them
// and read back by a session started with --htl-factories-path.
#include "torvy/cli/lint/runner/hold_the_line_upstream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/landing/repo_testing.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/source_control/git_test_util.h"
#include "torvy/cli/source_control/no_source_control.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using source_control::testing::Git;
using source_control::testing::LogCapture;
using source_control::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Reads in binary mode, as the bytes are an encoded message. A file that cannot be opened gives an
// empty string and no error, so the tests that parse the result also check its content.
std::string ReadUpstreamBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own repository with one commit and its own cache. Records are written by one
// session and read by another, started later with the record as its stored upstream.
class HtlUpstreamTest : public ::testing::Test {
 protected:
  HtlUpstreamTest() {
    testing::IsolateUserDirectories(env_, dir_.path());
    testing::InitLintRepo(
        repo_, "version: 0.1\nlint:\n  enabled: [shellcheck, clang-format]\n");
    // Each of the three files is written so that its linter has something to report; the
    // round-trip test relies on that to show that the results are not empty.
    WriteFile(repo_ / "a.sh", "#!/bin/sh\necho $1\necho $2\n");
    WriteFile(repo_ / "b.sh", "#!/bin/sh\nfor f in $(ls); do echo $f; done\n");
    WriteFile(repo_ / "c.cc", "int  main( ){return 0;}\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "first"});
    head_ = Git(repo_, {"rev-parse", "HEAD"});
    // Git's output ends in a newline, which would break the comparison with the recorded hash. If
    // the output were only newlines, the search would give npos, npos + 1 wraps to 0, and the
    // whole string would be erased.
    head_.erase(head_.find_last_not_of('\n') + 1);
  }

  std::shared_ptr<SessionContext> Start(SessionOptions options) {
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, dir_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    return std::make_shared<SessionContext>(*app_, std::move(options));
  }

  // Real results of shellcheck on both scripts and clang-format on c.cc,
  // with one known input of every kind on a.sh.
  CollectedResults LintRepository(
      const std::shared_ptr<SessionContext>& session) {
    const LintContext& context = *session->GetLintContext();
    auto execution = ExecutionContext::Create(
        context, {}, session->root_.string(), session, "main", false, 1);
    CollectedResults results;
    // clang-format rewrites its targets in place, as it does in a lint
    // run's sandbox: it runs on a copy of the tree.
    const base::AbsolutePath copy(dir_.path() / "run");
    fs::create_directories(copy.path());
    // Only c.cc is needed in the copy, because the shellcheck actions run in the repository
    // itself.
    fs::copy_file(repo_ / "c.cc", copy.path() / "c.cc");
    const std::pair<std::string, std::string> targets[] = {
        {"shellcheck", "a.sh"},
        {"shellcheck", "b.sh"},
        {"clang-format", "c.cc"}};
    for (const auto& [name, path] : targets) {
      auto it = context.linters().find(name);
      EXPECT_NE(it, context.linters().end()) << name;
      const Linter& linter = *it->second;
      LintAction action;
      action.paths.emplace_back(path);
      action.linter = linter.name();
      action.command = linter.command_name();
      action.verb =
          linter.name() == "clang-format" ? TorvyVerb::kFmt : TorvyVerb::kCheck;
      // Deliberately not the value a record stores: after reading back it must be kHtlUpstream,
      // which shows that the writer replaced it.
      action.cache_hit = CacheHit::kLocal;
      action.time_limit_ms = 120'000;
      const base::AbsolutePath& run_root =
          name == "clang-format" ? copy : session->root_;
      LintResultsMap map = linter.Lint(*execution, session->root_, run_root,
                                       session->root_, action, nullptr);
      LintResultsFactoryCache::LintResult result;
      result.target.linter = &linter;
      result.target.path = base::RelativePath(path);
      result.target.num_files = 1;
      // Two flags combined, so a record that kept only one of them would be noticed.
      result.target.linter_applies_state = kApplies | kEmptyFile;
      result.target.file_group_name = "group";
      result.action = action;
      auto found = map.find(base::RelativePath(path));
      // An ASSERT cannot be used in a function that returns a value, so a missing result is
      // reported here and the check below keeps the iterator from being dereferenced.
      EXPECT_NE(found, map.end()) << name << " gave nothing for " << path;
      if (found != map.end()) result.factory = found->second;
      if (path == "a.sh") {
        result.known_inputs = {
            {base::RelativePath("inc/scan.h"), LinterInputType::kIncludeScan},
            {base::RelativePath(".shellcheckrc"),
             LinterInputType::kHiddenConfigIncludeScan},
            {base::RelativePath("lib.sh"),
             LinterInputType::kInferredFromDiagnostic}};
      }
      results.emplace(result.target, std::move(result));
    }
    return results;
  }

  // A session that reads `bytes` as its stored upstream.
  std::shared_ptr<SessionContext> StartFromStored(const std::string& bytes) {
    const fs::path stored = dir_.path() / "stored.pb";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the session starts and reads it.
    std::ofstream(stored, std::ios::binary) << bytes;
    SessionOptions options;
    options.htl_factories_path = stored.string();
    return Start(std::move(options));
  }

  // Declared first because `repo_` is computed from its path. Members are destroyed in reverse
  // order, so the directory also outlives the application context.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("htl-upstream-test");
  context::testing::EnvOverride env_;
  const fs::path repo_ = dir_.path() / "repo";
  std::string head_;
  std::unique_ptr<context::AppContext> app_;
};

TEST_F(HtlUpstreamTest, DumpReadsBackAsTheSameResults) {
  auto session = Start({});
  const CollectedResults results = LintRepository(session);
  ASSERT_EQ(results.size(), 3u);
  const fs::path dump = dir_.path() / "out" / "factories.pb";
  // WriteHTLFactories() does not create missing directories; it throws, as the next test checks.
  fs::create_directories(dump.parent_path());
  WriteHTLFactories(dump.string(), session->source_control_, results);

  proto::v1::HoldTheLineUpstream message;
  ASSERT_TRUE(message.ParseFromString(ReadUpstreamBytes(dump)));
  EXPECT_EQ(message.commit_hash(), head_);
  for (const auto& entry : message.entry()) {
    SCOPED_TRACE(entry.key().path());
    EXPECT_EQ(entry.value().lint_action().cache_hit(),
              proto::v1::CACHE_HIT_HTL_UPSTREAM);
    EXPECT_TRUE(entry.value().lint_action().upstream());
    EXPECT_GT(entry.value().tool_result().timestamp(), 0);
    EXPECT_EQ(entry.key().linter_applies_state(), kApplies | kEmptyFile);
  }

  auto reader = StartFromStored(ReadUpstreamBytes(dump));
  const std::optional<CollectedResults> read = FromHTLFactoriesPath(*reader);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), results.size());
  for (const auto& [query, result] : results) {
    SCOPED_TRACE(query.KeyText() + " " + query.path.string());
    // `query` points to a linter of the writing session, while the map belongs to the reading one.
    // The lookup can only succeed if keys are compared by content and not by the linter's address.
    auto it = read->find(query);
    ASSERT_NE(it, read->end());
    // The reader's own linter of the same name and command.
    EXPECT_EQ(it->first.linter->name(), query.linter->name());
    EXPECT_EQ(it->first.linter->command_name(), query.linter->command_name());
    EXPECT_EQ(it->first.num_files, 1u);
    EXPECT_EQ(it->first.linter_applies_state, kApplies | kEmptyFile);
    EXPECT_EQ(it->first.file_group_name, "group");
    EXPECT_EQ(it->second.known_inputs, result.known_inputs);
    EXPECT_EQ(it->second.action.linter, result.action.linter);
    EXPECT_EQ(it->second.action.verb, result.action.verb);
    EXPECT_EQ(it->second.action.cache_hit, CacheHit::kHtlUpstream);
    EXPECT_TRUE(it->second.action.upstream);
    // Must stop the test on null, as the factory is dereferenced right after.
    ASSERT_NE(it->second.factory, nullptr);
    EXPECT_EQ(it->second.factory->ResultCount(), result.factory->ResultCount());
    // Comparing the encoded bytes covers the complete findings, where the count above would miss a
    // changed message or position.
    EXPECT_EQ(it->second.factory->Serialize().SerializeAsString(),
              result.factory->Serialize().SerializeAsString());
  }
  // shellcheck found something in both scripts and clang-format has a
  // change to offer: the record is not a set of empty results.
  for (const auto& [query, result] : *read) {
    EXPECT_GT(result.factory->ResultCount(), 0u) << query.path.string();
  }
}

TEST_F(HtlUpstreamTest, DumpReplacesTheFileWholeAndFailsLoudly) {
  auto session = Start({});
  const CollectedResults results = LintRepository(session);
  const fs::path dump = dir_.path() / "factories.pb";
  // Old content that is no valid part of a record: if the new bytes were appended or written over
  // only part of it, parsing or the entry count would go wrong.
  std::ofstream(dump) << "previous";
  WriteHTLFactories(dump.string(), session->source_control_, results);
  proto::v1::HoldTheLineUpstream message;
  ASSERT_TRUE(message.ParseFromString(ReadUpstreamBytes(dump)));
  EXPECT_EQ(message.entry_size(), 3);
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    // Counts every name that begins with "factories.pb", so a leftover with a suffix added to the
    // name would make the count 2.
    files += entry.path().filename().string().starts_with("factories.pb");
  }
  EXPECT_EQ(files, 1);

  const fs::path missing = dir_.path() / "no-such-dir" / "factories.pb";
  EXPECT_THROW(
      WriteHTLFactories(missing.string(), session->source_control_, results),
      base::ErrnoException);
  // The failure must not leave a file or create the directory on the way.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(HtlUpstreamTest, TruncatedRecordFailsWithSizes) {
  auto session = Start({});
  const std::string bytes = SerializeHoldTheLineUpstream(
      session->source_control_, LintRepository(session));
  // Cut in the middle of the last entry.
  const std::string cut = bytes.substr(0, bytes.size() - 5);
  auto reader = StartFromStored(cut);
  try {
    FromHTLFactoriesPath(*reader);
    // FAIL() returns from the test and does not throw, so the handler below cannot swallow it.
    FAIL() << "a truncated record was accepted";
  } catch (const base::ExternalException& e) {
    // The pattern must match the entire message. The size is known exactly, but how far the parser
    // got depends on where it gives up, so any number is accepted there.
    EXPECT_THAT(
        e.what(),
        MatchesRegex("Failed to parse upstream from previous upload "
                     "at " +
                     head_ + ": serialized size is " +
                     std::to_string(cut.size()) + ", parsed [0-9]+ bytes"));
  }
}

TEST_F(HtlUpstreamTest, EmptyRecordIsAnEmptyUpstream) {
  // The session needs the record's commit to start; the file is emptied
  // after that, as a run that stored nothing would leave it.
  auto session = Start({});
  // A record without results still names the commit, which is what the session needs here.
  auto reader = StartFromStored(
      SerializeHoldTheLineUpstream(session->source_control_, {}));
  // This takes effect because FromHTLFactoriesPath() reads the file again when it is called and
  // does not reuse what was read at the start.
  WriteFile(dir_.path() / "stored.pb", "");
  const std::optional<CollectedResults> read = FromHTLFactoriesPath(*reader);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
  // The first session was started without a stored record and gets no value at all, which callers
  // can tell apart from a record with no entries.
  EXPECT_FALSE(FromHTLFactoriesPath(*session).has_value());
}

TEST_F(HtlUpstreamTest, EntryOfRemovedLinterIsSkipped) {
  auto session = Start({});
  auto message = MakeHoldTheLineUpstream(session->source_control_,
                                         LintRepository(session));
  for (auto& entry : *message->mutable_entry()) {
    // Only the key of b.sh is renamed, so one entry no longer resolves while another entry of the
    // same linter still does.
    if (entry.key().path() == "b.sh")
      entry.mutable_key()->set_tool_name("gone");
  }
  auto reader = StartFromStored(message->SerializeAsString());
  // Has to exist before the read, as the warning is logged while the entries are being resolved.
  LogCapture log;
  const std::optional<CollectedResults> read = FromHTLFactoriesPath(*reader);
  ASSERT_TRUE(read.has_value());
  std::vector<std::string> paths;
  for (const auto& [query, result] : *read)
    paths.push_back(query.path.string());
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("a.sh", "c.cc"));
  // The command name is looked up rather than written out, so the test does not depend on how the
  // linter's definition names it.
  EXPECT_THAT(log.text(), HasSubstr("Linter resolution failed for gone:" +
                                    session->GetLintContext()
                                        ->linters()
                                        .find("shellcheck")
                                        ->second->command_name()));
}

TEST_F(HtlUpstreamTest, KnownInputTypeOutsideTheStoredRangeIsRefused) {
  auto session = Start({});
  const auto original = MakeHoldTheLineUpstream(session->source_control_,
                                                LintRepository(session));
  struct Case {
    int value;
    // The three input types are stored as 1 to 3. 0 is what an unset field would hold and 4 lies
    // just past the end, so the cases cover both borders from either side.
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}, {4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh copy per case, so that the value put in by one case does not reach the next.
    proto::v1::HoldTheLineUpstream message = *original;
    for (auto& entry : *message.mutable_entry()) {
      (*entry.mutable_value()->mutable_known_inputs())["x.h"] =
          static_cast<proto::v1::HoldTheLineUpstream::LinterInputType>(c.value);
    }
    auto reader = StartFromStored(message.SerializeAsString());
    if (c.accepted) {
      const std::optional<CollectedResults> read =
          FromHTLFactoriesPath(*reader);
      ASSERT_TRUE(read.has_value());
      for (const auto& [query, result] : *read) {
        // Undoes the shift made when writing: a stored 1 must come back as type 0 and a stored 3
        // as type 2. The lookup with at() throws if the input was dropped.
        EXPECT_EQ(
            static_cast<int>(result.known_inputs.at(base::RelativePath("x.h"))),
            c.value - 1);
      }
    } else {
      try {
        FromHTLFactoriesPath(*reader);
        FAIL() << "input type accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No matching LinterInputType enum");
      }
    }
  }
}

TEST_F(HtlUpstreamTest, PathLeavingTheRepositoryIsRefused) {
  auto session = Start({});
  auto message = MakeHoldTheLineUpstream(session->source_control_,
                                         LintRepository(session));
  // Changes one entry of an otherwise valid record. Unlike an unknown linter, which is skipped,
  // such a path makes the whole read fail.
  message->mutable_entry(0)->mutable_key()->set_path("../outside.sh");
  auto reader = StartFromStored(message->SerializeAsString());
  EXPECT_THROW(FromHTLFactoriesPath(*reader), std::exception);
}

TEST_F(HtlUpstreamTest, RecordWithoutGitOrSourceControl) {
  auto session = Start({});
  const CollectedResults results = LintRepository(session);
  // A source control without git still counts as one: the repository message is present, and the
  // commit is the literal word "HEAD" in place of a hash.
  auto plain = std::make_shared<source_control::NoSourceControl>(
      base::AbsolutePath(repo_));
  const auto outside_git = MakeHoldTheLineUpstream(plain, results);
  EXPECT_EQ(outside_git->commit_hash(), "HEAD");
  EXPECT_TRUE(outside_git->has_repo());
  EXPECT_EQ(outside_git->entry_size(), 3);

  // With no source control the fields stay unset, which differs from being set to empty text; the
  // empty results give no entries.
  const auto without = MakeHoldTheLineUpstream(nullptr, {});
  EXPECT_FALSE(without->has_commit_hash());
  EXPECT_FALSE(without->has_repo());
  EXPECT_EQ(without->entry_size(), 0);
}

}  // namespace
}  // namespace torvy::cli::lint
