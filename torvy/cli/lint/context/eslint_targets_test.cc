#include "torvy/cli/lint/context/eslint_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli::lint {
namespace {
// Unique within the test executable, whose sources may share a unit.
namespace eslint_targets_test {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  std::map<std::string, std::string> files;
  // The files a run over the root lints, of those named in `files`.
  std::set<std::string> linted;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

const Case kCases[] = {
    {"OnlyJavaScriptWithoutOverrides",
     {{".eslintrc.yml", "root: true\n"},
      {"a.js", ""},
      {"index.d.ts", ""},
      {"b.ts", ""},
      {"c.mjs", ""},
      {"d.cjs", ""},
      {"e.jsx", ""},
      {"lib/f.js", ""}},
     {"a.js", "lib/f.js"}},
    // Patterns count from the settings file's directory, a pattern without
    // a slash matches a name anywhere below it, braces spell alternatives,
    // and excludedFiles take files back.
    {"OverridesNameMoreKinds",
     {{".eslintrc.json",
       "{\"root\": true, \"overrides\": [\n"
       "  {\"files\": [\"*.{ts,tsx}\"], \"excludedFiles\": \"*.d.ts\"},\n"
       "  {\"files\": \"src/**/*.mjs\", \"overrides\": [{\"files\": "
       "[\"*.cjs\"]}]}]}\n"},
      {"a.ts", ""},
      {"deep/b.tsx", ""},
      {"index.d.ts", ""},
      {"src/x/c.mjs", ""},
      {"d.mjs", ""},
      {"e.cjs", ""},
      {"f.jsx", ""}},
     {"a.ts", "deep/b.tsx", "src/x/c.mjs", "e.cjs"}},
    // The project's own command names more extensions.
    {"ScriptsGiveMoreExtensions",
     {{".eslintrc.yml", "root: true\n"},
      {"package.json",
       "{\"scripts\": {\"lint\": \"eslint --ext .ts,tsx src && tsc\",\n"
       " \"fix\": \"eslint --fix --ext=.mjs .\", \"other\": \"tool --ext "
       ".md\"}}\n"},
      {"src/a.ts", ""},
      {"src/b.tsx", ""},
      {"c.mjs", ""},
      {"d.cjs", ""},
      {"e.md", ""}},
     {"src/a.ts", "src/b.tsx", "c.mjs"}},
    // An entry whose pattern ends in "*" takes no files of its own.
    {"OpenEndedPatternsTakeNoFiles",
     {{".eslintrc.yaml",
       "overrides:\n  - files: ['lib/**/*']\n  - files: ['test/*']\n"},
      {"lib/a.ts", ""},
      {"test/b.ts", ""},
      {"lib/c.js", ""}},
     {"lib/c.js"}},
    // Settings of a directory join those above it until `root: true`; a
    // package.json speaks only through eslintConfig.
    {"CascadeStopsAtRoot",
     {{".eslintrc.yml", "overrides:\n  - files: ['*.ts']\n"},
      {"app/package.json",
       "{\"eslintConfig\": {\"root\": true, \"overrides\": [{\"files\": "
       "[\"*.mjs\"]}]}}\n"},
      {"app/a.ts", ""},
      {"app/b.mjs", ""},
      {"tool/package.json", "{\"name\": \"tool\"}\n"},
      {"tool/c.ts", ""},
      {"d.ts", ""}},
     {"app/b.mjs", "tool/c.ts", "d.ts"}},
    // Overrides of an extended local file count from the extending one; a
    // script's `files` lists are read from its text.
    {"ExtendedAndScriptSettings",
     {{".eslintrc.js",
       "module.exports = {\n  root: true,\n  extends: ['./config/ts.yml'],\n"
       "  overrides: [{files: ['scripts/*.mjs'], excludedFiles: "
       "['scripts/skip.mjs']}],\n};\n"},
      {"config/ts.yml", "overrides:\n  - files: ['src/*.ts']\n"},
      {"src/a.ts", ""},
      {"config/b.ts", ""},
      {"scripts/c.mjs", ""},
      {"scripts/skip.mjs", ""}},
     {".eslintrc.js", "src/a.ts", "scripts/c.mjs"}},
};

class LegacyEslintTargetsTest : public ::testing::TestWithParam<Case> {};

TEST_P(LegacyEslintTargetsTest, LintsWhatARunOverTheRootLints) {
  const Case& c = GetParam();
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("eslint-targets-");
  const base::AbsolutePath root(dir.path());
  for (const auto& [name, text] : c.files) {
    fs::create_directories((root / name).path().parent_path());
    std::ofstream(root.path() / name, std::ios::binary) << text;
  }
  ASSERT_TRUE(UsesLegacyEslintSettings(root.path(), {}));
  LegacyEslintTargets targets(root, {});
  std::set<std::string> linted;
  for (const auto& [name, text] : c.files) {
    if (targets.Selects(base::RelativePath(name))) linted.insert(name);
  }
  EXPECT_EQ(linted, c.linted);
}

INSTANTIATE_TEST_SUITE_P(Settings, LegacyEslintTargetsTest,
                         ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// Settings in a hidden configuration directory are linked at the root.
TEST(LegacyEslintTargets, HiddenSettingsCountFromTheRoot) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("eslint-targets-");
  const base::AbsolutePath root(dir.path());
  fs::create_directories(root.path() / ".torvy/configs");
  std::ofstream(root.path() / ".torvy/configs/.eslintrc.yml")
      << "overrides:\n  - files: ['*.ts']\n";
  LegacyEslintTargets targets(root, {".torvy/configs", ".torvy/config"});
  EXPECT_TRUE(targets.Selects(base::RelativePath("src/a.ts")));
  EXPECT_FALSE(targets.Selects(base::RelativePath("src/b.mjs")));
}

// Flat settings, at the root or hidden, make ESLint read no legacy ones.
TEST(LegacyEslintTargets, FlatSettingsAreNotLegacy) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("eslint-targets-");
  const std::vector<fs::path> hidden{".torvy/configs", ".torvy/config"};
  std::ofstream(dir.path() / ".eslintrc.yml") << "root: true\n";
  EXPECT_TRUE(UsesLegacyEslintSettings(dir.path(), hidden));
  fs::create_directories(dir.path() / ".torvy/config");
  std::ofstream(dir.path() / ".torvy/config/eslint.config.mjs")
      << "export default [];\n";
  EXPECT_FALSE(UsesLegacyEslintSettings(dir.path(), hidden));
  EXPECT_TRUE(UsesLegacyEslintSettings(dir.path(), {}));
  std::ofstream(dir.path() / "eslint.config.js") << "export default [];\n";
  EXPECT_FALSE(UsesLegacyEslintSettings(dir.path(), {}));
}

// A file no settings apply to is given to ESLint, which says so itself.
TEST(LegacyEslintTargets, WithoutSettingsEveryKindIsGiven) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("eslint-targets-");
  fs::create_directories(dir.path() / "app");
  std::ofstream(dir.path() / "app/.eslintrc.yml") << "root: true\n";
  LegacyEslintTargets targets(base::AbsolutePath(dir.path()), {});
  EXPECT_TRUE(targets.Selects(base::RelativePath("a.ts")));
  EXPECT_FALSE(targets.Selects(base::RelativePath("app/b.ts")));
}

}  // namespace eslint_targets_test
}  // namespace
}  // namespace torvy::cli::lint
