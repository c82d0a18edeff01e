/*
 * Tests the deciding half of the offer with a recording OfferIo, so no terminal, daemon or git
 * repository is involved. A test builds an action configuration, presets the replies in
 * RecordingIo, runs the offer through a helper that captures its output, and then compares the
 * recorded ids, the questions, the result or the printed text. Ids are compared in order: plain
 * actions first, then hook actions, both as the configuration defines them.
 */
#include "torvy/cli/upgrade/offer/builtin_actions.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "torvy/cli/actions/proto/v1/service.pb.h"
#include "torvy/cli/config/proto/v1/action.pb.h"

namespace torvy::cli {
namespace {

namespace apb = actions::proto::v1;
namespace cpb = config::proto::v1;

// Answers like the daemon's actions service would for ids it knows as
// disabled, and records every call.
class RecordingIo : public internal::OfferIo {
 public:
  bool Ask(std::string_view question) override {
    questions.emplace_back(question);
    return answer;
  }
  // Keeps the ids of the last call, which is enough because the offer makes at most one enable
  // call. An id equal to already_enabled is refused through the error part of the response, unlike
  // a failed call, which would throw in the real implementation.
  apb::EnableResponse Enable(const std::vector<std::string>& ids) override {
    enabled = ids;
    apb::EnableResponse response;
    for (const std::string& id : ids) {
      if (id == already_enabled) {
        response.mutable_error()->add_already_enabled_action(id);
      } else {
        response.add_enabled_action(id);
      }
    }
    return response;
  }
  apb::DisableResponse Disable(const std::vector<std::string>& ids) override {
    disabled = ids;
    apb::DisableResponse response;
    for (const std::string& id : ids) response.add_disabled_action(id);
    return response;
  }
  // The returned value decides whether the offer prints one more blank line.
  bool ManageHooks() override {
    ++hook_calls;
    return hooks_newly_set;
  }

  // The first three fields are set by a test before the offer runs; the rest are read afterwards.
  bool answer = true;
  bool hooks_newly_set = true;
  std::string already_enabled;
  std::vector<std::string> questions;
  std::vector<std::string> enabled;
  std::vector<std::string> disabled;
  int hook_calls = 0;
};

// The five built-in actions as a plugin defines them, and one other.
constexpr char kDefinitions[] = R"pb(
  definitions {
    id: "torvy-check-pre-push"
    description: "Run torvy check before pushing"
    triggers { git_hooks: "pre-push" }
    run: "torvy check"
  }
  definitions {
    id: "torvy-fmt-pre-commit"
    triggers { git_hooks: "pre-commit" }
    run: "torvy fmt"
  }
  definitions {
    id: "torvy-announce"
    triggers { git_hooks: "post-checkout" }
    run: "torvy announce"
  }
  definitions {
    id: "torvy-upgrade-available"
    triggers { schedule { interval: "1h" } }
    run: "torvy upgrade --notify"
  }
  definitions {
    id: "git-lfs"
    triggers { git_hooks: "post-merge" }
    run: "git lfs post-merge"
  }
  definitions { id: "someone-else" run: "true" }
)pb";

// The extra text is parsed as part of the same message, so its enabled and disabled entries join
// the six definitions. A parse error is reported with EXPECT, since ASSERT cannot be used in a
// function that returns a value.
cpb::ActionConfig Actions(const std::string& extra = "") {
  cpb::ActionConfig config;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(
      std::string(kDefinitions) + extra, &config));
  return config;
}

// Runs the offer with its output in memory, colour off.
OfferedActionsResult Offer(const cpb::ActionConfig& actions,
                           internal::OfferSettings settings, RecordingIo& io,
                           std::string& output) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  settings.out = out;
  settings.color = 0;
  OfferedActionsResult result =
      internal::OfferBuiltInActions(actions, settings, io);
  // Closing comes first: buffer and size are guaranteed to be current only after a flush or close.
  // The memory was allocated by open_memstream() and is freed here once copied.
  std::fclose(out);
  output.assign(buffer, size);
  std::free(buffer);
  return result;
}

using Ids = std::vector<std::string>;

// In the first three cases the preset answer is the opposite of the winning flag, so ids that
// followed the answer would reveal that the flag had been ignored.
TEST(OfferBuiltInActionsTest, DecidesByAnswersTerminalAndRepository) {
  struct Case {
    const char* name;
    internal::OfferSettings settings;
    bool answer;
    Ids enabled;
    Ids disabled;
    size_t questions;
    int hook_calls;
    bool manage_hooks;
  };
  // The order is that of kDefinitions. torvy-announce is among the ids enabled without asking, but
  // its git hook trigger makes it a hook action, so it is declined with the others. git-lfs is
  // missing because lfs is false in the cases that use this list.
  const Ids hooks = {"torvy-check-pre-push", "torvy-fmt-pre-commit",
                     "torvy-announce"};
  // torvy-upgrade-available has just a schedule, so it is a plain action, enabled in every case
  // here, and it comes first although it is defined fourth.
  const Case cases[] = {
      {"yes to all",
       {.answers = {.yes_to_all = true}, .has_git = true},
       false,
       {"torvy-upgrade-available", "torvy-check-pre-push",
        "torvy-fmt-pre-commit", "torvy-announce"},
       {},
       0,
       1,
       true},
      {"no to all: the hook actions are declined for good",
       {.answers = {.no_to_all = true}, .has_git = true},
       true,
       {"torvy-upgrade-available"},
       hooks,
       0,
       0,
       false},
      {"yes wins over no",
       {.answers = {.yes_to_all = true, .no_to_all = true}, .has_git = true},
       false,
       {"torvy-upgrade-available", "torvy-check-pre-push",
        "torvy-fmt-pre-commit", "torvy-announce"},
       {},
       0,
       1,
       true},
      {"interactive yes",
       {.answers = {}, .interactive = true, .has_git = true},
       true,
       {"torvy-upgrade-available", "torvy-check-pre-push",
        "torvy-fmt-pre-commit", "torvy-announce"},
       {},
       1,
       1,
       true},
      {"interactive no",
       {.answers = {}, .interactive = true, .has_git = true},
       false,
       {"torvy-upgrade-available"},
       hooks,
       1,
       0,
       false},
      {"not interactive, no answer: only what needs no question",
       {.answers = {}, .has_git = true},
       true,
       {"torvy-upgrade-available"},
       {},
       0,
       0,
       false},
      {"without .git hooks are left alone, also with yes",
       {.answers = {.yes_to_all = true}, .has_git = false},
       true,
       {"torvy-upgrade-available"},
       {},
       0,
       0,
       true},
      {"lfs makes git-lfs a hook action to offer",
       {.answers = {.yes_to_all = true}, .lfs = true, .has_git = true},
       false,
       {"torvy-upgrade-available", "torvy-check-pre-push",
        "torvy-fmt-pre-commit", "torvy-announce", "git-lfs"},
       {},
       0,
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingIo io;
    io.answer = c.answer;
    std::string output;
    const OfferedActionsResult result =
        Offer(Actions(), c.settings, io, output);
    EXPECT_EQ(io.enabled, c.enabled);
    EXPECT_EQ(io.disabled, c.disabled);
    EXPECT_EQ(io.questions.size(), c.questions);
    EXPECT_EQ(io.hook_calls, c.hook_calls);
    EXPECT_EQ(result.manage_hooks, c.manage_hooks);
  }
}

// Four of the five offered actions are already settled, two in each list, so yes-to-all with LFS
// has just git-lfs left. It appears in the result because accepted hook actions are recorded.
TEST(OfferBuiltInActionsTest, ActionsEnabledOrDisabledAreNotOfferedAgain) {
  RecordingIo io;
  std::string output;
  const OfferedActionsResult result =
      Offer(Actions(R"pb(
              enabled { name: "torvy-check-pre-push" }
              enabled { name: "torvy-upgrade-available" }
              disabled: "torvy-fmt-pre-commit"
              disabled: "torvy-announce"
            )pb"),
            {.answers = {.yes_to_all = true}, .lfs = true, .has_git = true}, io,
            output);
  EXPECT_EQ(io.enabled, Ids{"git-lfs"});
  EXPECT_TRUE(io.disabled.empty());
  ASSERT_EQ(result.actions.size(), 1u);
  EXPECT_EQ(result.actions[0], std::make_pair(std::string("git-lfs"), true));
}

// The one defined action is outside the offered list, so yes-to-all enables nothing. The result
// still has manage_hooks true, as it repeats the flag, while no hook call is made.
TEST(OfferBuiltInActionsTest, NothingToOfferDoesNothing) {
  RecordingIo io;
  std::string output;
  cpb::ActionConfig none;
  none.add_definitions()->set_id("someone-else");
  const OfferedActionsResult result = Offer(
      none, {.answers = {.yes_to_all = true}, .has_git = true}, io, output);
  EXPECT_EQ(output, "");
  EXPECT_TRUE(io.enabled.empty());
  EXPECT_TRUE(io.disabled.empty());
  EXPECT_EQ(io.hook_calls, 0);
  EXPECT_TRUE(result.actions.empty());
  EXPECT_TRUE(result.manage_hooks);
}

TEST(OfferBuiltInActionsTest,
     PlainActionsAreAskedTogetherWithTheirDescriptions) {
  // Plain definitions of the two actions that need a question.
  cpb::ActionConfig actions;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
      R"pb(
        definitions {
          id: "torvy-check-pre-push"
          description: "Run torvy check"
          run: "a"
        }
        definitions { id: "torvy-fmt-pre-commit" run: "b" }
        definitions { id: "git-lfs" run: "c" }
      )pb",
      &actions));
  RecordingIo io;
  io.answer = false;
  std::string output;
  const OfferedActionsResult result =
      Offer(actions, {.answers = {}, .interactive = true, .has_git = true}, io,
            output);
  // The definitions have no triggers, so there is no hook action and the hook question is not
  // asked in spite of has_git. Both plain actions share this one question.
  ASSERT_EQ(io.questions.size(), 1u);
  EXPECT_EQ(io.questions[0],
            "Would you like to enable the following actions?\n"
            "  - 'torvy-check-pre-push': Run torvy check\n"
            "  - 'torvy-fmt-pre-commit'\n");
  // A plain git-lfs needs no question and no LFS.
  EXPECT_EQ(io.enabled, Ids{"git-lfs"});
  EXPECT_EQ(io.disabled, (Ids{"torvy-check-pre-push", "torvy-fmt-pre-commit"}));
  const std::vector<std::pair<std::string, bool>> expected = {
      {"torvy-check-pre-push", false}, {"torvy-fmt-pre-commit", false}};
  // git-lfs was enabled without a question, so it is missing from the result.
  EXPECT_EQ(result.actions, expected);
}

TEST(OfferBuiltInActionsTest, OneActionIsAskedInTheSingular) {
  cpb::ActionConfig actions;
  auto* definition = actions.add_definitions();
  // No trigger is set, which makes this a plain action that needs a question, whatever its id
  // suggests.
  definition->set_id("torvy-fmt-pre-commit");
  definition->set_run("b");
  RecordingIo io;
  std::string output;
  Offer(actions, {.answers = {}, .interactive = true, .has_git = true}, io,
        output);
  ASSERT_EQ(io.questions.size(), 1u);
  EXPECT_EQ(io.questions[0],
            "Would you like to enable the following action?\n"
            "  - 'torvy-fmt-pre-commit'\n");
  EXPECT_EQ(io.enabled, Ids{"torvy-fmt-pre-commit"});
}

TEST(OfferBuiltInActionsTest, ReportsWhatWasEnabledDisabledAndRefused) {
  RecordingIo io;
  io.answer = false;
  io.already_enabled = "torvy-upgrade-available";
  std::string output;
  // The text comes in this order: the blank line before the hook question, a blank line and the
  // error from the refused enable, the three declined hook actions, and the closing blank line.
  // The question itself goes to the recorder, so its words are not in the output.
  Offer(Actions(), {.answers = {}, .interactive = true, .has_git = true}, io,
        output);
  // Nothing enabled to show: the refused silent action is only an error.
  EXPECT_EQ(output,
            "\n"
            "\n"
            "✖ Failed to enable torvy-upgrade-available\n"
            "\n"
            " 3 actions were disabled\n"
            "\n"
            "  torvy-check-pre-push \n"
            "  torvy-fmt-pre-commit \n"
            "  torvy-announce \n"
            "\n");
}

// The four actions are the scheduled one and the three with git hooks. No question is asked, so
// the text starts with the line break of the enable report.
TEST(OfferBuiltInActionsTest, CountsAndNamesEveryEnabledAction) {
  struct Case {
    const char* name;
    bool hooks_newly_set;
    std::string output;
  };
  const Case cases[] = {
      {"hooks newly managed", true,
       "\n✔ 4 actions were enabled (.torvy/torvy.yaml)\n\n"
       "  torvy-upgrade-available \n"
       "  torvy-check-pre-push \n  torvy-fmt-pre-commit \n  torvy-announce \n"
       "\n"
       // After the take-over message of ManageHooks().
       "\n"},
      {"hooks already managed", false,
       "\n✔ 4 actions were enabled (.torvy/torvy.yaml)\n\n"
       "  torvy-upgrade-available \n"
       "  torvy-check-pre-push \n  torvy-fmt-pre-commit \n  torvy-announce \n"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingIo io;
    // The recorder prints no take-over message, so the visible effect of true is one more line
    // break at the end.
    io.hooks_newly_set = c.hooks_newly_set;
    std::string output;
    Offer(Actions(), {.answers = {.yes_to_all = true}, .has_git = true}, io,
          output);
    EXPECT_EQ(output, c.output);
  }

  // One shown action is counted in the singular.
  RecordingIo io;
  std::string output;
  // With the three hook actions disabled and lfs false, torvy-upgrade-available is the single id
  // left to enable.
  Offer(Actions(R"pb(disabled: "torvy-check-pre-push"
                     disabled: "torvy-fmt-pre-commit"
                     disabled: "torvy-announce")pb"),
        {.answers = {.yes_to_all = true}, .has_git = true}, io, output);
  const std::string singular = "\n✔ 1 action was enabled (.torvy/torvy.yaml)";
  // Compares just the beginning; substr() clamps the length, so a shorter output fails the check
  // instead of throwing.
  EXPECT_EQ(output.substr(0, singular.size()), singular);
}

}  // namespace
}  // namespace torvy::cli
