// A run that dumps its results with --dump-factories-path, and a later
// session that holds the line against that file with --htl-factories-path
// instead of linting the upstream commit, with the real shellcheck.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/runner/runner_testing.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint {
namespace {

using source_control::testing::Git;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

// Each test starts with DumpUpstream(), where one session lints the two committed scripts and
// leaves its results in a file under the scratch directory. The test then parses that file itself,
// or starts a second session that takes it as its upstream. The sessions share repo_, dump_ and
// runner_, so the first run has to finish before the next session is set up.
class RunnerFactoriesTest : public testing::RunnerTest {
 protected:
  RunnerFactoriesTest() {
    Write("a.sh", "#!/bin/sh\necho $1\n");
    Write("b.sh", "#!/bin/sh\nls $HOME/*\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "upstream"});
  }

  // Lints both scripts on "main" and dumps the results.
  void DumpUpstream() {
    SessionOptions options;
    options.dump_factories_path = dump_.string();
    StartSession(testing::RunnerConfig(), options);
    MakeRunner();
    Queue({"a.sh", "b.sh"});
    // The tests open dump_ right after this call, so the file has to be complete when Lint()
    // returns.
    runner_->Lint();
  }

  static proto::v1::HoldTheLineUpstream ReadDump(
      const std::filesystem::path& path) {
    // Binary mode keeps the serialized bytes free of newline translation.
    std::ifstream in(path, std::ios::binary);
    proto::v1::HoldTheLineUpstream message;
    // An ASSERT_ macro cannot be used in a function that returns a value; after a failed parse the
    // test goes on with whatever was read.
    EXPECT_TRUE(message.ParseFromIstream(&in));
    return message;
  }

  const std::filesystem::path dump_ = scratch_.path() / "upstream.pb";
};

TEST_F(RunnerFactoriesTest, DumpHoldsEveryCollectedQuery) {
  DumpUpstream();
  const proto::v1::HoldTheLineUpstream message = ReadDump(dump_);
  // The output of rev-parse ends in a newline; the first 40 characters are the hash alone.
  EXPECT_EQ(message.commit_hash(),
            Git(repo_, {"rev-parse", "HEAD"}).substr(0, 40));
  std::vector<std::string> entries;
  for (const auto& entry : message.entry()) {
    entries.push_back(entry.key().tool_name() + ":" +
                      entry.key().command_name() + " " + entry.key().path());
  }
  EXPECT_THAT(entries, UnorderedElementsAreArray(Keys(
                           RunnerTestPeer::State(*runner_).current_results_)));
  // Two empty lists would also match above; this entry proves that the run collected something.
  EXPECT_THAT(entries, ::testing::Contains("shellcheck:lint a.sh"));
}

TEST_F(RunnerFactoriesTest, LaterSessionHoldsTheLineAgainstTheDump) {
  DumpUpstream();
  // Committing on a new branch leaves main at the commit the dump was made from.
  Git(repo_, {"checkout", "-q", "-b", "topic"});
  // The old issue moves down a line; a new one joins it.
  Write("a.sh", "#!/bin/sh\n# comment\necho $1\necho $2\n");
  Git(repo_, {"commit", "-q", "-am", "change"});

  SessionOptions options;
  options.htl_factories_path = dump_.string();
  StartSession(testing::RunnerConfig(), options);
  MakeRunner();
  // Has to stop the test on failure, since the next line dereferences the optional.
  ASSERT_TRUE(RunnerTestPeer::State(*runner_).htl_factories_.has_value());
  EXPECT_FALSE(RunnerTestPeer::State(*runner_).htl_factories_->empty());
  Queue({"a.sh"});
  runner_->Lint();
  const LandingState state = runner_->ComputeLandingState();
  std::vector<std::string> issues;
  for (const auto& issue : state.issues) {
    if (issue.file.string() != "a.sh") continue;
    issues.push_back(std::to_string(issue.line) + " " +
                     std::to_string(static_cast<int>(issue.issue_class)));
  }
  // Line 3 is the upstream's issue of line 2: existing (2); line 4 is new (1).
  EXPECT_THAT(issues, ::testing::UnorderedElementsAre("3 2", "4 1"));
}

TEST_F(RunnerFactoriesTest, TruncatedDumpStopsTheSession) {
  DumpUpstream();
  const std::uintmax_t size = std::filesystem::file_size(dump_);
  // Losing the last three bytes ends the message in the middle of a field, which protobuf refuses
  // to parse.
  std::filesystem::resize_file(dump_, size - 3);
  SessionOptions options;
  options.htl_factories_path = dump_.string();
  StartSession(testing::RunnerConfig(), options);
  try {
    MakeRunner();
    // Reached only if nothing was thrown; an exception of another type leaves the test body and
    // fails it too.
    FAIL() << "a runner was built on a truncated file";
  } catch (const base::ExternalException& e) {
    EXPECT_THAT(
        e.what(),
        MatchesRegex("Failed to parse upstream from previous upload "
                     "at [0-9a-f]{40}: serialized size is " +
                     std::to_string(size - 3) + ", parsed [0-9]+ bytes"));
  }
}

}  // namespace
}  // namespace torvy::cli::lint
