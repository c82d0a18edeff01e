/*
 * Checks the choice of the file to edit, the text edit and the clearing of linter configuration
 * entries, with real files in a temporary directory where files are needed. The path tests build a
 * small repository with one file outside it, so that a refused path still names something that
 * exists. The edit tests work on strings alone and compare the whole resulting text, so a stray
 * change of spacing fails them too. They also read the applied state, which is filled step by step
 * and can hold entries even when no text comes back.
 */
#include "torvy/cli/upgrade/service/apply_upgrades.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/upgrade/self_update/self_update.h"

namespace torvy::cli {
namespace {

namespace fs = std::filesystem;
using Entry = UpgradeState::UpgradeEntry;
using ::testing::HasSubstr;
using ::testing::Optional;

// Parent directories are made first, so a caller may name a nested path in an empty directory. The
// stream is a temporary that closes at the end of its statement, so the text can be read as soon
// as this returns.
void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A repository with .torvy/torvy.yaml, and a YAML file beside it outside.
struct Repository {
  // The repository is a subdirectory of the temporary directory, not the directory itself. That
  // leaves room for outside.yaml as its sibling, which "../outside.yaml" reaches from the
  // repository root.
  Repository() : dir(base::AutoDeleteDir::Create("apply-upgrades-")) {
    paths.repo_root = dir.path() / "repo";
    paths.settings_dir = paths.repo_root / ".torvy";
    paths.configs_dir = paths.settings_dir / "configs";
    paths.config_dir = paths.settings_dir / "config";
    Write(paths.settings_dir / "torvy.yaml", "lint: {}\n");
    Write(paths.repo_root / "sub" / "torvy.yaml", "lint: {}\n");
    Write(dir.path() / "outside.yaml", "lint: {}\n");
  }
  base::AutoDeleteDir dir;
  config::Paths paths;
};

TEST(ResolveApplyTarget, AcceptsOnlyFilesInsideTheRepository) {
  Repository repo;
  // The temporary directory may itself be reached through a link. ResolveApplyTarget() resolves
  // links in a given path, so the expected paths have to start from a resolved root as well.
  const fs::path root = fs::canonical(repo.paths.repo_root);
  // The link's own name lies inside the repository and only its target lies outside, so a check of
  // the path's text alone would accept it.
  fs::create_symlink(repo.dir.path() / "outside.yaml",
                     repo.paths.repo_root / "leaving.yaml");
  fs::create_symlink(root / "sub" / "torvy.yaml",
                     repo.paths.repo_root / "staying.yaml");
  // A case without a target must be refused with a message containing the refusal text. For
  // example, "sub/../../outside.yaml" starts inside the repository, but the first ".." cancels sub
  // and the second leaves the root, which ends at the outside file.
  struct Case {
    std::string apply_to;
    std::optional<fs::path> target;
    const char* refusal;
  } cases[] = {
      {"sub/torvy.yaml", root / "sub" / "torvy.yaml", ""},
      {".torvy/../.torvy/torvy.yaml", root / ".torvy" / "torvy.yaml", ""},
      {(root / "sub" / "torvy.yaml").string(), root / "sub" / "torvy.yaml", ""},
      {"staying.yaml", root / "sub" / "torvy.yaml", ""},
      {"../outside.yaml", std::nullopt, "is not in the repository"},
      {"sub/../../outside.yaml", std::nullopt, "is not in the repository"},
      {(repo.dir.path() / "outside.yaml").string(), std::nullopt,
       "is not in the repository"},
      {"leaving.yaml", std::nullopt, "is not in the repository"},
      {"missing.yaml", std::nullopt, "does not exist"},
      {"sub", std::nullopt, "is not a file"},
      {".", std::nullopt, "is not a file"},
      {"", std::nullopt, "names no file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apply_to);
    if (c.target) {
      EXPECT_EQ(ResolveApplyTarget(repo.paths, c.apply_to), *c.target);
      continue;
    }
    try {
      ResolveApplyTarget(repo.paths, c.apply_to);
      // Reached only when nothing was thrown. An exception of another type is not caught below and
      // fails the test as well, so the type of the refusal is checked along with its text.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidApplyTarget& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.refusal));
    }
  }
  // Without an apply_to the expected path is built straight from settings_dir, not from the
  // resolved root used in the table.
  EXPECT_EQ(ResolveApplyTarget(repo.paths, std::nullopt),
            repo.paths.settings_dir / "torvy.yaml");
}

// The linters and runtimes are block lists and the tools a flow list on one line, so the edits
// have to cope with both styles and keep each as it was.
constexpr char kConfig[] =
    "cli:\n"
    "  version: 1.22.2\n"
    "lint:\n"
    "  enabled:\n"
    "    - eslint@8.0.0\n"
    "tools:\n"
    "  enabled: [greet@1.0.0]\n"
    "runtimes:\n"
    "  enabled:\n"
    "    - node@18.0.0\n";

TEST(EditConfigText, RunsEveryRequestedStepInOrder) {
  UpgradeState requested;
  requested.check_upgrades["eslint"] = {
      .linter = {.latest = "8.1.0", .current = "8.0.0"}};
  requested.tool_upgrades["greet"] = {
      .tool = {.latest = "1.5.0", .current = "1.0.0"}};
  requested.runtime_upgrades["node"] = {.latest = "20.1.0",
                                        .current = "18.0.0"};
  // No source in the configuration is called "gone". Such a request must leave the text alone and
  // record nothing, yet not stop the edit. The default options suffice here because no program
  // upgrade is requested, so release_site is never asked.
  requested.plugin_upgrades["gone"] = {.latest = "v2", .current = "v1"};
  UpgradeState applied;
  EXPECT_THAT(EditConfigText(kConfig, requested, applied, {}),
              Optional(std::string("cli:\n"
                                   "  version: 1.22.2\n"
                                   "lint:\n"
                                   "  enabled:\n"
                                   "    - eslint@8.1.0\n"
                                   "tools:\n"
                                   "  enabled: [greet@1.5.0]\n"
                                   "runtimes:\n"
                                   "  enabled:\n"
                                   "    - node@20.1.0\n")));
  EXPECT_EQ(applied.check_upgrades.size(), 1u);
  EXPECT_EQ(applied.tool_upgrades.size(), 1u);
  EXPECT_EQ(applied.runtime_upgrades.size(), 1u);
  EXPECT_TRUE(applied.plugin_upgrades.empty());

  // Nothing requested: the text as it was.
  UpgradeState nothing;
  EXPECT_THAT(EditConfigText(kConfig, {}, nothing, {}),
              Optional(std::string(kConfig)));
  EXPECT_EQ(nothing, UpgradeState{});
}

TEST(EditConfigText, AFailingStepStopsTheEditAndRecordsItsError) {
  // The tool enable cannot go into a flow list over several lines; the
  // linter step before it did its work, the runtime step after it never
  // runs.
  const std::string config =
      "cli:\n  version: 1.22.2\nlint:\n  enabled:\n    - eslint@8.0.0\n"
      "tools:\n  enabled: [\n    greet@1.0.0\n  ]\n"
      "runtimes:\n  enabled:\n    - node@18.0.0\n";
  UpgradeState requested;
  requested.check_upgrades["eslint"] = {
      .linter = {.latest = "8.1.0", .current = "8.0.0"}};
  requested.tool_enables["idle"] = {.tool = {.latest = "1.0.0"}};
  requested.runtime_upgrades["node"] = {.latest = "20.1.0",
                                        .current = "18.0.0"};
  UpgradeState applied;
  // No text comes back although the linter step succeeded. The entry for eslint in applied
  // therefore says what a step did, not what reached a file.
  EXPECT_EQ(EditConfigText(config, requested, applied, {}), std::nullopt);
  EXPECT_TRUE(applied.check_upgrades.contains("eslint"));
  EXPECT_TRUE(applied.runtime_upgrades.empty());
  EXPECT_EQ(applied.tool_errors.at("tools").error_message, kToolUpgradesFailed);
  // Without a configuration the runtime step said so first.
  EXPECT_THAT(applied.check_errors.at("linters").error_message,
              HasSubstr("Unable to parse torvy.yaml"));
}

// The program's version is the first step, so its failure must also keep the requested eslint
// upgrade from running.
TEST(EditConfigText, AProgramUpgradeThatCannotBeVerifiedWritesNothing) {
  UpgradeState requested;
  requested.cli_upgrade = Entry{.latest = "1.30.0", .current = "1.22.2"};
  requested.check_upgrades["eslint"] = {
      .linter = {.latest = "8.1.0", .current = "8.0.0"}};
  UpgradeState applied;
  // The release site is a loopback address, so the test depends on no outside host. The function
  // is asked for it here because cli_upgrade is set.
  const EditOptions options{.repo_root = "/", .release_site = [] {
                              return upgrade::self_update::ReleaseSite{
                                  .base_url = "http://127.0.0.1:1/releases/",
                                  .public_key_pem = "",
                                  .running = base::Version::Parse("1.22.2")};
                            }};
  EXPECT_EQ(EditConfigText(kConfig, requested, applied, options), std::nullopt);
  // An assertion that ends the test, since the next line dereferences the optional.
  ASSERT_TRUE(applied.cli_error);
  EXPECT_EQ(applied.cli_error->error_message, kCliUpgradeFailed);
  EXPECT_TRUE(applied.check_upgrades.empty());
}

TEST(WriteLinterConfigs, CopiesNothingWithoutAPluginAndClearsTheEntries) {
  Repository repo;
  Write(repo.dir.path() / "secret.toml", "token = 1\n");
  UpgradeState applied;
  // A path already present in config_file must not be taken as a file to copy or be left standing
  // as one that was written. This one points outside the repository, to a file that does exist.
  applied.check_enables["black"] = {.config_file =
                                        repo.dir.path() / "secret.toml"};
  applied.check_enables["ruff"] = {.config_name = "ruff.toml"};
  applied.check_enables["mypy"] = {.linter = {.latest = "1.0.0"}};
  WriteLinterConfigs(repo.paths, nullptr, applied);
  for (const auto& [name, entry] : applied.check_enables) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(entry.config_file);
    EXPECT_FALSE(entry.config_name);
  }
  // Only the two configuration fields are cleared; the version of the enabled linter must survive.
  EXPECT_EQ(applied.check_enables.at("mypy").linter.latest, "1.0.0");
  EXPECT_FALSE(fs::exists(repo.paths.configs_dir / "secret.toml"));
}

}  // namespace
}  // namespace torvy::cli
