// Commands people give the program from a pull request's description or
// comments ("/torvy skip-check", "@torvy help"). Only authors who may write
// to the repository (association OWNER, MEMBER or COLLABORATOR) are heard,
// so that anyone who may comment cannot waive a failing check.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::cli::github {

struct PullRequest;

class BotCommand {
 public:
  virtual ~BotCommand() = default;
  virtual std::string Name() const { return "NoCommand"; }

  // The mention that introduced the command: "/torvy" or "@torvy".
  std::string trigger_;
};

// Asks that the check of this pull request not block it.
class BotSkipCheck : public BotCommand {
 public:
  std::string Name() const override { return "skip-check"; }
};

// Any word that is not a known command, and "help" itself.
class BotHelp : public BotCommand {
 public:
  std::string Name() const override { return "help"; }

  // The command word as written.
  std::string command_;
};

using BotCommandList = std::vector<std::shared_ptr<BotCommand>>;

struct PullRequestBotCommands {
  // The pull request read; the caller keeps it alive.
  const PullRequest& pull_request;
  // In the order found: the description's, then each comment's.
  BotCommandList commands;
};

// ParseBotCommands()
//
// Appends the commands of `text` to `commands`. A trigger counts at the
// start of a word only; of several on one line only the last counts.
void ParseBotCommands(std::string_view text, BotCommandList& commands);

// GetBotCommands()
//
// The commands of the pull request's description and fetched comments whose
// authors may write to the repository. Throws GitHubException for texts of
// the wrong JSON type.
PullRequestBotCommands GetBotCommands(const PullRequest& pull_request);

// HasSkipCheckCommand()
//
// The first skip-check command in [first, last), or null.
std::shared_ptr<BotSkipCheck> HasSkipCheckCommand(
    BotCommandList::const_iterator first, BotCommandList::const_iterator last);

}  // namespace torvy::cli::github
