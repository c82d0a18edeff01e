/*
 * Runs comment-command parsing over the cases of a JSON file and over two hand-built inputs. Each
 * file case becomes a PullRequest, goes through GetBotCommands, and its commands are flattened by
 * Describe into strings the file can list. The same lists also give the expected answer of
 * HasSkipCheckCommand, so a case needs no separate flag for it.
 */
#include "torvy/cli/github/bot_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "torvy/cli/github/client.h"

namespace torvy::cli::github {
namespace {

using ::testing::HasSubstr;

// "{trigger} {name}", and the word for help commands.
std::vector<std::string> Describe(const BotCommandList& commands) {
  std::vector<std::string> out;
  for (const auto& command : commands) {
    // Dereferences without a check, so the list passed in must hold no null entry.
    std::string text = command->trigger_ + " " + command->Name();
    if (auto help = std::dynamic_pointer_cast<BotHelp>(command)) {
      text += " " + help->command_;
    }
    out.push_back(text);
  }
  return out;
}

TEST(BotCommandsTest, CommandsOfPullRequests) {
  std::ifstream in("testdata/bot_commands.json");
  ASSERT_TRUE(in) << "run from the module's directory";
  const nlohmann::json cases = nlohmann::json::parse(in);
  ASSERT_FALSE(cases.empty());
  for (const nlohmann::json& c : cases) {
    // The case is const, and operator[] on const JSON doesn't insert a missing key, so a case must
    // have all the keys read here.
    SCOPED_TRACE(c["name"].get<std::string>());
    const PullRequest pull{c["pull_request"], c["comments"]};
    const PullRequestBotCommands found = GetBotCommands(pull);
    EXPECT_EQ(&found.pull_request, &pull);
    EXPECT_EQ(Describe(found.commands),
              c["commands"].get<std::vector<std::string>>());
    const auto expected_skip =
        std::find(c["commands"].begin(), c["commands"].end(),
                  "/torvy skip-check") != c["commands"].end() ||
        std::find(c["commands"].begin(), c["commands"].end(),
                  "@torvy skip-check") != c["commands"].end();
    EXPECT_EQ(HasSkipCheckCommand(found.commands.begin(),
                                  found.commands.end()) != nullptr,
              expected_skip);
  }
}

TEST(BotCommandsTest, SkipCheckIsTheFirstOfItsKind) {
  BotCommandList commands;
  commands.push_back(nullptr);
  // Parsing appends: the null entry stays at index 0, followed by help, "@torvy" and "/torvy"
  // skip-check, four in all.
  ParseBotCommands("/torvy help\n@torvy skip-check\n/torvy skip-check",
                   commands);
  ASSERT_EQ(commands.size(), 4u);
  const std::shared_ptr<BotSkipCheck> skip =
      HasSkipCheckCommand(commands.begin(), commands.end());
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ(skip.get(), commands[2].get());
  EXPECT_EQ(skip->trigger_, "@torvy");
  // The half-open range holds just the null entry and help, so nothing is found.
  EXPECT_EQ(HasSkipCheckCommand(commands.begin(), commands.begin() + 2),
            nullptr);
  EXPECT_EQ(BotCommand().Name(), "NoCommand");
}

TEST(BotCommandsTest, TextsOfTheWrongTypeAreCodeHostErrors) {
  const PullRequest pull{{{"body", 12}, {"author_association", "OWNER"}},
                         nullptr};
  try {
    GetBotCommands(pull);
    ADD_FAILURE() << "no exception";
  } catch (const GitHubException& e) {
    EXPECT_THAT(e.what(), HasSubstr("type must be string"));
  }
}

}  // namespace
}  // namespace torvy::cli::github
