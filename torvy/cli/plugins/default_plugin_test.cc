// The built-in plugin's files: they parse with the hooks every plugin file
// gets, validate as one layer, refer only to names they define, and the
// commands of their linters fit the tools installed on the system.
#include <absl/strings/str_join.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/merge.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/sw.h"
#include "torvy/cli/config/actions.h"
#include "torvy/cli/config/lint.h"
#include "torvy/cli/config/lint_validator.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/runtimes.h"
#include "torvy/cli/config/tools.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"
#include "torvy/cli/plugins/plugin_repo.h"
#include "torvy/test_support/test_environment.h"

namespace torvy::cli::plugins {
namespace {

namespace fs = std::filesystem;
using config::proto::v1::ActionConfig;
using config::proto::v1::ActionDefinition;
using config::proto::v1::TorvyConfig;
using lint::proto::v1::CommentFormatConfig;
using lint::proto::v1::FileConfig;
using lint::proto::v1::LintConfig;
using lint::proto::v1::LinterCommandDefinition;
using lint::proto::v1::LinterDefinition;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

fs::path PluginDir() {
  return test_support::SourceDir() / "torvy/cli/plugins/default_plugin";
}

// The plugin's own file and the nested ones that loading it reads: every
// plugin.yaml below a directory of the root other than ".torvy".
std::vector<fs::path> PluginFiles(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& top : fs::directory_iterator(root)) {
    if (!top.is_directory() || top.path().filename() == ".torvy") continue;
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
      if (entry.path().filename() == "plugin.yaml" && entry.is_regular_file()) {
        files.push_back(fs::relative(entry.path(), root));
      }
    }
  }
  std::sort(files.begin(), files.end());
  if (fs::is_regular_file(root / "plugin.yaml")) {
    files.insert(files.begin(), "plugin.yaml");
  }
  return files;
}

// Reads one file with the hooks a plugin file is read with.
TorvyConfig ParsePluginFile(const fs::path& root, const fs::path& file) {
  base::YamlParser parser;
  base::YamlValidator validator;
  config::Lint::AddHandler(parser, validator);
  config::Runtimes::AddOverrideHandler(parser, validator);
  config::Actions::AddHandler(parser, validator);
  config::Tools::AddHandler(parser, validator);
  TorvyConfig layer;
  base::MergeFromYamlFile(
      layer, root, file,
      {.parser = &parser, .validator = &validator, .keep_positions = true});
  return layer;
}

struct Plugin {
  std::vector<fs::path> files;
  std::vector<TorvyConfig> layers;  // one per file, in `files` order
  TorvyConfig merged;
};

// The layers as one configuration. The files split the plugin by kind of
// content, so merging the three lint lists by name and the action
// definitions by id is all it takes; anything else in a file is reported,
// since it would be dropped here.
TorvyConfig Combine(const std::vector<fs::path>& files,
                    const std::vector<TorvyConfig>& layers) {
  TorvyConfig merged;
  merged.set_version("0.1");
  LintConfig& lint = *merged.mutable_lint();
  for (size_t i = 0; i < layers.size(); ++i) {
    base::MergeMessages(lint, LintConfig::kFilesFieldNumber, layers[i].lint(),
                        LintConfig::kFilesFieldNumber,
                        {FileConfig::kNameFieldNumber}, true);
    base::MergeMessages(lint, LintConfig::kCommentFormatsFieldNumber,
                        layers[i].lint(),
                        LintConfig::kCommentFormatsFieldNumber,
                        {CommentFormatConfig::kNameFieldNumber}, true);
    base::MergeMessages(lint, LintConfig::kDefinitionsFieldNumber,
                        layers[i].lint(), LintConfig::kDefinitionsFieldNumber,
                        {LinterDefinition::kNameFieldNumber}, false);
    base::MergeMessages(
        *merged.mutable_actions(), ActionConfig::kDefinitionsFieldNumber,
        layers[i].actions(), ActionConfig::kDefinitionsFieldNumber,
        {ActionDefinition::kIdFieldNumber}, false);

    TorvyConfig rest = layers[i];
    rest.clear_version();
    rest.mutable_actions()->clear_definitions();
    rest.mutable_lint()->clear_files();
    rest.mutable_lint()->clear_comment_formats();
    rest.mutable_lint()->clear_definitions();
    for (google::protobuf::Message* m :
         {static_cast<google::protobuf::Message*>(&rest),
          static_cast<google::protobuf::Message*>(rest.mutable_lint()),
          static_cast<google::protobuf::Message*>(rest.mutable_actions())}) {
      m->GetReflection()->MutableUnknownFields(m)->Clear();  // positions
    }
    if (rest.actions().ByteSizeLong() == 0) rest.clear_actions();
    if (rest.lint().ByteSizeLong() == 0) rest.clear_lint();
    EXPECT_EQ(rest.ByteSizeLong(), 0u)
        << files[i] << " holds more than file types, comment formats, "
        << "linter and action definitions:\n"
        << rest.DebugString();
  }
  return merged;
}

// Loads every file; a file that does not parse fails the test with the
// parser's messages.
Plugin LoadPlugin() {
  Plugin plugin;
  const fs::path root = PluginDir();
  plugin.files = PluginFiles(root);
  for (const fs::path& file : plugin.files) {
    try {
      plugin.layers.push_back(ParsePluginFile(root, file));
    } catch (const std::exception& e) {
      ADD_FAILURE() << file << ": " << e.what();
      plugin.layers.emplace_back();
    }
  }
  plugin.merged = Combine(plugin.files, plugin.layers);
  return plugin;
}

const LinterDefinition* FindLinter(const TorvyConfig& config,
                                   const std::string& name) {
  for (const LinterDefinition& d : config.lint().definitions()) {
    if (d.name() == name) return &d;
  }
  return nullptr;
}

// Every linter of the plugin, one directory each.
const char* const kLinters[] = {
    "ansible-lint", "bandit",       "black",
    "buf",          "buildifier",   "clang-format",
    "clang-tidy",   "clippy",       "codespell",
    "cppcheck",     "eslint",       "flake8",
    "flawfinder",   "gofmt",        "include-what-you-use",
    "isort",        "markdownlint", "mypy",
    "prettier",     "pylint",       "rubocop",
    "rustfmt",      "shellcheck",   "shfmt",
    "sqlfluff",     "stylelint",    "taplo",
    "yamllint"};

TEST(DefaultPluginTest, EveryFileParsesAndHasVersion01) {
  const Plugin plugin = LoadPlugin();
  std::vector<std::string> names;
  for (const fs::path& file : plugin.files) names.push_back(file.string());
  std::vector<std::string> expected = {"plugin.yaml", "file_types/plugin.yaml",
                                       "actions/plugin.yaml"};
  for (const char* linter : kLinters) {
    expected.push_back("linters/" + std::string(linter) + "/plugin.yaml");
  }
  EXPECT_THAT(names, UnorderedElementsAreArray(expected));
  for (size_t i = 0; i < plugin.files.size(); ++i) {
    SCOPED_TRACE(plugin.files[i]);
    EXPECT_EQ(plugin.layers[i].version(), "0.1");
  }
}

// The git-hook actions that init and on-upgrade offer: valid, bound to git
// hooks, none enabled by the plugin itself (the offer would pass over an
// enabled one), and each hook command a command of this program or git's.
TEST(DefaultPluginTest, OffersTheHookActionsDisabled) {
  const Plugin plugin = LoadPlugin();
  const ActionConfig& actions = plugin.merged.actions();
  config::Actions::ValidateDefinitions(actions);
  std::map<std::string, std::vector<std::string>> hooks;
  for (const ActionDefinition& action : actions.definitions()) {
    SCOPED_TRACE(action.id());
    EXPECT_FALSE(action.has_enabled());
    EXPECT_FALSE(action.description().empty());
    EXPECT_TRUE(action.run().starts_with("torvy ") ||
                action.run().starts_with("git lfs "));
    for (const auto& trigger : action.triggers()) {
      for (const std::string& hook : trigger.git_hooks()) {
        hooks[action.id()].push_back(hook);
      }
    }
  }
  EXPECT_THAT(
      hooks,
      UnorderedElementsAre(
          std::pair{std::string("torvy-fmt-pre-commit"),
                    std::vector<std::string>{"pre-commit"}},
          std::pair{std::string("torvy-check-pre-push"),
                    std::vector<std::string>{"pre-push"}},
          std::pair{std::string("torvy-announce"),
                    std::vector<std::string>{"post-checkout", "post-merge",
                                             "pre-rebase"}},
          std::pair{std::string("git-lfs"),
                    std::vector<std::string>{"pre-push", "post-checkout",
                                             "post-commit", "post-merge"}}));
}

// A name defined in two files would silently lose one definition when the
// nested files are merged.
TEST(DefaultPluginTest, NoNameIsDefinedTwice) {
  const Plugin plugin = LoadPlugin();
  std::map<std::string, int> file_types, comment_formats, linters;
  for (const TorvyConfig& layer : plugin.layers) {
    for (const auto& f : layer.lint().files()) ++file_types[f.name()];
    for (const auto& c : layer.lint().comment_formats()) {
      ++comment_formats[c.name()];
    }
    for (const auto& d : layer.lint().definitions()) ++linters[d.name()];
  }
  for (const auto* names : {&file_types, &comment_formats, &linters}) {
    for (const auto& [name, count] : *names) {
      EXPECT_EQ(count, 1) << name;
    }
  }
}

// The checks of the merged lint section, with the linters off and enabled
// the two ways that run the system's copy of a tool.
TEST(DefaultPluginTest, PassesLintValidation) {
  std::vector<std::vector<std::string>> cases(3);
  for (const char* name : kLinters) {
    cases[1].push_back(name);
    cases[2].push_back(std::string(name) + "@SYSTEM");
  }
  const Plugin plugin = LoadPlugin();
  base::AutoDeleteDir root = base::AutoDeleteDir::Create("default-plugin-");
  for (const auto& enabled : cases) {
    SCOPED_TRACE(::testing::PrintToString(enabled));
    TorvyConfig config = plugin.merged;
    for (const std::string& name : enabled) {
      config.mutable_lint()->add_enabled()->set_name(name);
    }
    try {
      config::Lint::CheckEnabledAndDisabled(config);
      config::LintValidator validator(base::AbsolutePath(root.path()), config);
      validator.Validate();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    for (const char* name : kLinters) {
      const LinterDefinition* linter = FindLinter(config, name);
      ASSERT_NE(linter, nullptr) << name;
      EXPECT_EQ(linter->enabled(), !enabled.empty()) << name;
    }
  }
}

std::vector<std::string> Names(const LintConfig& lint) {
  std::vector<std::string> names;
  for (const auto& f : lint.files()) names.push_back("file type " + f.name());
  for (const auto& c : lint.comment_formats()) {
    names.push_back("comment format " + c.name());
  }
  for (const auto& d : lint.definitions())
    names.push_back("linter " + d.name());
  return names;
}

// Read the way the program reads the bundled copy, as a plugin whose nested
// files merge over its own, the directory gives the same content as above
// and validates.
TEST(DefaultPluginTest, LoadsAsOnePluginLayer) {
  const Plugin plugin = LoadPlugin();
  PluginSourceSpec spec;
  spec.id = "torvy";
  spec.local = PluginDir();
  TorvyConfig layer;
  try {
    layer = PluginRepo(std::nullopt, PluginDir(), spec)
                .Load("", {}, /*fetch=*/true);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  EXPECT_THAT(Names(layer.lint()),
              UnorderedElementsAreArray(Names(plugin.merged.lint())));
  const LinterDefinition* shellcheck = FindLinter(layer, "shellcheck");
  ASSERT_NE(shellcheck, nullptr);
  EXPECT_EQ(shellcheck->autogenerated_definition_path(), "linters/shellcheck");

  base::AutoDeleteDir root = base::AutoDeleteDir::Create("default-plugin-");
  try {
    config::Lint::CheckEnabledAndDisabled(layer);
    config::LintValidator(base::AbsolutePath(root.path()), layer).Validate();
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

// What the lint context checks before it builds triggers: every file type a
// linter or command names, every inherited type and every comment format a
// file type names exists.
TEST(DefaultPluginTest, EveryReferencedNameIsDefined) {
  const Plugin plugin = LoadPlugin();
  const LintConfig& lint = plugin.merged.lint();
  std::set<std::string> file_types, comment_formats;
  for (const auto& f : lint.files()) file_types.insert(f.name());
  for (const auto& c : lint.comment_formats()) comment_formats.insert(c.name());

  for (const LinterDefinition& d : lint.definitions()) {
    SCOPED_TRACE(d.name());
    for (const std::string& type : d.files()) {
      EXPECT_TRUE(file_types.contains(type)) << type;
    }
    for (const LinterCommandDefinition& c : d.commands()) {
      for (const std::string& type : c.files()) {
        EXPECT_TRUE(file_types.contains(type)) << c.name() << ": " << type;
      }
    }
  }
  for (const FileConfig& f : lint.files()) {
    SCOPED_TRACE(f.name());
    for (const std::string& type : f.inherit()) {
      EXPECT_TRUE(file_types.contains(type)) << type;
    }
    for (const std::string& format : f.comments()) {
      EXPECT_TRUE(comment_formats.contains(format)) << format;
    }
  }
}

// The file types a path (and its first line) falls under, matched as the
// lint context files the patterns: names in any directory, "**/*.ext"
// globs, unanchored expressions over the path, and whole-line interpreter
// patterns.
std::set<std::string> TypesOf(const LintConfig& lint, const std::string& path,
                              const std::string& first_line) {
  const std::string base = fs::path(path).filename().string();
  std::set<std::string> types;
  for (const FileConfig& f : lint.files()) {
    bool match = std::find(f.filenames().begin(), f.filenames().end(), base) !=
                 f.filenames().end();
    for (const std::string& ext : f.extensions()) {
      match = match || base.ends_with("." + ext);
    }
    for (const std::string& regex : f.regexes()) {
      RE2 re(regex);
      EXPECT_TRUE(re.ok()) << f.name() << ": " << regex;
      match = match || RE2::PartialMatch(path, re);
    }
    for (const std::string& shebang : f.shebangs()) {
      const std::string name =
          shebang == "ALL" ? std::string("\\w+") : RE2::QuoteMeta(shebang);
      match = match || RE2::FullMatch(first_line, "#!.*(?:/|/env )" + name +
                                                      "(?:[ \\t].*)?");
    }
    if (match) types.insert(f.name());
  }
  return types;
}

TEST(DefaultPluginTest, CommonFilesGetExactlyOneTypeBesidesAll) {
  struct Case {
    std::string path;
    std::string first_line;
    std::string type;  // "" when only ALL applies
  };
  const Case cases[] = {
      {"scripts/build.sh", "", "shell"},
      {"scripts/build", "#!/bin/sh", "shell"},
      {"scripts/run", "#!/usr/bin/env bash -e", "shell"},
      {"home/.bashrc", "", "bash-dotfile"},
      {".profile", "", "sh-dotfile"},
      {"test/cli.bats", "", "shell"},
      {"src/main.c", "", "c-source"},
      {"include/api.h", "", "c-header"},
      {"src/main.cc", "", "c++-source"},
      {"src/main.cpp", "", "c++-source"},
      {"include/api.hpp", "", "c++-header"},
      {"include/api.hh", "", "c++-header"},
      {"tools/gen.py", "", "python"},
      {"tools/gen", "#!/usr/bin/env python3", "python"},
      {"web/app.js", "", "javascript"},
      {"web/app.jsx", "", "javascript"},
      {"bin/serve", "#!/usr/bin/env node", "javascript"},
      {"web/app.ts", "", "typescript"},
      {"web/app.tsx", "", "typescript"},
      {"package.json", "", "json"},
      {".github/workflows/ci.yml", "", "yaml"},
      {"deploy/values.yaml", "", "yaml"},
      {"README.md", "", "markdown"},
      {"cmd/main.go", "", "go"},
      {"src/lib.rs", "", "rust"},
      {"src/Main.java", "", "java"},
      {"lib/task.rb", "", "ruby"},
      {"Gemfile", "", "ruby"},
      {"Dockerfile", "", "dockerfile"},
      {"docker/Dockerfile.dev", "", "dockerfile"},
      {"images/base.dockerfile", "", "dockerfile"},
      {"pyproject.toml", "", "toml"},
      {"site/index.html", "", "html"},
      {"site/style.css", "", "css"},
      {"api/v1/service.proto", "", "proto"},
      {"db/schema.sql", "", "sql"},
      {"infra/main.tf", "", "terraform"},
      {"Makefile", "", "makefile"},
      {"build/rules.mk", "", "makefile"},
      {"CMakeLists.txt", "", "cmake"},
      {"pkg/BUILD", "", "starlark"},
      {"pkg/BUILD.bazel", "", "starlark"},
      {"MODULE.bazel", "", "starlark"},
      {"tools/defs.bzl", "", "starlark"},
      {"cmake/Deps.cmake", "", "cmake"},
      {"LICENSE", "", ""},
      {"notes.txt", "", ""},
      {"scripts/run.zsh", "#!/bin/zsh", ""},
  };
  const Plugin plugin = LoadPlugin();
  const LintConfig& lint = plugin.merged.lint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.first_line);
    std::vector<std::string> expected = {"ALL"};
    if (!c.type.empty()) expected.push_back(c.type);
    EXPECT_THAT(TypesOf(lint, c.path, c.first_line),
                UnorderedElementsAreArray(expected));
  }
}

// A linter without runtime, download, package or tools uses the copy of the
// tool on the PATH.
void ExpectRunsFromSystem(const LinterDefinition& linter) {
  // The npm tools are installed by Torvy through the Node runtime, pinned;
  // enabled without a version they too run from the PATH.
  const struct {
    const char* name;
    const char* package;
  } npm_tools[] = {{"eslint", "eslint"},
                   {"markdownlint", "markdownlint-cli"},
                   {"prettier", "prettier"},
                   {"stylelint", "stylelint"},
                   {"taplo", "@taplo/cli"}};
  for (const auto& tool : npm_tools) {
    if (linter.name() != tool.name) continue;
    EXPECT_EQ(linter.runtime(), runtimes::proto::v1::RUNTIME_TYPE_NODE);
    EXPECT_EQ(linter.package(), tool.package);
    EXPECT_NE(linter.known_good_version(), "");
    ASSERT_EQ(linter.environment_size(), 1);
    EXPECT_EQ(linter.environment(0).name(), "PATH");
    return;
  }
  EXPECT_EQ(linter.runtime(), runtimes::proto::v1::RUNTIME_TYPE_UNSPECIFIED);
  EXPECT_EQ(linter.download(), "");
  EXPECT_EQ(linter.package(), "");
  EXPECT_THAT(linter.tools(), ::testing::IsEmpty());
  EXPECT_FALSE(linter.has_main_tool());
  // A version to upgrade to would be enabled as name@version, which a
  // system linter may not be.
  EXPECT_EQ(linter.known_good_version(), "");
}

TEST(DefaultPluginTest,
     ShellcheckLintsShellFilesAsJsonInBatchesOfScriptsThatSourceNothing) {
  const Plugin plugin = LoadPlugin();
  const LinterDefinition* linter = FindLinter(plugin.merged, "shellcheck");
  ASSERT_NE(linter, nullptr);
  ExpectRunsFromSystem(*linter);
  EXPECT_THAT(linter->files(),
              ElementsAre("shell", "bash-dotfile", "sh-dotfile"));
  // Start-up files have no "#!" line: their commands name the shell.
  const struct {
    const char* file_type;
    const char* shell_option;  // null: the script's own "#!" line decides
  } commands[] = {{"shell", nullptr},
                  {"bash-dotfile", "--shell=bash"},
                  {"sh-dotfile", "--shell=sh"}};
  ASSERT_EQ(linter->commands_size(), 3);
  for (int i = 0; i < 3; ++i) {
    const LinterCommandDefinition& command = linter->commands(i);
    SCOPED_TRACE(command.name());
    EXPECT_THAT(command.files(), ElementsAre(commands[i].file_type));
    EXPECT_EQ(command.output(), lint::proto::v1::OUTPUT_TYPE_SHELLCHECK);
    EXPECT_FALSE(command.formatter());
    // Batched, but a script that sources something runs alone: ShellCheck
    // follows a sourced file that shares its run.
    EXPECT_TRUE(command.batch());
    const RE2 alone(command.runs_alone_if_contents());
    ASSERT_TRUE(alone.ok()) << alone.error();
    for (const char* sources :
         {"source ./lib.sh\n", ". ./lib.sh\n", "x=1 . lib.sh\n",
          "if . ./lib.sh; then :; fi\n", "\"sou\"rce lib.sh\n"}) {
      EXPECT_TRUE(RE2::PartialMatch(sources, alone)) << sources;
    }
    for (const char* plain :
         {"echo $1\n", "cd . && ls .\n", "find . -name x\n"}) {
      EXPECT_FALSE(RE2::PartialMatch(plain, alone)) << plain;
    }
    EXPECT_THAT(command.success_codes(), UnorderedElementsAre(0, 1));
    std::vector<std::string> words = base::SplitShellWords(command.run());
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], "shellcheck");
    EXPECT_THAT(words, Contains("--format=json"));
    EXPECT_THAT(words, Contains("${target}"));
    if (commands[i].shell_option != nullptr) {
      EXPECT_THAT(words, Contains(commands[i].shell_option));
    } else {
      EXPECT_THAT(words,
                  ::testing::Not(Contains(::testing::StartsWith("--shell"))));
    }
  }
  EXPECT_EQ(base::SplitShellWords(linter->version_command().run())[0],
            "shellcheck");
}

// A file named like an option ("-x.sh") must stay a file: every command
// that passes its target as a word of its own ends the options first.
TEST(DefaultPluginTest, TargetsFollowTheEndOfOptions) {
  const Plugin plugin = LoadPlugin();
  int checked = 0;
  for (const LinterDefinition& linter : plugin.merged.lint().definitions()) {
    for (const LinterCommandDefinition& command : linter.commands()) {
      SCOPED_TRACE(linter.name() + "/" + command.name());
      const std::vector<std::string> words =
          base::SplitShellWords(command.run());
      for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] != "${target}") continue;
        ++checked;
        ASSERT_GT(i, 0u);
        EXPECT_EQ(words[i - 1], "--");
      }
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(DefaultPluginTest, ClangFormatRewritesCopiesOfSeveralCAndCppFilesARun) {
  const Plugin plugin = LoadPlugin();
  const LinterDefinition* linter = FindLinter(plugin.merged, "clang-format");
  ASSERT_NE(linter, nullptr);
  ExpectRunsFromSystem(*linter);
  // Other languages fail under a style file written for C++ alone.
  EXPECT_THAT(
      linter->files(),
      UnorderedElementsAre("c-source", "c-header", "c++-source", "c++-header"));
  ASSERT_EQ(linter->commands_size(), 1);
  const LinterCommandDefinition& command = linter->commands(0);
  EXPECT_TRUE(command.formatter());
  EXPECT_EQ(command.output(), lint::proto::v1::OUTPUT_TYPE_REWRITE);
  // A start of clang-format costs more than formatting a file: one run
  // rewrites the sandbox's copies of a batch.
  EXPECT_TRUE(command.in_place());
  EXPECT_TRUE(command.batch());
  std::vector<std::string> words = base::SplitShellWords(command.run());
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words[0], "clang-format");
  EXPECT_THAT(words, Contains("--style=file"));
  EXPECT_THAT(words, Contains("-i"));
  EXPECT_THAT(words, Contains("${target}"));
}

// The definitions read by the generic parsers, one command each, run from
// the PATH with their success codes stated.
TEST(DefaultPluginTest, CommonToolsRunFromTheSystem) {
  struct Case {
    std::string name;
    lint::proto::v1::OutputType output;
    std::string program;
    bool formatter;
    std::string file_type;
    // Batched formatters rewrite copies of their targets.
    bool in_place = false;
  } cases[] = {
      {"flake8", lint::proto::v1::OUTPUT_TYPE_REGEX, "flake8", false, "python"},
      {"yamllint", lint::proto::v1::OUTPUT_TYPE_REGEX, "yamllint", false,
       "yaml"},
      {"black", lint::proto::v1::OUTPUT_TYPE_REWRITE, "black", true, "python",
       true},
      {"gofmt", lint::proto::v1::OUTPUT_TYPE_DIFF, "gofmt", true, "go"},
      {"stylelint", lint::proto::v1::OUTPUT_TYPE_STYLELINT, "stylelint", false,
       "css"},
      {"shfmt", lint::proto::v1::OUTPUT_TYPE_SHFMT, "shfmt", true, "shell"},
      {"buf", lint::proto::v1::OUTPUT_TYPE_BUF, "buf", false, "proto"},
      {"clippy", lint::proto::v1::OUTPUT_TYPE_CLIPPY, "cargo", false, "rust"},
  };
  const Plugin plugin = LoadPlugin();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LinterDefinition* linter = FindLinter(plugin.merged, c.name);
    ASSERT_NE(linter, nullptr);
    ExpectRunsFromSystem(*linter);
    EXPECT_THAT(linter->files(), ElementsAre(c.file_type));
    ASSERT_EQ(linter->commands_size(), 1);
    const LinterCommandDefinition& command = linter->commands(0);
    EXPECT_EQ(command.output(), c.output);
    EXPECT_EQ(command.formatter(), c.formatter);
    EXPECT_FALSE(command.success_codes().empty());
    EXPECT_EQ(command.in_place(), c.in_place);
    const std::vector<std::string> words = base::SplitShellWords(command.run());
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], c.program);
    EXPECT_FALSE(linter->version_command().run().empty());
  }
}

// Runs a command text of the plugin in `dir` with ${target} set to
// `target`; nothing when the program is not installed.
// Runs a definition's command with its targets: a word that is only
// "${target}" becomes one word per target, as in a batch.
std::optional<base::ExecutionResult> RunCommand(
    const std::string& run, const fs::path& dir,
    const std::vector<std::string>& targets) {
  std::vector<std::string> words;
  for (std::string& word : base::SplitShellWords(run)) {
    if (word == "${target}") {
      words.insert(words.end(), targets.begin(), targets.end());
      continue;
    }
    const std::string joined = absl::StrJoin(targets, " ");
    for (size_t at; (at = word.find("${target}")) != std::string::npos;) {
      word.replace(at, 9, joined);
    }
    words.push_back(std::move(word));
  }
  base::ExecuteOptions options;
  options.run_from = dir.string();
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.timeout = 60'000'000;
  try {
    return base::Execute(words, options);
  } catch (const base::ProcessException&) {
    return std::nullopt;
  }
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every definition runs the system's tool, states which exit codes of each
// command are success, and asks the installed tool a version the program
// can read: a wrong command or pattern would leave every health check
// without a version.
TEST(DefaultPluginTest, EveryDefinitionStatesSuccessCodesAndReadsItsVersion) {
  const Plugin plugin = LoadPlugin();
  // The tools scripts/setup installs: the npm ones, then Debian's, ahead
  // of other installs such as toolchain managers' shims.
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  const fs::path npm_bin =
      test_support::SourceDir() / ".cache/npm-tools/node_modules/.bin";
  setenv("PATH", (npm_bin.string() + ":/usr/bin:" + saved).c_str(), 1);
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("default-plugin-");
  for (const LinterDefinition& linter : plugin.merged.lint().definitions()) {
    SCOPED_TRACE(linter.name());
    ExpectRunsFromSystem(linter);
    ASSERT_FALSE(linter.commands().empty());
    for (const LinterCommandDefinition& command : linter.commands()) {
      EXPECT_FALSE(command.success_codes().empty()) << command.name();
    }
    const std::string& run = linter.version_command().run();
    ASSERT_FALSE(run.empty());
    std::optional<base::ExecutionResult> version =
        RunCommand(run, dir.path(), {});
    ASSERT_TRUE(version) << run
                         << ": not installed (scripts/setup installs it)";
    EXPECT_EQ(version->exit_code, 0) << version->std_err;
    std::string parsed;
    try {
      parsed = base::ParseVersion(version->std_out,
                                  linter.version_command().parse_regex());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\n" << version->std_out;
    }
    EXPECT_THAT(parsed, ::testing::MatchesRegex("[0-9]+\\.[0-9]+.*"))
        << version->std_out;
  }
  setenv("PATH", saved.c_str(), 1);
}

// The report has the shape the shellcheck parser reads: an array of
// comments with every key it requires, and columns that count a tab as
// eight.
TEST(DefaultPluginTest, InstalledShellcheckReportsWhatTheParserReads) {
  const Plugin plugin = LoadPlugin();
  const LinterDefinition* linter = FindLinter(plugin.merged, "shellcheck");
  ASSERT_NE(linter, nullptr);
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("default-plugin-");
  WriteFile(dir.path() / "run.sh", "#!/bin/sh\n\techo $1\n");

  std::optional<base::ExecutionResult> version =
      RunCommand(linter->version_command().run(), dir.path(), {});
  ASSERT_TRUE(version) << "shellcheck is needed (scripts/setup installs it)";
  EXPECT_EQ(version->exit_code, 0);
  EXPECT_FALSE(base::ParseVersion(version->std_out,
                                  linter->version_command().parse_regex())
                   .empty());

  std::optional<base::ExecutionResult> result =
      RunCommand(linter->commands(0).run(), dir.path(), {"run.sh"});
  ASSERT_TRUE(result);
  EXPECT_THAT(linter->commands(0).success_codes(), Contains(result->exit_code))
      << result->std_err;
  nlohmann::json report = nlohmann::json::parse(result->std_out);
  ASSERT_TRUE(report.is_array()) << result->std_out;
  ASSERT_FALSE(report.empty());
  bool saw_unquoted = false;
  for (const nlohmann::json& comment : report) {
    SCOPED_TRACE(comment.dump());
    for (const char* key : {"line", "column", "endLine", "endColumn", "code"}) {
      EXPECT_TRUE(comment.at(key).is_number_integer()) << key;
    }
    EXPECT_TRUE(comment.at("message").is_string());
    EXPECT_THAT(comment.at("level").get<std::string>(),
                ::testing::AnyOf("error", "warning", "info", "style"));
    const nlohmann::json& fix = comment.at("fix");
    ASSERT_TRUE(fix.is_null() || fix.is_object());
    if (fix.is_object()) {
      for (const nlohmann::json& r :
           fix.value("replacements", nlohmann::json::array())) {
        for (const char* key : {"line", "column", "endLine", "endColumn"}) {
          EXPECT_TRUE(r.at(key).is_number_integer()) << key;
        }
        EXPECT_TRUE(r.at("replacement").is_string());
      }
    }
    if (comment.at("code") == 2086) {
      saw_unquoted = true;
      // "$1" follows a tab and "echo ": byte 7, column 14 at tab width 8.
      EXPECT_EQ(comment.at("line"), 2);
      EXPECT_EQ(comment.at("column"), 14);
    }
  }
  EXPECT_TRUE(saw_unquoted);
}

// Without a shell, ShellCheck reports nothing but SC2148 ("cannot tell the
// shell") on start-up files; their commands name it, and a file named like
// an option is read as a file.
TEST(DefaultPluginTest, InstalledShellcheckChecksStartUpFilesAndOddNames) {
  const Plugin plugin = LoadPlugin();
  const LinterDefinition* linter = FindLinter(plugin.merged, "shellcheck");
  ASSERT_NE(linter, nullptr);
  ASSERT_EQ(linter->commands_size(), 3);
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("default-plugin-");
  WriteFile(dir.path() / ".bashrc",
            "if [[ -n $PS1 ]]; then\n  echo $HOME/x\nfi\n");
  WriteFile(dir.path() / ".profile", "export PATH=$HOME/bin:$PATH\n");
  WriteFile(dir.path() / "-x.sh", "#!/bin/sh\necho $1\n");
  const struct {
    int command;
    const char* target;
    int code;  // a finding the run must report
  } cases[] = {{1, ".bashrc", 2086}, {2, ".profile", 0}, {0, "-x.sh", 2086}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<base::ExecutionResult> result =
        RunCommand(linter->commands(c.command).run(), dir.path(), {c.target});
    ASSERT_TRUE(result) << "shellcheck is needed (scripts/setup installs it)";
    EXPECT_THAT(linter->commands(c.command).success_codes(),
                Contains(result->exit_code))
        << result->std_err;
    const nlohmann::json report = nlohmann::json::parse(result->std_out);
    ASSERT_TRUE(report.is_array()) << result->std_out;
    std::vector<int> codes;
    for (const nlohmann::json& comment : report) {
      codes.push_back(comment.at("code").get<int>());
      EXPECT_EQ(comment.at("file"), c.target);
    }
    EXPECT_THAT(codes, ::testing::Not(Contains(2148)));
    if (c.code != 0) {
      EXPECT_THAT(codes, Contains(c.code));
    }
  }
}

TEST(DefaultPluginTest, InstalledClangFormatRewritesEachFileInItsOwnStyle) {
  const Plugin plugin = LoadPlugin();
  const LinterDefinition* linter = FindLinter(plugin.merged, "clang-format");
  ASSERT_NE(linter, nullptr);
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("default-plugin-");
  WriteFile(dir.path() / ".clang-format", "BasedOnStyle: Google\n");
  fs::create_directories(dir.path() / "src");
  fs::create_directories(dir.path() / "lib");
  WriteFile(dir.path() / "lib/.clang-format",
            "BasedOnStyle: LLVM\nIndentWidth: 8\n"
            "AllowShortFunctionsOnASingleLine: None\n");
  WriteFile(dir.path() / "src/main.cc", "int  main( ){return 0;}\n");
  WriteFile(dir.path() / "lib/one.cc", "int one( ){return 1;}\n");

  std::optional<base::ExecutionResult> version =
      RunCommand(linter->version_command().run(), dir.path(), {});
  ASSERT_TRUE(version) << "clang-format is needed (scripts/setup installs it)";
  EXPECT_EQ(version->exit_code, 0);
  EXPECT_FALSE(base::ParseVersion(version->std_out,
                                  linter->version_command().parse_regex())
                   .empty());

  std::optional<base::ExecutionResult> result = RunCommand(
      linter->commands(0).run(), dir.path(), {"src/main.cc", "lib/one.cc"});
  ASSERT_TRUE(result);
  EXPECT_THAT(linter->commands(0).success_codes(), Contains(result->exit_code))
      << result->std_err;
  EXPECT_EQ(ReadText(dir.path() / "src/main.cc"), "int main() { return 0; }\n");
  EXPECT_EQ(ReadText(dir.path() / "lib/one.cc"),
            "int one() {\n        return 1;\n}\n");
}

}  // namespace
}  // namespace torvy::cli::plugins
