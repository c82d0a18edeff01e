/*
 * Prints merge queues and their items to the terminal, for the messages of both the queue API and
 * the merge API. A state number becomes a StateLook (name, colour, symbol), MakeCell() turns texts
 * into cells, rows collect in a tui::Table, and PrintTable() renders it at the screen's width.
 * Text outside tables goes out directly, so server text there has to pass through Shown() at the
 * place of printing. The two families keep separate time units: the queue API counts milliseconds,
 * the merge API microseconds. Output stream, colour mode, width and clock all come from the Screen
 * that the caller passes in.
 */
#include "torvy/cli/mergequeue/merge_display.h"

#include <fmt/color.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>

#include "torvy/base/console/console.h"
#include "torvy/base/protobuf/to_yaml.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/tui/table.h"
#include "torvy/cli/tui/terminal.h"
#include "torvy/services/proto/edge/v1/common.pb.h"
#include "torvy/services/proto/merge/v1/merge_instance.pb.h"
#include "torvy/services/proto/merge/v1/merge_item.pb.h"
#include "torvy/services/proto/mergequeue/v1/queue.pb.h"

namespace torvy::cli::mergequeue {
namespace {

namespace edge = ::torvy::services::edge::proto::v1;
namespace merge = ::torvy::services::merge::proto::v1;
namespace mq = ::torvy::services::mergequeue::proto::v1;

using tui::Color;

// Stands in for a symbol where a state has none, so that "{} {}" still puts a column before the
// name.
constexpr std::string_view kBlank = " ";
constexpr std::string_view kCheck = "\u2714";
constexpr std::string_view kCross = "\u2716";
constexpr std::string_view kHourglass = "\u23f3";
constexpr std::string_view kUnderTest = "\u07f7";

constexpr fmt::text_style kBranchStyle =
    fmt::fg(fmt::terminal_color::bright_cyan);
constexpr fmt::text_style kNumberStyle =
    fmt::emphasis::bold | fmt::fg(fmt::terminal_color::green);
constexpr fmt::text_style kTitleStyle = fmt::fg(fmt::terminal_color::white);
constexpr fmt::text_style kGreyStyle =
    fmt::fg(fmt::terminal_color::bright_black);

// A variable that is set but empty counts as unset and gives the fallback.
std::string EnvOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : std::string(fallback);
}

// Colours reach the cells only in styled output.
// Titles, names, branches and messages come from the server or the
// repository: no control character of theirs reaches the terminal.
std::string Shown(std::string_view text) {
  return base::HarmlessText(text, /*keep_newlines=*/false);
}

// Cleans the whole text, so callers hand in titles and messages raw. The colour is dropped in
// every mode but 1, which lets callers name a colour without checking the mode themselves.
tui::Cell MakeCell(const Screen& screen, std::string text,
                   std::optional<Color> color) {
  if (screen.color != 1) color.reset();
  return tui::Cell(Shown(text), color);
}

// The text is an argument and not the format string, so braces in a title or a rendered table are
// printed as they are.
void Plain(const Screen& screen, std::string_view text) {
  fmt::print(screen.stream, "{}", text);
}

void PrintTable(const Screen& screen, const tui::Table& table) {
  Plain(screen, table.Render(tui::TerminalSize{screen.width, 0}));
}

// Written plain in mode 0, underlined in mode 1, not at all otherwise.
void PrintLink(const Screen& screen, const std::string& link) {
  // Callers end the link with its line break, so the break is written as part of the link.
  base::PrintStyled(screen.color, screen.stream, fmt::emphasis::underline, "{}",
                    base::HarmlessText(link));
}

// "tests_passed" -> "Tests Passed".
std::string TitleWords(std::string_view text) {
  std::string out;
  // Set at the start and after each underscore. Any other character clears it, so only the first
  // character of a word can change: "2nd_try" becomes "2nd Try".
  bool word_start = true;
  for (char c : text) {
    if (c == '_') {
      out.push_back(' ');
      word_start = true;
      continue;
    }
    if (word_start && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
    word_start = false;
  }
  return out;
}

// FindValueByNumber() gives null for a number the enum does not define, such as a state this build
// does not know yet. That case and an empty name both end as "Unknown", so the result is never
// empty.
std::string EnumDisplayName(const google::protobuf::EnumDescriptor* type,
                            int value) {
  const google::protobuf::EnumValueDescriptor* named =
      type->FindValueByNumber(value);
  std::string text =
      named == nullptr
          ? std::string()
          : TitleWords(base::EnumValueYamlName(named->name(), type->name()));
  return text.empty() ? "Unknown" : text;
}

// Decides which older timeline rows keep their colour and symbol. A pending failure is not final
// here, so such an entry fades once a newer one follows.
bool IsFinalQueueState(int state) {
  return state == mq::QUEUE_ITEM_STATE_MERGED ||
         state == mq::QUEUE_ITEM_STATE_CANCELED ||
         state == mq::QUEUE_ITEM_STATE_FAILED;
}

bool IsFinalMergeState(int state) {
  return state == merge::MERGE_ITEM_STATE_MERGED ||
         state == merge::MERGE_ITEM_STATE_FAILED ||
         state == merge::MERGE_ITEM_STATE_CANCELLED;
}

// Older entries fade to dark grey without a symbol, unless they ended the
// item.
void AddTimelineRow(const Screen& screen, tui::Table& table,
                    std::string time_text, StateLook look, bool keep_look,
                    const std::string& message) {
  // Only colour and symbol are replaced; the name stays, so an older "Testing" entry is still
  // readable in dark grey. The look is a copy, so the change touches this row alone.
  if (!keep_look) {
    look.color = Color::kGrayDark;
    look.symbol = kBlank;
  }
  table.AddRow(
      {MakeCell(screen, std::move(time_text), Color::kBlueLight),
       MakeCell(screen, fmt::format("{} {}", look.symbol, look.name),
                look.color),
       MakeCell(screen, fmt::format(" {}", message), Color::kGrayLight)});
}

// The result has the form "01-31 09:05:00", 14 characters, well within the buffer. The year is
// left out. The _r functions fill the local struct instead of a static one shared by the whole
// process.
std::string FormatTime(std::time_t seconds, bool utc) {
  std::tm parts{};
  if (utc) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
  std::array<char, 64> buffer{};
  const size_t size =
      std::strftime(buffer.data(), buffer.size(), "%m-%d %H:%M:%S", &parts);
  return std::string(buffer.data(), size);
}

// Joins seconds and nanoseconds first and divides afterwards: 2 s and 1,999 ns give 2,000,001,999
// / 1000 = 2,000,001. The rest below a microsecond is cut off.
int64_t TimestampMicros(const torvy::proto::v1::Timestamp& timestamp) {
  return (timestamp.seconds() * 1'000'000'000 + timestamp.nanos()) / 1000;
}

// Reads the clock through the Screen, so whoever builds the Screen decides what "now" is and can
// fix the ages that are printed.
int64_t NowMicros(const Screen& screen) {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             screen.now().time_since_epoch())
      .count();
}

// The branch is cleaned here but the state is printed as given: callers must pass a word from this
// program or from an enum's names, not text from the server.
void PrintOverviewHeader(const Screen& screen, const std::string& branch,
                         const std::string& state,
                         fmt::terminal_color state_color) {
  Plain(screen, "\n");
  Plain(screen, "Torvy Merge Status ");
  base::PrintStyled(screen.color, screen.stream, kBranchStyle, "[{}] ",
                    Shown(branch));
  base::PrintStyled(screen.color, screen.stream, fmt::fg(state_color),
                    "[{}]\n\n", state);
}

// Adds the item's line and below it a second row with its age, whose two empty cells place the
// text under the title. An item without a timeline gets an empty row instead.
void AddQueueItemRows(const Screen& screen, tui::Table& table,
                      const edge::QueueItem& wrapper) {
  const mq::QueueItem& item = wrapper.queue_item();
  const StateLook look = QueueItemStateLook(item.state());
  table.AddRow(
      {MakeCell(screen, fmt::format("{} {}", look.symbol, look.name),
                look.color),
       MakeCell(screen, fmt::format("#{}", item.pr_number()), Color::kGrayDark),
       MakeCell(screen, item.pull_request().title(), std::nullopt)});
  // Has to come before timeline(0) below, which needs at least one entry.
  if (item.timeline().empty()) {
    table.AddRow({MakeCell(screen, "", std::nullopt)});
    return;
  }
  const uint64_t now_ms = static_cast<uint64_t>(NowMicros(screen) / 1000);
  // The first entry is the oldest, so its time is when the item entered the queue;
  // AddTimelineRows() relies on the same order when it takes the last entry as the latest.
  const uint64_t queued_ms = item.timeline(0).epoch_ms();
  // A time ahead of the local clock (skew) reads as just now rather than
  // wrapping around to an absurd age.
  const uint64_t elapsed = now_ms > queued_ms ? now_ms - queued_ms : 0;
  table.AddRow(
      {MakeCell(screen, "", std::nullopt), MakeCell(screen, "", std::nullopt),
       MakeCell(screen, fmt::format("Queued {}", FormatRelativeTime(elapsed)),
                Color::kGrayDark)});
}

// The table of one item's timeline: the latest entry first, then the older
// ones from newest to oldest.
template <typename Entries, typename AddRow>
void AddTimelineRows(const Entries& entries, AddRow add_row) {
  // Without this return, size() - 1 would index entry -1. For entries e0, e1, e2 the calls are e2
  // with true, then e1 and e0 with false.
  if (entries.empty()) return;
  add_row(entries[entries.size() - 1], true);
  // The index must be signed: with a single entry it starts at -1 and the loop is skipped.
  for (int i = entries.size() - 2; i >= 0; --i) add_row(entries[i], false);
}

}  // namespace

// Several states share a word and differ by symbol or colour: both test states read "Testing", but
// only the running one carries a symbol, and "Waiting" covers the prequeue as well as a pending
// failure. Numbers not listed fall to "Unknown".
StateLook QueueItemStateLook(int state) {
  switch (state) {
    case mq::QUEUE_ITEM_STATE_PREQUEUE:
      return {"Waiting", Color::kGrayLight, kBlank};
    case mq::QUEUE_ITEM_STATE_QUEUED:
      return {"Queued", Color::kWhite, kBlank};
    case mq::QUEUE_ITEM_STATE_TEST_STARTING:
      return {"Testing", Color::kYellow, kBlank};
    case mq::QUEUE_ITEM_STATE_TESTING:
      return {"Testing", Color::kYellow, kUnderTest};
    case mq::QUEUE_ITEM_STATE_READY_TO_MERGE:
    case mq::QUEUE_ITEM_STATE_MERGING:
      return {"Merging", Color::kYellow, kBlank};
    case mq::QUEUE_ITEM_STATE_MERGED:
      return {"Merged", Color::kGreen, kCheck};
    case mq::QUEUE_ITEM_STATE_CANCELED:
      return {"Cancelled", Color::kRed, kCross};
    case mq::QUEUE_ITEM_STATE_FAILED:
      return {"Failed", Color::kRed, kCross};
    case mq::QUEUE_ITEM_STATE_RESTARTING:
      return {"Restarting", Color::kWhite, kBlank};
    case mq::QUEUE_ITEM_STATE_PENDING_FAILURE:
      return {"Waiting", Color::kWhite, kHourglass};
    default:
      return {"Unknown", Color::kBlue, kBlank};
  }
}

// The name comes from the enum itself, and only colour and symbol are chosen here. A state added
// to the enum therefore shows its own name at once, in blue and without a symbol, until it gets a
// case. Each path returns, so the name is moved only once.
StateLook MergeItemStateLook(int state) {
  std::string name = MergeItemStateName(state);
  switch (state) {
    case merge::MERGE_ITEM_STATE_NOT_READY:
      return {std::move(name), Color::kGrayLight, kBlank};
    case merge::MERGE_ITEM_STATE_PENDING:
      return {std::move(name), Color::kWhite, kBlank};
    case merge::MERGE_ITEM_STATE_TESTING:
    case merge::MERGE_ITEM_STATE_TESTS_PASSED:
    case merge::MERGE_ITEM_STATE_PENDING_FAILURE:
      return {std::move(name), Color::kYellow, kUnderTest};
    case merge::MERGE_ITEM_STATE_MERGED:
      return {std::move(name), Color::kGreen, kCheck};
    case merge::MERGE_ITEM_STATE_FAILED:
    case merge::MERGE_ITEM_STATE_CANCELLED:
      return {std::move(name), Color::kRed, kCross};
    default:
      return {std::move(name), Color::kBlue, kBlank};
  }
}

std::string MergeItemStateName(int state) {
  return EnumDisplayName(merge::MergeItemState_descriptor(), state);
}

std::string MergeInstanceStateName(int state) {
  return EnumDisplayName(merge::MergeInstanceState_descriptor(), state);
}

// Uses the largest unit that fits and rounds down: 90,000 ms gives "1 minute ago", 7,200,000 ms "2
// hours ago". Only counts from 2 take the plural, so 0 gives "0 second ago".
std::string FormatRelativeTime(uint64_t elapsed_ms) {
  auto text = [](uint64_t count, std::string_view unit) {
    return fmt::format("{} {}{} ago", count, unit, count >= 2 ? "s" : "");
  };
  if (elapsed_ms >= 86'400'000) return text(elapsed_ms / 86'400'000, "day");
  if (elapsed_ms >= 3'600'000) return text(elapsed_ms / 3'600'000, "hour");
  if (elapsed_ms >= 60'000) return text(elapsed_ms / 60'000, "minute");
  return text(elapsed_ms / 1'000, "second");
}

// Takes microseconds and, unlike FormatRelativeTime(), a signed age, because a server time can lie
// ahead of the local clock. The sign is kept and negative counts stay singular: -90,000,000
// divides to -1 and gives "-1 minute ago".
std::string FormatMergeRelativeTime(int64_t elapsed_us) {
  const int64_t e = elapsed_us;
  auto text = [](int64_t count, std::string_view unit, bool plural) {
    return fmt::format("{} {}{} ago", count, unit, plural ? "s" : "");
  };
  // Division truncates toward zero, so this is nonzero only from a full day on, in either
  // direction. The limits for hours and minutes test both signs for the same reason.
  if (const int64_t days = e / 86'400'000'000; days != 0) {
    return text(days, "day", days >= 2);
  }
  if (e >= 3'600'000'000 || e <= -3'600'000'000) {
    return text(e / 3'600'000'000, "hour", e > 7'199'999'999);
  }
  if (e >= 60'000'000 || e <= -60'000'000) {
    return text(e / 60'000'000, "minute", e >= 120'000'000);
  }
  return text(e / 1'000'000, "second", e >= 2'000'000);
}

// The environment variable replaces the default address. The size check in the loop leaves at
// least one character, so back() is never called on an empty string.
std::string WebAppUrl() {
  std::string url = EnvOr("TORVY_APP_URL", "https://app.torvy.io");
  // Paths are appended with their own slash: "http://host/" must not give
  // "http://host//merge".
  while (url.size() > 1 && url.back() == '/') url.pop_back();
  return url;
}

// Returned as configured: unlike WebAppUrl(), a slash at the end is kept.
std::string DocsUrl() {
  return EnvOr("TORVY_DOCS_URL", "https://docs.torvy.dev");
}

void AddQueueTimelineRow(const Screen& screen, tui::Table& table,
                         const mq::TimelineEntry& entry, bool latest) {
  // The milliseconds are dropped, and the row shows local time, whereas the merge API's rows show
  // UTC with a six-digit fraction.
  const auto seconds = static_cast<std::time_t>(entry.epoch_ms() / 1000);
  AddTimelineRow(screen, table, FormatTime(seconds, /*utc=*/false),
                 QueueItemStateLook(entry.state()),
                 latest || IsFinalQueueState(entry.state()), entry.message());
}

void AddMergeTimelineRow(const Screen& screen, tui::Table& table,
                         const merge::TimelineEntry& entry, bool latest) {
  const int64_t micros = TimestampMicros(entry.timestamp());
  // Whole seconds below the time, so that the fraction is never negative.
  int64_t seconds = micros / 1'000'000;
  int64_t fraction = micros % 1'000'000;
  // Division truncates toward zero, so times before 1970 leave a negative rest. For -1
  // microsecond, seconds 0 and fraction -1 become -1 and 999999, printed as "12-31
  // 23:59:59.999999".
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  AddTimelineRow(screen, table,
                 fmt::format("{}.{:06}",
                             FormatTime(static_cast<std::time_t>(seconds),
                                        /*utc=*/true),
                             fraction),
                 MergeItemStateLook(entry.state()),
                 latest || IsFinalMergeState(entry.state()), entry.message());
}

void PrintQueueOverview(const Screen& screen,
                        const edge::GetQueueResponse& response) {
  const auto& merged = response.merged_items_page().items();
  const auto& queued = response.queued_items_page().items();
  const auto& prequeue = response.prequeue_items_page().items();

  // These values stand for any state other than running and paused.
  std::string_view word = "Unknown";
  fmt::terminal_color color = fmt::terminal_color::blue;
  if (response.queue().state() == mq::QUEUE_STATE_RUNNING) {
    word = "Running";
    color = fmt::terminal_color::green;
  } else if (response.queue().state() == mq::QUEUE_STATE_PAUSED) {
    word = "Paused";
    color = fmt::terminal_color::yellow;
  }
  PrintOverviewHeader(screen, response.queue().torvy_branch(),
                      std::string(word), color);

  tui::Table table;
  if (merged.empty() && queued.empty() && prequeue.empty()) {
    table.AddRow({MakeCell(screen, "No items in queue", Color::kGrayDark)});
    table.AddRow({MakeCell(screen, "", std::nullopt)});
  } else {
    // The most recent merges, oldest of them first.
    const int shown = std::min(merged.size(), 3);
    // The page lists the newest merge first, so counting down puts it last, next to the queued
    // items: with five merges, entries 2, 1 and 0 are printed in that order.
    for (int i = shown - 1; i >= 0; --i)
      AddQueueItemRows(screen, table, merged[i]);
    for (const edge::QueueItem& item : queued)
      AddQueueItemRows(screen, table, item);
    for (const edge::QueueItem& item : prequeue) {
      AddQueueItemRows(screen, table, item);
    }
  }
  PrintTable(screen, table);
}

// Item 0 of the page is the current submission and gets the full heading and timeline; the later
// ones shrink to one row each under "Previous Submissions". Their table is filled first but
// printed last. An empty page prints nothing at all.
void PrintSubmissions(const Screen& screen, const edge::QueueItemsPage& page,
                      const RepoIdentity& repo) {
  if (page.items().empty()) return;
  Plain(screen, "\n");

  tui::Table previous;
  for (int i = 1; i < page.items_size(); ++i) {
    const mq::QueueItem& item = page.items(i).queue_item();
    // An earlier submission is summed up by its last timeline entry. Passing false for latest
    // fades the row unless that entry ended the item, so merged, cancelled and failed ones keep
    // their colour.
    if (!item.timeline().empty()) {
      AddQueueTimelineRow(screen, previous,
                          item.timeline(item.timeline_size() - 1), false);
      continue;
    }
    // With no timeline there is neither time nor message to show, so dashes fill those cells and
    // the item's own state supplies the name.
    const StateLook look = QueueItemStateLook(item.state());
    previous.AddRow({MakeCell(screen, "-", std::nullopt),
                     MakeCell(screen, look.name, look.color),
                     MakeCell(screen, "-", std::nullopt)});
  }

  const edge::QueueItem& current = page.items(0);
  const mq::QueueItem& item = current.queue_item();
  // A title exists only if both nested messages are set; otherwise the fixed text is shown.
  const std::string title = current.has_queue_item() && item.has_pull_request()
                                ? item.pull_request().title()
                                : "PR Placeholder Text";
  // The oneof may hold something other than a user, and then the author recorded on the item is
  // shown.
  const std::string who = current.user_oneof_case() == edge::QueueItem::kUser
                              ? current.user().full_name()
                              : item.author();
  base::PrintStyled(screen.color, screen.stream, kNumberStyle, "#{} ",
                    item.pr_number());
  base::PrintStyled(screen.color, screen.stream, kTitleStyle, "{} ",
                    Shown(title));
  base::PrintStyled(screen.color, screen.stream, kGreyStyle, "({}) ",
                    Shown(who));
  base::PrintStyled(screen.color, screen.stream, kBranchStyle, "[{}]",
                    Shown(item.pr_branch()));
  Plain(screen, "\n");
  Plain(screen, " Learn more at ");
  PrintLink(screen, fmt::format("{}/gh/{}/{}/merge/{}\n", WebAppUrl(),
                                repo.owner, repo.name, item.pr_number()));
  Plain(screen, "\n");

  tui::Table timeline;
  AddTimelineRows(item.timeline(),
                  [&](const mq::TimelineEntry& entry, bool latest) {
                    AddQueueTimelineRow(screen, timeline, entry, latest);
                  });
  // Without entries the table has no rows, and nothing is printed for it.
  if (!timeline.rows().empty()) PrintTable(screen, timeline);

  if (!previous.rows().empty()) {
    Plain(screen, "\n\n");
    base::PrintStyled(screen.color, screen.stream, kGreyStyle, "{}",
                      "Previous Submissions");
    Plain(screen, "\n\n");
    PrintTable(screen, previous);
  }
}

// An item without a pull request skips heading and link, but its timeline is still printed.
void PrintMergeItem(const Screen& screen, const merge::MergeItem& item,
                    const RepoIdentity& repo, const std::string& branch) {
  Plain(screen, "\n");
  if (item.has_pull_request()) {
    const merge::PullRequest& pr = item.pull_request();
    base::PrintStyled(screen.color, screen.stream, kNumberStyle, "#{} ",
                      pr.pr_number());
    base::PrintStyled(screen.color, screen.stream, kTitleStyle, "{} ",
                      Shown(pr.title()));
    base::PrintStyled(screen.color, screen.stream, kGreyStyle, "({}) ",
                      Shown(pr.author()));
    Plain(screen, "\n");
    Plain(screen, " Learn more at ");
    // The merge API's link has the branch before the number, as in "/merge/main/42"; the link in
    // PrintSubmissions() goes straight to the number.
    PrintLink(screen,
              fmt::format("{}/gh/{}/{}/merge/{}/{}\n", WebAppUrl(), repo.owner,
                          repo.name, branch, pr.pr_number()));
    Plain(screen, "\n");
  }
  tui::Table timeline;
  AddTimelineRows(item.timeline(),
                  [&](const merge::TimelineEntry& entry, bool latest) {
                    AddMergeTimelineRow(screen, timeline, entry, latest);
                  });
  if (!timeline.rows().empty()) PrintTable(screen, timeline);
}

// Prints the groups in the order given, one item after another, with no mark where a group ends.
// The switch picks only the colour of the state; its word comes from MergeInstanceStateName(), and
// states without a case stay blue.
void PrintMergeStatus(
    const Screen& screen, const merge::MergeInstance& instance,
    const std::vector<std::vector<merge::MergeItem>>& groups) {
  fmt::terminal_color color = fmt::terminal_color::blue;
  switch (instance.state()) {
    case merge::MERGE_INSTANCE_STATE_RUNNING:
      color = fmt::terminal_color::green;
      break;
    case merge::MERGE_INSTANCE_STATE_PAUSED:
      color = fmt::terminal_color::yellow;
      break;
    case merge::MERGE_INSTANCE_STATE_DRAINING:
    case merge::MERGE_INSTANCE_STATE_SWITCHING_MODES:
      color = fmt::terminal_color::white;
      break;
    default:
      break;
  }
  PrintOverviewHeader(screen, instance.branch(),
                      MergeInstanceStateName(instance.state()), color);

  tui::Table table;
  if (groups.empty()) {
    table.AddRow(
        {MakeCell(screen, "No items in merge queue", Color::kGrayDark)});
  }
  // Read once before the loops, so that all ages in the table refer to the same moment.
  const int64_t now = NowMicros(screen);
  for (const auto& group : groups) {
    for (const merge::MergeItem& item : group) {
      const StateLook look = MergeItemStateLook(item.state());
      table.AddRow(
          {MakeCell(screen, fmt::format("{} {}", look.symbol, look.name),
                    look.color),
           MakeCell(screen, fmt::format("#{}", item.pull_request().pr_number()),
                    Color::kGrayDark),
           MakeCell(screen, item.pull_request().title(), std::nullopt)});
      // Stays signed on purpose: a change stamped ahead of the local clock gives a negative age,
      // which FormatMergeRelativeTime() accepts.
      const int64_t elapsed = now - TimestampMicros(item.state_changed_at());
      table.AddRow(
          {MakeCell(screen, "", std::nullopt),
           MakeCell(screen, "", std::nullopt),
           MakeCell(screen,
                    fmt::format("Updated {}", FormatMergeRelativeTime(elapsed)),
                    Color::kGrayDark)});
      // An empty row sets each item apart from the next.
      table.AddRow({MakeCell(screen, "", std::nullopt)});
    }
  }
  PrintTable(screen, table);
}

}  // namespace torvy::cli::mergequeue
