#include "torvy/cli/github/bot_commands.h"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "fmt/format.h"
#include "torvy/cli/github/client.h"

namespace torvy::cli::github {
namespace {

constexpr char kSlashTrigger[] = "/torvy";
constexpr char kAtTrigger[] = "@torvy";

// Greedy up to the line's last trigger that starts a word and has a word
// after it (white space between may cross a line end). A line end never
// counts as the character before a trigger, or a match begun on one line
// would take the next line's command instead of its own.
const RE2& CommandPattern() {
  static const RE2 pattern(fmt::format(R"((?m).*(?:^|[^\w\n])({}|{})\s+(\S+))",
                                       RE2::QuoteMeta(kSlashTrigger),
                                       RE2::QuoteMeta(kAtTrigger)));
  return pattern;
}

// The text of `object`'s "body": empty when it is not an object or the body
// is missing or null.
std::string BodyOf(const nlohmann::json& object) {
  if (!object.is_object()) return {};
  const auto body = object.find("body");
  if (body == object.end() || body->is_null()) return {};
  return body->get<std::string>();
}

// Whether the author of `object` may write to the repository.
bool MayCommand(const nlohmann::json& object) {
  std::string association;
  if (object.is_object()) {
    const auto found = object.find("author_association");
    if (found != object.end() && found->is_string()) {
      association = found->get<std::string>();
    }
  }
  if (association == "OWNER" || association == "MEMBER" ||
      association == "COLLABORATOR") {
    return true;
  }
  spdlog::debug("Ignoring bot commands of an author with association '{}'",
                association);
  return false;
}

void ParseTextOf(const nlohmann::json& object, BotCommandList& commands) {
  const std::string text = BodyOf(object);
  if (!text.empty() && MayCommand(object)) ParseBotCommands(text, commands);
}

}  // namespace

void ParseBotCommands(std::string_view text, BotCommandList& commands) {
  re2::StringPiece input(text.data(), text.size());
  std::string trigger;
  std::string word;
  while (RE2::FindAndConsume(&input, CommandPattern(), &trigger, &word)) {
    std::shared_ptr<BotCommand> command;
    if (word == "skip-check") {
      command = std::make_shared<BotSkipCheck>();
    } else {
      auto help = std::make_shared<BotHelp>();
      help->command_ = word;
      command = std::move(help);
    }
    command->trigger_ = trigger;
    commands.push_back(std::move(command));
  }
}

PullRequestBotCommands GetBotCommands(const PullRequest& pull_request) {
  PullRequestBotCommands result{pull_request, {}};
  try {
    ParseTextOf(pull_request.pull_request, result.commands);
    if (pull_request.comments.is_array()) {
      for (const nlohmann::json& comment : pull_request.comments) {
        ParseTextOf(comment, result.commands);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    throw GitHubException(e.what());
  }
  return result;
}

std::shared_ptr<BotSkipCheck> HasSkipCheckCommand(
    BotCommandList::const_iterator first, BotCommandList::const_iterator last) {
  for (; first != last; ++first) {
    if (auto skip = std::dynamic_pointer_cast<BotSkipCheck>(*first)) {
      return skip;
    }
  }
  return nullptr;
}

}  // namespace torvy::cli::github
