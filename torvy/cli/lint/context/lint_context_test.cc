/*
 * Builds lint contexts from a scratch repository's configuration and checks what they hold:
 * linters, selections, thresholds, file size limits, ignore rules and triggers. A test first
 * writes its YAML with WriteConfig, which also drops the loaded application context, so the next
 * use reads the new text. From there it either calls Build, which uses the configuration as
 * merged, or takes a copy of the merged lint section with Lint, edits that message and hands it to
 * BuildFrom, which reaches states the YAML loader might refuse. Error cases run through UserError,
 * which turns a thrown UserException into its text. Because the default plugin adds linters of its
 * own, comparisons by exact content drop the names these tests do not list.
 */
#include "torvy/cli/lint/context/lint_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "torvy/base/exceptions.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/context/trigger.h"

namespace torvy::cli::lint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// alpha lints, beta formats, both does both, gamma is not enabled.
constexpr char kLinters[] = R"(lint:
  definitions:
    - name: alpha
      files: [python]
      direct_configs: [alpha.toml]
      affects_cache: [setup.cfg]
      commands:
        - {name: lint, output: pass_fail, run: alpha, success_codes: [0, 1]}
    - name: beta
      files: [shell]
      hold_the_line: false
      commands:
        - {name: format, output: rewrite, run: beta, success_codes: [0], formatter: true}
    - name: both
      files: [go]
      commands:
        - {name: lint, output: pass_fail, run: a, success_codes: [0, 1]}
        - {name: format, output: rewrite, run: b, success_codes: [0], formatter: true}
    - name: gamma
      files: [yaml]
      commands:
        - {name: lint, output: pass_fail, run: g, success_codes: [0, 1]}
  enabled: [alpha, beta, both]
)";

// The linters these tests define, and two of the default plugin's. Other
// definitions the default plugin brings along are left out of comparisons.
bool Known(const std::string& name) {
  // A linter missing from this list drops out of the filtered comparisons without a failure, so a
  // new test linter that goes through Known has to be added here. "ranged" and "mac" are left out
  // because their test picks linters by name instead.
  static const std::set<std::string> kKnown = {
      "alpha", "beta", "both", "gamma", "delta", "shellcheck", "clang-format"};
  return kKnown.contains(name);
}

// Adds to the shared fixture a way to compare sets of linter pointers, whose iteration order is
// unspecified, by readable text.
class ContextTest : public testing::LintContextTest {
 protected:
  // "name/command" of each linter of `linters`, sorted.
  static std::set<std::string> Names(
      const absl::flat_hash_set<const Linter*>& linters) {
    // Two linters with the same name and command would fold into one entry here, so the size of
    // the result counts distinct pairs, not pointers.
    std::set<std::string> out;
    for (const Linter* linter : linters) {
      out.insert(linter->name() + "/" + linter->command_name());
    }
    return out;
  }
};

// Nothing is filtered in this test, so it pins what a plain configuration produces: linters that
// are not enabled get created as well, and being enabled shows only in EnabledLinterSet.
TEST_F(ContextTest, OneLinterPerCommandOfEveryDefinition) {
  WriteConfig(kLinters);
  auto context = Build();

  std::vector<std::string> keys;
  std::set<std::string> names;
  for (const auto& [name, linter] : context->linters()) {
    // Taken before the Known check, since the threshold count below covers the default plugin's
    // names too. "both" adds two linters to the context but a single name here.
    names.insert(name);
    if (Known(name)) keys.push_back(name + "/" + linter->command_name());
  }
  // The default plugin's definitions are there too, enabled or not; equal
  // names keep the order of their commands.
  EXPECT_THAT(
      keys, ElementsAre("alpha/lint", "beta/format", "both/lint", "both/format",
                        "clang-format/format", "gamma/lint", "shellcheck/lint",
                        "shellcheck/lint-bash-dotfile",
                        "shellcheck/lint-sh-dotfile"));
  // The set holds pointers, so equal sizes mean that each entry of linters() is a separate object
  // and that none was left out.
  EXPECT_EQ(context->AllLinterSet().size(), context->linters().size());
  EXPECT_THAT(Names(context->EnabledLinterSet()),
              UnorderedElementsAre("alpha/lint", "beta/format", "both/lint",
                                   "both/format"));

  // "torvy" stands for the built-in issues and is present though no definition has that name. beta
  // is absent because its definition sets hold_the_line to false.
  EXPECT_TRUE(context->hold_the_line_linters().contains("torvy"));
  EXPECT_TRUE(context->hold_the_line_linters().contains("alpha"));
  EXPECT_FALSE(context->hold_the_line_linters().contains("beta"));

  // kLinters has no threshold section, so this is the level a linter gets when nothing is
  // configured for it.
  for (const auto& [name, level] : context->thresholds()) {
    EXPECT_EQ(level, Level::kLow) << name;
  }
  EXPECT_EQ(context->thresholds().size(), names.size() + 1);  // and torvy

  // Each configuration file in the root and in both settings directories.
  for (const char* path :
       {"alpha.toml", ".torvy/configs/alpha.toml", ".torvy/config/alpha.toml",
        "setup.cfg", ".torvy/config/setup.cfg", ".shellcheckrc"}) {
    // alpha.toml comes from direct_configs and setup.cfg from affects_cache, so both lists feed
    // the paths. .shellcheckrc is expected although shellcheck is not enabled.
    EXPECT_TRUE(context->config_file_paths().contains(path)) << path;
  }
  EXPECT_EQ(context->root().path(), repo_);
}

TEST_F(ContextTest, EmptyLintSection) {
  WriteConfig("");
  // A default-constructed message is needed to get a context without linters: going through Build
  // would bring in the default plugin's definitions even for a bare torvy.yaml.
  auto context = BuildFrom(proto::v1::LintConfig());
  EXPECT_THAT(context->linters(), IsEmpty());
  EXPECT_THAT(context->EnabledLinterSet(), IsEmpty());
  // The entry for the built-in issues does not depend on a definition, so it is what remains when
  // there are none.
  EXPECT_EQ(context->thresholds().size(), 1u);
  EXPECT_EQ(context->thresholds().at("torvy"), Level::kLow);
  EXPECT_THAT(context->hold_the_line_linters(), ElementsAre("torvy"));
}

TEST_F(ContextTest, FilterSelectsLintersAndCodes) {
  WriteConfig(kLinters);
  using Mode = CodeSelection::Mode;
  // What the selection should say for one linter. kExcept with no codes means the whole linter;
  // kExcept with codes means all but those; kOnly means just the listed codes.
  struct Expected {
    Mode mode;
    std::set<std::string> codes;
  };
  const std::map<std::string, Expected> kEverything = {
      {"alpha", {Mode::kExcept, {}}}, {"beta", {Mode::kExcept, {}}},
      {"both", {Mode::kExcept, {}}},  {"clang-format", {Mode::kExcept, {}}},
      {"gamma", {Mode::kExcept, {}}}, {"shellcheck", {Mode::kExcept, {}}}};
  auto everything_but = [&](const std::string& name) {
    auto out = kEverything;
    out.erase(name);
    return out;
  };
  // A nullopt filter stands for no --filter at all. Entries are split at commas and then at the
  // first slash only, so "alpha/x,alpha/y/z" gives alpha the codes "x" and "y/z", the second
  // keeping its own slash.
  struct Case {
    std::optional<std::string> filter;
    bool formatters_only;
    std::map<std::string, Expected> selected;
  } cases[] = {
      {std::nullopt, false, kEverything},
      // Only linters with a format command, disabled ones too.
      {std::nullopt,
       true,
       {{"beta", {Mode::kExcept, {}}},
        {"both", {Mode::kExcept, {}}},
        {"clang-format", {Mode::kExcept, {}}}}},
      {"alpha", false, {{"alpha", {Mode::kExcept, {}}}}},
      {"alpha/x,alpha/y/z", false, {{"alpha", {Mode::kOnly, {"x", "y/z"}}}}},
      {"-alpha", false, everything_but("alpha")},
      {"-alpha/semi", false,
       [&] {
         // Excluding a code keeps the linter selected: alpha stays in the map and only "semi" is
         // taken away from it, unlike "-alpha", which removes the entry.
         auto out = kEverything;
         out["alpha"] = {Mode::kExcept, {"semi"}};
         return out;
       }()},
      // An excluded code puts its linter in.
      {"alpha,-both/x",
       false,
       {{"alpha", {Mode::kExcept, {}}}, {"both", {Mode::kExcept, {"x"}}}}},
      {"beta", true, {{"beta", {Mode::kExcept, {}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(none)"));
    auto context = Build(c.filter, c.formatters_only);
    std::map<std::string, Expected> selected;
    for (const auto& [name, codes] : context->selection().linters) {
      if (!Known(name)) continue;
      // The codes go into an ordered set so that the comparison does not depend on the order in
      // which the selection holds them.
      selected[name] = {codes.mode, std::set<std::string>(codes.codes.begin(),
                                                          codes.codes.end())};
    }
    // The loop below walks only the expected names and would miss a linter selected by mistake.
    // Equal sizes together with each expected name being present prove that both maps have the
    // same keys.
    ASSERT_EQ(selected.size(), c.selected.size());
    for (const auto& [name, expected] : c.selected) {
      // This has to stop the test rather than just record a failure: operator[] below would insert
      // a default entry for a missing name and compare against that.
      ASSERT_TRUE(selected.contains(name)) << name;
      EXPECT_EQ(selected[name].mode, expected.mode) << name;
      EXPECT_EQ(selected[name].codes, expected.codes) << name;
    }
  }

  // The enabled set is the selection's, of enabled linters, of its kinds.
  EXPECT_THAT(Names(Build("-alpha")->EnabledLinterSet()),
              UnorderedElementsAre("beta/format", "both/lint", "both/format"));
  EXPECT_THAT(Names(Build(std::nullopt, true)->EnabledLinterSet()),
              UnorderedElementsAre("beta/format", "both/format"));
}

TEST_F(ContextTest, FilterErrors) {
  WriteConfig(kLinters);
  // Messages are compared whole, which pins their wording, the singular and plural forms and the
  // order of the checks. Names are reported once each and sorted, so "foo,bar,foo" becomes
  // 'bar,foo'. "alpha," is refused for the piece after its comma.
  struct Case {
    std::string filter;
    bool formatters_only;
    std::string message;
  } cases[] = {
      {"torvy", false,
       "[--filter] 'torvy' is not a valid linter filter; you may not filter "
       "built-in issues"},
      // Built-in issues are reported before unsupported names.
      {"foo,torvy", false,
       "[--filter] 'torvy' is not a valid linter filter; you may not filter "
       "built-in issues"},
      {"foo", false, "[--filter] 'foo' is not a supported linter"},
      {"foo,bar,foo", false, "[--filter] 'bar,foo' are not supported linters"},
      {"", false, "[--filter] '' is not a supported linter"},
      {"alpha,", false, "[--filter] '' is not a supported linter"},
      {"alpha", true, "[--filter] 'alpha' is not a formatter"},
      {"alpha,gamma", true, "[--filter] 'alpha,gamma' are not formatters"},
      {"gamma", false, "[--filter] 'gamma' is not enabled"},
      {"gamma,shellcheck", false,
       "[--filter] 'gamma,shellcheck' are not enabled"},
      {"alpha,-beta", false,
       "[--filter] cannot contain a mix of linters to include and exclude"},
      {"alpha,alpha/semi", false,
       "[--filter] 'alpha' appears in both a linter and linter/code filter"},
      {"alpha,alpha/semi,both,-both/x", false,
       "[--filter] 'alpha,both' appear in both a linter and linter/code "
       "filter"},
      {"alpha/semi,-alpha/quotes", false,
       "[--filter] 'alpha' cannot contain a mix of codes to include and "
       "exclude"},
      {"beta/x", false,
       "[--filter] 'beta' is a formatter and does not have linter codes"},
      {"beta/x,clang-format/y", false,
       // clang-format is not enabled, which is reported first.
       "[--filter] 'clang-format' is not enabled"},
      // "both" has a lint command, so codes are fine for it.
      {"both/x,beta/y", false,
       "[--filter] 'beta' is a formatter and does not have linter codes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // A filter that is accepted by mistake fails here as well, because UserError then returns an
    // empty text and each case expects a message. Exceptions of other types pass through it and
    // fail the test.
    EXPECT_EQ(UserError([&] { Build(c.filter, c.formatters_only); }),
              c.message);
  }
}

TEST_F(ContextTest, FilterIgnoredWithoutRepositoryContext) {
  // The bracket is left open on purpose: the file is not valid YAML, so there is no repository
  // configuration against which a filter could be checked.
  WriteConfig("lint: [unclosed\n");
  std::unique_ptr<LintContext> context;
  // "nope" would be rejected as an unsupported linter if the configuration had loaded. The pointer
  // is declared outside the macro so that the context built inside it can be examined afterwards.
  ASSERT_NO_THROW(context = Build("nope"));
  // The selection has one entry per linter name while Names has one per name and command, so the
  // counts agree when no name has several commands, which includes a context without linters.
  EXPECT_EQ(context->selection().linters.size(),
            Names(context->AllLinterSet()).size());
}

TEST_F(ContextTest, Thresholds) {
  // kLinters ends with the line of its "enabled" key, so text indented by two spaces can be
  // appended to it and becomes a further key of the lint section.
  WriteConfig(std::string(kLinters) + R"(  threshold:
    - {linters: [ALL], level: high}
    - {linters: [alpha], level: medium}
    - {linters: [torvy, beta], level: none}
)");
  auto context = Build();
  // A level given to a named linter replaces the one from ALL: alpha goes from high to medium and
  // beta to none. gamma and shellcheck are named nowhere and keep high, though neither is enabled.
  EXPECT_EQ(context->thresholds().at("alpha"), Level::kMedium);
  EXPECT_EQ(context->thresholds().at("beta"), Level::kNone);
  EXPECT_EQ(context->thresholds().at("torvy"), Level::kNone);
  EXPECT_EQ(context->thresholds().at("gamma"), Level::kHigh);
  EXPECT_EQ(context->thresholds().at("shellcheck"), Level::kHigh);

  // The loader refuses this too; the context must not rely on it.
  proto::v1::LintConfig lint = Lint();
  // The known name comes first, so the check has to look at each linter of the entry and not just
  // at the first.
  auto* threshold = lint.add_threshold();
  threshold->add_linters("alpha");
  threshold->add_linters("nope");
  EXPECT_EQ(UserError([&] { BuildFrom(lint); }),
            "Threshold set for unknown linter nope");
}

TEST_F(ContextTest, CommandsSkippedByVersionAndPlatform) {
  WriteConfig(R"(lint:
  definitions:
    - name: ranged
      files: [python]
      commands:
        - {name: old, output: pass_fail, run: a, success_codes: [0, 1], version: "<2.0.0"}
        - {name: new, output: pass_fail, run: a, success_codes: [0, 1], version: ">=2.0.0"}
        - {name: any, output: pass_fail, run: a, success_codes: [0, 1]}
    - name: mac
      files: [python]
      commands:
        - {name: only, output: pass_fail, run: a, success_codes: [0, 1], platforms: [macos]}
        - {name: linux, output: pass_fail, run: a, success_codes: [0, 1], platforms: [macos, linux]}
)");
  // The version is the one set on the "ranged" definition, and decides which of its commands
  // exist. 2.0.0-rc.1 is a prerelease and sorts before 2.0.0, so "<2.0.0" takes it and ">=2.0.0"
  // does not.
  struct Case {
    std::string version;
    std::set<std::string> commands;
  } cases[] = {
      {"1.2.3", {"ranged/old", "ranged/any"}},
      {"2.0.0-rc.1", {"ranged/old", "ranged/any"}},
      {"2.1.0", {"ranged/new", "ranged/any"}},
      // Not a semantic version: no range applies.
      {"latest", {"ranged/old", "ranged/new", "ranged/any"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // A fresh copy for each round, so the version set in one case does not carry over into the
    // next.
    proto::v1::LintConfig lint = Lint();
    for (auto& definition : *lint.mutable_definitions()) {
      if (definition.name() == "ranged") definition.set_version(c.version);
    }
    auto context = BuildFrom(lint);
    std::set<std::string> commands;
    for (const auto& [name, linter] : context->linters()) {
      if (name == "ranged")
        commands.insert(name + "/" + linter->command_name());
    }
    EXPECT_EQ(commands, c.commands);
    // These two expectations assume a Linux host: a command listing just macos is not created
    // there, while one that lists linux among its platforms is.
    EXPECT_EQ(Find(*context, "mac", "only"), nullptr);
    EXPECT_NE(Find(*context, "mac", "linux"), nullptr);
  }

  proto::v1::LintConfig lint = Lint();
  for (auto& definition : *lint.mutable_definitions()) {
    if (definition.name() != "ranged") continue;
    // The version must be a semantic one for this to test the range, since a version such as
    // "latest" leaves ranges unapplied. "~1.0.0" is then refused with std::invalid_argument, which
    // UserError would not catch, hence EXPECT_THROW.
    definition.set_version("1.0.0");
    definition.mutable_commands(0)->set_version("~1.0.0");
  }
  EXPECT_THROW(BuildFrom(lint), std::invalid_argument);

  // A threshold for a linter none of whose commands was created.
  lint = Lint();
  lint.add_threshold()->add_linters("mac");
  for (auto& definition : *lint.mutable_definitions()) {
    // Removes the command that lists linux and leaves the one for macos. The definition of "mac"
    // still exists, but no linter comes from it, and thresholds are checked against the linters
    // created.
    if (definition.name() == "mac") definition.mutable_commands()->RemoveLast();
  }
  EXPECT_EQ(UserError([&] { BuildFrom(lint); }),
            "Threshold set for unknown linter mac");
}

TEST_F(ContextTest, FirstDefinitionOfANameWins) {
  WriteConfig(kLinters);
  const proto::v1::LintConfig merged = Lint();
  // A second copy is needed because the loop adds definitions: appending to the list being walked
  // could invalidate its iterators.
  proto::v1::LintConfig lint = merged;
  for (const auto& definition : merged.definitions()) {
    if (definition.name() != "both") continue;
    // Same name again: a command it already has is not added twice, a new
    // one is.
    auto* again = lint.add_definitions();
    *again = definition;
    // This change must not show up: "lint" exists from the first definition, so "lint:a" stays.
    // The second command is renamed but keeps its run value, so it arrives as a new command,
    // "extra:b".
    again->mutable_commands(0)->set_run("second");
    again->mutable_commands(1)->set_name("extra");
  }
  auto context = BuildFrom(lint);
  std::vector<std::string> both;
  // Entries with equal keys keep their insertion order, so the result also shows that the added
  // command comes after the two from the first definition.
  auto [begin, end] = context->linters().equal_range("both");
  for (auto it = begin; it != end; ++it) {
    both.push_back(it->second->command_name() + ":" +
                   it->second->command().run);
  }
  EXPECT_THAT(both, ElementsAre("lint:a", "format:b", "extra:b"));
}

TEST_F(ContextTest, MaximumFileSizeDefaults) {
  WriteConfig(kLinters);
  // Zero counts as not configured and gives the built-in 4194304; 1000 is taken as it is.
  for (uint64_t configured : {uint64_t{0}, uint64_t{1000}}) {
    proto::v1::LintConfig lint = Lint();
    lint.set_default_max_file_size(configured);
    auto context = BuildFrom(lint);
    // gamma is not enabled, so only the context gives it a limit.
    const Linter* gamma = Find(*context, "gamma");
    ASSERT_NE(gamma, nullptr);
    const uint64_t expected = configured == 0 ? 4194304 : configured;
    EXPECT_EQ(gamma->command().max_file_size, expected);
    // The linter's own command and the definition it refers to must agree, so the default has to
    // reach both.
    EXPECT_EQ(gamma->definition().commands[0].max_file_size, expected);
  }
}

// The merged definition `name`.
proto::v1::LinterDefinition& Definition(proto::v1::LintConfig& lint,
                                        const std::string& name) {
  // The reference points into `lint` itself, so a change made through it is a change to the
  // message the caller then builds from.
  for (auto& definition : *lint.mutable_definitions()) {
    if (definition.name() == name) return definition;
  }
  // A mistyped name fails the test instead of leaving the message unedited. The edits run outside
  // UserError, so the exception is not swallowed there.
  throw std::out_of_range(name);
}

TEST_F(ContextTest, ConfigurationErrors) {
  WriteConfig(kLinters);
  // Each edit breaks one reference in a configuration that is otherwise accepted, and the message
  // must name the culprit. The download case uses gamma, which shows that definitions are checked
  // even when not enabled.
  struct Case {
    std::string name;
    std::function<void(proto::v1::LintConfig&)> edit;
    std::string message;
  } cases[] = {
      {"inherit",
       [](auto& lint) {
         auto* type = lint.add_files();
         type->set_name("mine");
         // "python" is a known type, so the error has to come from the second name.
         type->add_inherit("python");
         type->add_inherit("nothing");
       },
       "Unknown inherited file type 'nothing'"},
      {"definition files",
       [](auto& lint) { Definition(lint, "alpha").add_files("nothing"); },
       "alpha linter references the file type nothing, which doesn't exist"},
      {"command files",
       [](auto& lint) {
         Definition(lint, "alpha").mutable_commands(0)->add_files("nope");
       },
       "alpha linter references the file type nope, which doesn't exist"},
      {"comments",
       [](auto& lint) {
         auto* type = lint.add_files();
         type->set_name("mine");
         type->add_comments("hash");
         type->add_comments("nothing");
       },
       "'mine' file configuration references the comment format 'nothing', "
       "which doesn't exist"},
      {"cycle",
       [](auto& lint) {
         // a inherits b, b inherits c and c inherits b again. The message starts at b because a
         // merely leads into the cycle and is not part of it.
         for (auto [name, parent] :
              {std::pair{"a", "b"}, {"b", "c"}, {"c", "b"}}) {
           auto* type = lint.add_files();
           type->set_name(name);
           type->add_inherit(parent);
         }
       },
       "File types inherit each other in a cycle: b -> c -> b"},
      {"self cycle",
       [](auto& lint) {
         auto* type = lint.add_files();
         type->set_name("self");
         type->add_inherit("self");
       },
       "File types inherit each other in a cycle: self -> self"},
      {"trigger",
       [](auto& lint) {
         auto* trigger = lint.add_triggers();
         trigger->add_linters("alpha");
         trigger->add_linters("nothing");
         trigger->add_paths("src");
         trigger->add_targets("src");
       },
       "Triggered linter 'nothing' does not exist"},
      {"ignore",
       [](auto& lint) {
         auto* ignore = lint.add_ignore();
         ignore->add_linters("nothing");
         ignore->add_paths("build");
       },
       "Unable to ignore linter 'nothing': No such linter"},
      {"download",
       [](auto& lint) { Definition(lint, "gamma").set_download("nothing"); },
       "Linter gamma: Unable to find download nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case: with a shared message the first error would still be there and
    // hide the later ones.
    proto::v1::LintConfig lint = Lint();
    c.edit(lint);
    EXPECT_EQ(UserError([&] { BuildFrom(lint); }), c.message);
  }
}

TEST_F(ContextTest, IgnoreRules) {
  // The loader wants ignored paths to exist.
  for (const char* dir : {"build", "vendor/keep", "ci_only", "secure"}) {
    std::filesystem::create_directories(repo_ / dir);
  }
  WriteConfig(std::string(kLinters) + R"(  ignore:
    - {linters: [alpha], paths: [build, "!vendor/keep", "*.gen.go"]}
    - {linters: [both], paths: [ci_only], when: [ci]}
    - {linters: [ALL], paths: [secure], security: false}
)");
  proto::v1::LintConfig lint = Lint();
  // both's lint command is a security command.
  for (auto& definition : *lint.mutable_definitions()) {
    if (definition.name() == "both") {
      definition.mutable_commands(0)->set_is_security(true);
    }
  }
  // Constructed directly because BuildFrom passes neither a session type nor extra ignored paths.
  // The path "extra" becomes a rule of its own behind the three configured ones, so its index is
  // 3.
  auto context = std::make_unique<LintContext>(
      App(), App().GetTorvyContext(), lint, nullptr, SessionType::kCli,
      std::nullopt, false, std::vector<std::string>{"extra"});
  const Linter* alpha = Find(*context, "alpha");
  // Renders each matching rule as "linter/command negated index", where the index is the position
  // of the ignore entry. "alpha/lint 1 0" is thus a match of a "!" pattern in the first entry.
  auto rules = [&](const std::string& path) {
    std::set<std::string> out;
    for (const IgnoreRule* rule : context->ignore_triggers().Match(path)) {
      if (!Known(rule->linter->name())) continue;
      out.insert(fmt::format("{}/{} {} {}", rule->linter->name(),
                             rule->linter->command_name(), rule->negated,
                             rule->rule_index));
    }
    return out;
  };
  using Rules = std::set<std::string>;
  EXPECT_EQ(rules("build"), Rules{"alpha/lint 0 0"});
  EXPECT_EQ(rules("build/x/y.c"), Rules{"alpha/lint 0 0"});
  // A plain path covers itself and what lies below it, but matches whole path components, so a
  // shared prefix is not enough.
  EXPECT_EQ(rules("buildx"), Rules{});
  // A negated pattern is still returned as a match. Match does not settle whether the path is
  // ignored; its caller has to take the negated value into account.
  EXPECT_EQ(rules("vendor/keep/a"), Rules{"alpha/lint 1 0"});
  // Given as a path, the text with its leading "!" matches too, and then counts as an ordinary
  // rule, not a negated one.
  EXPECT_EQ(rules("!vendor/keep"), Rules{"alpha/lint 0 0"});
  // Globs are anchored at the root.
  EXPECT_EQ(rules("a.gen.go"), Rules{"alpha/lint 0 0"});
  EXPECT_EQ(rules("sub/a.gen.go"), Rules{});
  // Only in CI sessions.
  EXPECT_EQ(rules("ci_only"), Rules{});
  // Every command but the security one.
  EXPECT_EQ(rules("secure/x"),
            (Rules{"alpha/lint 0 2", "beta/format 0 2", "both/format 0 2",
                   "clang-format/format 0 2", "gamma/lint 0 2",
                   "shellcheck/lint 0 2", "shellcheck/lint-bash-dotfile 0 2",
                   "shellcheck/lint-sh-dotfile 0 2"}));
  // The session's own paths ignore every command, security included.
  EXPECT_EQ(context->ignore_triggers().Match("extra/f").size(),
            context->linters().size());
  EXPECT_TRUE(rules("extra/f").contains("both/lint 0 3"));
  EXPECT_NE(alpha, nullptr);

  // The same message in a CI session, where the entry with `when: [ci]` takes effect. That entry
  // leaves `security` alone, so both's security command is ignored along with its formatter.
  auto ci = std::make_unique<LintContext>(
      App(), App().GetTorvyContext(), lint, nullptr, SessionType::kCi,
      std::nullopt, false, std::vector<std::string>{});
  std::set<std::string> ci_rules;
  for (const IgnoreRule* rule : ci->ignore_triggers().Match("ci_only")) {
    ci_rules.insert(rule->linter->name() + "/" + rule->linter->command_name());
  }
  EXPECT_EQ(ci_rules, (std::set<std::string>{"both/lint", "both/format"}));
}

TEST_F(ContextTest, FileTypeAndConfiguredTriggers) {
  // delta joins the definitions: a second `definitions` key is an error.
  std::string linters = kLinters;
  // Places delta at the end of the definitions list, just before the "enabled" key. If that key
  // were missing, find would return npos and insert would throw.
  linters.insert(linters.find("  enabled:"), R"(    - name: delta
      files: [outer]
      commands:
        - {name: lint, output: pass_fail, run: d, success_codes: [0, 1]}
)");
  WriteConfig(linters + R"(  files:
    - {name: outer, extensions: [out], inherit: [middle]}
    - {name: middle, filenames: [a+b.txt], inherit: [inner]}
    - {name: inner, regexes: ['^deep/.*\.in$'], shebangs: [ALL]}
  triggers:
    - linters: [alpha, both]
      paths: [src, "docs/*.md"]
      regexes: ['^tools/.*\.cfg$', '(']
      files: [Makefile]
      targets: [lib, app]
)");
  // Has to exist before the context is built, as the unusable regex "(" is logged during
  // construction. It is skipped there, and the trigger's other patterns still work, as the paths
  // below show.
  base::LogCapture log;
  auto context = Build();
  EXPECT_THAT(log.text(), HasSubstr("Failed to add regex"));

  // "file group name:linter/command" of every entry matching `path`.
  auto matches = [&](const std::string& path) {
    // A multiset, so that a target produced twice for one path shows up as a difference.
    std::multiset<std::string> out;
    for (const TriggerEntry* entry : context->file_triggers().Match(path)) {
      // Created per entry because AppendTargets adds to the vector; a shared one would count the
      // targets of earlier entries again.
      std::vector<TargetToLint> targets;
      entry->trigger->AppendTargets(targets, context->root(), path,
                                    entry->file_group_name);
      for (const TargetToLint& target : targets) {
        if (!Known(target.linter->name())) continue;
        out.insert(fmt::format(
            "{}:{}/{}:{}", target.trigger_name, target.linter->name(),
            target.linter->command_name(), target.target.string()));
      }
    }
    return out;
  };
  using Matches = std::multiset<std::string>;
  EXPECT_EQ(matches("pkg/a.py"), Matches{"python:alpha/lint:pkg/a.py"});
  EXPECT_EQ(matches("x.go"),
            (Matches{"go:both/lint:x.go", "go:both/format:x.go"}));
  // Inherited types file their patterns under their own names.
  EXPECT_EQ(matches("a.out"), Matches{"outer:delta/lint:a.out"});
  EXPECT_EQ(matches("q/a+b.txt"), Matches{"middle:delta/lint:q/a+b.txt"});
  // File names are matched literally. Read as a regular expression, "a+b.txt" would accept
  // "aab.txt".
  EXPECT_EQ(matches("q/aab.txt"), Matches{});
  EXPECT_EQ(matches("deep/x.in"), Matches{"inner:delta/lint:deep/x.in"});

  // A configured trigger yields its own targets instead of the path that set it off: three
  // commands (alpha's one and both's two) times two targets make six entries.
  const Matches custom = {"custom:alpha/lint:lib",  "custom:alpha/lint:app",
                          "custom:both/lint:lib",   "custom:both/lint:app",
                          "custom:both/format:lib", "custom:both/format:app"};
  // The paths reach the trigger in different ways: the directory itself, something below it, the
  // glob, the regex, and a file name found in a subdirectory.
  for (const char* path :
       {"src", "src/x/y", "docs/a.md", "tools/a.cfg", "sub/Makefile"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(matches(path), custom);
  }
  EXPECT_EQ(matches("srcx"), Matches{});
  EXPECT_EQ(matches("sub/docs/a.md"), Matches{});

  std::vector<std::string> shebangs;
  for (const auto* entry :
       context->shebang_triggers().Match("#!/usr/bin/env python3 -u")) {
    std::vector<TargetToLint> targets;
    entry->second->AppendTargets(targets, context->root(), "bin/tool",
                                 entry->first);
    // The index below needs at least one target, and exactly one is expected because each type
    // matched here should lead to a single command.
    ASSERT_EQ(targets.size(), 1u);
    if (!Known(targets[0].linter->name())) continue;
    shebangs.push_back(entry->first + ":" + targets[0].linter->name());
  }
  // python3 through alpha's python type, and delta's inherited "ALL".
  EXPECT_THAT(shebangs, ElementsAre("python:alpha", "inner:delta"));
}

}  // namespace
}  // namespace torvy::cli::lint
