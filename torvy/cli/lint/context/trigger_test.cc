/*
 * Builds a lint context from a generated configuration that has one command per target template,
 * then checks the targets that DefaultTrigger and ConfigTrigger append. Tests choose a template by
 * the index of its command, "c0" to "c6", so the order of the list in the fixture is part of each
 * case. The files the fixture creates give the parent lookups something to find.
 */
#include "torvy/cli/lint/context/trigger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "torvy/cli/lint/context/lint_context_testing.h"

namespace torvy::cli::lint {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TriggerTest : public testing::LintContextTest {
 protected:
  TriggerTest() {
    // One command per target template.
    std::string yaml =
        "lint:\n  definitions:\n    - name: t\n      files: [python]\n"
        "      commands:\n";
    // Numbers the commands in list order. Add a template at the end, since one put in the middle
    // shifts the indexes the tests use.
    int i = 0;
    for (const char* target :
         {"${file}", "${parent}", "${parent_with(package.json)}",
          "${root_or_parent_with(go.mod)}", "${workspace}",
          "${parent_with(package.json}", "x/${root_or_parent_with(go.mod)}"}) {
      // Doubled braces are fmt's escape for the single ones of the YAML mapping. The target is
      // passed as an argument, so the braces of "${file}" are not taken for a format field.
      yaml += fmt::format(
          "        - {{name: c{}, output: pass_fail, run: t, success_codes: "
          "[0, 1], target: '{}'}}\n",
          i++, target);
    }
    WriteConfig(yaml);
    for (const char* file :
         {"web/package.json", "web/app/x.js", "go/mod/go.mod", "go/mod/a/b.go",
          "top.py", "other/x.js"}) {
      std::filesystem::create_directories((repo_ / file).parent_path());
      // Empty files will do, as the lookup goes by name alone.
      std::ofstream(repo_ / file) << "";
    }
    context_ = Build();
  }

  // The targets of command `index` for `file`, as "linter:target:trigger".
  std::vector<std::string> Targets(int index, const std::string& file) {
    const Linter* linter = Find(*context_, "t", fmt::format("c{}", index));
    EXPECT_NE(linter, nullptr);
    // An entry already in the list shows that AppendTargets adds behind what is there; it is
    // compared afterwards, and the loop starts at 1 to skip it.
    std::vector<TargetToLint> targets = {{nullptr, "kept", "before"}};
    DefaultTrigger(linter).AppendTargets(targets, context_->root(), file,
                                         "python");
    EXPECT_EQ(targets[0], (TargetToLint{nullptr, "kept", "before"}));
    std::vector<std::string> out;
    for (size_t i = 1; i < targets.size(); ++i) {
      EXPECT_EQ(targets[i].linter, linter);
      out.push_back(targets[i].target.string() + ":" + targets[i].trigger_name);
    }
    return out;
  }

  std::unique_ptr<LintContext> context_;
};

// For "web/app/x.js", command 2 looks in "web/app", then finds package.json in "web". Command 3
// finds no go.mod up to the root and falls back to ".", which command 6 turns into "x/.",
// normalized to "x". Command 2 has no such fallback, so "other/x.js" gets no target.
TEST_F(TriggerTest, DefaultTriggerTokens) {
  struct Case {
    int command;
    std::string file;
    std::vector<std::string> targets;
  } cases[] = {
      {0, "src/a.py", {"src/a.py:python"}},
      {1, "src/a.py", {"src:python"}},
      {1, "top.py", {".:python"}},
      {2, "web/app/x.js", {"web:python"}},
      {2, "web/package.json", {"web:python"}},
      {2, "other/x.js", {}},
      {3, "go/mod/a/b.go", {"go/mod:python"}},
      {3, "web/app/x.js", {".:python"}},
      {6, "web/app/x.js", {"x:python"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("c{} {}", c.command, c.file));
    EXPECT_EQ(Targets(c.command, c.file), c.targets);
  }
}

// Command 4 uses a token the resolver does not know. Command 5 lacks the closing parenthesis, so
// it does not match the "parent_with(X)" form and is rejected as unknown too.
TEST_F(TriggerTest, UnknownTokensAreUserErrors) {
  for (int command : {4, 5}) {
    SCOPED_TRACE(command);
    const std::string message = UserError([&] { Targets(command, "a.py"); });
    EXPECT_THAT(message, ::testing::StartsWith("Unknown"));
    EXPECT_THAT(message, ::testing::HasSubstr(command == 4 ? "workspace"
                                                           : "parent_with("));
  }
}

// Callers may take the file itself as the target only where resolving the
// template would give exactly that file.
TEST_F(TriggerTest, FileTargetLinterOnlyForThePlainFileTemplate) {
  struct Case {
    int command;
    base::RelativePath file;
    bool is_file_target;
  } cases[] = {
      {0, "src/a.py", true},
      {0, ".", true},
      {0, base::RelativePath("../up.py", true), false},
      {1, "src/a.py", false},
      {6, "src/a.py", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("c{} {}", c.command, c.file.string()));
    const Linter* linter = Find(*context_, "t", fmt::format("c{}", c.command));
    EXPECT_EQ(DefaultTrigger(linter).FileTargetLinter(c.file),
              c.is_file_target ? linter : nullptr);
  }
  // ConfigTrigger keeps the null of the base class even when its linter has the plain template,
  // because its targets do not depend on the file.
  EXPECT_EQ(ConfigTrigger({Find(*context_, "t", "c0")}, {"x"})
                .FileTargetLinter("a.py"),
            nullptr);
}

// A file above the root never becomes a target, plain template or not.
TEST_F(TriggerTest, FileAboveTheRootThrows) {
  std::vector<TargetToLint> targets;
  // FileTargetLinter declines the "../" path, so the template is resolved and building the
  // RelativePath from the result throws. That happens before the push, which is why the list stays
  // empty.
  EXPECT_THROW(
      DefaultTrigger(Find(*context_, "t", "c0"))
          .AppendTargets(targets, context_->root(),
                         base::RelativePath("../up.py", true), "python"),
      std::runtime_error);
  EXPECT_THAT(targets, IsEmpty());
}

TEST_F(TriggerTest, ConfigTriggerTargetsAreFixed) {
  const Linter* a = Find(*context_, "t", "c0");
  const Linter* b = Find(*context_, "t", "c1");
  std::vector<TargetToLint> targets;
  ConfigTrigger({a, b}, {"x", "y/z", "."})
      .AppendTargets(targets, context_->root(), "anything.py", "custom");
  // All targets of the first linter come before those of the second, and the matched file, which
  // does not exist here, has no influence.
  EXPECT_THAT(targets, ElementsAre(TargetToLint{a, "x", "custom"},
                                   TargetToLint{a, "y/z", "custom"},
                                   TargetToLint{a, ".", "custom"},
                                   TargetToLint{b, "x", "custom"},
                                   TargetToLint{b, "y/z", "custom"},
                                   TargetToLint{b, ".", "custom"}));
  targets.clear();
  // Either list being empty leaves no pairs, so nothing is appended.
  ConfigTrigger({a, b}, {})
      .AppendTargets(targets, context_->root(), "f", "custom");
  ConfigTrigger({}, {"x"}).AppendTargets(targets, context_->root(), "f",
                                         "custom");
  EXPECT_THAT(targets, IsEmpty());
}

}  // namespace
}  // namespace torvy::cli::lint
