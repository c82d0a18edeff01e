/*
 * Writes small repositories to a temporary directory, runs BasicIncludeScan over them for one
 * target, and compares the inputs it reports with the expected ones. The functions of the header
 * are not called directly: a name read from a settings file counts only when the scan turns it
 * into an input, and names are followed from file to file. Most behaviour sits in a table of cases
 * that one parameterized test runs. The last test covers settings kept under `.torvy/configs`,
 * whose names count from another directory and whose input has another type.
 */
#include "torvy/cli/lint/context/settings_references.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/lint/context/include_scanner.h"
#include "torvy/cli/lint/definition/linter_definition.h"

namespace torvy::cli::lint {
namespace {
// Unique within the test executable, whose sources may share a unit.
namespace settings_references_test {

namespace fs = std::filesystem;

// One repository and the scan expected of it. All paths are relative to the repository root, so a
// name such as "../outside.yml" points beside the repository, where the test puts a real file.
struct Case {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores only, as gtest requires.
  const char* name;
  // Bare file names, not paths: YamllintExtends lists ".yamllint" and expects "sub/.yamllint",
  // found beside the target "sub/a.yaml".
  std::vector<std::string> direct_configs;
  // Path to content. A file listed here but not in `inputs` is a negative check: "not-eslint.json"
  // exists and is named by package.json, but outside "eslintConfig", so it must not turn up.
  std::map<std::string, std::string> files;
  // Left out of the comparison, so `inputs` omits it even when the target is a settings file
  // itself, as in EslintScriptTarget.
  const char* target;
  // Every input the scan finds besides the target.
  std::set<std::string> inputs;
};

// gtest finds this by argument-dependent lookup and prints the case name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The expected sets hold only files that exist inside the repository. Names of packages
// ("rubocop-rails"), URLs and missing files ("./config/missing.yml") are written into the settings
// to show that they add nothing. Names without an extension must reach the real file: './rules'
// gives "config/rules.json" and "./styles/base" gives "styles/base.js".
const Case kCases[] = {
    {"EslintExtendsFilesAndTheirModules",
     {".eslintrc.yml", ".eslintrc.js"},
     {{".eslintrc.yml",
       "root: true\nextends:\n  - eslint:recommended\n  - ./config/base.yml\n"
       "overrides:\n  - files: ['*.ts']\n    extends: ../outside.yml\n"
       "  - files: ['*.mjs']\n    extends: [./config/missing.yml]\n"},
      // Named in turn, in JSON with comments as ESLint allows.
      {"config/base.yml", "extends: ./more.js\n"},
      {"config/more.js",
       "// './not-this.js' in a comment is read too, and harmless\n"
       "module.exports = {rules: require('./rules'), "
       "...require(`./x${y}`)};\n"},
      {"config/rules.json", "{}\n"},
      {"lib/a.js", ""}},
     "lib/a.js",
     {".eslintrc.yml", "config/base.yml", "config/more.js",
      "config/rules.json"}},
    {"EslintJsonWithComments",
     {".eslintrc.json"},
     {{".eslintrc.json",
       "{\n  // shared\n  \"extends\": [\"./base.json\", \"plugin:x/y\"]\n}\n"},
      {"base.json", "{\"extends\": \"./deeper/index.js\"}"},
      {"deeper/index.js", "module.exports = {};\n"},
      {"a.js", ""}},
     "a.js",
     {".eslintrc.json", "base.json", "deeper/index.js"}},
    {"EslintSettingsInPackageJson",
     {},
     {{"package.json",
       "{\"name\": \"x\", \"extends\": \"./not-eslint.json\",\n"
       " \"eslintConfig\": {\"extends\": \"./eslint-base.json\"}}\n"},
      {"not-eslint.json", "{}"},
      {"eslint-base.json", "{}"},
      {"a.js", ""}},
     "a.js",
     {"package.json", "eslint-base.json"}},
    {"PackageJsonWithoutEslintSettings",
     {},
     {{"package.json", "{\"name\": \"x\", \"extends\": \"./base.json\"}\n"},
      {"base.json", "{}"},
      {"a.js", ""}},
     "a.js",
     {"package.json"}},
    // The target is itself a settings file and loads a module beside the
    // repository's other files.
    {"EslintScriptTarget",
     {".eslintrc.js"},
     {{"lib/.eslintrc.js",
       "module.exports = {rules: require(\"../tools/rules.json\")};\n"},
      {"tools/rules.json", "{}"}},
     "lib/.eslintrc.js",
     {"tools/rules.json"}},
    {"RubocopInheritAndRequire",
     {".rubocop.yml"},
     {{".rubocop.yml",
       "inherit_from:\n  - .rubocop_todo.yml\n  - https://example.com/x.yml\n"
       "require:\n  - rubocop-rails\n  - ./lib/cops/my_cop\n"},
      {".rubocop_todo.yml", "inherit_from: config/more.yml\n"},
      {"config/more.yml", "Style/StringLiterals:\n  Enabled: false\n"},
      {"lib/cops/my_cop.rb", "require_relative 'helper'\n"},
      {"lib/cops/helper.rb", ""},
      {"a.rb", ""}},
     "a.rb",
     {".rubocop.yml", ".rubocop_todo.yml", "config/more.yml",
      "lib/cops/my_cop.rb", "lib/cops/helper.rb"}},
    // A name without a slash is one of yamllint's own sets; a path counts
    // from the settings file and from where the tool runs.
    {"YamllintExtends",
     {".yamllint"},
     {{"sub/.yamllint", "extends: ci/base.yaml\n"},
      {"sub/ci/base.yaml", "extends: default\n"},
      {"ci/base.yaml", "extends: relaxed\n"},
      {"sub/a.yaml", ""}},
     "sub/a.yaml",
     {"sub/.yamllint", "sub/ci/base.yaml", "ci/base.yaml"}},
    // The target is the extended file, and names one more.
    {"YamllintTargetNamesMore",
     {".yamllint.yml"},
     {{".yamllint.yml", "extends: ci/base.yaml\n"},
      {"ci/base.yaml", "extends: ci/more.yaml\n"},
      {"ci/more.yaml", "extends: default\n"}},
     "ci/base.yaml",
     {".yamllint.yml", "ci/more.yaml"}},
    {"MarkdownlintExtends",
     {".markdownlint.jsonc"},
     {{".markdownlint.jsonc", "/* base */ {\"extends\": \"docs/base.yaml\"}\n"},
      {"docs/base.yaml", "extends: ../docs/last.json\n"},
      {"docs/last.json", "{}"},
      {"a.md", ""}},
     "a.md",
     {".markdownlint.jsonc", "docs/base.yaml", "docs/last.json"}},
    {"StylelintExtendsAndPlugins",
     {".stylelintrc.json"},
     {{".stylelintrc.json",
       "{\"extends\": [\"stylelint-config-standard\", \"./styles/base\"],\n"
       " \"plugins\": \"./styles/plugin.mjs\",\n"
       " \"overrides\": [{\"files\": [\"*.scss\"], \"extends\": "
       "\"./styles/scss.yml\"}]}\n"},
      {"styles/base.js", "export default {};\n"},
      {"styles/plugin.mjs", "import x from './helper.mjs';\n"},
      {"styles/helper.mjs", ""},
      {"styles/scss.yml", "rules: {}\n"},
      {"a.css", ""}},
     "a.css",
     {".stylelintrc.json", "styles/base.js", "styles/plugin.mjs",
      "styles/helper.mjs", "styles/scss.yml"}},
    // Text the tool cannot read names nothing and fails nothing here.
    {"BrokenSettingsNameNothing",
     {".rubocop.yml", ".eslintrc.yml"},
     {{".rubocop.yml", "inherit_from: [a\n"},
      {".eslintrc.yml", "- just\n- a list\n"},
      {"a.rb", ""}},
     "a.rb",
     {".rubocop.yml", ".eslintrc.yml"}},
    // Nesting deeper than any settings file's is not walked.
    {"DeeplyNestedSettingsNameNothing",
     {".eslintrc.json"},
     {{".eslintrc.json", std::string(200000, '[') + std::string(200000, ']')},
      {"a.js", ""}},
     "a.js",
     {".eslintrc.json"}},
    // Only the command's own settings are read for names.
    {"OtherToolsSettingsAreNotRead",
     {".yamllint"},
     {{".rubocop.yml", "inherit_from: todo.yml\n"},
      {"todo.yml", ""},
      {"a.yaml", ""}},
     "a.yaml",
     {}},
};

class SettingsReferencesTest : public ::testing::TestWithParam<Case> {};

TEST_P(SettingsReferencesTest, ScanFindsTheFilesSettingsName) {
  const Case& c = GetParam();
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("settings-refs-");
  // The repository is one level below the temporary directory, which leaves room for a file
  // outside it that is still deleted with the rest.
  const base::AbsolutePath root(dir.path() / "repo");
  for (const auto& [name, text] : c.files) {
    // An ofstream does not create directories and reports nothing when it fails to open, so
    // without this a nested file would silently be missing.
    fs::create_directories((root / name).path().parent_path());
    // Binary mode keeps the text byte for byte. The temporary stream is closed at the end of the
    // statement, so the content is on disk before the scan.
    std::ofstream(root.path() / name, std::ios::binary) << text;
  }
  // The file exists, so its absence from the results of the first case comes from its place
  // outside the repository and not from a failed lookup.
  std::ofstream(dir.path() / "outside.yml") << "rules: {}\n";
  config::Paths paths;
  paths.repo_root = root.path();
  paths.settings_dir = root.path() / ".torvy";
  paths.configs_dir = paths.settings_dir / "configs";
  paths.config_dir = paths.settings_dir / "config";
  LinterDefinition definition;
  // The two package.json cases have no direct configs; this list is what brings package.json into
  // their scan. In the other cases no such file exists.
  definition.affects_cache = {"package.json"};
  LinterCommand command;
  // The command only points at the definition, which is declared first and so outlives it.
  command.linter = &definition;
  for (const std::string& name : c.direct_configs) {
    command.direct_configs.emplace_back(name);
  }
  // With the run's probes, twice: the second scan answers from them.
  const ConfigProbes probes;
  // The cast gives the braced list a single element type; a bare nullptr beside pointers would not
  // deduce. The null pass checks that a scan without probes finds the same files.
  for (const ConfigProbes* used :
       {&probes, &probes, static_cast<const ConfigProbes*>(nullptr)}) {
    // Fresh for each pass, so a file missed by a later scan cannot be hidden by what an earlier
    // one found.
    KnownInputs inputs;
    BasicIncludeScan(inputs, command, root, c.target, paths, used);
    std::set<std::string> found;
    for (const auto& [path, type] : inputs) {
      // No case puts settings under `.torvy`, so each input must carry the plain type.
      EXPECT_EQ(type, LinterInputType::kIncludeScan) << path.string();
      if (path.string() != c.target) found.insert(path.string());
    }
    // Equality of sets catches an extra file as well as a missing one.
    EXPECT_EQ(found, c.inputs);
  }
}

// Names each instance after its case, for example
// Dialects/SettingsReferencesTest.ScanFindsTheFilesSettingsName/YamllintExtends, so one case can
// be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Dialects, SettingsReferencesTest,
                         ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

// A hidden configuration file is linked at the root of the run: the names
// it holds count from there.
TEST(SettingsReferences, HiddenSettingsNameFilesFromTheRoot) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("settings-refs-");
  const base::AbsolutePath root(dir.path());
  for (const char* name : {".torvy/configs/.rubocop.yml", "todo.yml", "a.rb"}) {
    fs::create_directories((root / name).path().parent_path());
    std::ofstream(root.path() / name)
        << (std::string(name).ends_with(".rubocop.yml")
                ? "inherit_from: todo.yml\n"
                : "");
  }
  config::Paths paths;
  paths.repo_root = root.path();
  paths.settings_dir = root.path() / ".torvy";
  paths.configs_dir = paths.settings_dir / "configs";
  paths.config_dir = paths.settings_dir / "config";
  LinterCommand command;
  // The bare name is enough although no such file lies at the root; the scan has to find it in
  // `configs_dir`.
  command.direct_configs = {".rubocop.yml"};
  KnownInputs inputs;
  BasicIncludeScan(inputs, command, root, "a.rb", paths);
  EXPECT_THAT(inputs, ::testing::UnorderedElementsAre(
                          ::testing::Pair(base::RelativePath("a.rb"),
                                          LinterInputType::kIncludeScan),
                          ::testing::Pair(
                              base::RelativePath(".torvy/configs/.rubocop.yml"),
                              LinterInputType::kHiddenConfigIncludeScan),
                          ::testing::Pair(base::RelativePath("todo.yml"),
                                          LinterInputType::kIncludeScan)));
}

}  // namespace settings_references_test
}  // namespace
}  // namespace torvy::cli::lint
