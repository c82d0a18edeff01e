/*
 * Checks how action definitions and their triggers become the registry's lookup tables. A registry
 * is constructed from the configuration message, then BuildActionTriggers expands the triggers,
 * and the tables are read after that. A definition yields an action under its own id, and the
 * triggers of an enabled one yield further actions named after the id, the trigger kind and its
 * value. These feed the indexes for files, schedules and git hooks, which are ordered by where the
 * action was enabled, so checks on a first element depend on that order.
 */
#include "torvy/cli/actions/action_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "torvy/base/exceptions.h"
#include "torvy/cli/config/config_testing.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"

namespace torvy::cli::actions {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The loader marks the definitions that `enabled` names; the documents here
// say so themselves.
ActionRegistry Build(const std::string& yaml) {
  ActionRegistry registry(config::testing::Parse(yaml).actions());
  // Has to run before the trigger indexes are read. Problems in a trigger surface here and not in
  // the constructor.
  registry.BuildActionTriggers();
  return registry;
}

// Keeps the input order, so callers can check the sequence with ElementsAre.
std::vector<std::string> Names(const std::vector<Action>& actions) {
  std::vector<std::string> names;
  for (const Action& action : actions) names.push_back(action.name);
  return names;
}

TEST(ActionRegistryTest, TriggersOfEveryKind) {
  ActionRegistry registry = Build(R"(
actions:
  output_level: verbose
  enabled:
    - fmt
    - deploy
    - nightly
    - check
  definitions:
    - id: fmt
      run: fmt ${target}
      enabled: true
      triggers:
        - files: [src/**, "*.md"]
    - id: deploy
      run: deploy
      enabled: true
      triggers:
        - schedule:
            interval: 1h
            delay: 10m
    - id: nightly
      run: nightly
      enabled: true
      triggers:
        - schedule: 0 0 3 * * *
    - id: check
      run: check
      enabled: true
      triggers:
        - git_hooks: [pre-commit, pre-push]
          run: check --hook
)");
  EXPECT_EQ(registry.output_level(), OutputLevel::kVerbose);
  EXPECT_THAT(registry.enabled(),
              UnorderedElementsAre("fmt", "deploy", "nightly", "check"));
  EXPECT_TRUE(registry.disabled().empty());

  // The index has one element per action, not per pattern: both patterns of `fmt` sit in one
  // vector, in the order listed.
  ASSERT_EQ(registry.file_triggers().size(), 1u);
  const std::vector<Action>& files = registry.file_triggers().begin()->second;
  EXPECT_THAT(Names(files), ElementsAre("fmt.file.src/**", "fmt.file.*.md"));
  // std::get throws when the variant holds another alternative, so this checks the kind of trigger
  // as well as its pattern.
  EXPECT_EQ(std::get<FileTrigger>(files[1].trigger).pattern, "*.md");

  ASSERT_EQ(registry.schedules().size(), 2u);
  // `deploy` stands before `nightly` in the enabled list and therefore comes first.
  auto schedule = registry.schedules().begin();
  EXPECT_EQ(schedule->second.name, "deploy.schedule.1h+10m");
  const auto& interval = std::get<ScheduleSpec>(schedule->second.trigger);
  EXPECT_EQ(interval.name, "schedule 1h+10m");
  // Times are in milliseconds: 1h is 60 * 60 * 1000 = 3,600,000, and the delay of 10m is 10 * 60 *
  // 1000 = 600,000.
  EXPECT_EQ(std::get<int64_t>(interval.when), 3'600'000);
  EXPECT_EQ(interval.delay_ms, 600'000);
  ++schedule;
  EXPECT_EQ(schedule->second.name, "nightly.schedule.0 0 3 * * *");
  const auto& cron = std::get<ScheduleSpec>(schedule->second.trigger);
  // `when` holds either a number of milliseconds or a parsed cron expression. A schedule written
  // as a plain string can become either: this one is cron, while `1h` in a later test is an
  // interval.
  EXPECT_TRUE(std::holds_alternative<base::CronExpression>(cron.when));
  EXPECT_EQ(cron.delay_ms, 0);

  // Keyed by hook name first and by position below that, so a single trigger with two hooks is
  // found under both.
  ASSERT_EQ(registry.git_hooks().size(), 2u);
  const auto& pre_commit = registry.git_hooks().at("pre-commit");
  ASSERT_EQ(pre_commit.size(), 1u);
  EXPECT_EQ(pre_commit.begin()->second.name, "check.git_hook.pre-commit");
  EXPECT_EQ(pre_commit.begin()->second.run, "check --hook");
  EXPECT_EQ(registry.git_hooks().at("pre-push").begin()->second.name,
            "check.git_hook.pre-push");
  // The trigger's own run changes only the trigger's entries.
  EXPECT_EQ(registry.TryGetAction("check")->run, "check");
  // The action under the bare id carries no trigger, which sets it apart from the ones derived
  // from it.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      registry.TryGetAction("check")->trigger));
  // Four definitions, two file patterns, one interval, one cron schedule and two git hooks make
  // ten.
  EXPECT_EQ(registry.actions().size(), 4u + 2 + 1 + 1 + 2);
  EXPECT_FALSE(registry.TryGetAction("missing"));
}

// An `enabled` field that is false and one that is unset both put the definition in disabled().
// Such actions still count in actions(), but their triggers are not expanded; otherwise there
// would be five actions here, not three. An enabled action needs no trigger.
TEST(ActionRegistryTest, EnabledWithoutTriggersAndDisabledDefinitions) {
  ActionRegistry registry = Build(R"(
actions:
  definitions:
    - id: manual
      run: go
      enabled: true
    - id: off
      run: go
      enabled: false
      triggers:
        - files: ["**"]
    - id: unset
      run: go
      triggers:
        - git_hooks: [pre-commit]
)");
  EXPECT_THAT(registry.enabled(), UnorderedElementsAre("manual"));
  EXPECT_THAT(registry.disabled(), UnorderedElementsAre("off", "unset"));
  EXPECT_EQ(registry.actions().size(), 3u);
  EXPECT_TRUE(registry.file_triggers().empty());
  EXPECT_TRUE(registry.schedules().empty());
  EXPECT_TRUE(registry.git_hooks().empty());
}

// Both schedules can be looked up by name, but the index holds one action per position and both
// belong to `twice`. The first, `1h`, is kept, so code that walks schedules() does not meet `2h`.
TEST(ActionRegistryTest, OnlyTheFirstTriggerOfAKindIsIndexed) {
  ActionRegistry registry = Build(R"(
actions:
  enabled: [twice]
  definitions:
    - id: twice
      run: go
      enabled: true
      triggers:
        - schedule: 1h
        - schedule: 2h
)");
  EXPECT_TRUE(registry.TryGetAction("twice.schedule.1h"));
  EXPECT_TRUE(registry.TryGetAction("twice.schedule.2h"));
  ASSERT_EQ(registry.schedules().size(), 1u);
  EXPECT_EQ(registry.schedules().begin()->second.name, "twice.schedule.1h");
}

TEST(ActionRegistryTest, EnablePositionsOrderTheIndexes) {
  // Without recorded positions the enabled list counts from column 1, and
  // actions enabled only by their own field follow.
  config::proto::v1::ActionConfig config;
  // `b` is enabled before `a` while the definitions come as a, b, c, so a result in definition
  // order would fail.
  config.add_enabled()->set_name("b");
  config.add_enabled()->set_name("a");
  for (const char* id : {"a", "b", "c"}) {
    auto* definition = config.add_definitions();
    definition->set_id(id);
    definition->set_run("go");
    definition->set_enabled(true);
    definition->add_triggers()->add_git_hooks("pre-commit");
  }
  // Built straight from the message, because Build() goes through the parser, which records file
  // positions.
  ActionRegistry registry(config);
  registry.BuildActionTriggers();
  std::vector<std::pair<std::string, base::YamlPosition>> order;
  for (const auto& [position, action] : registry.git_hooks().at("pre-commit")) {
    order.emplace_back(action.id, position);
  }
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].first, "b");
  // The list's two entries take columns 1 and 2, so `c`, enabled by its field alone, gets 3.
  EXPECT_EQ(order[0].second, base::YamlPosition("~default", 0, 1));
  EXPECT_EQ(order[1].first, "a");
  EXPECT_EQ(order[2].first, "c");
  EXPECT_EQ(order[2].second, base::YamlPosition("~default", 0, 3));

  // Positions from a file sort before "~default".
  ActionRegistry from_file = Build(R"(
actions:
  enabled: [late]
  definitions:
    - id: early
      run: go
      enabled: true
      triggers: [{files: [a]}]
    - id: late
      run: go
      enabled: true
      triggers: [{files: [b]}]
)");
  ASSERT_EQ(from_file.file_triggers().size(), 2u);
  // `late` is defined second but is the one named in `enabled`, so it has a position in the file,
  // while `early` falls back to `~default`. In ASCII `.` comes before `~`, which puts the path
  // `.torvy/torvy.yaml` first.
  EXPECT_EQ(from_file.file_triggers().begin()->second[0].id, "late");
  EXPECT_EQ(from_file.file_triggers().begin()->first.file, ".torvy/torvy.yaml");
}

// The first definition sets many optional fields, so that one dropped in the conversion shows. The
// second leaves nearly all of them unset to show the defaults.
TEST(ActionRegistryTest, DefinitionFieldsAndEnums) {
  config::proto::v1::ActionDefinition definition;
  definition.set_id("a");
  definition.set_run("go");
  definition.set_display_name("A");
  definition.set_description("does a");
  definition.set_run_from("sub");
  definition.set_shell("bash");
  definition.set_packages_file("requirements.txt");
  definition.set_notify_on_error(true);
  definition.set_runtime(runtimes::proto::v1::RUNTIME_TYPE_PHP);
  definition.set_output_type(
      config::proto::v1::ACTION_OUTPUT_TYPE_NOTIFICATION_V1);
  definition.set_interactive(config::proto::v1::INTERACTIVE_OPTIONAL);
  definition.add_environment()->set_name("X");
  Action action;
  ActionFromDefinition(definition, action);
  EXPECT_EQ(action.display_name, "A");
  EXPECT_EQ(action.description, "does a");
  EXPECT_EQ(action.run_from, "sub");
  EXPECT_EQ(action.shell, "bash");
  EXPECT_EQ(action.packages_file, "requirements.txt");
  EXPECT_TRUE(action.notify_on_error);
  EXPECT_EQ(action.runtime, runtimes::RuntimeType::kPhp);
  EXPECT_EQ(action.output_type, OutputType::kNotification);
  EXPECT_EQ(action.interactive, Interactive::kOptional);
  ASSERT_EQ(action.environment.size(), 1u);
  // The definition never sets this path, so `.` is the default; the second definition shows that a
  // given path is kept.
  EXPECT_EQ(action.autogenerated_definition_path, ".");

  config::proto::v1::ActionDefinition plain;
  plain.set_id("p");
  plain.set_run("go");
  // A number that the conversion does not map to a runtime has to end up as kUnspecified and not
  // be cast through.
  plain.set_runtime(static_cast<runtimes::proto::v1::RuntimeType>(42));
  plain.set_autogenerated_definition_path("gen.yaml");
  Action defaults;
  ActionFromDefinition(plain, defaults);
  EXPECT_EQ(defaults.interactive, Interactive::kFalse);
  EXPECT_EQ(defaults.runtime, runtimes::RuntimeType::kUnspecified);
  EXPECT_EQ(defaults.output_type, OutputType::kNone);
  EXPECT_EQ(defaults.autogenerated_definition_path, "gen.yaml");
}

// Bad input has different outcomes. A missing run command and an unreadable cron text throw from
// BuildActionTriggers; the constructors stand outside EXPECT_THROW and must succeed. An unreadable
// interval does not throw.
TEST(ActionRegistryTest, Failures) {
  config::proto::v1::ActionConfig no_run;
  auto* definition = no_run.add_definitions();
  definition->set_id("x");
  definition->set_enabled(true);
  definition->add_triggers()->add_files("a");
  ActionRegistry missing_run(no_run);
  EXPECT_THROW(missing_run.BuildActionTriggers(), base::GslException);

  config::proto::v1::ActionConfig bad_cron;
  // The message owns what add_definitions() returns, so the pointer can be moved on to the next
  // config with nothing to free.
  definition = bad_cron.add_definitions();
  definition->set_id("x");
  definition->set_run("go");
  definition->set_enabled(true);
  definition->add_triggers()->mutable_schedule()->set_cron("nope");
  ActionRegistry cron(bad_cron);
  EXPECT_THROW(cron.BuildActionTriggers(), base::CronParseException);

  config::proto::v1::ActionConfig bad_interval;
  definition = bad_interval.add_definitions();
  definition->set_id("x");
  definition->set_run("go");
  definition->set_enabled(true);
  definition->add_triggers()->mutable_schedule()->set_interval("soon");
  ActionRegistry interval(bad_interval);
  interval.BuildActionTriggers();
  // `soon` is still indexed, with an interval of 0, so code that uses the interval has to cope
  // with zero.
  EXPECT_EQ(std::get<int64_t>(std::get<ScheduleSpec>(
                                  interval.schedules().begin()->second.trigger)
                                  .when),
            0);

  // Ids name log directories.
  for (const char* id : {"../up", "a/b", ""}) {
    SCOPED_TRACE(id);
    config::proto::v1::ActionDefinition path;
    path.set_id(id);
    // With a run command present, the id is the only thing left to object to.
    path.set_run("go");
    Action action;
    // As a directory name, `../up` would climb out of the parent directory, `a/b` would nest, and
    // an empty id would mean the parent itself. They are refused during conversion, before a
    // registry is involved.
    EXPECT_THROW(ActionFromDefinition(path, action), base::UserException);
  }
}

}  // namespace
}  // namespace torvy::cli::actions
