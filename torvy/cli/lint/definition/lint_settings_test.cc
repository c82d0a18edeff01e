/*
 * Checks how a lint section turns into a LintSettings, from two sides. Tests on the fixture write
 * YAML, send it through the real loader and then convert it, so built-in defaults and the default
 * plugin are mixed into what they see; that is why many look a record up with Find or match with
 * Contains. Tests in the message suite fill the protobuf directly, which gives exact lists and
 * reaches states that YAML cannot express or the loader would change. Every conversion gets a new
 * LintSettings, because a failed one leaves its target partly filled.
 */
#include "torvy/cli/lint/definition/lint_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/cli/lint/definition/lint_testing.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"
#include "torvy/cli/runtimes/proto/v1/runtimes.pb.h"
#include "torvy/proto/v1/machine.pb.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;
using base::RelativePath;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::Pointee;
using ::testing::UnorderedElementsAre;

// Returns "" when nothing is thrown, so comparing the result with a non-empty message also fails
// if the expected exception is missing. It catches any std::exception and drops its type; a test
// that cares about the type has to catch for itself.
std::string ErrorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Gives the fixture a suite name of its own. GoogleTest does not allow TEST and TEST_F in one
// suite, so the tests that need no repository use LintSettingsMessageTest instead.
class LintSettingsTest : public testing::LintConfigTest {};

TEST(LintSettingsMessageTest, EmptySection) {
  LintSettings settings;
  ConvertLintSettings(pb::LintConfig(), settings);
  EXPECT_THAT(settings.files, IsEmpty());
  EXPECT_THAT(settings.runtimes, IsEmpty());
  EXPECT_THAT(settings.definitions, IsEmpty());
  EXPECT_THAT(settings.enabled, IsEmpty());
  EXPECT_THAT(settings.ignore, IsEmpty());
  EXPECT_THAT(settings.threshold, IsEmpty());
  EXPECT_THAT(settings.landing_mode, IsEmpty());
  EXPECT_THAT(settings.do_not_recommend_linters, IsEmpty());
  // For unset fields the result has to equal the member defaults of LintSettings.
  EXPECT_EQ(settings.compile_commands, CompileCommandsMode::kBazel);
  EXPECT_THAT(settings.compiler_override_paths, IsEmpty());
  EXPECT_EQ(settings.all_targets_query, "");
  EXPECT_THAT(settings.downloads, IsEmpty());
  EXPECT_THAT(settings.environments, IsEmpty());
  EXPECT_THAT(settings.triggers, IsEmpty());
  EXPECT_THAT(settings.comment_formats, IsEmpty());
  EXPECT_THAT(settings.exported_configs, IsEmpty());
  // The default is kWord although kLine is the enumerator with value 0, so a conversion that
  // turned an unset field into a zero value would fail here.
  EXPECT_EQ(settings.hold_the_line_mode, HoldTheLineMode::kWord);
  EXPECT_FALSE(settings.skip_missing_compile_command);
}

// A repository with nothing but its own file: the built-in defaults and the
// default plugin convert, and their linters come out as defined.
TEST_F(LintSettingsTest, RepositoryFileAloneConverts) {
  // Load is called directly, rather than Convert, because the merged message is needed below to
  // compare against.
  const auto config = Load("");
  LintSettings settings;
  ConvertLintSettings(config.lint(), settings);
  // Sizes are compared with the merged message instead of fixed numbers, so the test survives
  // linters being added to the defaults. Equal sizes also show that linters outside the enabled
  // list still get a record.
  EXPECT_EQ(settings.definitions.size(),
            static_cast<size_t>(config.lint().definitions_size()));
  EXPECT_EQ(settings.files.size(),
            static_cast<size_t>(config.lint().files_size()));
  EXPECT_EQ(settings.comment_formats.size(),
            static_cast<size_t>(config.lint().comment_formats_size()));
  EXPECT_EQ(settings.runtimes.size(),
            static_cast<size_t>(config.lint().runtimes_size()));
  EXPECT_EQ(settings.downloads.size(),
            static_cast<size_t>(config.lint().downloads_size()));
  EXPECT_THAT(settings.files, Contains(Field(&FileType::name, "shell")));

  auto shellcheck = Find(settings, "shellcheck");
  // The repository file lists no enabled linters, so the definition is present but switched off.
  EXPECT_FALSE(shellcheck->enabled);
  EXPECT_EQ(shellcheck->suggest_if, SuggestIf::kFilesPresent);
  EXPECT_EQ(shellcheck->issue_url_format, "https://www.shellcheck.net/wiki/{}");
  EXPECT_EQ(shellcheck->version_command,
            (VersionCommand{"version: ${semver}", "shellcheck --version"}));
  EXPECT_THAT(shellcheck->direct_configs,
              ElementsAre(Pair(RelativePath(".shellcheckrc"),
                               DirectConfig{".shellcheckrc", std::nullopt}),
                          Pair(RelativePath("shellcheckrc"),
                               DirectConfig{"shellcheckrc", std::nullopt})));
  // Shell scripts, and the start-up files that name no shell.
  ASSERT_EQ(shellcheck->commands.size(), 3u);
  for (const LinterCommand& command : shellcheck->commands) {
    EXPECT_EQ(command.output, OutputType::kShellcheck);
    EXPECT_THAT(command.success_codes, ElementsAre(0, 1));
    // The default size limit is filled in only for enabled linters. Here shellcheck is not enabled
    // and its commands keep 0, while the test below enables it and reads 4194304.
    EXPECT_EQ(command.max_file_size, 0u);
  }

  auto clang_format = Find(settings, "clang-format");
  // An assertion rather than an expectation, because the next line indexes the list and must not
  // run on an empty one.
  ASSERT_EQ(clang_format->commands.size(), 1u);
  const LinterCommand& format = clang_format->commands[0];
  EXPECT_EQ(format.kind, CommandKind::kFormat);
  EXPECT_EQ(format.output, OutputType::kRewrite);
  EXPECT_TRUE(format.disable_upstream);
  EXPECT_TRUE(format.cache_results);
  // A command points back to the definition that owns it. The address must be that of the object
  // held in the settings, so a definition cannot be copied after its commands are linked without
  // linking them again.
  EXPECT_EQ(format.linter, clang_format.get());
  EXPECT_EQ(clang_format->suggest_if, SuggestIf::kConfigPresent);
}

TEST_F(LintSettingsTest, DefaultPluginLintersEnabled) {
  auto settings = Convert(
      "lint:\n"
      "  enabled: [shellcheck, clang-format]\n");
  for (const char* name : {"shellcheck", "clang-format"}) {
    SCOPED_TRACE(name);
    auto definition = Find(*settings, name);
    EXPECT_TRUE(definition->enabled);
    // The entry is the bare name, without "@", and so yields an empty version.
    EXPECT_EQ(definition->version, "");
    // The built-in defaults' size limit reaches the enabled linters.
    EXPECT_EQ(definition->commands[0].max_file_size, 4194304u);
  }
}

// Runs one set of definitions against different enabled entries. "plain" has no runtime and covers
// versions, command switches and size limits, "noderun" has one and covers packages, and
// "unlisted" is never enabled and acts as the control.
TEST_F(LintSettingsTest, EnabledListMerge) {
  const std::string definitions =
      "lint:\n"
      "  default_max_file_size: 1000\n"
      "  definitions:\n"
      "    - name: plain\n"
      "      files: [shell]\n"
      "      download: composer\n"
      "      version: 0.1.0\n"
      "      commands:\n"
      "        - {name: lint, output: pass_fail, run: a, success_codes: [0, "
      "1]}\n"
      "        - {name: fmt, output: rewrite, run: b, success_codes: [0], "
      "formatter: true, max_file_size: 5}\n"
      "        - {name: extra, output: pass_fail, run: c, success_codes: [0, "
      "1], enabled: false}\n"
      "    - name: noderun\n"
      "      files: [shell]\n"
      "      runtime: node\n"
      "      package: noderun\n"
      "      version: 1.0.0\n"
      "      extra_packages: [helper@1]\n"
      "      commands:\n"
      "        - {output: pass_fail, run: a, success_codes: [0, 1]}\n"
      "    - name: unlisted\n"
      "      files: [shell]\n"
      "      download: composer\n"
      "      version: 3.0.0\n"
      "      commands:\n"
      "        - {output: pass_fail, run: a, success_codes: [0, 1]}\n";
  struct Case {
    // A YAML fragment placed after "    - " in the enabled list, so an entry with options has to
    // be a one-line flow mapping.
    std::string enabled;
    std::function<void(const LintSettings&)> check;
  } cases[] = {
      {"plain@1.2!",
       [](const LintSettings& s) {
         auto d = Find(s, "plain");
         EXPECT_TRUE(d->enabled);
         EXPECT_EQ(d->version, "1.2");
         EXPECT_TRUE(d->pinned);
         // Without a command list each command keeps its own switch.
         EXPECT_TRUE(d->commands[0].enabled);
         EXPECT_TRUE(d->commands[1].enabled);
         EXPECT_FALSE(d->commands[2].enabled);
         // The section's default of 1000 fills only commands without a limit of their own: lint
         // and extra get 1000, fmt keeps its 5. A command that is switched off is filled as well.
         EXPECT_EQ(d->commands[0].max_file_size, 1000u);
         EXPECT_EQ(d->commands[1].max_file_size, 5u);
         EXPECT_EQ(d->commands[2].max_file_size, 1000u);
       }},
      {"plain",
       [](const LintSettings& s) {
         auto d = Find(s, "plain");
         EXPECT_TRUE(d->enabled);
         // No version in the entry clears the definition's.
         EXPECT_EQ(d->version, "");
         EXPECT_FALSE(d->pinned);
       }},
      {"{plain@1.2: {commands: [fmt, extra]}}",
       [](const LintSettings& s) {
         // A command list decides every switch, in both directions: lint is on by default and goes
         // off because it is not named, while extra is declared with enabled: false and goes on
         // because it is.
         auto d = Find(s, "plain");
         EXPECT_FALSE(d->commands[0].enabled);
         EXPECT_TRUE(d->commands[1].enabled);
         EXPECT_TRUE(d->commands[2].enabled);
         // Written as [fmt, extra] but read back as extra, fmt: the names are kept sorted, so the
         // order in the configuration is lost.
         EXPECT_THAT(s.enabled.at("plain").commands,
                     ElementsAre("extra", "fmt"));
       }},
      {"{noderun@2.0.0!: {packages: ['@scope/p@3!', q]}}",
       [](const LintSettings& s) {
         auto d = Find(s, "noderun");
         EXPECT_EQ(d->version, "2.0.0");
         EXPECT_TRUE(d->pinned);
         // The order is the linter's own package, then the definition's extra packages, then those
         // of the entry. The own package takes the entry's version 2.0.0, but the pin stays on the
         // definition and is not copied to it. '@scope/p@3!' shows that a leading "@" belongs to
         // the name and only the later one starts the version.
         EXPECT_THAT(d->packages,
                     ElementsAre(NameAtVersion{"noderun", "2.0.0", false},
                                 NameAtVersion{"helper", "1", false},
                                 NameAtVersion{"@scope/p", "3", true},
                                 NameAtVersion{"q", "", false}));
         EXPECT_EQ(d->commands[0].max_file_size, 1000u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enabled);
    auto settings =
        Convert(definitions + "  enabled:\n    - " + c.enabled + "\n");
    c.check(*settings);
    // Checked after each case: enabling one linter must leave the others as defined, with their
    // version kept and no default size limit applied.
    auto unlisted = Find(*settings, "unlisted");
    EXPECT_FALSE(unlisted->enabled);
    EXPECT_EQ(unlisted->version, "3.0.0");
    EXPECT_EQ(unlisted->commands[0].max_file_size, 0u);
  }
}

// Packages of the enabled entry go only to linters with a runtime.
TEST(LintSettingsMessageTest, EnabledPackagesNeedARuntime) {
  // No runtime is set on the definition, which is the condition under test.
  pb::LintConfig config;
  auto* definition = config.add_definitions();
  definition->set_name("x");
  definition->set_package("x");
  definition->set_version("1");
  auto* entry = config.add_enabled();
  entry->set_name("x@2");
  entry->add_packages("y@3");
  LintSettings settings;
  ConvertLintSettings(config, settings);
  // Without a runtime, "y@3" is dropped and the own package keeps version 1, although the
  // definition's version becomes 2. Compare noderun above, where the own package follows the
  // entry's version.
  EXPECT_THAT(settings.definitions[0]->packages,
              ElementsAre(NameAtVersion{"x", "1", false}));
  EXPECT_EQ(settings.definitions[0]->version, "2");
}

// The loader keeps one entry per name; older merged documents can hold two.
TEST(LintSettingsMessageTest, LaterEnabledEntryReplacesEarlier) {
  pb::LintConfig config;
  auto* first = config.add_enabled();
  first->set_name("x@1!");
  first->add_packages("a");
  first->add_commands("lint");
  auto* second = config.add_enabled();
  second->set_name("x@2");
  second->add_commands("fmt");
  LintSettings settings;
  ConvertLintSettings(config, settings);
  // The second entry replaces the first whole and nothing is merged: the pin, the package "a" and
  // the command "lint" are all gone. No definition is named "x", and the entry is kept all the
  // same.
  EXPECT_THAT(
      settings.enabled,
      ElementsAre(Pair("x", EnabledLinter{"x", "2", {}, {"fmt"}, false})));
}

// Gives each section a value that differs from its default where it can, so a section the
// conversion skipped would show up. Lists with optional keys also hold an entry that leaves the
// key out, to fix what its absence means.
TEST_F(LintSettingsTest, EverySectionIsConverted) {
  std::filesystem::create_directories(paths_.repo_root / "src");
  auto settings = Convert(
      "lint:\n"
      "  definitions:\n"
      "    - name: mylint\n"
      "      files: [my-files]\n"
      "      commands:\n"
      "        - {output: pass_fail, run: a, success_codes: [0, 1]}\n"
      "  files:\n"
      "    - name: my-files\n"
      "      extensions: [my]\n"
      "      filenames: [MYFILE]\n"
      "      regexes: ['.*\\.mine']\n"
      "      inherit: [shell]\n"
      "      shebangs: [mysh]\n"
      "      comments: [hash]\n"
      "      required_yaml_keys: [kind]\n"
      "  comment_formats:\n"
      "    - {name: my-comment, leading_delimiter: '(*', trailing_delimiter: "
      "'*)'}\n"
      "  ignore:\n"
      "    - {linters: [mylint], paths: ['gen/**']}\n"
      "    - {linters: [ALL], paths: ['**/*.pb.go'], security: false, when: "
      "[ci, lsp]}\n"
      "  threshold:\n"
      "    - {linters: [mylint]}\n"
      "    - {linters: [mylint], level: note}\n"
      "    - {linters: [ALL], level: high}\n"
      "    - {linters: [torvy], level: none}\n"
      "  landing_mode:\n"
      "    - {linters: [mylint]}\n"
      "    - {linters: [mylint], landing_mode: burn_down}\n"
      "    - {linters: [mylint], landing_mode: clean}\n"
      "    - {linters: [mylint], landing_mode: hold_the_line}\n"
      "  do_not_recommend_linters: [mylint]\n"
      "  compile_commands: json\n"
      "  bazel:\n"
      "    compiler_override_paths:\n"
      "      - {os: linux, cpu: x86_64, path: /usr/bin/clang}\n"
      "      - {path: /opt/cc}\n"
      "    all_targets_query: //...\n"
      "  downloads:\n"
      "    - name: my-download\n"
      "      version: 1.0.0\n"
      "      downloads: [{url: 'https://example.com/${version}.tgz'}]\n"
      "  triggers:\n"
      "    - linters: [mylint]\n"
      "      files: [my-files]\n"
      "      regexes: ['x.*']\n"
      "      paths: [src]\n"
      "      targets: [./src/, src/../lib]\n"
      "  hold_the_line_mode: line\n"
      "  skip_missing_compile_command: true\n");
  // The defaults bring file types of their own, so the list is searched, not compared whole. The
  // inherited "shell" stays a name in the record; its extensions are not merged in.
  EXPECT_THAT(settings->files, Contains(FileType{"my-files",
                                                 {"my"},
                                                 {"MYFILE"},
                                                 {".*\\.mine"},
                                                 {"shell"},
                                                 {"mysh"},
                                                 {"hash"},
                                                 {"kind"}}));
  EXPECT_THAT(settings->comment_formats,
              Contains(CommentFormat{"my-comment", "(*", "*)"}));
  // The first entry leaves out security and when, and reads as true and an empty list, which means
  // every session.
  EXPECT_THAT(settings->ignore,
              ElementsAre(IgnoreEntry{{"mylint"}, {"gen/**"}, true, {}},
                          IgnoreEntry{{"ALL"},
                                      {"**/*.pb.go"},
                                      false,
                                      {SessionType::kCi, SessionType::kLsp}}));
  // The first two entries are equal on purpose: a missing level converts to the same value as an
  // explicit "note". Entries for the same linter are kept side by side in configuration order, not
  // folded together.
  EXPECT_THAT(settings->threshold,
              ElementsAre(LinterThreshold{{"mylint"}, Level::kNote},
                          LinterThreshold{{"mylint"}, Level::kNote},
                          LinterThreshold{{"ALL"}, Level::kHigh},
                          LinterThreshold{{"torvy"}, Level::kNone}));
  // A missing landing mode in the first entry gives the same record as the explicit hold_the_line
  // in the last.
  EXPECT_THAT(
      settings->landing_mode,
      ElementsAre(LinterLandingMode{{"mylint"}, LandingMode::kHoldTheLine},
                  LinterLandingMode{{"mylint"}, LandingMode::kBurnDown},
                  LinterLandingMode{{"mylint"}, LandingMode::kClean},
                  LinterLandingMode{{"mylint"}, LandingMode::kHoldTheLine}));
  EXPECT_THAT(settings->do_not_recommend_linters, ElementsAre("mylint"));
  EXPECT_EQ(settings->compile_commands, CompileCommandsMode::kJson);
  // The entry with only a path keeps os and cpu as kUnspecified, which is not an error.
  EXPECT_THAT(
      settings->compiler_override_paths,
      ElementsAre(CompilerOverridePath{base::OperatingSystem::kLinux,
                                       base::Cpu::kX86_64, "/usr/bin/clang"},
                  CompilerOverridePath{base::OperatingSystem::kUnspecified,
                                       base::Cpu::kUnspecified, "/opt/cc"}));
  EXPECT_EQ(settings->all_targets_query, "//...");
  EXPECT_THAT(settings->downloads,
              Contains(Field(&base::Download::name, "my-download")));
  // Targets are normalized when they become relative paths: "./src/" turns into "src" and
  // "src/../lib" into "lib". A ".." is accepted as long as it cancels out inside the repository.
  // The trigger's paths stay plain strings.
  EXPECT_THAT(settings->triggers,
              ElementsAre(ConfiguredTrigger{
                  {"mylint"}, {"my-files"}, {"x.*"}, {"src"}, {"src", "lib"}}));
  EXPECT_EQ(settings->hold_the_line_mode, HoldTheLineMode::kLine);
  EXPECT_TRUE(settings->skip_missing_compile_command);
}

// The loader moves these two sections out of `lint`; older merged documents
// still hold them there.
TEST(LintSettingsMessageTest, RuntimesAndEnvironments) {
  pb::LintConfig config;
  auto* runtime = config.add_runtimes();
  runtime->set_type(runtimes::proto::v1::RUNTIME_TYPE_PYTHON);
  runtime->set_version("3.11.0");
  // A runtime without a version converts too.
  config.add_runtimes()->set_type(runtimes::proto::v1::RUNTIME_TYPE_GO);
  auto* environment = config.add_environments();
  environment->set_name("my-env");
  auto* entry = environment->add_environment();
  entry->set_name("A");
  entry->set_value("b");
  LintSettings settings;
  ConvertLintSettings(config, settings);
  // Must stop the test on a mismatch, since the lines below index both elements. They also rely on
  // the records keeping the message's order.
  ASSERT_EQ(settings.runtimes.size(), 2u);
  EXPECT_EQ(settings.runtimes[0].type, runtimes::RuntimeType::kPython);
  EXPECT_EQ(settings.runtimes[0].version, "3.11.0");
  EXPECT_EQ(settings.runtimes[1].type, runtimes::RuntimeType::kGo);
  EXPECT_THAT(settings.environments, ElementsAre(base::NamedEnvironment{
                                         "my-env", {{"A", "b", {}, false}}}));
}

TEST_F(LintSettingsTest, ExportedConfigsFirstFileNameWins) {
  // The file name ".eslintrc" appears three times, twice within plugin p and once in q. The first
  // in list order, a/.eslintrc, wins over both the same plugin's c/.eslintrc and the other
  // plugin's d/.eslintrc.
  auto settings = Convert(
      "lint:\n"
      "  exported_configs:\n"
      "    - plugin_id: p\n"
      "      configs: [a/.eslintrc, b/x.cfg, c/.eslintrc]\n"
      "    - plugin_id: q\n"
      "      configs: [d/.eslintrc, y.cfg]\n");
  // The map is an absl::flat_hash_map, whose iteration order is unspecified, so the comparison
  // must not depend on it.
  EXPECT_THAT(settings->exported_configs,
              UnorderedElementsAre(
                  Pair(".eslintrc", ExportedConfig{"p", "a/.eslintrc"}),
                  Pair("x.cfg", ExportedConfig{"p", "b/x.cfg"}),
                  Pair("y.cfg", ExportedConfig{"q", "y.cfg"})));
}

// Covers the two ways out of the repository, an absolute path and one that climbs above the root.
// "src/../../x" is normalized first, which is why the message shows "../x" and not the text that
// was configured.
TEST(LintSettingsMessageTest, PathsThatLeaveTheRepositoryAreRefused) {
  struct Case {
    std::function<void(pb::LintConfig&)> set;
    std::string message;
  } cases[] = {
      {[](auto& c) { c.add_exported_configs()->add_configs("/etc/x.cfg"); },
       "RelativePath can not be constructed with an absolute path: /etc/x.cfg"},
      {[](auto& c) { c.add_triggers()->add_targets("src/../../x"); },
       "RelativePath can not contain ..: ../x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    pb::LintConfig config;
    c.set(config);
    LintSettings settings;
    EXPECT_EQ(ErrorOf([&] { ConvertLintSettings(config, settings); }),
              c.message);
  }
}

// Sentinel values cannot come from YAML: the codec reads only names.
TEST(LintSettingsMessageTest, SentinelEnumValues) {
  // One case for each enum that the conversion reads; the setter puts the number into an otherwise
  // empty message, so nothing else can be the cause of the exception.
  struct Case {
    std::function<void(pb::LintConfig&, int32_t)> set;
    // "{}" stands for the value.
    std::string message;
  } cases[] = {
      {[](auto& c, int32_t v) {
         c.add_landing_mode()->set_landing_mode(pb::LandingMode(v));
       },
       "'{}' is not a valid landing mode"},
      {[](auto& c, int32_t v) {
         c.set_hold_the_line_mode(pb::HoldTheLineMode(v));
       },
       "'{}' is not a HTL mode"},
      {[](auto& c, int32_t v) { c.add_threshold()->set_level(pb::Level(v)); },
       "'{}' is not a valid level"},
      {[](auto& c, int32_t v) {
         c.set_compile_commands(pb::CompileCommands(v));
       },
       "'{}' is not a valid compile commands"},
      {[](auto& c, int32_t v) { c.add_ignore()->add_when(pb::SessionType(v)); },
       "'{}' is not a valid session type"},
      // The enumerator's name is shown, and a sentinel has none.
      {[](auto& c, int32_t v) {
         c.mutable_bazel()->add_compiler_override_paths()->set_os(
             ::torvy::proto::v1::OperatingSystem(v));
       },
       "'' is not a valid operating system"},
      {[](auto& c, int32_t v) {
         c.mutable_bazel()->add_compiler_override_paths()->set_cpu(
             ::torvy::proto::v1::Cpu(v));
       },
       "'' is not a valid cpu"},
      {[](auto& c, int32_t v) {
         c.add_runtimes()->set_type(runtimes::proto::v1::RuntimeType(v));
       },
       "'{}' is not a valid runtime type"},
      {[](auto& c, int32_t v) {
         // The definition has no name and no files. That is enough, because the output type is
         // refused before their absence matters.
         c.add_definitions()->add_commands()->set_output(pb::OutputType(v));
       },
       "'{}' is not a valid output type"},
  };
  for (const Case& c : cases) {
    // Only the two sentinels are tried. Other unknown numbers are not a substitute:
    // CompileCommandsFromProto, for one, leaves its output unchanged for them and does not throw.
    for (int32_t value : {INT32_MIN, INT32_MAX}) {
      std::string expected = c.message;
      // For INT32_MIN the landing mode case becomes "'-2147483648' is not a valid landing mode".
      // The operating system and cpu messages contain no "{}" and stay as they are.
      if (auto at = expected.find("{}"); at != std::string::npos) {
        expected.replace(at, 2, std::to_string(value));
      }
      SCOPED_TRACE(expected);
      pb::LintConfig config;
      c.set(config, value);
      LintSettings settings;
      // ErrorOf would accept any exception type. Here only UserException counts: another type
      // passes this handler and GoogleTest reports it as a failure.
      try {
        ConvertLintSettings(config, settings);
        ADD_FAILURE() << "no exception";
      } catch (const base::UserException& e) {
        EXPECT_EQ(std::string(e.what()), expected);
      }
    }
  }
}

// Names become directories of installations: one that climbs out is refused
// when the configuration loads, before any record exists.
TEST_F(LintSettingsTest, PathLikeNameNeverReachesTheRecords) {
  // Convert loads before it converts, so the loader's exception leaves it before
  // ConvertLintSettings is called. The fixture's ConvertError would not do here, because it calls
  // Load outside its try block and the exception would escape.
  const std::string error = ErrorOf([&] {
    Convert(
        "lint:\n"
        "  definitions:\n"
        "    - name: ../x\n"
        "      files: [shell]\n"
        "      commands:\n"
        "        - {output: pass_fail, run: a, success_codes: [0, 1]}\n");
  });
  // Matches only the wording of the rule, so the loader is free to add context around it.
  EXPECT_THAT(
      error, HasSubstr("linter name may only contain A-Z, a-z, 0-9, -, and _"));
}

}  // namespace
}  // namespace torvy::cli::lint
