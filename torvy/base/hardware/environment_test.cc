/*
 * Checks how records are converted, merged and resolved, comparing whole environments as ordered
 * "NAME=VALUE" lists. MakeResolver stands in for the callers' set-up and takes the inherited
 * variables as an argument, so no test depends on the real environment. Two environments are
 * therefore in play: the inherited one behind "${env.NAME}", and the child's one that is being
 * built. The log fixture swaps the default logger for one that writes to a string, because a
 * skipped optional record is otherwise visible only by its absence.
 */
#include "torvy/base/hardware/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>
#include <string>
#include <vector>

#include "torvy/proto/v1/machine.pb.h"

namespace torvy::base {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Entries = std::vector<std::string>;  // "NAME=VALUE", in order

// Value and List build records with just one of the two template fields filled, so a case that
// needs both spells out the EnvsEntry.
EnvsEntry Value(std::string name, std::string value, bool optional = false) {
  return EnvsEntry{std::move(name), std::move(value), {}, optional};
}

EnvsEntry List(std::string name, std::vector<std::string> list,
               bool optional = false) {
  return EnvsEntry{std::move(name), "", std::move(list), optional};
}

// Sets the entries one by one in the given order, which the comparisons against Dump rely on.
ProcessEnvironment MakeEnv(const Entries& entries) {
  ProcessEnvironment env;
  for (const std::string& entry : entries) {
    env.Set(EnvEntryName(entry), EnvEntryValue(entry));
  }
  return env;
}

Entries Dump(const ProcessEnvironment& env) { return env.entries(); }

// The usual set-up of callers: the inherited environment first, then
// configured tokens (x = /t), then one that is not available yet.
TemplateResolver MakeResolver(const Entries& inherited) {
  TemplateResolver resolver;
  resolver.Add(GetInheritedEnvironmentReplacer({}, inherited));
  resolver.AddReplacements({{"x", "/t"}});
  resolver.Add([](std::string_view token) -> ReplacerAnswer {
    // The two answers differ in effect: kUnavailable makes the resolver yield nothing, so the
    // value or item is left out without an error, whereas a token that no replacer knows raises
    // UnknownTokensException.
    if (token == "later") return ReplacerResult::kUnavailable;
    return ReplacerResult::kNotFound;
  });
  return resolver;
}

TEST(ResolveEnvironmentTest, EvaluatesRecordsInOrder) {
  struct Case {
    const char* name;
    std::vector<EnvsEntry> records;
    Entries inherited;
    Entries env;
    bool keep_references;
    Entries expected;
  };
  // The inherited reference is listed last here, but its place does not matter: it is appended
  // behind the variable's current value wherever it stands in the list.
  const std::vector<std::string> path_items = {"${x}/bin", "${env.PATH}"};
  // In each case `inherited` feeds the "${env.NAME}" tokens and `env` is the child's environment
  // before the call. They often hold different values for one name, so the expected result shows
  // which of the two was used.
  const Case cases[] = {
      {"configured items, then env PATH, then inherited PATH",
       {List("PATH", path_items)},
       {"PATH=/usr/bin"},
       {"PATH=/a"},
       false,
       {"PATH=/t/bin:/a:/usr/bin"}},
      {"inherited PATH listed twice goes in once",
       {List("PATH", {"${x}/bin", "${env.PATH}", "${env.PATH}"})},
       {"PATH=/usr/bin"},
       {"PATH=/a"},
       false,
       {"PATH=/t/bin:/a:/usr/bin"}},
      {"no PATH in the environment",
       {List("PATH", path_items)},
       {"PATH=/usr/bin"},
       {"HOME=/h"},
       false,
       {"HOME=/h", "PATH=/t/bin:/usr/bin"}},
      {"list goes before the value",
       {EnvsEntry{"FOO", "v", {"w"}, false}},
       {},
       {},
       false,
       {"FOO=w:v"}},
      {"later list records go first",
       {List("FOO", {"a"}), List("FOO", {"b", "c"})},
       {},
       {},
       false,
       {"FOO=b:c:a"}},
      {"empty items of the old value are kept",
       {List("FOO", {"n"})},
       {},
       {"FOO=p::q"},
       false,
       {"FOO=n:p::q"}},
      {"an empty variable counts as absent",
       {List("FOO", {"a"})},
       {},
       {"FOO="},
       false,
       {"FOO=a"}},
      {"value replaces and resolves tokens",
       {Value("HOME", "${env.HOME}"), Value("OUT", "${x}/out")},
       {"HOME=/home/u"},
       {"HOME=/old"},
       false,
       {"HOME=/home/u", "OUT=/t/out"}},
      {"unavailable value leaves the variable alone",
       {Value("FOO", "${later}")},
       {},
       {"FOO=old"},
       false,
       {"FOO=old"}},
      {"items that all resolve to nothing leave the variable alone",
       {List("FOO", {"${later}", "a${later}"})},
       {},
       {"FOO=old"},
       false,
       {"FOO=old"}},
      {"an unavailable item is dropped",
       {List("FOO", {"${later}", "b"})},
       {},
       {},
       false,
       {"FOO=b"}},
      {"keep: a self reference changes nothing",
       {Value("HOME", "${env.HOME}")},
       {"HOME=/home/u"},
       {"HOME=/h"},
       true,
       {"HOME=/h"}},
      {"keep: a self reference adds nothing",
       {Value("HOME", "${env.HOME}")},
       {"HOME=/home/u"},
       {},
       true,
       {}},
      {"keep: another variable becomes a shell reference",
       {Value("FOO", "${env.BAR:-x}")},
       {"BAR=1"},
       {},
       true,
       {"FOO=${BAR:-x}"}},
      {"keep: PATH items",
       {List("PATH", path_items)},
       {"PATH=/usr/bin"},
       {},
       true,
       {"PATH=/t/bin:${PATH}"}},
      {"keep: a value that is no reference is resolved",
       {Value("OUT", "${x}/out")},
       {},
       {},
       true,
       {"OUT=/t/out"}},
      {"keep: a record with a value ignores its list",
       {EnvsEntry{"FOO", "v", {"w"}, false}},
       {},
       {},
       true,
       {"FOO=v"}},
      {"keep: two tokens are not one reference",
       {Value("FOO", "${env.A}:${env.B}")},
       {"A=1", "B=2"},
       {},
       true,
       {"FOO=1:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new environment, since ResolveEnvironment changes it in place.
    ProcessEnvironment env = MakeEnv(c.env);
    ResolveEnvironment(MakeResolver(c.inherited), c.records, env,
                       c.keep_references);
    EXPECT_EQ(Dump(env), c.expected);
  }
}

// Captures trace records of the default logger as "function|message".
class ResolveEnvironmentLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default logger is global to the process, so it is kept here and put back in TearDown;
    // later tests would otherwise log to a sink whose stream is gone.
    previous_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>(
        "environment_test",
        std::make_shared<spdlog::sinks::ostream_sink_mt>(records_));
    // %! prints the function name from the source location and %v the message, so the tests also
    // check the name that ResolveEnvironment passes with its record.
    logger->set_pattern("%!|%v");
    // Skipped records are logged at trace level, which a logger drops at its default level of
    // info.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  std::ostringstream records_;
  std::shared_ptr<spdlog::logger> previous_;
};

TEST_F(ResolveEnvironmentLogTest, UnknownTokenFailsRequiredRecord) {
  ProcessEnvironment env = MakeEnv({"HOME=/h"});
  // FIRST is written, then SECOND's value, and then SECOND's list throws. The exception ends the
  // loop, so THIRD is never reached and nothing is rolled back.
  const std::vector<EnvsEntry> records = {
      Value("FIRST", "1"),
      // The value step has happened when the list fails.
      EnvsEntry{"SECOND", "2", {"${nope}"}, false},
      Value("THIRD", "3"),
  };
  try {
    ResolveEnvironment(MakeResolver({}), records, env, false);
    ADD_FAILURE() << "no exception";
  } catch (const UnknownTokensException& e) {
    EXPECT_THAT(e.tokens(), ElementsAre("nope"));
  }
  EXPECT_THAT(Dump(env), ElementsAre("HOME=/h", "FIRST=1", "SECOND=2"));
  // For a required record the exception is passed on before the log call, so the failure is
  // reported once, by the exception alone.
  EXPECT_EQ(records_.str(), "");
}

TEST_F(ResolveEnvironmentLogTest, InheritedVariableUnsetFailsRequiredRecord) {
  ProcessEnvironment env = MakeEnv({"HOME=/h"});
  // HOME is set in the child's environment but not among the inherited entries. The reference
  // looks only at the latter, so the token is unknown and the old value stays.
  const std::vector<EnvsEntry> records = {Value("HOME", "${env.HOME}")};
  EXPECT_THROW(ResolveEnvironment(MakeResolver({}), records, env, false),
               UnknownTokensException);
  EXPECT_THAT(Dump(env), ElementsAre("HOME=/h"));
}

TEST_F(ResolveEnvironmentLogTest, UnknownTokenSkipsOptionalRecord) {
  ProcessEnvironment env = MakeEnv({"HOME=/h"});
  // The two optional records fail at different steps. HOME fails on its value and keeps "/h";
  // SECOND fails on its list after the value "2" was written, and that value remains. THIRD shows
  // that the loop goes on after both.
  const std::vector<EnvsEntry> records = {
      Value("HOME", "${env.HOME}", /*optional=*/true),
      EnvsEntry{"SECOND", "2", {"${nope}"}, /*optional=*/true},
      Value("THIRD", "3"),
  };
  ResolveEnvironment(MakeResolver({}), records, env, false);
  EXPECT_THAT(Dump(env), ElementsAre("HOME=/h", "SECOND=2", "THIRD=3"));
  // The exception's message ends with its own newline.
  EXPECT_EQ(records_.str(),
            "ResolveEnvironment|Optional environment variable 'HOME' could "
            "not be resolved: Unknown token 'env.HOME' in ${env.HOME}\n\n"
            "ResolveEnvironment|Optional environment variable 'SECOND' could "
            "not be resolved: Unknown token 'nope' in ${nope}\n\n");
}

TEST_F(ResolveEnvironmentLogTest, UnmatchedBraceFailsEvenOptionalRecord) {
  ProcessEnvironment env;
  // The token is never closed, so the template itself is malformed. The optional flag covers
  // unknown tokens only and does not help here.
  const std::vector<EnvsEntry> records = {
      Value("FOO", "${x", /*optional=*/true)};
  try {
    ResolveEnvironment(MakeResolver({}), records, env, false);
    // This handler comes first so that an unknown-token exception is reported as the wrong kind,
    // even if the runtime_error handler could catch it too.
    ADD_FAILURE() << "no exception";
  } catch (const UnknownTokensException&) {
    ADD_FAILURE() << "not an unknown token";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Unmatched opening brace: ${x");
  }
}

TEST(MergeEnvironmentTest, MergesByName) {
  MergedEnvironment merged;
  // The vector is a temporary that lives until the call returns. That is long enough, because the
  // map keeps copies of the records and not the span.
  MergeEnvironment(merged, std::vector<EnvsEntry>{
                               List("PATH", {"a"}),
                               Value("HOME", "/h", /*optional=*/true),
                               Value("FOO", "v"),
                           });
  MergeEnvironment(merged, std::vector<EnvsEntry>{
                               List("PATH", {"b", "c"}),
                               // Neither value nor flag is cleared.
                               List("HOME", {"l"}),
                               Value("FOO", "w", /*optional=*/true),
                           });
  ASSERT_EQ(merged.size(), 3u);
  // The items of the later call come first but keep their own order: {"b", "c"} before {"a"}, not
  // "c" before "b".
  EXPECT_EQ(merged.at("PATH"), List("PATH", {"b", "c", "a"}));
  EXPECT_EQ(merged.at("HOME"), (EnvsEntry{"HOME", "/h", {"l"}, true}));
  EXPECT_EQ(merged.at("FOO"), Value("FOO", "w", true));
}

TEST(BuildProcessEnvironmentTest, AddsOptionalInheritedReference) {
  MergedEnvironment merged;
  MergeEnvironment(merged, std::vector<EnvsEntry>{List("PATH", {"a"})});
  BuildProcessEnvironment(merged, "PATH");
  BuildProcessEnvironment(merged, "HOME");
  // The reference is placed before "a", as for any later record, and the entry turns optional
  // although the record with "a" was not.
  EXPECT_EQ(merged.at("PATH"), List("PATH", {"${env.PATH}", "a"}, true));
  EXPECT_EQ(merged.at("HOME"), Value("HOME", "${env.HOME}", true));

  // "a", then the environment's PATH with the inherited one appended.
  ProcessEnvironment env = MakeEnv({"PATH=/e"});
  // The reference is evaluated first and turns "/e" into "/e:/usr/bin"; "a" is collected and
  // joined in front at the end. The configured item thus wins over the inherited PATH although it
  // stands behind it in the list.
  ResolveEnvironment(MakeResolver({"PATH=/usr/bin"}),
                     std::vector<EnvsEntry>{merged.at("PATH")}, env, false);
  EXPECT_THAT(Dump(env), ElementsAre("PATH=a:/e:/usr/bin"));
}

TEST(ResolveEnvsTest, ReplacesTemplatesByInheritedReferences) {
  // FOO and PATH have one template field each and BAZ has both. BAR has neither, so it gets no
  // reference and changes only in its flag.
  const std::vector<EnvsEntry> records = {
      Value("FOO", "${x}"),
      List("PATH", {"a", "b"}),
      EnvsEntry{"BAR", "", {}, false},
      EnvsEntry{"BAZ", "v", {"l"}, true},
  };
  EXPECT_THAT(
      ResolveEnvs(records),
      ElementsAre(Value("FOO", "${env.FOO}", true),
                  List("PATH", {"${env.PATH}"}, true),
                  EnvsEntry{"BAR", "", {}, true},
                  EnvsEntry{"BAZ", "${env.BAZ}", {"${env.BAZ}"}, true}));
}

TEST(TryGetEnvTokenNameTest, FindsSingleInheritedReference) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  // A default after ":-" is returned as part of the name, and an empty name still counts as a
  // reference. Text before or after the token, or a second token, makes it an ordinary template.
  const Case cases[] = {
      {"${env.FOO}", "FOO"},
      {"${env.}", ""},
      {"${env.FOO:-bar}", "FOO:-bar"},
      {"${env.FOO", std::nullopt},
      {"${FOO}", std::nullopt},
      {"x${env.FOO}", std::nullopt},
      {"${env.FOO}x", std::nullopt},
      {"${env.A}:${env.B}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TryGetEnvTokenName(c.text), c.expected);
  }
}

TEST(EnvsFromProtoTest, CopiesFieldsInMessageOrder) {
  proto::v1::Environment message;
  message.set_name("python");
  // The message owns the records it adds; `home` is used again below and stays valid as long as
  // `message` does.
  proto::v1::Envs* path = message.add_environment();
  path->set_name("PATH");
  path->add_list("${env.PATH}");
  path->add_list("/opt/bin");
  path->set_optional(true);
  proto::v1::Envs* home = message.add_environment();
  home->set_name("HOME");
  home->set_value("${env.HOME}");

  const NamedEnvironment named = EnvsFromProto(message);
  EXPECT_EQ(named.name, "python");
  EXPECT_THAT(named.environment,
              ElementsAre(List("PATH", {"${env.PATH}", "/opt/bin"}, true),
                          Value("HOME", "${env.HOME}")));
  // HOME never had its optional field set, so it reads as false, which is also the default in
  // Value.
  EXPECT_EQ(EnvsEntryFromProto(*home), Value("HOME", "${env.HOME}"));
  EXPECT_THAT(EnvsFromProto(proto::v1::Environment()).environment, IsEmpty());
}

TEST(ToStringTest, NamesEnumValues) {
  using proto::v1::Cpu;
  using proto::v1::OperatingSystem;
  EXPECT_EQ(ToString(proto::v1::CPU_UNSPECIFIED), "CPU_UNSPECIFIED");
  EXPECT_EQ(ToString(proto::v1::CPU_X86_64), "CPU_X86_64");
  EXPECT_EQ(ToString(proto::v1::CPU_ARM_64), "CPU_ARM_64");
  // 3 is the first number past the three names. -1 checks the lower bound, without which the
  // lookup would read before the table.
  EXPECT_EQ(ToString(static_cast<Cpu>(3)), "");
  EXPECT_EQ(ToString(static_cast<Cpu>(-1)), "");
  EXPECT_EQ(ToString(proto::v1::OPERATING_SYSTEM_UNSPECIFIED),
            "OPERATING_SYSTEM_UNSPECIFIED");
  EXPECT_EQ(ToString(proto::v1::OPERATING_SYSTEM_LINUX),
            "OPERATING_SYSTEM_LINUX");
  EXPECT_EQ(ToString(proto::v1::OPERATING_SYSTEM_MACOS),
            "OPERATING_SYSTEM_MACOS");
  EXPECT_EQ(ToString(proto::v1::OPERATING_SYSTEM_WINDOWS),
            "OPERATING_SYSTEM_WINDOWS");
  // The operating system table has four names, 0 to 3, so 4 is the first unknown number here.
  EXPECT_EQ(ToString(static_cast<OperatingSystem>(4)), "");
}

}  // namespace
}  // namespace torvy::base
