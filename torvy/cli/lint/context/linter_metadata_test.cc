/*
 * Checks how a linter's next version is settled, how a plugin's configuration is copied, and which
 * version a project's own files call for. The fixture writes a plugin and a repository
 * configuration into scratch directories, builds a lint context from them and points the registry
 * and release lookups at a local HTTP server. Tests then place configuration files or serve
 * answers, query, and compare. Files and server answers are read at query time, so the order of
 * the steps within a test matters. The upgrade comparison needs no fixture, and the project
 * version test fills its definitions by hand.
 */
#include "torvy/cli/lint/context/linter_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/definition/linter_definition.h"
#include "torvy/cli/releases/release_lookup.h"
#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using net::testing::TestHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One lint command that runs nothing; `keys` are more definition keys.
std::string MetadataDefinition(const std::string& name, const std::string& keys,
                               const std::string& commands = "") {
  // `keys` and `commands` are pasted in as they are, so the caller supplies the indentation: six
  // spaces for a key, eight for a command, and a newline after each. An empty `commands` gets the
  // single default command.
  return fmt::format(
      "    - name: {}\n      files: [python]\n{}      commands:\n{}", name,
      keys,
      commands.empty() ? "        - {name: lint, output: pass_fail, "
                         "success_codes: [0, 1], run: x}\n"
                       : commands);
}

// Holds one shared setup whose linters each reach a different source of versions: `plain` has
// nothing to query, `capped` has version ranges, `withtool` a main tool, `pydep` and `pyextras` a
// runtime, `gh` and `winonly` a download, and `rec` comes from the plugin.
class LinterMetadataTest : public testing::LintContextTest {
 protected:
  // The order counts: the environment is set first, then the plugin is written, then the
  // configuration that names the plugin's directory, and the context is built last.
  LinterMetadataTest() {
    env_.Set("TORVY_PYPI_URL", server_.Url(""));
    env_.Set("GITHUB_TOKEN", std::nullopt);
    plugin_ = scratch_.path() / "plugin";
    fs::create_directories(plugin_);
    // The two ranges meet at 2.0.0 without overlapping, so a version fits just one command of
    // `rec`: 1.5.0 leads to rec-old.yaml and 2.1.0 to rec-new.yaml.
    std::ofstream(plugin_ / "plugin.yaml")
        << "version: 0.1\nlint:\n  definitions:\n" +
               MetadataDefinition(
                   "rec",
                   "      known_good_version: 1.0.0\n"
                   "      tools: [ghtool]\n      main_tool: ghtool\n",
                   "        - {name: old, output: pass_fail, "
                   "success_codes: [0, 1], run: x, "
                   "version: '<2.0.0', direct_configs: [rec-old.yaml]}\n"
                   "        - {name: new, output: pass_fail, "
                   "success_codes: [0, 1], run: x, "
                   "version: '>=2.0.0', direct_configs: "
                   "[rec-new.yaml]}\n");
    // The owner and repository in the GitHub addresses must match the paths ServeRelease()
    // answers: acme/gh is asked for at /repos/acme/gh/releases/latest. The ranges of `capped` both
    // take in 2.0.0, and its known-good 1.0.0 differs from that, so a result shows which rule
    // chose it. `plain` is defined but not enabled.
    WriteConfig(
        "plugins:\n  sources:\n    - {id: mine, local: '" + plugin_.string() +
        "'}\n"
        "downloads:\n"
        "  - name: py-dl\n"
        "    downloads: [{url: 'https://example.invalid/py-${version}'}]\n"
        "  - name: ghtool-dl\n"
        "    downloads: [{url: "
        "'https://github.com/acme/ghtool/releases/download/v${version}/t'}]\n"
        "runtimes:\n  definitions:\n"
        "    - {type: python, download: py-dl, version: 3.11.0, enabled: "
        "true, system_version: ignored}\n"
        "tools:\n  definitions:\n"
        "    - {name: ghtool, known_good_version: 1.0.0, download: "
        "ghtool-dl, shims: [ghtool]}\n"
        "  enabled: [ghtool@1.0.0]\n"
        "environments:\n  - {name: '7.7.7'}\n"
        "lint:\n"
        "  downloads:\n"
        "    - name: gh-dl\n"
        "      downloads: [{url: "
        "'https://github.com/acme/gh/releases/download/v${version}/gh'}]\n"
        "    - name: win-dl\n"
        "      downloads: [{os: {windows: windows}, url: "
        "'https://example.invalid/w'}]\n"
        "  definitions:\n" +
        MetadataDefinition("plain",
                           "      known_good_version: 1.4.0\n"
                           "      direct_configs: [.plain.yaml]\n") +
        MetadataDefinition(
            "capped", "      known_good_version: 1.0.0\n",
            "        - {name: old, output: pass_fail, success_codes: "
            "[0, 1], run: x, version: "
            "'<=2.0.0', direct_configs: [capped-old.yaml]}\n"
            "        - {name: new, output: pass_fail, success_codes: "
            "[0, 1], run: x, version: "
            "'>=2.0.0', direct_configs: [capped-new.yaml]}\n") +
        MetadataDefinition("withtool",
                           "      tools: [ghtool]\n      main_tool: ghtool\n"
                           "      known_bad_versions: [3.0.0]\n") +
        MetadataDefinition("pydep",
                           "      runtime: python\n      package: pydep\n"
                           "      known_good_version: 1.0.0\n"
                           "      known_bad_versions: [6.6.6]\n") +
        MetadataDefinition("pyextras",
                           "      runtime: python\n"
                           "      extra_packages: [x@1.0.0]\n") +
        MetadataDefinition(
            "gh",
            "      download: gh-dl\n      known_bad_versions: [6.6.6]\n") +
        MetadataDefinition("winonly", "      download: win-dl\n") +
        "  enabled:\n"
        "    - capped\n"
        "    - pydep@1.0.0: {packages: [a@1.0.0, b@2.0.0!]}\n"
        "    - pyextras\n"
        "    - gh@1.0.0\n"
        "    - winonly@1.0.0\n"
        "    - rec@1.0.0\n"
        "    - withtool@1.0.0\n");
    // Comes after both files are written, since the context is made from them.
    context_ = Build();
  }

  // `name` must be defined in the configuration or the plugin. The linter belongs to the present
  // context_, so fetch it again after a rebuild.
  const Linter& Get(const std::string& name) {
    const Linter* linter = Find(*context_, name);
    EXPECT_NE(linter, nullptr) << name;
    return *linter;
  }

  // Sends release lookups to the local server through `api_base` and limits the wait to five
  // seconds. A new runner for each call carries nothing over, so a test can serve v2.1.0, query,
  // serve v3.0.0 and query again.
  LinterMetadata Query(const std::string& name,
                       std::optional<std::string> hint = std::nullopt) {
    GetReleaseRunner runner(nullptr, {.api_base = server_.Url(""),
                                      .timeout = std::chrono::seconds(5)});
    return QueryLatestMetadata(Get(name), hint, runner);
  }

  // Answers with just the version field of the registry's JSON. Serving the same package again
  // replaces the answer, which the known-bad case relies on.
  void ServePypi(const std::string& package, const std::string& version) {
    server_.Serve("/pypi/" + package + "/json",
                  {.body = R"({"info": {"version": ")" + version + R"("}})"});
  }
  // `tag` keeps its leading "v" as the download addresses write it; the queries yield the bare
  // version, so "v1.3.0" becomes "1.3.0".
  void ServeRelease(const std::string& repo, const std::string& tag) {
    server_.Serve("/repos/acme/" + repo + "/releases/latest",
                  {.body = R"({"tag_name": ")" + tag + R"("})"});
  }
  // Creates missing parent directories and replaces a file already there. The content is a
  // placeholder, since the lookups under test turn on the file's presence.
  void Touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x: 1\n";
  }

  // Declared ahead of context_, so the server outlives the context when members are destroyed in
  // reverse order.
  TestHttpServer server_;
  fs::path plugin_;
  std::unique_ptr<LintContext> context_;
};

// Covers the sources that settle a version without any request. For `capped`, hint 1.5.0 falls
// outside ">=2.0.0" and the known-good 1.0.0 is taken, while 2.5.0 lies inside and wins. With
// capped-old.yaml present, "<=2.0.0" yields 2.0.0 whatever the hint.
TEST_F(LinterMetadataTest, DirectConfigurationsAndHints) {
  struct Case {
    std::string label;
    std::string linter;
    std::string config;  // created at the repository root when not empty
    // The service's validated version; none means the service offered nothing.
    std::optional<std::string> hint;
    std::optional<std::string> validated;
  } cases[] = {
      {"nothing to query: the known-good version", "plain", "", std::nullopt,
       "1.4.0"},
      {"a hint with no range to judge it", "plain", ".plain.yaml", "9.9.9",
       "9.9.9"},
      {"an at-most range fixes the version, hint unused", "capped",
       "capped-old.yaml", "1.5.0", "2.0.0"},
      {"an at-least range rejects an older hint", "capped", "capped-new.yaml",
       "1.5.0", "1.0.0"},
      {"an at-least range accepts a newer hint", "capped", "capped-new.yaml",
       "2.5.0", "2.5.0"},
      {"a hint the range test cannot judge is taken", "capped",
       "capped-new.yaml", "not-a-version", "not-a-version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one repository root, so files of earlier cases go first; a leftover
    // capped-old.yaml would still cap the version at 2.0.0. Removing an absent file is no error.
    for (const char* name :
         {".plain.yaml", "capped-old.yaml", "capped-new.yaml"}) {
      fs::remove(repo_ / name);
    }
    if (!c.config.empty()) Touch(repo_ / c.config);
    // The context is not rebuilt between cases: the query looks for direct configurations when it
    // runs.
    const LinterMetadata metadata = Query(c.linter, c.hint);
    EXPECT_EQ(metadata.validated_version, c.validated);
    EXPECT_EQ(metadata.name, c.linter);
    EXPECT_FALSE(metadata.manual);
    EXPECT_TRUE(metadata.packages.empty());
  }
  // All the cases together must not have contacted the server.
  EXPECT_EQ(server_.request_count(), 0u);

  // The configuration may sit in the settings directory too.
  fs::remove(repo_ / "capped-new.yaml");
  // The root holds no configuration for `capped` by now, so only this copy can be found.
  Touch(repo_ / ".torvy/configs/capped-old.yaml");
  EXPECT_EQ(Get("capped").FindDirectConfig(), "capped-old.yaml");
  // The cap overrules the hint from this directory just as it does from the root.
  EXPECT_EQ(Query("capped", "1.0.0").validated_version, "2.0.0");
  const LinterMetadata pydep = Query("pydep", "1.0.0");
  EXPECT_EQ(pydep.current_version, "1.0.0");
  EXPECT_EQ(pydep.known_good_version, "1.0.0");
}

// Takes the sources that need a lookup in turn: the main tool, then the download. Both refuse a
// known-bad release, but only the download case ends as manual.
TEST_F(LinterMetadataTest, MainToolRuntimeAndDownloadReleases) {
  ServeRelease("ghtool", "v2.1.0");
  EXPECT_EQ(Query("withtool").validated_version, "2.1.0");
  // A known-bad release is skipped; nothing else can tell a version.
  ServeRelease("ghtool", "v3.0.0");
  // 3.0.0 is on the known-bad list of `withtool`, so no version is chosen, yet `manual` stays
  // false.
  const LinterMetadata bad_tool = Query("withtool");
  EXPECT_EQ(bad_tool.validated_version, std::nullopt);
  EXPECT_FALSE(bad_tool.manual);

  ServeRelease("gh", "v1.3.0");
  EXPECT_EQ(Query("gh").validated_version, "1.3.0");
  ServeRelease("gh", "v6.6.6");
  // The release 6.6.6 is known bad for `gh`, which leaves the download without a usable version
  // and sets `manual`.
  LinterMetadata bad_download = Query("gh");
  EXPECT_TRUE(bad_download.manual);
  EXPECT_EQ(bad_download.validated_version, std::nullopt);

  // The capture and the debug level must be in place before the query, or the skip message would
  // be missed.
  base::LogCapture log;
  spdlog::set_level(spdlog::level::debug);
  // The download of `winonly` lists Windows alone, so on another host there is no address to ask
  // about and the linter ends as manual.
  const LinterMetadata windows = Query("winonly");
  EXPECT_TRUE(windows.manual);
  EXPECT_THAT(log.text(), HasSubstr("Skipping linter winonly upgrade query "
                                    "due to platform mismatch"));
}

// Follows `pydep` through a good release, a known-bad one and a hint, with `pyextras` as the
// linter that has packages but no package of its own.
TEST_F(LinterMetadataTest, PackagesFromTheRuntimesRegistry) {
  ServePypi("pydep", "1.2.0");
  ServePypi("a", "1.1.0");
  // Served although `b` is pinned at 2.0.0: were it asked about by mistake, 9.0.0 would appear in
  // the results instead of being dropped as unknown.
  ServePypi("b", "9.0.0");
  ServePypi("x", "1.0.1");
  base::LogCapture log;
  const LinterMetadata pydep = Query("pydep");
  EXPECT_EQ(pydep.validated_version, "1.2.0");
  // Neither the linter's own package nor the pinned one is asked about.
  EXPECT_THAT(pydep.packages,
              ElementsAre(PackageVersion{"a", "1.0.0", "1.1.0"}));
  EXPECT_THAT(log.text(), HasSubstr("Latest for pydep is 1.2.0"));
  // Collected before the later queries add their own requests. The linter's package is asked about
  // first, then its unpinned extras.
  std::vector<std::string> asked;
  for (const auto& request : server_.requests()) asked.push_back(request.path);
  EXPECT_THAT(asked, ElementsAre("/pypi/pydep/json", "/pypi/a/json"));

  ServePypi("pydep", "6.6.6");
  const LinterMetadata bad = Query("pydep");
  // The known-good 1.0.0 does not step in as the validated version here, because `pydep` has a
  // registry to query.
  EXPECT_TRUE(bad.manual);
  EXPECT_EQ(bad.validated_version, std::nullopt);
  EXPECT_THAT(log.text(), HasSubstr("Manually version pydep"));

  // Only extra packages: no version of its own, each package its own.
  const LinterMetadata extras = Query("pyextras");
  // An empty string, not an absent value: the version counts as settled, with nothing to move to.
  EXPECT_EQ(extras.validated_version, "");
  EXPECT_THAT(extras.packages,
              ElementsAre(PackageVersion{"x", "1.0.0", "1.0.1"}));
  // An empty target never makes the linter itself older, so the upgrade comes from `x` going from
  // 1.0.0 to 1.0.1.
  EXPECT_TRUE(extras.UpgradeAvailable());

  // A hint wins, and the packages still come along.
  const LinterMetadata hinted = Query("pydep", "1.1.0");
  // The registry still offers 6.6.6 for `pydep`; the hint settles the version first.
  EXPECT_EQ(hinted.validated_version, "1.1.0");
  EXPECT_EQ(hinted.packages.size(), 1u);
}

// As text "1.10.0" sorts before "1.2.3", so the first case fails under a plain string comparison.
// Pinning silences the linter's own version but not its packages: 2.0.0 over a pinned 1.0.0 is no
// upgrade, while `p` from 1.0 to 1.1 is.
TEST(UpgradeAvailableTest, ComparesVersionsNumericallyAndPackagesAsText) {
  struct Case {
    std::string label;
    std::string current;
    // An absent value falls back to `known_good`; an empty string does not, so "" beside a
    // known-good 2.0.0 gives no upgrade.
    std::optional<std::string> validated;
    std::string known_good;
    bool pinned;
    // An entry counts only when it has both a current and a latest version and the two differ.
    std::vector<PackageVersion> packages;
    bool upgrade;
  } cases[] = {
      {"numeric, not text order", "1.2.3", "1.10.0", "", false, {}, true},
      {"known-good when nothing validated",
       "1.2.3",
       std::nullopt,
       "1.3.0",
       false,
       {},
       true},
      {"newer current", "2.0.0", std::nullopt, "1.9.9", false, {}, false},
      {"newer current, package update",
       "2.0.0",
       std::nullopt,
       "1.9.9",
       false,
       {{"p", "1.0", "1.1"}},
       true},
      {"not semantic", "1.0.0", "latest", "", false, {}, true},
      {"pre-release is older", "2.0.0-rc.1", "2.0.0", "", false, {}, true},
      {"pinned", "1.0.0", "2.0.0", "", true, {}, false},
      {"pinned, package update",
       "1.0.0",
       "2.0.0",
       "",
       true,
       {{"p", "1.0", "1.1"}},
       true},
      {"same", "1.0.0", "1.0.0", "", false, {{"p", "1.0", "1.0"}}, false},
      {"empty target", "1.0.0", "", "2.0.0", false, {}, false},
      {"package without current version",
       "1.0.0",
       std::nullopt,
       "",
       false,
       {{"p", "", "1.1"}, {"q", "1", std::nullopt}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LinterMetadata metadata;
    metadata.current_version = c.current;
    metadata.validated_version = c.validated;
    metadata.known_good_version = c.known_good;
    metadata.pinned = c.pinned;
    metadata.packages = c.packages;
    EXPECT_EQ(metadata.UpgradeAvailable(), c.upgrade);
  }
}

// The node runtime takes its version from an echo command that prints v18.0.0, so the test needs
// no installed Node.
TEST_F(LinterMetadataTest, PinnedToSystemVersion) {
  struct Case {
    std::string enabled;
    bool pinned;
  } cases[] = {
      {"pkg", true},        // no version
      {"pkg@7.7.7", true},  // names an environment
      {"pkg@1.2.3", false},
      {"pkg@node", true},  // the repository's node_modules
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enabled);
    // Replaces the fixture's configuration, so the linters set up there are gone for the rest of
    // this test.
    WriteConfig(
        "runtimes:\n  definitions:\n"
        "    - {type: node, version: SYSTEM, enabled: true, system_version: "
        "required, version_commands: [{run: '/bin/echo v18.0.0', parse_regex: "
        "'v${semver}'}]}\n"
        "environments:\n  - {name: '7.7.7'}\n"
        "lint:\n  definitions:\n" +
        MetadataDefinition("pkg", "      runtime: node\n      package: pkg\n") +
        "  enabled: [" + c.enabled + "]\n");
    // The enabled entry is read when the context is built, so each case needs a new one.
    context_ = Build();
    EXPECT_EQ(Get("pkg").IsPinnedToSystemVersion(), c.pinned);
  }
}

// Walks one configuration from absent to shipped, copied and edited by the user; each step relies
// on the files left by the step before.
TEST_F(LinterMetadataTest, RecommendedConfigurationCandidatesAndCopies) {
  const Linter& rec = Get("rec");
  // Nothing shipped yet.
  EXPECT_EQ(GetRecommendedConfigToDump(rec, "1.5.0").plugin_config,
            std::nullopt);
  // Both files are shipped before either query, so the version alone decides which one is
  // recommended.
  Touch(plugin_ / "rec-old.yaml");
  Touch(plugin_ / "rec-new.yaml");
  base::LogCapture log;
  RecommendedConfig found = GetRecommendedConfigToDump(rec, "1.5.0");
  ASSERT_TRUE(found.plugin_config);
  EXPECT_EQ(*found.plugin_config, plugin_ / "rec-old.yaml");
  EXPECT_THAT(log.text(), HasSubstr("Found config in plugin repo at"));
  // 2.1.0 lies outside "<2.0.0" and inside ">=2.0.0", so the other command's file is chosen.
  EXPECT_EQ(*GetRecommendedConfigToDump(rec, "2.1.0").plugin_config,
            plugin_ / "rec-new.yaml");

  const config::Paths& paths = *App().paths;
  const std::optional<fs::path> copy = DumpRecommendedConfig(paths, found);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, paths.configs_dir / "rec-old.yaml");
  EXPECT_TRUE(fs::is_regular_file(*copy));
  // Never overwritten.
  std::ofstream(*copy) << "mine\n";
  // `found` still names a valid source; the refusal comes from the file already at the
  // destination.
  EXPECT_EQ(DumpRecommendedConfig(paths, found), std::nullopt);
  std::ifstream in(*copy);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine\n");

  // The repository has a fitting configuration now: nothing recommended.
  RecommendedConfig none = GetRecommendedConfigToDump(rec, "1.5.0");
  // The copy made above, now in the settings directory, is what counts as the repository's
  // configuration.
  EXPECT_FALSE(none.plugin_config);
  // Without a `plugin_config` there is nothing to copy, and the call returns nothing instead of
  // throwing.
  EXPECT_EQ(DumpRecommendedConfig(paths, none), std::nullopt);
}

TEST_F(LinterMetadataTest, CopiesGoToConfigOnlyWithoutConfigs) {
  const Linter& rec = Get("rec");
  Touch(plugin_ / "rec-old.yaml");
  const RecommendedConfig found = GetRecommendedConfigToDump(rec, "1.5.0");
  const config::Paths& paths = *App().paths;
  // Sets up the one state in which "config" is chosen: "configs" absent and "config" present.
  fs::remove_all(paths.configs_dir);
  fs::create_directories(paths.config_dir);
  EXPECT_EQ(DumpRecommendedConfig(paths, found),
            paths.config_dir / "rec-old.yaml");
  // The copy must not create "configs" on the way, since later lookups would then search it first.
  EXPECT_FALSE(fs::exists(paths.configs_dir));
}

TEST_F(LinterMetadataTest, OnlyFilesInsideThePluginAreCopied) {
  const config::Paths& paths = *App().paths;
  // Sits beside the plugin's directory, so two steps up from plugin/linters reach it.
  const fs::path secret = scratch_.path() / "secret.yaml";
  std::ofstream(secret) << "token: hunter2\n";
  fs::create_directories(plugin_ / "linters");
  // The link's own path lies inside the plugin and only its target lies outside, so comparing
  // paths as text would let it through. The path has to be resolved first.
  fs::create_symlink(secret, plugin_ / "linters/link.yaml");
  struct Case {
    std::string label;
    fs::path file;
  } cases[] = {
      {"dot-dot out of the plugin", plugin_ / "linters/../../secret.yaml"},
      {"link out of the plugin", plugin_ / "linters/link.yaml"},
      {"a directory", plugin_ / "linters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // `plugin_dir` is given in each case, so the refusal is due to the file and not to a missing
    // directory.
    RecommendedConfig config{.plugin_config = c.file, .plugin_dir = plugin_};
    EXPECT_EQ(DumpRecommendedConfig(paths, config), std::nullopt);
    EXPECT_FALSE(fs::exists(paths.configs_dir / c.file.filename()));
  }
  // Without knowing the plugin's directory nothing is trusted.
  Touch(plugin_ / "linters/ok.yaml");
  // The same file is copied by the next call; the absent `plugin_dir` is the only difference.
  EXPECT_EQ(DumpRecommendedConfig(
                paths, {.plugin_config = plugin_ / "linters/ok.yaml"}),
            std::nullopt);
  EXPECT_EQ(DumpRecommendedConfig(paths,
                                  {.plugin_config = plugin_ / "linters/ok.yaml",
                                   .plugin_dir = plugin_}),
            paths.configs_dir / "ok.yaml");
}

// Runs ProjectVersion() on small projects and expects the pinned versions 8.57.1 and 10.17.0, so a
// change of pins changes this table. "^8.40.0" accepts 8.57.1 but not 10.17.0. "~8.47.0" accepts
// neither, so the locked 8.47.3 is used with a note. A hook at v8.56.0 contributes only its major
// version and gives 8.57.1. A flat configuration anywhere in the project switches off the rule for
// legacy settings.
TEST_F(LinterMetadataTest, ProjectVersionHoldsLegacySettingsToTheirMajor) {
  LinterDefinition eslint;
  eslint.name = "eslint";
  eslint.package = "eslint";
  eslint.runtime = runtimes::RuntimeType::kNode;
  // Differs from `eslint` in name and package alone, showing that ESLint's settings have no say
  // over another linter.
  LinterDefinition other;
  other.name = "prettier";
  other.package = "prettier";
  other.runtime = runtimes::RuntimeType::kNode;
  struct Case {
    std::string label;
    // Paths relative to the project's root, mapped to their content.
    std::map<std::string, std::string> files;
    const LinterDefinition* definition;
    std::optional<std::string> version;
    // A part of the expected note; empty means there must be no note at all.
    std::string note = {};
  } cases[] = {
      {"nothing", {}, &eslint, std::nullopt},
      {"legacy file",
       {{".eslintrc.cjs", "module.exports = {};"}},
       &eslint,
       "8.57.1"},
      {"package.json key",
       {{"package.json", R"({"eslintConfig": {}})"}},
       &eslint,
       "8.57.1"},
      {"flat file",
       {{"eslint.config.mjs", "export default [];"}},
       &eslint,
       std::nullopt},
      // The flat file is what a project moving to ESLint 9 keeps.
      {"both",
       {{"eslint.config.js", "module.exports = [];"}, {".eslintrc", "{}"}},
       &eslint,
       std::nullopt},
      // Versions of ours first: the project's own where it is one, else
      // the newest its range accepts, else the project's, said.
      {"pinned version",
       {{"package.json", R"({"devDependencies": {"eslint": "10.17.0"}})"},
        {".eslintrc.json", "{}"}},
       &eslint,
       "10.17.0"},
      {"range",
       {{"package.json", R"({"devDependencies": {"eslint": "^8.40.0"}})"}},
       &eslint,
       "8.57.1"},
      {"locked outside ours",
       {{"package.json", R"({"devDependencies": {"eslint": "~8.47.0"}})"},
        {"package-lock.json",
         R"({"packages": {"node_modules/eslint": {"version": "8.47.3"}}})"}},
       &eslint,
       "8.47.3",
       "eslint 8.47.3, the project's, is no version Torvy pins (8.57.1, "
       "10.17.0)"},
      {"named version of none of ours",
       {{"package.json", R"({"devDependencies": {"eslint": "9.99.0"}})"},
        {".eslintrc.json", "{}"}},
       &eslint,
       "9.99.0",
       "eslint 9.99.0, the project's"},
      {"major only",
       {{"package.json", R"({"dependencies": {"eslint": "8.x"}})"}},
       &eslint,
       "8.57.1"},
      {"long label",
       {{"package.json", R"({"dependencies": {"eslint": "8.0.0-)" +
                             std::string(20000, 'a') + R"("}})"},
        {".eslintrc.json", "{}"}},
       // Unreadable: the settings decide, as with no entry.
       &eslint,
       "8.57.1"},
      {"pre-commit hook",
       {{".pre-commit-config.yaml",
         "repos:\n  - repo: https://example.test/mirrors-eslint\n"
         "    rev: v8.56.0\n    hooks:\n      - id: eslint\n"}},
       &eslint,
       "8.57.1"},
      {"legacy settings below the root",
       {{"web/.eslintrc.json", "{}"}},
       &eslint,
       "8.57.1"},
      {"flat settings below the root",
       {{"web/.eslintrc.json", "{}"}, {"app/eslint.config.js", ""}},
       &eslint,
       std::nullopt},
      {"other linter", {{".eslintrc.json", "{}"}}, &other, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has its own directory, project0, project1 and so on, so no settings file leaks
    // into the next one.
    const fs::path root = scratch_.path() / fmt::format("project{}", n++);
    fs::create_directories(root);
    for (const auto& [name, text] : c.files) {
      // Names such as web/.eslintrc.json need their directory before the file can be written.
      fs::create_directories((root / name).parent_path());
      std::ofstream(root / name) << text;
    }
    const ProjectVersionChoice choice = ProjectVersion(*c.definition, root);
    EXPECT_EQ(choice.version, c.version);
    if (c.note.empty()) {
      EXPECT_EQ(choice.note, std::nullopt);
    } else {
      // An absent note becomes an empty string here, which fails the match instead of throwing.
      EXPECT_THAT(choice.note.value_or(""), HasSubstr(c.note));
    }
  }
  // An empty root joined to a file name would point into the current directory; the expected
  // answer is no version.
  EXPECT_EQ(ProjectVersion(eslint, fs::path()).version, std::nullopt);
}

}  // namespace
}  // namespace torvy::cli::lint
