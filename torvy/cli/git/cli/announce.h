// Announcements: a developer writes "/torvy announce <title>" (or
// "/torvy announcement") at the start of a line of a commit message, and
// everyone whose work tree later moves over that commit (checkout, pull,
// rebase) sees the text in a framed box. The `show-announcements` commands
// run from git hooks and get git's hook arguments unchanged.
//
// Example:
//
//   git::SetUpAnnounceCli(context, root, exit_code);
//   // .git/hooks/post-merge: torvy show-announcements post-merge
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::git {

// One announcement of one commit.
struct Announcement {
  // "name - e-mail", or whichever of them the commit has.
  std::string author;
  // "Announcement" when the marker line names none.
  std::string title;
  std::string body;
  // The first 9 hexadecimal digits of the commit's id.
  std::string short_id;
  // The author's local date as "%D" (month/day/two-digit year).
  std::string date;
};

// The title (possibly empty) and body of an announcement message.
struct AnnouncementText {
  std::string title;
  std::string body;
};

// ParseAnnouncement()
//
// The announcement that the first marker line of `message` starts, or
// nothing when there is no marker at the start of a line or it carries no
// text.
std::optional<AnnouncementText> ParseAnnouncement(std::string_view message);

// RenderAnnouncement()
//
// The box of `announcement` as printed: `width` columns (the title's length
// when longer) and the rows the box needs, at most `rows` when given. Control
// characters of the commit's text are shown as U+FFFD, so a message cannot move
// the cursor or restyle the terminal.
std::string RenderAnnouncement(const Announcement& announcement, int width,
                               std::optional<int> rows);

// SetUpAnnounceCli()
//
// Registers `show-announcements` with `since`, `post-merge`, `pre-rebase`
// and `post-checkout` under `root`.
void SetUpAnnounceCli(context::AppContext& context, CLI::App& root,
                      int& exit_code);

}  // namespace torvy::cli::git
