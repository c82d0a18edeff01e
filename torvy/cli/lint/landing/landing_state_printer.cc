/*
 * Renders a landing state as the text report of a check: issues by file, failures, notices,
 * actions and a closing summary. PrintLandingState() makes a Printer for one call; Prepare() sorts
 * the state into per-path maps and tallies, then the sections add to one growing string. In CI
 * that string has a byte budget, so the failures are built ahead of the issues and their size is
 * set aside. Width and wrapping follow the terminal on standard output, while colour is the
 * caller's choice.
 */
#include "torvy/cli/lint/landing/landing_state_printer.h"

#include <fcntl.h>
#include <fmt/color.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/random_string.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/log.h"
#include "torvy/cli/tui/table.h"
#include "torvy/cli/tui/terminal.h"

namespace torvy::cli::lint {
namespace {

using tui::Cell;
using tui::Color;

// In bytes of report text, with colour codes and multi-byte glyphs included, since it is compared
// with string sizes.
constexpr uint64_t kDefaultCiBufferSize = 4186112;  // 4 MiB less 8 KiB
constexpr uint64_t kDefaultIssuesPerFile = 100;
constexpr std::string_view kCiBufferVariable = "TORVY_CLI_MAX_CI_BUFFER_SIZE";
constexpr std::string_view kIssuesPerFileVariable =
    "TORVY_CLI_MAX_ISSUES_PER_FILE";
// Messages this long move into a detail file, keeping a prefix that leaves
// room for the file's path.
constexpr size_t kLongMessage = 181;
// Failure messages this long are cut to kFailurePrefix bytes.
constexpr size_t kLongFailure = 147;
// With the three dots a cut message takes up to 146 bytes, one less than the shortest message that
// gets cut.
constexpr size_t kFailurePrefix = 143;
// Detail names are short; a crowded directory must still end the search.
constexpr int kMaxDetailNameDraws = 100000;

const fmt::text_style kHeader = fmt::emphasis::bold |
                                fmt::bg(fmt::terminal_color::bright_white) |
                                fmt::fg(fmt::terminal_color::black);
const fmt::text_style kDim = fmt::fg(fmt::terminal_color::bright_black);
const fmt::text_style kLink = fmt::fg(fmt::terminal_color::bright_cyan);
const fmt::text_style kAlert = fmt::fg(fmt::terminal_color::bright_red);
const fmt::text_style kError =
    fmt::emphasis::bold | fmt::fg(fmt::terminal_color::bright_red);
const fmt::text_style kSuccess =
    fmt::emphasis::bold | fmt::fg(fmt::terminal_color::bright_green);
const fmt::text_style kCaution =
    fmt::emphasis::bold | fmt::fg(fmt::terminal_color::bright_yellow);
const fmt::text_style kTitle = fmt::emphasis::bold | fmt::emphasis::underline;
const fmt::text_style kUnderline = fmt::text_style(fmt::emphasis::underline);

std::string_view Plural(uint64_t count, std::string_view one,
                        std::string_view many) {
  return count == 1 ? one : many;
}

// Zero has one digit; 9 gives 1, 10 gives 2 and 120 gives 3. IssuesSection() pads the position
// column with it.
size_t Digits(uint64_t value) {
  size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty: it would be found at every position and the loop would not end.
std::string ReplaceAll(std::string text, std::string_view from,
                       std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A frame of box-drawing lines around one element.
class FrameNode : public tui::Node {
 public:
  explicit FrameNode(tui::Element child) : Node({std::move(child)}) {}

  // The child's need plus one line or column on each side; SetBox() takes the same border off
  // again, so the two must agree.
  void ComputeRequirement() override {
    Node::ComputeRequirement();
    requirement_ = children_[0]->requirement();
    requirement_.min_width += 2;
    requirement_.min_height += 2;
  }

  void SetBox(tui::Box box) override {
    Node::SetBox(box);
    // Box bounds are inclusive: an outer 0 to 9 leaves 1 to 8 for the child.
    children_[0]->SetBox(
        {box.x_min + 1, box.x_max - 1, box.y_min + 1, box.y_max - 1});
  }

  void Render(tui::Screen& screen) override {
    Node::Render(screen);
    const tui::Box& b = box_;
    // A box of a single row or column has no room for two opposite corners, so no frame is drawn.
    if (b.x_max <= b.x_min || b.y_max <= b.y_min) return;
    for (int x = b.x_min + 1; x < b.x_max; ++x) {
      screen.At(x, b.y_min).glyph = "─";
      screen.At(x, b.y_max).glyph = "─";
    }
    for (int y = b.y_min + 1; y < b.y_max; ++y) {
      screen.At(b.x_min, y).glyph = "│";
      screen.At(b.x_max, y).glyph = "│";
    }
    screen.At(b.x_min, b.y_min).glyph = "╭";
    screen.At(b.x_max, b.y_min).glyph = "╮";
    screen.At(b.x_min, b.y_max).glyph = "╰";
    screen.At(b.x_max, b.y_max).glyph = "╯";
  }
};

// The issues of one file, by line and column; equal positions keep their
// order of insertion.
struct FileIssues {
  // Points into the printed state. A multimap, because several issues can share one position.
  std::multimap<std::pair<uint64_t, uint64_t>, const LandingState::FileIssue*>
      issues;
  // Taken over all issues added, including existing ones that may stay hidden, so hidden rows can
  // widen the position column.
  uint64_t max_line = 0;
  uint64_t max_column = 0;
};

// What is known about one requested or discarded path.
struct NoticeState {
  bool git_ignored = false;
  std::set<std::string> ignored_by_config;
  std::map<DiscardReason, std::set<std::string>> discards;
  std::set<std::string> skip_empty;
  std::set<std::string> skip_too_large;

  // Discards do not count: the `--force` hint that depends on this is about ignored files.
  bool HasIgnoreReason() const {
    return git_ignored || !ignored_by_config.empty() || !skip_empty.empty() ||
           !skip_too_large.empty();
  }
};

// One per counted issue. The flags overlap: an existing issue can be blocking too, so counts of
// new issues test both.
struct IssueTally {
  bool unformatted = false;
  bool autofixable = false;
  bool blocking = false;
  bool existing = false;
  bool security = false;
};

std::string JoinNames(const std::set<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ","));
}

// Gives one reason per path, the first that applies: a discard, then empty, then too large, then
// the ignore rules. A path both discarded and ignored is therefore shown as discarded.
std::string NoticeReason(const NoticeState& state) {
  // Table order is precedence: the specific reasons come first, and the unknown one shows when
  // none of them was recorded.
  static constexpr std::pair<DiscardReason, std::string_view> kDiscards[] = {
      {DiscardReason::kReadOnly, "discarded as read-only during check [{}]"},
      {DiscardReason::kModified, "discarded as modified during check [{}]"},
      {DiscardReason::kNotFound, "discarded as missing during check [{}]"},
      {DiscardReason::kPatchFailed,
       "discarded as patch failed during check [{}]"},
      {DiscardReason::kUnknown, "discarded during check [{}]"},
  };
  for (const auto& [reason, text] : kDiscards) {
    auto it = state.discards.find(reason);
    if (it != state.discards.end()) {
      return fmt::format(fmt::runtime(text), JoinNames(it->second));
    }
  }
  if (!state.skip_empty.empty()) {
    return fmt::format("ignored empty file [{}]", JoinNames(state.skip_empty));
  }
  if (!state.skip_too_large.empty()) {
    return fmt::format("ignored large file [{}]",
                       JoinNames(state.skip_too_large));
  }
  // Must come before the two single cases, which would otherwise name half of the cause.
  if (state.git_ignored && !state.ignored_by_config.empty()) {
    return fmt::format("ignored by .gitignore and torvy.yaml [{}]",
                       JoinNames(state.ignored_by_config));
  }
  if (state.git_ignored) return "ignored by .gitignore";
  if (!state.ignored_by_config.empty()) {
    return fmt::format("ignored by torvy.yaml [{}]",
                       JoinNames(state.ignored_by_config));
  }
  // Prepare() creates an entry together with its first reason, so an entry without one is a
  // programming error.
  throw std::runtime_error("At least one field of NoticeState should be set");
}

struct LevelStyle {
  std::string_view text;
  Color color;
};

LevelStyle StyleOf(Level level) {
  switch (level) {
    case Level::kNote:
      return {"note", Color::kGrayDark};
    case Level::kLow:
      return {"low", Color::kYellow};
    case Level::kMedium:
      return {"medium", Color::kMagenta};
    case Level::kHigh:
      return {"high", Color::kRed};
    case Level::kNone:
      return {"none", Color::kRed};
  }
  return {"unknown", Color::kRed};
}

// The working state of one PrintLandingState() call.
class Printer {
 public:
  // Keeps references to the context and options, which must outlive it, and needs a landing state
  // that is not null. Terminal size and kind are read from descriptor 1 once, so a report is laid
  // out for one terminal size throughout.
  Printer(const PrintContext& context, const ClientOptions& options, int color,
          std::optional<PrintOptions> print_options)
      : context_(context),
        state_(*context.landing_state),
        options_(options),
        color_(color),
        print_options_(print_options ? std::move(*print_options)
                                     : PrintOptions{}),
        size_(tui::GetTerminalSize(1)),
        terminal_(::isatty(1) == 1) {}

  // Call it once: Prepare() adds to the maps and tallies without clearing them, and `out_` is
  // handed away at the end.
  std::string Print(bool summary_only) {
    Prepare();
    if (!summary_only) {
      // Built first so the ISSUES budget counts it, but placed after ISSUES.
      std::string failures = FailuresSection();
      IssuesSection(failures);
      out_ += failures;
      NoticesSection();
      ActionsSection();
    }
    Summary();
    return std::move(out_);
  }

 private:
  // Colour is on for 1 alone; other numbers give plain text.
  bool Colored() const { return color_ == 1; }

  // Paths and names are the repository's text: no escape sequence of
  // theirs reaches the terminal, coloured or not.
  std::string Styled(const fmt::text_style& style,
                     std::string_view text) const {
    // The text is filtered before the style is applied; the other way round the filter would meet
    // the report's own colour codes.
    if (!Colored()) return base::HarmlessText(text);
    return fmt::format(style, "{}", base::HarmlessText(text));
  }

  // A name of one line (a path, a linter's): a line feed of a committed
  // name must not start a line of its own that reads like the report's.
  std::string StyledName(const fmt::text_style& style,
                         std::string_view name) const {
    const std::string harmless = base::HarmlessText(name, false);
    return Colored() ? fmt::format(style, "{}", harmless) : harmless;
  }

  std::string Header(std::string_view title) const {
    return Styled(kHeader, title) + "\n\n";
  }

  // A cell with its colour and decorators only when colour is on.
  Cell MakeCell(std::string text, std::optional<Color> color = std::nullopt,
                std::vector<tui::Decorator> decorators = {}) const {
    if (!Colored()) return Cell(std::move(text));
    return Cell(std::move(text), color, std::move(decorators));
  }

  // The table's text at the terminal size, ending in "\n".
  std::string Render(const tui::Table& table) const {
    return Render(table, size_.width);
  }

  // The table's text laid out for `width` columns, ending in "\n".
  std::string Render(const tui::Table& table, int width) const {
    const PrintOptions& po = print_options_;
    // Without decorators or border the table can render itself; the rest of the method builds the
    // elements by hand to wrap them.
    if (po.decorators.empty() && !po.border) {
      return table.Render({width, size_.height});
    }
    if (table.rows().empty()) {
      throw std::runtime_error("No items added to table");
    }
    // The frame takes two columns, so 3 is the smallest width that leaves one for content.
    if (po.border && width < 3) {
      throw std::runtime_error(
          fmt::format("Cannot render bordered table with width <= {}", width));
    }
    tui::Element element = table.RenderLines(po.border ? width - 2 : width);
    for (const tui::Decorator& decorator : po.decorators) {
      element = element | decorator;
    }
    // Added last, so the decorators apply to the table inside the frame and not to the frame.
    if (po.border) element = std::make_shared<FrameNode>(element);
    const tui::Requirement& requirement = tui::ComputeRequirement(element);
    // Width is capped at `width`, height is not: a table longer than the terminal is printed in
    // full.
    tui::Screen screen(std::min(requirement.min_width, width),
                       requirement.min_height);
    tui::RenderInto(screen, element);
    return screen.ToString() + "\n";
  }

  void Prepare() {
    for (const LandingState::Ignore& ignore : state_.ignores) {
      ignores_by_path_[ignore.path.string()].push_back(&ignore);
    }
    // Ignores of paths nobody asked for are never reported.
    for (const std::filesystem::path& requested : options_.paths) {
      auto it = ignores_by_path_.find(base::RelativePath(requested).string());
      if (it == ignores_by_path_.end()) continue;
      for (const LandingState::Ignore* ignore : it->second) {
        // An ignore record with no flag set must not create an entry: NoticeReason() throws on an
        // empty one.
        if (!ignore->git_ignored && !ignore->ignored && !ignore->skip_empty &&
            !ignore->skip_too_large) {
          continue;
        }
        // Several linters may ignore one path; their records merge into one entry and one row.
        NoticeState& notice = notice_states_[it->first];
        if (ignore->git_ignored) notice.git_ignored = true;
        if (ignore->ignored) notice.ignored_by_config.insert(ignore->linter);
        if (ignore->skip_empty) notice.skip_empty.insert(ignore->linter);
        if (ignore->skip_too_large) {
          notice.skip_too_large.insert(ignore->linter);
        }
      }
    }
    // But a file left unchecked for its size is said wherever it is: a
    // green result must not hide a change no linter read.
    for (const LandingState::Ignore& ignore : state_.ignores) {
      // A path already entered above gains nothing from the second insert, as the linter names are
      // kept in sets.
      if (ignore.skip_too_large) {
        notice_states_[ignore.path.string()].skip_too_large.insert(
            ignore.linter);
      }
    }
    for (const LintAction& action : state_.lint_actions) {
      // Upstream runs do not show that the change itself was checked; with a usable config,
      // Summary() reports that nothing was checked when this stays 0 and no tool failed.
      if (!action.upstream) ++non_upstream_action_count_;
    }
    for (const LandingState::Discard& discard : state_.discards) {
      notice_states_[discard.file_path.string()]
          .discards[discard.reason]
          .insert(discard.linter_name);
      // Kept apart from `notice_states_`, which also holds ignored paths, so NothingChecked() can
      // ask about discards alone.
      discarded_paths_.insert(discard.file_path.string());
    }
    for (const LandingState::FileIssue& issue : state_.issues) {
      Tally(issue);
      // Fixed issues are not listed. Failures are, although Tally() passes over them.
      if (issue.issue_class != IssueClass::kFixed) AddIssue(issue);
    }
    for (const LandingState::FileIssue& issue : state_.unformatted_files) {
      Tally(issue);
      AddIssue(issue);
    }
  }

  // Adds one tally per issue that the summary counts. Fixed issues and failures leave no tally, so
  // a run with nothing else still reads as having no issues.
  void Tally(const LandingState::FileIssue& issue) {
    IssueTally tally;
    switch (issue.issue_class) {
      case IssueClass::kFixed:
      case IssueClass::kFailure:
        return;
      case IssueClass::kUnformatted:
        // Unformatted files leave the security flag unset; the summary then counts them on their
        // own line and not among security issues.
        tally.unformatted = true;
        break;
      case IssueClass::kExisting:
        tally.existing = true;
        [[fallthrough]];
      default:
        tally.autofixable = !issue.autofix_options.empty();
        tally.security = issue.is_security;
    }
    tally.blocking = !issue.below_threshold;
    tallies_.push_back(tally);
  }

  void AddIssue(const LandingState::FileIssue& issue) {
    FileIssues& file = issues_by_file_[issue.file.string()];
    file.issues.emplace(std::make_pair(issue.line, issue.column), &issue);
    file.max_line = std::max(file.max_line, issue.line);
    file.max_column = std::max(file.max_column, issue.column);
  }

  // --- FAILURES --------------------------------------------------------------

  std::string FailuresSection() const {
    std::string section;
    if (state_.task_failures.empty()) return section;
    section += Header("  FAILURES  ");
    const uint64_t max =
        options_.ci ? GetEnvOverride(kCiBufferVariable, kDefaultCiBufferSize)
                    : 0;
    std::vector<const LandingState::TaskFailure*> rows;
    uint64_t dropped = 0;
    for (const LandingState::TaskFailure& failure : state_.task_failures) {
      // After the first row that does not fit, the rest are counted without trying, so the rows
      // shown are an unbroken start of the list.
      if (dropped > 0) {
        ++dropped;
        continue;
      }
      rows.push_back(&failure);
      // Measures all rows so far again, because a new row can widen the columns of the earlier
      // ones. `out_` is still empty when Print() calls this.
      if (options_.ci &&
          out_.size() + section.size() + FailureRows(rows).size() > max) {
        rows.pop_back();
        // With five failures and the third too large, this makes 1 and the loop adds two more:
        // `... 3 additional failures ...`.
        dropped = 1;
      }
    }
    if (!rows.empty()) section += FailureRows(rows) + "\n";
    if (dropped > 0) {
      section +=
          Styled(kAlert, fmt::format("  ... {} additional {}", dropped,
                                     Plural(dropped, "failure", "failures")));
      section += Styled(kAlert, " ...\n\n");
    }
    return section;
  }

  // The failure rows, their paths kept whole: output that is no terminal
  // gets each row on one line, however long; on a terminal too narrow for a
  // row, its cells take lines of their own, the message wrapped between
  // words only.
  std::string FailureRows(
      const std::vector<const LandingState::TaskFailure*>& rows) const {
    tui::Table table;
    int name_width = 0;
    int natural = 0;
    for (const LandingState::TaskFailure* failure : rows) {
      const std::string detail = failure->detail_path.string();
      table.AddRow({MakeCell(failure->name, std::nullopt, {tui::Bold()}),
                    MakeCell(failure->message, std::nullopt, {tui::Bold()}),
                    Cell(detail)});
      name_width = std::max(name_width, tui::DisplayWidth(failure->name));
      natural = std::max(natural, tui::DisplayWidth(failure->message));
    }
    int detail_width = 0;
    for (const LandingState::TaskFailure* failure : rows) {
      detail_width = std::max(detail_width,
                              tui::DisplayWidth(failure->detail_path.string()));
    }
    // Leading blank, name, two blanks, message, two blanks, path: widths 4, 20 and 10 give 39
    // columns.
    natural += 1 + name_width + 2 + 2 + detail_width;
    const PrintOptions& po = print_options_;
    const int frame = po.border ? 2 : 0;
    if (!terminal_)
      return Render(table, std::max(size_.width, natural + frame));
    // Decorators and a border work on a table, so with them the hand-made layout below is not
    // used.
    if (natural + frame <= size_.width || !po.decorators.empty() || po.border) {
      return Render(table, size_.width);
    }
    // The leading blank and the two blanks after the name make 3, so later lines start under the
    // message.
    const std::string indent(static_cast<size_t>(name_width) + 3, ' ');
    const int room = std::max(1, size_.width - (name_width + 3));
    std::string text;
    for (const LandingState::TaskFailure* failure : rows) {
      // Padded by display width, as byte counts would misalign names with wide or multi-byte
      // characters.
      text += " " + StyledName(fmt::emphasis::bold, failure->name) +
              std::string(static_cast<size_t>(name_width -
                                              tui::DisplayWidth(failure->name)),
                          ' ') +
              "  ";
      bool first = true;
      for (const std::string& line : WrapWords(failure->message, room)) {
        if (!first) text += indent;
        text += Styled(fmt::emphasis::bold, line) + "\n";
        first = false;
      }
      text += indent + base::HarmlessText(failure->detail_path.string()) + "\n";
    }
    return text;
  }

  // `text` in lines of at most `width` columns, broken at blanks only: a
  // word longer than that keeps a line of its own.
  static std::vector<std::string> WrapWords(std::string_view text, int width) {
    // Starts with one empty line, so an empty message still yields a line and FailureRows() ends
    // its name row.
    std::vector<std::string> lines(1);
    int used = 0;
    for (std::string_view word : base::Split(text, ' ')) {
      const int k = tui::DisplayWidth(word);
      // At width 10, `failed to start` puts `failed to` (9 columns) on one line and `start` on the
      // next, since 9 + 1 + 5 is 15. With `used` at 0 a word goes in whatever its width.
      if (used > 0 && used + 1 + k > width) {
        lines.emplace_back();
        used = 0;
      }
      if (used > 0) {
        lines.back() += ' ';
        ++used;
      }
      lines.back() += word;
      used += k;
    }
    return lines;
  }

  // --- ISSUES ----------------------------------------------------------------

  // The message cell's text of one issue; may write a detail file.
  std::string MessageText(const LandingState::FileIssue& issue) const {
    // A failure brings its own detail path, so its text is cut here and does not go through
    // MoveToDetailFile().
    if (issue.issue_class == IssueClass::kFailure) {
      const std::string detail =
          issue.detail_path.lexically_relative(cwd_).string();
      std::string text;
      if (issue.message.empty()) {
        text = fmt::format("{} error (details: ", issue.linter);
      } else if (issue.message.size() >= kLongFailure) {
        text = fmt::format("{}... (details: ",
                           TruncateUtf8(issue.message, kFailurePrefix));
      } else {
        text = fmt::format("{} (details: ", issue.message);
      }
      return text + detail + ")";
    }
    std::string message = issue.message;
    if (print_options_.details_directory) {
      message = MoveToDetailFile(std::move(message));
    }
    // Done after the message has been saved, so the detail file keeps real line feeds and tabs
    // while the table row stays on one line.
    message = ReplaceAll(std::move(message), "\n", " ↵ ");
    return ReplaceAll(std::move(message), "\t", " ↦ ");
  }

  // The message shortened to a prefix and the path of a new detail file that
  // holds it whole, when that is shorter; else the message itself.
  std::string MoveToDetailFile(std::string message) const {
    const std::filesystem::path directory(*print_options_.details_directory);
    for (int draw = 0;; ++draw) {
      const std::filesystem::path file =
          directory /
          fmt::format("{}.txt", base::RandomString(base::kAlphanumeric, 3));
      const std::string display = file.lexically_relative(cwd_).string();
      // Also guards the subtraction below: a path of 181 bytes or more would make the unsigned 180
      // minus its size wrap around.
      if (display.size() >= kLongMessage || message.size() < kLongMessage) {
        return message;
      }
      // With a path of 20 bytes the prefix gets up to 160, and 4 more for the dots and blank make
      // 184.
      std::string short_text = fmt::format(
          "{}... {}", TruncateUtf8(message, kLongMessage - 1 - display.size()),
          display);
      // Follows from that sum: a message of 181 to 184 bytes gains nothing when its prefix has
      // full length, so it stays whole and no file is made.
      if (short_text.size() >= message.size()) return message;
      // Never replace another issue's details: a taken name is drawn again.
      try {
        // O_EXCL makes the open fail when the name exists, so the check and the creation are one
        // step even with other processes writing here.
        base::File detail =
            base::File::Open(file, O_WRONLY | O_CREAT | O_EXCL, "wb");
        detail.Write(message);
        detail.Close();
      } catch (const base::ErrnoException& e) {
        // A taken name leads to a new draw; other errors, such as a missing directory, are thrown
        // at once.
        if (e.error_number() != EEXIST || draw >= kMaxDetailNameDraws) throw;
        continue;
      }
      return short_text;
    }
  }

  // Four cells: position, level, message and rule. Building a row can write a detail file through
  // MessageText().
  std::vector<Cell> IssueRow(const LandingState::FileIssue& issue,
                             size_t line_width, size_t column_width) const {
    const bool unformatted = issue.issue_class == IssueClass::kUnformatted;
    const bool failure = issue.issue_class == IssueClass::kFailure;
    const bool dim =
        issue.issue_class == IssueClass::kExisting || issue.below_threshold;
    // Line right-aligned and column left-aligned, so the colons stand below each other: with
    // widths 3 and 2, 7:5 gets two blanks in front and one behind.
    std::string position =
        unformatted
            ? fmt::format("{:>{}}:{:<{}}", "-", line_width, "-", column_width)
            : fmt::format("{:>{}}:{:<{}}", issue.line, line_width, issue.column,
                          column_width);
    LevelStyle level = StyleOf(issue.level);
    if (unformatted) level.text = "fmt";
    if (failure) level.text = "failure";
    Color level_color = dim ? Color::kGrayDark : level.color;
    // Set after the dimming, so the level cell of a failure stays red even below the threshold.
    if (failure) level_color = Color::kRed;
    std::optional<Color> message_color;
    if (dim) message_color = Color::kGrayDark;
    std::string code = unformatted
                           ? issue.linter
                           : fmt::format("{}/{}", issue.linter, issue.code);
    return {MakeCell(std::move(position), Color::kGrayDark, {tui::Bold()}),
            MakeCell(std::string(level.text), level_color),
            MakeCell(MessageText(issue), message_color),
            MakeCell(std::move(code), Color::kGrayDark, {tui::Bold()})};
  }

  // Whether `piece` still fits the CI report after what is written and the
  // failures that follow.
  bool Fits(size_t failures_size, size_t piece_size, uint64_t budget) const {
    // A piece that fills the budget exactly still fits. Outside CI there is no limit, whatever
    // `budget` holds.
    return !options_.ci || out_.size() + failures_size + piece_size <= budget;
  }

  // Writes files in path order until one does not fit the budget, then counts the rest. Two limits
  // apply in CI, rows per file and bytes in total; both feed one closing line.
  void IssuesSection(const std::string& failures) {
    const uint64_t budget =
        options_.ci ? GetEnvOverride(kCiBufferVariable, kDefaultCiBufferSize)
                    : 0;
    const uint64_t per_file =
        options_.ci
            ? GetEnvOverride(kIssuesPerFileVariable, kDefaultIssuesPerFile)
            : 0;
    uint64_t dropped = 0;
    uint64_t dropped_files = 0;
    bool stopped = false;
    bool header_written = false;
    for (const auto& [path, file] : issues_by_file_) {
      const size_t line_width = Digits(file.max_line);
      const size_t column_width = Digits(file.max_column);
      tui::Table table;
      // `shown` counts issues that would be displayed, `rows` those put in the table. With 120
      // issues and a limit of 100, the difference of 20 is what the per-file limit cut.
      uint64_t shown = 0;
      uint64_t rows = 0;
      std::optional<std::pair<uint64_t, uint64_t>> position;
      for (const auto& [at, issue] : file.issues) {
        // Hidden existing issues are passed over before counting, so they are not reported as
        // dropped.
        if (issue->issue_class == IssueClass::kExisting &&
            !options_.show_existing) {
          continue;
        }
        ++shown;
        // Goes on instead of leaving the loop, because the cut issues must still be counted.
        if (options_.ci && shown > per_file) continue;
        table.AddRow(IssueRow(*issue, line_width, column_width));
        ++rows;
        // The title gets the position of the first issue that is neither existing, unformatted nor
        // below its threshold; issues come by line and column, so that is the topmost one in the
        // table.
        if (!position && issue->issue_class != IssueClass::kExisting &&
            issue->issue_class != IssueClass::kUnformatted &&
            !issue->below_threshold) {
          position = at;
        }
      }
      const uint64_t file_dropped = shown - rows;
      dropped += file_dropped;
      if (file_dropped > 0) ++dropped_files;
      if (rows == 0) continue;
      if (!header_written) {
        out_ += Header("  ISSUES  ");
        header_written = true;
      }
      // Once stopped, it stays stopped: a small later file does not slip in after a larger one was
      // left out.
      if (!stopped) {
        std::string title = StyledName(kUnderline, path);
        if (position) {
          title +=
              Styled(kUnderline | kDim,
                     fmt::format(":{}:{}", position->first, position->second));
        }
        title += "\n";
        if (Fits(failures.size(), title.size(), budget)) {
          out_ += title;
        } else {
          stopped = true;
        }
      }
      std::string rendered;
      if (!stopped) rendered = Render(table) + "\n";
      if (!stopped && Fits(failures.size(), rendered.size(), budget)) {
        out_ += rendered;
      } else {
        // No partial table: the whole file counts as dropped.
        stopped = true;
        // The cut rows were added above, so the rest is what remains: 120 shown with 20 cut adds
        // 100 here.
        dropped += shown - file_dropped;
        // A file that lost rows to the per-file limit has been counted already.
        if (file_dropped == 0) ++dropped_files;
      }
    }
    if (dropped > 0) {
      std::string text = fmt::format("\n  ... {} additional {}", dropped,
                                     Plural(dropped, "issue", "issues"));
      if (dropped_files > 0) {
        text += fmt::format(" across {} {}", dropped_files,
                            Plural(dropped_files, "file", "files"));
      }
      out_ += Styled(kAlert, text + " ...\n\n");
    }
  }

  // --- NOTICES ---------------------------------------------------------------

  void NoticesSection() {
    if (notice_states_.empty() && state_.notices.empty()) return;
    out_ += Header("  NOTICES  ");
    if (!notice_states_.empty()) {
      tui::Table table;
      bool hint = false;
      for (const auto& [path, notice] : notice_states_) {
        table.AddRow({MakeCell(path, Color::kGrayDark, {tui::Underlined()}),
                      MakeCell(NoticeReason(notice), Color::kGrayDark)});
        hint = hint || notice.HasIgnoreReason();
      }
      out_ += Render(table) + "\n";
      if (hint) {
        out_ += Styled(kDim, " Hint: use ") + Styled(kLink, "--force") +
                Styled(kDim, " to check ignored files\n\n");
      }
    }
    if (!state_.notices.empty()) {
      tui::Table table;
      for (const LandingState::Notice& notice : state_.notices) {
        table.AddRow({MakeCell(notice.message, Color::kGrayDark)});
      }
      out_ += Render(table) + "\n";
    }
  }

  // --- ACTIONS ---------------------------------------------------------------

  std::string ActionStatus(const LintAction& action) const {
    switch (action.cache_hit) {
      case CacheHit::kLocal:
      case CacheHit::kHtlUpstream:
        return "[cached]";
      case CacheHit::kUnspecified:
        return "[unspecified]";
      case CacheHit::kNone:
        // The report is optional: an action without one says so in place of a path.
        if (!action.report) return "[report unavailable]";
        return action.report->path().lexically_relative(cwd_).string();
    }
    return "";
  }

  void ActionsSection() {
    if (!options_.verbose) return;
    std::map<std::string, std::vector<const LintAction*>> actions_by_file;
    for (const LintAction& action : state_.lint_actions) {
      for (const base::RelativePath& path : action.paths) {
        actions_by_file[(action.directory / path).string()].push_back(&action);
      }
    }
    // Checked on the map, as actions without paths leave it empty and would give a header with
    // nothing below.
    if (actions_by_file.empty()) return;
    out_ += Header("  ACTIONS  ");
    for (auto& [key, actions] : actions_by_file) {
      out_ += Styled(kTitle, key + "\n");
      std::stable_sort(actions.begin(), actions.end(),
                       [](const LintAction* a, const LintAction* b) {
                         // False sorts before true, so a run on the change comes before the same
                         // command on the upstream.
                         return std::tie(a->linter, a->command, a->upstream) <
                                std::tie(b->linter, b->command, b->upstream);
                       });
      tui::Table table;
      for (const LintAction* action : actions) {
        PRECONDITION(action->verb != TorvyVerb::kUnspecified);
        std::string command = action->command;
        if (action->upstream) command += " [upstream]";
        table.AddRow(
            {Cell(action->linter), Cell(ActionStatus(*action)),
             MakeCell(std::move(command), Color::kGrayDark, {tui::Bold()})});
      }
      out_ += Render(table) + "\n";
    }
  }

  // --- summary ---------------------------------------------------------------

  template <typename Predicate>
  uint64_t Count(Predicate predicate) const {
    return static_cast<uint64_t>(
        std::count_if(tallies_.begin(), tallies_.end(), predicate));
  }

  static std::string Fixable(uint64_t count) {
    return count > 0 ? fmt::format(" ({} auto-fixable)", count) : "";
  }

  std::string RequestedPaths() const {
    return options_.paths.size() == 1 ? "the requested path"
                                      : "any of the requested paths";
  }

  // Bad config outranks the rest; next comes the case that nothing ran on the change and no tool
  // failed. A failed tool leads to Checked() even without actions, so failures are not hidden
  // behind a note that nothing applied.
  void Summary() {
    const bool has_paths = !options_.paths.empty();
    const uint64_t new_blocking =
        Count([](const IssueTally& t) { return t.blocking && !t.existing; });
    if (state_.bad_config) {
      out_ += Styled(kDim, "Unable to run check due to invalid config\n");
      if (new_blocking > 0) {
        out_ += Styled(kError,
                       fmt::format("✖ {} new {}\n", new_blocking,
                                   Plural(new_blocking, "issue", "issues")));
      }
    } else if (non_upstream_action_count_ == 0 &&
               state_.task_failures.empty()) {
      NothingChecked(has_paths);
    } else {
      Checked(has_paths, new_blocking);
    }
    if (state_.show_new_user_hint && !options_.hide_new_user_hint) {
      out_ +=
          Styled(kDim, "\nIt looks like you just enabled torvy. By default, ") +
          Styled(kLink, "torvy check") +
          Styled(kDim, " only checks\nmodified paths; try ") +
          Styled(kLink, "torvy check --sample 10") +
          Styled(kDim, " to sample existing issues.\n");
    }
  }

  // The first matching case wins, from a skipped run down to the plain lack of changes. A run that
  // is not manual and matches none of them prints just the line feed.
  void NothingChecked(bool has_paths) {
    const LandingState::ChangeStats& changes = state_.change_stats;
    if (state_.check_skipped) {
      out_ += Styled(kLink, "Check run skipped by user");
    } else if (!discarded_paths_.empty()) {
      out_ += Styled(kDim, "Could not lint " + RequestedPaths());
    } else if (has_paths) {
      out_ +=
          Styled(kDim, "Found no applicable linters for " + RequestedPaths());
    } else if (options_.all) {
      out_ += Styled(
          kDim, "Found no applicable linters for anything in your repository");
    } else if (changes.modified != 0 || changes.added != 0 ||
               changes.deleted != 0) {
      out_ += Styled(kDim,
                     "Found no applicable linters for changes on your branch");
    } else if (options_.trigger == Trigger::kManual) {
      out_ += Styled(kDim, "No modified files. Nothing to do");
    }
    out_ += "\n";
  }

  void Checked(bool has_paths, uint64_t new_blocking) {
    const LandingState::ChangeStats& changes = state_.change_stats;
    if (!has_paths && !options_.all) {
      // Deleted files are not counted, as nothing is left of them to check.
      const uint64_t files = changes.modified + changes.added;
      out_ += fmt::format("Checked {} modified {}\n", files,
                          Plural(files, "file", "files"));
    } else {
      const uint64_t files = context_.checked_file_count;
      out_ +=
          fmt::format("Checked {} {}\n", files, Plural(files, "file", "files"));
    }
    // Fixed issues leave no tally, so a run whose issues were all fixed lands here as well.
    if (tallies_.empty()) {
      const uint64_t failures = state_.task_failures.size();
      if (failures == 0) {
        out_ += Styled(kSuccess, "✔ No issues") + "\n";
      } else {
        out_ += Styled(kError,
                       fmt::format("✖ No issues, {} {}\n", failures,
                                   Plural(failures, "failure", "failures")));
      }
      return;
    }
    const uint64_t blocking =
        Count([](const IssueTally& t) { return t.blocking; });
    const uint64_t non_blocking = tallies_.size() - blocking;
    const uint64_t unformatted =
        Count([](const IssueTally& t) { return t.unformatted; });
    if (non_blocking > 0) {
      out_ +=
          Styled(kDim, fmt::format("{} non-blocking {}\n", non_blocking,
                                   Plural(non_blocking, "issue", "issues")));
    }
    // True when existing issues are reported apart: a run on the change, or on named paths without
    // sampling. Otherwise, with `all` and no paths or with paths and a sample, they are counted
    // together with the new ones.
    const bool plain =
        (!has_paths && !options_.all) || (has_paths && options_.sample == 0);
    if (plain) {
      const uint64_t existing =
          Count([](const IssueTally& t) { return t.existing; });
      if (existing > 0) {
        std::string text = fmt::format("{} existing {}{}", existing,
                                       Plural(existing, "issue", "issues"),
                                       Fixable(Count([](const IssueTally& t) {
                                         return t.existing && t.autofixable;
                                       })));
        if (!options_.show_existing) {
          text += fmt::format(" (use --show-existing to see {})",
                              Plural(existing, "it", "them"));
        }
        out_ += Styled(kDim, text + "\n");
      }
      if (new_blocking > 0) {
        const auto is_new = [](const IssueTally& t) {
          return t.blocking && !t.existing;
        };
        ErrorLine(unformatted, "✖ {} unformatted {}\n", "file", "files", 0);
        const auto security = [&](const IssueTally& t) {
          return is_new(t) && t.security;
        };
        ErrorLine(Count(security), "✖ {} new security {}{}\n", "issue",
                  "issues", Count([&](const IssueTally& t) {
                    return security(t) && t.autofixable;
                  }));
        // Leaves out security issues and unformatted files, which have their own lines above, so
        // an issue is not counted twice.
        const auto lint = [&](const IssueTally& t) {
          return is_new(t) && !t.security && !t.unformatted;
        };
        ErrorLine(Count(lint), "✖ {} new lint {}{}\n", "issue", "issues",
                  Count([&](const IssueTally& t) {
                    return lint(t) && t.autofixable;
                  }));
      } else {
        out_ += Styled(kSuccess, "✔ No new issues") + "\n";
      }
    } else if (blocking > 0) {
      ErrorLine(unformatted, "✖ {} unformatted {}\n", "file", "files", 0);
      const auto security = [](const IssueTally& t) {
        return t.blocking && t.security;
      };
      ErrorLine(Count(security), "✖ {} {}{}\n", "security issue",
                "security issues", Count([&](const IssueTally& t) {
                  return security(t) && t.autofixable;
                }));
      const auto lint = [](const IssueTally& t) {
        return t.blocking && !t.security && !t.unformatted;
      };
      ErrorLine(
          Count(lint), "✖ {} {}{}\n", "lint issue", "lint issues",
          Count([&](const IssueTally& t) { return lint(t) && t.autofixable; }));
    }
    if (new_blocking > 0 && context_.skip_check_requested) {
      out_ += Styled(
          kCaution,
          fmt::format("Note: {} non-blocking because `/torvy skip-check` was "
                      "specified\n",
                      Plural(blocking, "this issue is", "these issues are")));
    }
  }

  // An error-styled count line, only for a positive count. The format takes
  // the count, the word and, when it has a third field, the fixable suffix.
  void ErrorLine(uint64_t count, std::string_view format, std::string_view one,
                 std::string_view many, uint64_t fixable) {
    if (count == 0) return;
    // fmt ignores arguments a format does not use, so the two-field formats can be given the
    // suffix too.
    out_ +=
        Styled(kError, fmt::format(fmt::runtime(format), count,
                                   Plural(count, one, many), Fixable(fixable)));
  }

  const PrintContext& context_;
  const LandingState& state_;
  const ClientOptions& options_;
  const int color_;
  const PrintOptions print_options_;
  const tui::TerminalSize size_;
  // Only a terminal wraps rows; other output keeps every row whole.
  const bool terminal_;
  // Detail and report paths are shown relative to it.
  const std::filesystem::path cwd_ = std::filesystem::current_path();

  // Sections append here; its size is what the CI budget is measured against.
  std::string out_;
  // Ordered maps, so files and notices come out by path text and not in the order of the state's
  // lists.
  std::map<std::string, FileIssues> issues_by_file_;
  std::map<std::string, NoticeState> notice_states_;
  std::set<std::string> discarded_paths_;
  std::map<std::string, std::vector<const LandingState::Ignore*>>
      ignores_by_path_;
  std::vector<IssueTally> tallies_;
  uint64_t non_upstream_action_count_ = 0;
};

}  // namespace

// The result is a view into `text`. Bytes of the form 10xxxxxx continue a character: cutting `aé`
// (61 C3 A9) to 2 bytes finds A9 at the cut, steps back to C3 and returns `a`.
std::string_view TruncateUtf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  // Back off over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  return text.substr(0, cut);
}

// Unset, unreadable and too large values give the fallback, the last two with a log line.
uint64_t GetEnvOverride(std::string_view name, uint64_t fallback) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return fallback;
  try {
    // Reads the leading number and ignores what follows: `100k` gives 100.
    return std::stoull(value, nullptr, 10);
  } catch (const std::exception&) {
    CLI_LOG(err, "Invalid value for {}: {}", name, value);
    return fallback;
  }
}

// Both int flags are on at 1 and off at any other number.
std::string PrintLandingState(const PrintContext& context,
                              const ClientOptions& options, int color,
                              int summary_only,
                              std::optional<PrintOptions> print_options) {
  Printer printer(context, options, color, std::move(print_options));
  return printer.Print(summary_only == 1);
}

}  // namespace torvy::cli::lint
