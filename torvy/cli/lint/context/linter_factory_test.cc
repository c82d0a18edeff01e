/*
 * Tests that CreateLinter picks the linter class from a command's output kind and rejects input it
 * has no linter for. A command parsed from a small configuration is copied, its output kind or
 * definition is changed, and the linter made from the copy is inspected by its dynamic type, its
 * forwarded calls or the exception thrown. The configured command itself stays unchanged, so one
 * context serves a whole test. Kinds are walked by number, which ties the tests to the numeric
 * values of OutputType as well as to its names.
 */
#include "torvy/cli/lint/context/linter_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "torvy/cli/lint/context/detekt_gradle.h"
#include "torvy/cli/lint/context/execution_linter.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/context/llvm_linter.h"
#include "torvy/cli/lint/linters/ansible_lint.h"
#include "torvy/cli/lint/linters/arcanist.h"
#include "torvy/cli/lint/linters/config_tool_parsers.h"
#include "torvy/cli/lint/linters/diff_lint_results.h"
#include "torvy/cli/lint/linters/format_tool_parsers.h"
#include "torvy/cli/lint/linters/iwyu.h"
#include "torvy/cli/lint/linters/json_tool_parsers.h"
#include "torvy/cli/lint/linters/lsp_json.h"
#include "torvy/cli/lint/linters/node_tool_parsers.h"
#include "torvy/cli/lint/linters/python_tool_parsers.h"
#include "torvy/cli/lint/linters/regex_parser.h"
#include "torvy/cli/lint/linters/rewrite_parser.h"
#include "torvy/cli/lint/linters/ruby_tool_parsers.h"
#include "torvy/cli/lint/linters/sarif.h"
#include "torvy/cli/lint/linters/toolchain_parsers.h"

namespace torvy::cli::lint {
namespace {

using ::testing::HasSubstr;

class FactoryTest : public testing::LintContextTest {
 protected:
  FactoryTest() {
    WriteConfig(R"(lint:
  definitions:
    - name: uri
      files: [json]
      commands:
        - {name: lint, output: sarif_uri, run: u, success_codes: [0, 1]}
)");
    // GoogleTest constructs a new fixture for each test, so every test starts with a context built
    // from this configuration and shares none with another test.
    context_ = Build();
  }
  std::unique_ptr<LintContext> context_;
};

TEST_F(FactoryTest, EveryKindGivesALinterOfItsCommand) {
  const Linter* uri = Find(*context_, "uri");
  // Fatal on purpose: uri is dereferenced from here on, so a failed lookup has to end the test.
  ASSERT_NE(uri, nullptr);
  // The configuration's value 37 is kind 25, between sarif and terraform.
  EXPECT_EQ(uri->command().output, OutputType::kSarifUri);
  EXPECT_EQ(static_cast<uint32_t>(uri->command().output), 25u);

  // 0 to 32 are 33 kinds; the next test starts at 33, so the two together cover both sides of the
  // table's end. A new kind has to move both bounds and get a case below.
  for (uint32_t kind = 0; kind <= 32; ++kind) {
    // Adds the kind's number to any failure message in this pass, as the expectations look much
    // alike.
    SCOPED_TRACE(kind);
    // A fresh copy for each pass. Only its output changes, so its linter pointer still leads to
    // the definition of uri, which is why the name expected below is the same for each kind.
    LinterCommand command = uri->command();
    command.output = static_cast<OutputType>(kind);
    std::unique_ptr<Linter> linter = CreateLinter(*context_, command);
    ASSERT_NE(linter, nullptr);
    EXPECT_EQ(linter->name(), "uri");
    EXPECT_EQ(linter->command().output, command.output);
    // Compares addresses, not contents: the linter has to refer to the very definition the command
    // points to, not to a copy of it.
    EXPECT_EQ(&linter->definition(), command.linter);
    // The pointer form of dynamic_cast gives null for a wrong type instead of throwing, so a
    // mismatch is reported as a failed expectation and the loop goes on with the next kind. The
    // unique_ptr keeps ownership.
    const Linter* made = linter.get();
    // Each continue below belongs to the for loop, not to the switch: a kind with a case ends its
    // pass there and skips what follows the switch.
    switch (command.output) {
      case OutputType::kRewrite:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Rewrite>*>(made), nullptr);
        continue;
      case OutputType::kPassFail:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<PassFail>*>(made),
                  nullptr);
        continue;
      case OutputType::kDiff:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Diff>*>(made), nullptr);
        continue;
      case OutputType::kRegex:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<RegexLinter>*>(made),
                  nullptr);
        continue;
      case OutputType::kSemgrep:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Semgrep>*>(made), nullptr);
        continue;
      case OutputType::kShellcheck:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Shellcheck>*>(made),
                  nullptr);
        continue;
      case OutputType::kStylelint:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Stylelint>*>(made),
                  nullptr);
        continue;
      case OutputType::kEslint:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<EslintLinter>*>(made),
                  nullptr);
        continue;
      case OutputType::kMarkdownlint:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Markdownlint>*>(made),
                  nullptr);
        continue;
      case OutputType::kLspJson:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<LspJson>*>(made), nullptr);
        continue;
      case OutputType::kSarif:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Sarif>*>(made), nullptr);
        continue;
      case OutputType::kSarifUri:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<SarifURI>*>(made),
                  nullptr);
        continue;
      case OutputType::kDetektGradle:
        // This kind has a class of its own rather than an instance of ExecutionLinter named here,
        // and so does kLlvm below.
        EXPECT_NE(dynamic_cast<const DetektGradle*>(made), nullptr);
        continue;
      case OutputType::kShfmt:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Shfmt>*>(made), nullptr);
        continue;
      case OutputType::kTaplo:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Taplo>*>(made), nullptr);
        continue;
      case OutputType::kActionlint:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Actionlint>*>(made),
                  nullptr);
        continue;
      case OutputType::kBuf:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Buf>*>(made), nullptr);
        continue;
      case OutputType::kHadolint:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Hadolint>*>(made),
                  nullptr);
        continue;
      case OutputType::kHamlLint:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<HamlLint>*>(made),
                  nullptr);
        continue;
      case OutputType::kBuildifier:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Buildifier>*>(made),
                  nullptr);
        continue;
      case OutputType::kCfnlint:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Cfnlint>*>(made), nullptr);
        continue;
      case OutputType::kGolangciLint:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<GolangCiLint>*>(made),
                  nullptr);
        continue;
      case OutputType::kClippy:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Clippy>*>(made), nullptr);
        continue;
      case OutputType::kTerraformValidate:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<TerraformValidate>*>(made),
                  nullptr);
        continue;
      case OutputType::kPylint:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Pylint>*>(made), nullptr);
        continue;
      case OutputType::kMypy:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Mypy>*>(made), nullptr);
        continue;
      case OutputType::kBandit:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Bandit>*>(made), nullptr);
        continue;
      case OutputType::kArcanist:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Arcanist>*>(made),
                  nullptr);
        continue;
      case OutputType::kAnsibleLint:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Ansible>*>(made), nullptr);
        continue;
      case OutputType::kIwyu:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Iwyu>*>(made), nullptr);
        continue;
      case OutputType::kLlvm:
        EXPECT_NE(dynamic_cast<const LlvmLinter*>(made), nullptr);
        continue;
      case OutputType::kRubocop:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Rubocop>*>(made), nullptr);
        continue;
      case OutputType::kBrakeman:
        EXPECT_NE(dynamic_cast<const ExecutionLinter<Brakeman>*>(made),
                  nullptr);
        continue;
      default:
        break;
    }
    // Kinds without a parser yet fail before their tool starts.
    EXPECT_NE(dynamic_cast<const UnsupportedOutputLinter*>(made), nullptr);
    {
      const std::string expected =
          fmt::format("Linter uri: output kind {} is not supported yet",
                      OutputTypeName(command.output));
      EXPECT_EQ(UserError([&] { linter->CheckRunnable(); }), expected);
      const base::AbsolutePath root("/");
      const std::vector<base::RelativePath> paths;
      const ActionResult result(root, root, root, paths);
      EXPECT_EQ(UserError([&] { linter->ParseResult(result); }), expected);
    }
  }
  // The same spelling the fixture's configuration uses for its output, so a name printed in a
  // message can be found in the configuration.
  EXPECT_EQ(OutputTypeName(OutputType::kSarifUri), "sarif_uri");
  EXPECT_EQ(OutputTypeName(OutputType::kIwyu), "iwyu");
  EXPECT_EQ(OutputTypeName(OutputType::kRewrite), "rewrite");

  // Two calls, two independent objects, each with a parser of its own that
  // holds the command.
  LinterCommand regex = uri->command();
  regex.output = OutputType::kRegex;
  auto first = CreateLinter(*context_, regex);
  auto second = CreateLinter(*context_, regex);
  // The reference form throws std::bad_cast on a wrong type, which ends the test before a is used.
  // Both references are valid only while first and second live.
  const auto& a = dynamic_cast<const ExecutionLinter<RegexLinter>&>(*first);
  const auto& b = dynamic_cast<const ExecutionLinter<RegexLinter>&>(*second);
  // Both linters are alive here, so different addresses do mean two parser objects.
  EXPECT_NE(&a.parser(), &b.parser());
  // The parsers are separate, but both commands point to one shared definition.
  EXPECT_EQ(a.parser().GetCommand().linter, uri->command().linter);
  // The parser sees the kind set on the copy, not the kSarifUri of the configured command.
  EXPECT_EQ(a.parser().GetCommand().output, OutputType::kRegex);
}

TEST_F(FactoryTest, KindsAboveTheTableAndMissingDefinitions) {
  LinterCommand command = Find(*context_, "uri")->command();
  // 33 is the first number past the table, and the largest uint32_t shows that the bound holds for
  // any distance, not just for the next value.
  for (uint32_t kind : {33u, std::numeric_limits<uint32_t>::max()}) {
    command.output = static_cast<OutputType>(kind);
    try {
      CreateLinter(*context_, command);
      // Without this line a call that throws nothing would pass unnoticed. It is not fatal, so the
      // second value is still tried.
      ADD_FAILURE() << "no exception for " << kind;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No linter");
    }
  }
  // The definition is checked first, whatever the kind.
  command.linter = nullptr;
  // The output is still the largest uint32_t from the loop's last pass, so both fields are bad
  // here. Getting the precondition's exception instead of "No linter" is what proves the order of
  // the checks.
  try {
    CreateLinter(*context_, command);
    ADD_FAILURE() << "no exception";
  } catch (const base::GslException& e) {
    // The message contains the text of the checked expression, so renaming the parameter or the
    // field in the factory changes it.
    EXPECT_THAT(e.what(), HasSubstr("Precondition failure: command.linter != "
                                    "nullptr"));
  }
}

TEST_F(FactoryTest, LinterOperationsAndForwarding) {
  // Declared before the commands and linters that point to it, so it outlives them. It has to stay
  // in place while they are used.
  LinterDefinition definition;
  definition.name = "own";
  LinterCommand command = Find(*context_, "uri")->command();
  command.linter = &definition;

  struct UrlCase {
    std::string pattern;
    std::string url;
  } urls[] = {{"https://x/{}/doc", "https://x/E1/doc"},
              {"{}", "E1"},
              {"https://x/", "https://x/"},
              {"", ""}};
  for (const UrlCase& c : urls) {
    SCOPED_TRACE(c.pattern);
    // Set before the linter is made, so the test does not depend on when the linter reads the
    // pattern.
    definition.issue_url_format = c.pattern;
    command.output = OutputType::kRegex;
    EXPECT_EQ(CreateLinter(*context_, command)->FormatIssueUrl("E1"), c.url);
  }

  const base::AbsolutePath root("/");
  const std::vector<base::RelativePath> paths = {"a.txt"};
  // One result serves both halves below: the exit code feeds the error text, and the standard
  // output feeds the diff parse.
  ActionResult result(root, root, root, paths);
  result.read_output_from = ReadOutputFrom::kStdout;
  result.linter.exit_code = 3;
  // Only the two header lines of a diff, without a hunk, so there is no change to report for
  // a.txt.
  result.linter.std_out = "--- a/a.txt\n+++ b/a.txt\n";
  // The parser's and the base's exit-code error read alike.
  for (OutputType kind : {OutputType::kPassFail, OutputType::kMypy}) {
    command.output = kind;
    auto linter = CreateLinter(*context_, command);
    try {
      linter->ThrowExitCodeError(result);
      ADD_FAILURE() << "no exception";
    } catch (const base::ExternalException& e) {
      // The text joins the definition's name and the exit code, here own and 3.
      EXPECT_STREQ(e.what(), "own exited with exit_code=3");
    }
  }
  // The parse is the parser's: one entry for the single target.
  command.output = OutputType::kDiff;
  // The result still carries exit code 3, and parsing it does not throw. The temporary linter is
  // gone after this statement, so the returned map must not depend on it.
  const LintResultsMap results =
      CreateLinter(*context_, command)->ParseResult(result);
  ASSERT_EQ(results.size(), 1u);
  // The key is the target's path, without the a/ or b/ of the diff headers.
  EXPECT_TRUE(results.contains(base::RelativePath("a.txt")));
}

}  // namespace
}  // namespace torvy::cli::lint
