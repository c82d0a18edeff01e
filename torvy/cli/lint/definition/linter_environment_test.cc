/*
 * Checks BuildEnvironment against one fixed session, which feeds both the `base` argument and the
 * resolver's env.NAME answers, so the two cannot disagree. The table of cases compares whole
 * environments, so a leaked variable fails as surely as a missing one. Two separate tests cover
 * tools, which bring a resolver of their own, and a template key that nothing answers.
 */
#include "torvy/cli/lint/definition/linter_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace torvy::cli::lint {
namespace {

using Env = std::map<std::string, std::string>;

// SECRET shows whether the whole session was inherited. GOPATH has the same name as an entry of
// NodeRuntime, so a case can tell the session's /home/u/go from the runtime's /rt/gopath.
const base::ProcessEnvironment& Session() {
  static const base::ProcessEnvironment env{"PATH=/usr/bin:/bin",
                                            "HOME=/home/u", "SECRET=hunter2",
                                            "GOPATH=/home/u/go"};
  return env;
}

// Answers env.NAME from Session() and gives workspace and runtime fixed texts, so
// ${runtime}/gopath becomes /rt/gopath. UnknownKeyThrowsUnlessOptional relies on `nope` not being
// among the keys.
base::TemplateResolver RunResolver() {
  base::TemplateResolver resolver;
  resolver.Add(base::GetInheritedEnvironmentReplacer({}, Session().entries()));
  resolver.AddReplacements({{"workspace", "/ws"}, {"runtime", "/rt"}});
  return resolver;
}

// Makes the comparison independent of the order of entries. emplace keeps the first of two entries
// with one name, so a duplicate would not show up here.
Env ToMap(const base::ProcessEnvironment& env) {
  Env out;
  for (const std::string& entry : env.entries()) {
    out.emplace(base::EnvEntryName(entry), base::EnvEntryValue(entry));
  }
  return out;
}

// `system` changes the outcome of the linter entries alone: GOPATH comes out as /rt/gopath when it
// is false and as /home/u/go when it is true, while RT is /rt in both.
RuntimeEntries NodeRuntime(bool system) {
  return RuntimeEntries{
      .linter_environment = {{.name = "GOPATH", .value = "${runtime}/gopath"}},
      .runtime_environment = {{.name = "RT", .value = "${runtime}"}},
      .system = system};
}

struct EnvironmentCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  LinterEnvironmentSpec spec;
  std::optional<RuntimeEntries> runtime;
  bool parser = false;
  Env want;
};

class BuildEnvironmentTest : public ::testing::TestWithParam<EnvironmentCase> {
};

TEST_P(BuildEnvironmentTest, Composes) {
  const EnvironmentCase& c = GetParam();
  base::TemplateResolver resolver = RunResolver();
  EXPECT_EQ(
      ToMap(BuildEnvironment(c.spec, Session(), resolver, c.runtime, c.parser)),
      c.want);
}

const std::vector<base::EnvsEntry> kFoo = {{.name = "FOO", .value = "bar"}};

// The cases cover three starting points: the session's PATH alone, the whole session, and an empty
// PATH. An empty PATH is still an entry, so the hermetic cases expect it in the map instead of
// expecting no PATH.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildEnvironmentTest,
    ::testing::Values(
        // The session's PATH and HOME, never its other variables.
        EnvironmentCase{
            "System",
            {.version = "SYSTEM", .environment = kFoo},
            std::nullopt,
            false,
            {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}, {"FOO", "bar"}}},
        EnvironmentCase{"UnversionedPackageInheritsAll",
                        {.version = "", .environment = kFoo},
                        std::nullopt,
                        false,
                        {{"PATH", "/usr/bin:/bin"},
                         {"HOME", "/home/u"},
                         {"SECRET", "hunter2"},
                         {"GOPATH", "/home/u/go"},
                         {"FOO", "bar"}}},
        EnvironmentCase{"PinnedHermeticStartsEmpty",
                        {.version = "1.2.3", .environment = kFoo},
                        std::nullopt,
                        false,
                        {{"PATH", ""}, {"HOME", "/home/u"}, {"FOO", "bar"}}},
        EnvironmentCase{"PlainRuntimeLinterIsHermetic",
                        {.version = "", .plain_runtime_linter = true},
                        NodeRuntime(false),
                        false,
                        {{"PATH", ""},
                         {"HOME", "/home/u"},
                         {"GOPATH", "/rt/gopath"},
                         {"RT", "/rt"}}},
        // A system runtime passes the session's own value through.
        EnvironmentCase{"SystemRuntimePassesThrough",
                        {.version = "1.0"},
                        NodeRuntime(true),
                        false,
                        {{"PATH", ""},
                         {"HOME", "/home/u"},
                         {"GOPATH", "/home/u/go"},
                         {"RT", "/rt"}}},
        EnvironmentCase{
            "NodeModules",
            {.version = "1.0", .node_modules_runtime = RuntimeEntries{}},
            std::nullopt,
            false,
            {{"PATH", "/ws/node_modules/.bin"},
             {"HOME", "/home/u"},
             {"NODE_PATH", "/ws/node_modules"}}},
        EnvironmentCase{
            "ParserGetsSessionPath",
            {.version = "1.0", .node_modules_runtime = RuntimeEntries{}},
            std::nullopt,
            true,
            {{"PATH", "/usr/bin:/bin"}, {"HOME", "/home/u"}}},
        EnvironmentCase{
            "GitBashEntries",
            {.version = "1.0",
             .git_bash = RuntimeEntries{.linter_environment =
                                            {{.name = "SHELLDIR",
                                              .value = "${runtime}/bash"}}}},
            std::nullopt,
            false,
            {{"PATH", ""}, {"HOME", "/home/u"}, {"SHELLDIR", "/rt/bash"}}}),
    [](const auto& info) { return info.param.name; });

// Both the tool and the definition set A; B is set by the tool alone and shows that its other
// entries survive the override.
TEST(BuildEnvironment, DefinitionEntryOverridesToolEntry) {
  LinterEnvironmentSpec spec{.version = "1.0",
                             .environment = {{.name = "A", .value = "def"}}};
  ToolEntries tool;
  // The run's resolver does not know the key `tool`, so /tools/x/b can come only from resolving B
  // with the tool's own.
  tool.resolver.AddReplacements({{"tool", "/tools/x"}});
  tool.environment = {{.name = "A", .value = "${tool}"},
                      {.name = "B", .value = "${tool}/b"}};
  spec.tools.push_back(std::move(tool));
  base::TemplateResolver resolver = RunResolver();
  Env env = ToMap(BuildEnvironment(spec, Session(), resolver, {}, false));
  EXPECT_EQ(env["A"], "def");
  EXPECT_EQ(env["B"], "/tools/x/b");
}

TEST(BuildEnvironment, UnknownKeyThrowsUnlessOptional) {
  base::TemplateResolver resolver = RunResolver();
  LinterEnvironmentSpec spec{
      .version = "1.0", .environment = {{.name = "X", .value = "${nope}"}}};
  EXPECT_THROW(BuildEnvironment(spec, Session(), resolver, {}, false),
               base::UnknownTokensException);
  // The rest of the spec stays as it was, so this flag alone turns the exception into a left-out
  // X.
  spec.environment[0].optional = true;
  EXPECT_FALSE(ToMap(BuildEnvironment(spec, Session(), resolver, {}, false))
                   .contains("X"));
}

}  // namespace
}  // namespace torvy::cli::lint
