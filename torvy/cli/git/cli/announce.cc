/*
 * Finds announcements in commit messages and prints each as a box. A subcommand's callback settles
 * on an old and a new revision, ResolveCommit() makes ids of them, the git client lists the
 * commits between, and ShowAnnouncements() parses, renders and prints them one by one. Text from a
 * commit passes through base::HarmlessText() before it is measured or laid out, and that order has
 * to stay. A wrong number of hook arguments is only logged, with exit code 0.
 */
#include "torvy/cli/git/cli/announce.h"

#include <fmt/format.h>
#include <git2.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <unistd.h>
#include <utf8.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/actions/run/action_log.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/source_control/git_client.h"
#include "torvy/cli/tui/element.h"
#include "torvy/cli/tui/terminal.h"

namespace torvy::cli::git {
namespace {

namespace fs = std::filesystem;

constexpr char kAsciiSpace[] = " \t\n\v\f\r";
constexpr char kNoCommit[] = "0000000000000000000000000000000000000000";
constexpr int kMaxWidth = 80;
// The widest screen a long title may ask for.
constexpr int kMaxScreenWidth = 4096;
// Rows printed when standard output is no terminal; the box never needs
// fewer.
constexpr int kPipeRows = 5;

struct SinceOptions {
  std::string commit;
};

struct GenericOptions {
  std::vector<std::string> branch_refs;
};

std::string_view TrimAscii(std::string_view text) {
  const size_t first = text.find_first_not_of(kAsciiSpace);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kAsciiSpace);
  return text.substr(first, last - first + 1);
}

std::string AuthorOf(const git_commit* commit) {
  const git_signature* author = git_commit_author(commit);
  if (author == nullptr) return {};
  const std::string name = author->name != nullptr ? author->name : "";
  const std::string email = author->email != nullptr ? author->email : "";
  if (!name.empty() && !email.empty())
    return fmt::format("{} - {}", name, email);
  return name.empty() ? email : name;
}

std::optional<Announcement> AnnouncementOf(const git_commit* commit) {
  const char* message = git_commit_message(commit);
  std::optional<AnnouncementText> text =
      ParseAnnouncement(message != nullptr ? message : "");
  if (!text) return std::nullopt;
  Announcement announcement;
  announcement.author = AuthorOf(commit);
  announcement.title =
      text->title.empty() ? "Announcement" : std::move(text->title);
  announcement.body = std::move(text->body);
  char id[GIT_OID_HEXSZ + 1];
  git_oid_tostr(id, sizeof id, git_commit_id(commit));
  announcement.short_id = std::string(id).substr(0, 9);
  const git_signature* author = git_commit_author(commit);
  // Adding the offset, which libgit2 gives in minutes, makes the UTC formatter print the author's
  // own calendar day: 23:30 UTC with offset 120 becomes 01:30 of the next day. Without an author
  // the commit time is used as it is, in UTC.
  const int64_t local_time =
      author == nullptr ? static_cast<int64_t>(git_commit_time(commit))
                        : static_cast<int64_t>(author->when.time) +
                              static_cast<int64_t>(author->when.offset) * 60;
  announcement.date = actions::FormatUtcTime(local_time, "%D");
  return announcement;
}

// The rows of a body line at most `width` - 1 bytes long, broken at the
// last space that fits; a word too long for a row stays whole. Stops once
// `rows` holds `max_rows` rows: no more can show.
void WrapLine(std::string_view line, int width, size_t max_rows,
              std::vector<std::string_view>& rows) {
  // The column given up here is the blank that RenderAnnouncement() puts left of the body. The
  // max() keeps a width of 0 from turning into a huge size_t.
  const size_t limit = static_cast<size_t>(std::max(width - 1, 0));
  while (line.size() > limit && rows.size() < max_rows) {
    // Searching back from index `limit` lets a row be exactly `limit` bytes long with the space
    // just behind it. Cutting at an ASCII space cannot split a multi-byte character, which
    // FirstColumns() relies on.
    const size_t space = line.rfind(' ', limit);
    // A space at index 0 would give an empty row, and no space at all means the word is too long;
    // both leave the remaining line in one piece.
    if (space == 0 || space == std::string_view::npos) break;
    rows.push_back(line.substr(0, space));
    size_t next = space;
    while (next < line.size() &&
           std::isspace(static_cast<unsigned char>(line[next]))) {
      ++next;
    }
    line.remove_prefix(next);
  }
  if (rows.size() < max_rows) rows.push_back(line);
}

// The start of valid UTF-8 `text` that fills at most `columns` columns: the
// screen cuts the rest anyway, so a huge line costs no layout.
std::string_view FirstColumns(std::string_view text, int columns) {
  auto it = text.begin();
  int used = 0;
  while (it != text.end()) {
    // Decoding moves a copy, so `it` stays in front of a glyph that does not fit: with 3 columns
    // and two glyphs of 2, only the first is kept. utf8::next() throws on invalid UTF-8, hence the
    // precondition.
    auto next = it;
    const int glyph = tui::CodePointWidth(utf8::next(next, text.end()));
    if (used + glyph > columns) break;
    used += glyph;
    it = next;
  }
  return text.substr(0, static_cast<size_t>(it - text.begin()));
}

void PrintAnnouncement(std::FILE* out, const Announcement& announcement) {
  int width = kMaxWidth;
  int rows = kPipeRows;
  if (isatty(fileno(out)) == 1) {
    // The window as it is: the table layouts' clamping to 40 columns and
    // more would overflow a narrow terminal.
    const tui::TerminalSize size = tui::QueryWindowSize(fileno(out));
    if (size.width > 0) width = std::min(size.width, kMaxWidth);
    rows = size.height > 0 ? size.height : kPipeRows;
  }
  const std::string box = RenderAnnouncement(announcement, width, rows);
  std::fputs(box.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

void ShowAnnouncements(const std::vector<CommitPtr>& commits, std::FILE* out) {
  for (const CommitPtr& commit : commits) {
    if (std::optional<Announcement> announcement =
            AnnouncementOf(commit.get())) {
      PrintAnnouncement(out, *announcement);
    }
  }
}

// The commit a revision names; tags are peeled. Throws Exception.
git_oid ResolveCommit(GitClient& client, const std::string& revision) {
  git_object* raw = nullptr;
  Check(git_revparse_single(&raw, client.repository(), revision.c_str()));
  ObjectPtr object(raw);
  git_object* peeled = nullptr;
  Check(git_object_peel(&peeled, object.get(), GIT_OBJECT_COMMIT));
  ObjectPtr commit(peeled);
  // Copied out, because the id lives inside the object that `commit` frees on return.
  return *git_object_id(commit.get());
}

void ShowAnnouncementsBetween(const std::string& old_revision,
                              const std::string& new_revision, std::FILE* out) {
  GitClient client(fs::current_path());
  const git_oid start = ResolveCommit(client, new_revision);
  const git_oid stop = ResolveCommit(client, old_revision);
  ShowAnnouncements(client.WalkCommits(stop, start), out);
}

void PostCheckout(const std::vector<std::string>& args, std::FILE* out) {
  if (args.size() != 3) {
    spdlog::error("Expected 3 arguments to post-checkout hook, got {}",
                  args.size());
    return;
  }
  // Git passes the previous HEAD, the new HEAD and a flag that is 0 for a checkout of single
  // files, which does not move HEAD. With no previous commit there is no range to walk.
  if (args[0] == kNoCommit || args[2] == "0") return;
  ShowAnnouncementsBetween(args[0], args[1], out);
}

void PreRebase(context::AppContext& context,
               const std::vector<std::string>& args, std::FILE* out) {
  spdlog::debug("Got {} args to announce pre-rebase hook", args.size());
  std::vector<std::string> kept;
  for (const std::string& arg : args) {
    // Only a prefix counts, as rfind() may match at index 0 alone: {"--x", "main"} keeps "main",
    // and the branch becomes HEAD.
    if (arg.rfind("--", 0) != 0) kept.push_back(arg);
  }
  if (kept.empty() || kept.size() > 2) {
    spdlog::error("Expected 1 or 2 arguments to pre-rebase hook, got {}",
                  args.size());
    return;
  }
  const std::string upstream_name = kept[0];
  const std::string branch_name = kept.size() == 2 ? kept[1] : "HEAD";
  // Done before the revisions are looked up, so the file goes even when one of them cannot be
  // resolved.
  if (context.paths != nullptr && !context.paths->repo_cache_dir.empty()) {
    const fs::path info = context.paths->repo_cache_dir / ".torvy_rebase_info";
    if (fs::exists(info)) fs::remove(info);
  }
  GitClient client(fs::current_path());
  git_oid upstream;
  git_oid branch;
  // Git gives up the rebase when this hook exits non-zero, so a revision that does not resolve
  // just means no announcements.
  try {
    upstream = ResolveCommit(client, upstream_name);
    branch = ResolveCommit(client, branch_name);
  } catch (const Exception&) {
    return;
  }
  try {
    git_oid base;
    // Walking from the merge base shows the upstream commits the branch does not have yet.
    // Unrelated histories have no base; Check() then throws and the handler below only logs it.
    Check(git_merge_base(&base, client.repository(), &upstream, &branch));
    ShowAnnouncements(client.WalkCommits(base, upstream), out);
  } catch (const Exception& e) {
    spdlog::debug("No announcements before the rebase: {}", e.what());
  }
}

base::CliCommand AddHookCommand(base::CliCommand group, const std::string& name,
                                const std::string& description,
                                std::shared_ptr<GenericOptions>& options) {
  options = std::make_shared<GenericOptions>();
  base::CliCommand command = group.add_subcommand(name, description);
  command->add_option("branch-refs", options->branch_refs,
                      "arguments supplied by git");
  return command;
}

}  // namespace

std::optional<AnnouncementText> ParseAnnouncement(std::string_view message) {
  // (?m) lets ^ match at each line start, and the search finds the leftmost marker. The delimiter
  // is part of the match, so "/torvy announcer" fits neither form, and "/torvy announcement" fails
  // the short one at the "m" and takes the long one.
  static const RE2 kMarker(fmt::format("(?m)(^({}|{})( |\n))",
                                       RE2::QuoteMeta("/torvy announce"),
                                       RE2::QuoteMeta("/torvy announcement")));
  re2::StringPiece input(message.data(), message.size());
  re2::StringPiece whole;
  re2::StringPiece marker;
  re2::StringPiece delimiter;
  if (!RE2::PartialMatch(input, kMarker, &whole, &marker, &delimiter)) {
    return std::nullopt;
  }
  // `whole` points into `message`, so the pointer difference is the offset just behind the
  // delimiter. "/torvy announce Hi\nBody" matches 16 bytes and leaves "Hi\nBody", which gives the
  // title "Hi" and the body "Body".
  const std::string_view rest = message.substr(
      static_cast<size_t>(whole.data() + whole.size() - message.data()));
  AnnouncementText text;
  if (delimiter == "\n") {
    text.body = TrimAscii(rest);
    if (text.body.empty()) return std::nullopt;
    return text;
  }
  const size_t newline = rest.find('\n');
  text.title = TrimAscii(rest.substr(0, newline));
  if (newline != std::string_view::npos) {
    text.body = TrimAscii(rest.substr(newline + 1));
  }
  if (text.title.empty() && text.body.empty()) return std::nullopt;
  return text;
}

std::string RenderAnnouncement(const Announcement& announcement, int width,
                               std::optional<int> rows) {
  using tui::Color;
  // Control characters are replaced before sizes are taken, since one byte can grow into the three
  // of U+FFFD.
  const std::string title = base::HarmlessText(announcement.title);
  const std::string meta = base::HarmlessText(
      fmt::format("({} - {})", announcement.date, announcement.short_id));
  const auto dim = tui::Foreground(Color::kGrayDark);
  // A screen as wide as a title of megabytes would take gigabytes.
  const int screen_width =
      std::clamp(static_cast<int>(title.size()), width, kMaxScreenWidth);
  // At width 80 the clamp gives 80 columns for a title of 20 bytes, 90 for one of 90 and 4096 for
  // one of megabytes. std::clamp() needs its lower bound to be no greater than the upper, so
  // `width` must not exceed kMaxScreenWidth.
  const std::string_view shown_title = FirstColumns(title, screen_width);
  tui::Elements document;
  document.push_back(tui::HBox({tui::Text(" ")}));
  document.push_back(tui::HBox({tui::Text("  ANNOUNCEMENT  ") | tui::Bold() |
                                tui::Background(Color::kWhite) |
                                tui::Foreground(Color::kGrayDark)}));
  document.push_back(tui::HBox({tui::Text(" ")}));
  // Bytes, not columns: a title of 9, the meta text of 22 and a space make 32 and fit in 80. A
  // title with multi-byte characters can count as longer than it looks, so its meta text may move
  // down early.
  if (static_cast<int>(title.size() + meta.size() + 1) <= width) {
    document.push_back(tui::HBox({tui::Text(shown_title) | tui::Bold(),
                                  tui::Text(" "), tui::Text(meta) | dim}));
  } else {
    document.push_back(tui::HBox({tui::Text(shown_title) | tui::Bold()}));
    document.push_back(tui::HBox({tui::Text(meta) | dim}));
  }
  const std::string author = base::HarmlessText(announcement.author);
  document.push_back(
      tui::HBox({tui::Text(FirstColumns(author, screen_width)) | dim}));
  const std::string body = base::HarmlessText(announcement.body);
  if (!body.empty()) {
    // Rows past the screen's height are never shown: build at most those
    // that fit, and at least one, so the box keeps its shape.
    const int above = static_cast<int>(document.size()) + 1;
    // `above` is the rows so far plus the blank one before the body. With a shared title row that
    // is 5 + 1, so 12 rows leave 6 for the body, while 5 rows leave -1, which is raised to 1.
    const size_t max_rows =
        rows ? static_cast<size_t>(std::max(*rows - above, 1)) : SIZE_MAX;
    std::vector<std::string_view> lines;
    std::string_view rest = body;
    while (lines.size() < max_rows) {
      const size_t end = rest.find('\n');
      // Wrapped at `width` even when a long title has made the screen wider.
      WrapLine(rest.substr(0, end), width, max_rows, lines);
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    tui::Elements body_rows;
    for (std::string_view line : lines) {
      body_rows.push_back(tui::Text(FirstColumns(line, screen_width)));
    }
    document.push_back(tui::Text(""));
    document.push_back(
        tui::HBox({tui::Text(" "), tui::VBox(std::move(body_rows))}));
  }
  const tui::Element box = tui::VBox(std::move(document));
  const int needed = tui::ComputeRequirement(box).min_height;
  tui::Screen screen(screen_width, rows ? std::min(*rows, needed) : needed);
  tui::RenderInto(screen, box);
  return screen.ToString();
}

void SetUpAnnounceCli(context::AppContext& context, CLI::App& root_app,
                      int& exit_code) {
  base::CliCommand root(root_app);
  base::CliCommand group =
      root.add_subcommand("show-announcements", "show /torvy announcements");
  base::ApplyCliVisibility(group, base::CliVisibility::kExtended);

  // Shared ownership keeps the option's storage alive after this function returns, when parsing
  // writes to it and the callback reads it.
  auto since = std::make_shared<SinceOptions>();
  base::CliCommand since_command = group->add_subcommand(
      "since", "show announcements since a specified commit");
  since_command->add_option("commit", since->commit,
                            "commit to show notifications since");
  // `context` and `exit_code` are held by reference and must outlive the parse. An exception skips
  // the assignment and leaves `exit_code` as it was.
  since_command->callback([&context, &exit_code, since] {
    ShowAnnouncementsBetween(since->commit, "HEAD", context.out.stream());
    exit_code = 0;
  });

  std::shared_ptr<GenericOptions> post_merge;
  // The call left of -> finishes before the lambda copies `post_merge` (guaranteed since C++17),
  // so the capture holds the new options and not a null pointer.
  AddHookCommand(group, "post-merge", "run on git pull/merge", post_merge)
      ->callback([&context, &exit_code, post_merge] {
        // The reflog entry HEAD@{1} is where HEAD stood before the merge; arguments from git are
        // accepted but not read.
        ShowAnnouncementsBetween("HEAD@{1}", "HEAD", context.out.stream());
        exit_code = 0;
      });

  std::shared_ptr<GenericOptions> pre_rebase;
  AddHookCommand(group, "pre-rebase", "run on git pre-rebase", pre_rebase)
      ->callback([&context, &exit_code, pre_rebase] {
        PreRebase(context, pre_rebase->branch_refs, context.out.stream());
        exit_code = 0;
      });

  std::shared_ptr<GenericOptions> post_checkout;
  AddHookCommand(group, "post-checkout", "run on git checkout/switch",
                 post_checkout)
      ->callback([&context, &exit_code, post_checkout] {
        PostCheckout(post_checkout->branch_refs, context.out.stream());
        exit_code = 0;
      });
}

}  // namespace torvy::cli::git
