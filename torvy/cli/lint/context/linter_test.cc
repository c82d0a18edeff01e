/*
 * Tests how a Linter is built from its configuration: which version, download, runtime and tools
 * it ends up with, and where it is installed. The fixture writes one configuration whose
 * definitions each stand for one way to obtain a linter. The first test builds it unchanged and
 * inspects the linters, while the error test edits copies of the parsed configuration and builds
 * from those. The directory-name test calls the hashing function directly, without a
 * configuration.
 */
#include "torvy/cli/lint/context/linter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/runtimes/proto/v1/runtimes.pb.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::lint {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// One definition of `name` with one lint command and `keys`.
std::string Definition(const std::string& name, const std::string& keys) {
  // The keys land between the files and commands entries, so callers must indent them by six
  // spaces and end each line with a newline. Doubled braces produce single ones in the YAML.
  return fmt::format(
      "    - name: {}\n      files: [python]\n{}"
      "      commands:\n        - {{name: lint, output: pass_fail, run: x, "
      "success_codes: [0, 1]}}\n",
      name, keys);
}

class LinterTest : public testing::LintContextTest {
 protected:
  // The configuration is written here, before a test body calls Build(). The definitions idle,
  // idle-kg and winonly are deliberately missing from the enabled list, and node is the only
  // runtime defined, which lets the error cases use go as an unknown one.
  LinterTest() {
    WriteConfig(
        "downloads:\n"
        "  - name: node-dl\n"
        "    downloads: [{url: 'https://example.invalid/node-${version}'}]\n"
        "  - name: helper-dl\n"
        "    downloads: [{url: 'https://example.invalid/helper-${version}'}]\n"
        "runtimes:\n"
        "  definitions:\n"
        "    - {type: node, download: node-dl, version: 18.0.0, enabled: "
        "true, system_version: ignored}\n"
        "tools:\n"
        "  definitions:\n"
        "    - {name: helper, known_good_version: 1.0.0, download: helper-dl, "
        "shims: [helper]}\n"
        "    - {name: mainone, known_good_version: 1.0.0, download: helper-dl, "
        "shims: [mainone]}\n"
        "  enabled: [helper@1.0.0, mainone@1.0.0]\n"
        "lint:\n"
        "  downloads:\n"
        "    - name: tool-dl\n"
        "      version: 9.9.9\n"
        "      downloads: [{url: 'https://example.invalid/t-${version}'}]\n"
        "    - name: win-dl\n"
        "      version: 1.0.0\n"
        "      downloads: [{os: {windows: windows}, url: "
        "'https://example.invalid/w'}]\n"
        "  definitions:\n" +
        Definition("sys", "      download: tool-dl\n") +
        Definition("pinned", "      download: tool-dl\n") +
        Definition("idle", "      download: tool-dl\n") +
        Definition("idle-kg",
                   "      download: tool-dl\n"
                   "      known_good_version: 2.0.0\n") +
        Definition("winonly", "      download: win-dl\n") +
        Definition("pkg", "      runtime: node\n      package: pkg\n") +
        Definition("pkg-twin", "      runtime: node\n      package: pkg\n") +
        Definition("rt-only", "      runtime: node\n") +
        Definition("withtools",
                   "      tools: [helper, mainone]\n"
                   "      main_tool: mainone\n") +
        Definition("nodev", "      runtime: node\n      package: nodev\n") +
        "  enabled: [sys@SYSTEM, pinned@1.2.3, pkg@1.0.0, pkg-twin@1.0.0, "
        "rt-only, withtools, nodev@node]\n");
  }
};

TEST_F(LinterTest, SystemVersionDownloadAndInstallDirectory) {
  auto context = Build();
  auto linter = [&](const std::string& name) {
    const Linter* found = Find(*context, name);
    // An ASSERT cannot be used in a lambda that returns a value, so a missing linter is reported
    // with its name and the null pointer is still returned.
    EXPECT_NE(found, nullptr) << name;
    return found;
  };
  const runtimes::Runtime* node =
      context->torvy_context()->FindRuntime(runtimes::RuntimeType::kNode);
  ASSERT_NE(node, nullptr);
  const std::string cache = download_cache_.string();
  const std::string hex = "[0-9a-f]{32}";

  const Linter* sys = linter("sys");
  EXPECT_EQ(sys->system_version(), "SYSTEM");
  EXPECT_FALSE(sys->download());
  EXPECT_EQ(sys->runtime(), nullptr);
  // The pattern has to match the whole path, so nothing may follow the 32 hex digits.
  EXPECT_THAT(sys->install_dir().string(), MatchesRegex(cache + "/sys/" + hex));
  // Nothing in the test creates this directory, so it must exist as a result of building the
  // context.
  EXPECT_TRUE(std::filesystem::is_directory(sys->install_dir().path()));

  const Linter* pinned = linter("pinned");
  EXPECT_FALSE(pinned->system_version());
  ASSERT_TRUE(pinned->download());
  // The version in the enabled list wins over the 9.9.9 that the download itself declares.
  EXPECT_EQ(pinned->download()->version(), "1.2.3");
  EXPECT_EQ(pinned->install_dir().path(), pinned->download()->dir());
  EXPECT_TRUE(std::filesystem::is_directory(pinned->install_dir().path()));

  // Not enabled: the known-good version, else the download's own.
  ASSERT_TRUE(linter("idle")->download());
  EXPECT_EQ(linter("idle")->download()->version(), "9.9.9");
  ASSERT_TRUE(linter("idle-kg")->download());
  EXPECT_EQ(linter("idle-kg")->download()->version(), "2.0.0");

  // No URL for this platform: kept for the preparation, not thrown.
  const Linter* winonly = linter("winonly");
  // The download lists a URL for Windows only, so this expectation holds on other platforms. The
  // linter still gets a hashed directory of its own.
  EXPECT_FALSE(winonly->download());
  EXPECT_TRUE(winonly->download_error());
  EXPECT_THAT(winonly->install_dir().string(),
              MatchesRegex(cache + "/winonly/" + hex));

  // A runtime alone never means the system's copy.
  const Linter* rt_only = linter("rt-only");
  EXPECT_FALSE(rt_only->system_version());
  EXPECT_EQ(rt_only->runtime(), node);
  EXPECT_EQ(rt_only->resolved_runtime(), node);

  // Equal packages and runtime give equal directory names.
  const Linter* pkg = linter("pkg");
  EXPECT_EQ(pkg->runtime(), node);
  EXPECT_THAT(pkg->install_dir().string(),
              MatchesRegex(cache + "/pkg/1\\.0\\.0-" + hex));
  // The two definitions differ only in the linter's name. Equal last path components show that the
  // name is not part of the hash; it appears only in the parent directory.
  EXPECT_EQ(pkg->install_dir().path().filename(),
            linter("pkg-twin")->install_dir().path().filename());
  // The same definition hashed without a runtime must give another name, which shows that the
  // runtime goes into the hash.
  EXPECT_NE(pkg->install_dir().path().filename().string(),
            "1.0.0-" + HashedInstallDirName(pkg->definition(), nullptr));

  // The system provides the main tool; the others are looked up.
  const Linter* withtools = linter("withtools");
  EXPECT_EQ(withtools->system_version(), "");
  // Two tools are configured, but the main tool is left out of this list and is reached through
  // GetMainTool() instead.
  ASSERT_EQ(withtools->tools().size(), 1u);
  EXPECT_EQ(withtools->tools()[0]->name(), "helper");
  ASSERT_NE(withtools->GetMainTool(), nullptr);
  EXPECT_EQ(withtools->GetMainTool()->name(), "mainone");
  // A linter with a main tool has no separate directory; it shares the tool's.
  EXPECT_EQ(withtools->install_dir().path(),
            withtools->GetMainTool()->GetInstallDir());

  const Linter* nodev = linter("nodev");
  // The version "node" in the enabled list is what makes node_modules() present. The linter pkg
  // has the same runtime and also a package, but a numbered version, and has none.
  ASSERT_TRUE(nodev->node_modules());
  EXPECT_EQ(nodev->node_modules()->runtime, node);
  EXPECT_EQ(nodev->node_modules()->root, repo_.string());
  EXPECT_EQ(nodev->node_modules()->linter_name, "nodev");
  EXPECT_FALSE(pkg->node_modules());
}

TEST_F(LinterTest, InstallDirectoryNameOfPackages) {
  LinterDefinition a;
  a.version = "1.0.0";
  // Both package lists read "abc" when simply joined, so the names differ only if the hash keeps
  // the boundary between the two fields.
  a.packages = {{"ab", "c"}};
  LinterDefinition b;
  b.version = "1.0.0";
  b.packages = {{"a", "bc"}};
  // With no version set, the name is the bare hash, without the prefix and dash.
  LinterDefinition none;
  EXPECT_NE(HashedInstallDirName(a, nullptr), HashedInstallDirName(b, nullptr));
  EXPECT_THAT(HashedInstallDirName(a, nullptr),
              MatchesRegex("1\\.0\\.0-[0-9a-f]{32}"));
  EXPECT_THAT(HashedInstallDirName(none, nullptr),
              MatchesRegex("[0-9a-f]{32}"));
}

// Returns a reference into the given configuration, so changes made through it take effect there.
// A name that does not exist throws, so a misspelled test case cannot pass unnoticed.
proto::v1::LinterDefinition& Named(proto::v1::LintConfig& lint,
                                   const std::string& name) {
  for (auto& definition : *lint.mutable_definitions()) {
    if (definition.name() == name) return definition;
  }
  throw std::out_of_range(name);
}

TEST_F(LinterTest, ConstructionErrors) {
  struct Case {
    std::string name;
    std::function<void(proto::v1::LintConfig&)> edit;
    std::string message;
  } cases[] = {
      {"runtime",
       [](auto& lint) {
         Named(lint, "rt-only")
             .set_runtime(runtimes::proto::v1::RUNTIME_TYPE_GO);
       },
       "Linter rt-only specifies unknown runtime go"},
      {"parser runtime",
       [](auto& lint) {
         // The linter sys has no runtime of its own, so the error can only come from the parser's.
         // The message is still worded as if the linter had specified it.
         auto* parser =
             Named(lint, "sys").mutable_commands(0)->mutable_parser();
         parser->set_run("p");
         parser->set_runtime(runtimes::proto::v1::RUNTIME_TYPE_GO);
       },
       "Linter sys specifies unknown runtime go"},
      {"tool", [](auto& lint) { Named(lint, "withtools").add_tools("nope"); },
       "Linter withtools: Unable to find tool nope"},
      {"download", [](auto& lint) { Named(lint, "idle").set_download("nope"); },
       "Linter idle: Unable to find download nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new copy, so the edits of one case do not carry over into the next.
    proto::v1::LintConfig lint = Lint();
    c.edit(lint);
    EXPECT_EQ(UserError([&] { BuildFrom(lint); }), c.message);
  }

  // A disabled definition's unknown tool is dropped with a warning.
  proto::v1::LintConfig lint = Lint();
  // The same edit made the enabled linter withtools fail above. The definition idle is not
  // enabled, so the build must succeed and leave its tool list empty.
  Named(lint, "idle").add_tools("nope");
  base::LogCapture log;
  auto context = BuildFrom(lint);
  EXPECT_TRUE(Find(*context, "idle")->tools().empty());
  EXPECT_THAT(log.text(), HasSubstr("Linter idle: Unable to find tool nope"));

  // Version "node" needs a runtime.
  lint = Lint();
  // The enabled list still asks for nodev@node, so the build reaches the point where a runtime is
  // required. The failure is a GslException from a contract check, not a UserException as in the
  // cases above.
  Named(lint, "nodev").clear_runtime();
  try {
    BuildFrom(lint);
    ADD_FAILURE() << "no exception";
  } catch (const base::GslException& e) {
    EXPECT_THAT(e.what(), HasSubstr("resolved_runtime_ != nullptr"));
  }
}

}  // namespace
}  // namespace torvy::cli::lint
