/*
 * Checks how the compile-commands kind is chosen from a configured number and a directory, then
 * what a newly created execution context holds. The first part works on bare temporary
 * directories; the second starts a session from a small configuration and reads the context's
 * public fields directly, without running a linter.
 */
#include "torvy/cli/lint/context/execution_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/context/linter_run_testing.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only 0 looks at the directory, where a WORKSPACE entry of whatever type means Bazel. Other
// accepted numbers override it: 1 gives Bazel in the plain directory, while 2, 7 and -1 give JSON,
// 2 and 7 even beside a WORKSPACE file.
TEST(ChooseCompileCommandsKindTest, TheConfiguredKindOrTheWorkspaceFile) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create();
  const fs::path plain = dir.path() / "plain";
  const fs::path with_file = dir.path() / "file";
  const fs::path with_dir = dir.path() / "dir";
  const fs::path with_link = dir.path() / "link";
  for (const fs::path& root : {plain, with_file, with_dir, with_link}) {
    fs::create_directories(root);
  }
  std::ofstream(with_file / "WORKSPACE");
  fs::create_directories(with_dir / "WORKSPACE");
  // The link's target does not exist, so a check that follows links would miss it, yet the table
  // expects Bazel here: the entry itself counts.
  fs::create_symlink("nowhere", with_link / "WORKSPACE");
  const struct {
    int32_t configured;
    fs::path root;
    CompileCommandsKind expected;
  } cases[] = {
      {0, plain, CompileCommandsKind::kJson},
      {0, with_file, CompileCommandsKind::kBazel},
      {0, with_dir, CompileCommandsKind::kBazel},
      {0, with_link, CompileCommandsKind::kBazel},
      {1, plain, CompileCommandsKind::kBazel},
      {2, with_file, CompileCommandsKind::kJson},
      {7, with_file, CompileCommandsKind::kJson},
      {-1, plain, CompileCommandsKind::kJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.configured) + " " + c.root.string());
    EXPECT_EQ(ChooseCompileCommandsKind(c.configured, c.root), c.expected);
  }
  // The two extremes of int32_t are refused, unlike 7 or -1. Without ADD_FAILURE a call that
  // returned normally would pass unnoticed.
  for (int32_t sentinel : {INT32_MAX, INT32_MIN}) {
    try {
      ChooseCompileCommandsKind(sentinel, plain);
      ADD_FAILURE() << "no error for " << sentinel;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "No matching CompileCommands enum value: " +
                    std::to_string(sentinel));
    }
  }
}

// Both linters take the same files, so query_compile_commands is what sets them apart. The two
// commands of cc show whether registration happens per command or per linter.
constexpr char kCompileCommandsConfig[] = R"(version: 0.1
lint:
  definitions:
    - name: cc
      files: [c-source]
      query_compile_commands: true
      commands:
        - {name: lint, output: pass_fail, run: "cc ${target}", success_codes: [0, 1]}
        - {name: tidy, output: pass_fail, run: "cc ${target}", success_codes: [0, 1]}
    - name: plain
      files: [c-source]
      commands:
        - {name: lint, output: pass_fail, run: "plain ${target}", success_codes: [0, 1]}
  enabled: [cc, plain]
)";

class ExecutionContextTest : public testing::LinterRunTest {
 protected:
  // The result holds only a pointer to the linter Find returns, so it must not outlive that
  // linter.
  LinterQueryResult Target(const std::string& linter,
                           const std::string& command,
                           const std::string& path) const {
    LinterQueryResult target;
    target.linter = &Find(linter, command);
    target.path = base::RelativePath(path);
    return target;
  }
};

TEST_F(ExecutionContextTest, LintersThatQueryCompileCommandsRegisterTargets) {
  Start(kCompileCommandsConfig);
  const std::vector<LinterQueryResult> targets = {
      Target("cc", "lint", "b.c"), Target("plain", "lint", "a.c"),
      Target("cc", "lint", "a.c"), Target("cc", "tidy", "a.c")};
  auto execution = ExecutionContext::Create(*session_->GetLintContext(),
                                            targets, repo_.string(), session_,
                                            "origin/main", true, 7);
  // The plain target drops out and the rest keep their order: b.c and a.c from lint, then a.c
  // again from tidy. Duplicates are thus still in the list at this point.
  EXPECT_THAT(execution->compile_commands_queries_,
              ElementsAre("b.c", "a.c", "a.c"));
  EXPECT_EQ(execution->upstream_ref_, "origin/main");
  EXPECT_TRUE(execution->write_reports_);
  EXPECT_EQ(execution->execution_id_, 7u);
  EXPECT_EQ(execution->session_, session_);
  EXPECT_EQ(execution->app_, app_.get());
  EXPECT_NE(execution->compile_commands_database_, nullptr);
  EXPECT_NE(execution->basic_include_scanner_, nullptr);
  EXPECT_NE(execution->compile_commands_include_scanner_, nullptr);
}

// The configuration still enables a linter that queries compile commands, so the empty list shows
// that queries come from the targets passed in, not from the enabled linters.
TEST_F(ExecutionContextTest, TheFileMonitorsContext) {
  Start(kCompileCommandsConfig);
  auto execution = ExecutionContext::Create(
      *session_->GetLintContext(), {}, repo_.string(), session_, "", false, 0);
  EXPECT_THAT(execution->compile_commands_queries_, IsEmpty());
  EXPECT_EQ(execution->upstream_ref_, "");
  EXPECT_FALSE(execution->write_reports_);
  EXPECT_EQ(execution->execution_id_, 0u);
}

}  // namespace
}  // namespace torvy::cli::lint
