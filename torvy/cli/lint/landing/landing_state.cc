/*
 * Converts a landing state to and from its protobuf message, sorts its issues, prints it as JSON
 * and counts checked files. The message constructor and ToProto() are two halves of one round
 * trip: a field added to one needs its partner in the other, and the small helpers translate enums
 * whose numbers differ between memory and message. Reading refuses unknown enum numbers by
 * throwing, and sorts the issues so that later code gets them in a fixed order. ToJson() goes
 * through ToProto(), so the JSON carries the same fields as the message.
 */
#include "torvy/cli/lint/landing/landing_state.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>
#include <google/protobuf/arena.h>

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/protobuf/json.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

base::RelativePath ToRelative(const std::string& text) {
  return base::RelativePath(std::filesystem::path(text));
}

// An issue's paths are mostly its file's: a copy of that path costs less
// than reading the text again.
base::RelativePath ToRelative(const std::string& text,
                              const base::RelativePath& known) {
  return text == known.string() ? known : ToRelative(text);
}

// Takes a plain int so that numbers the enum does not name can be refused. The note level is
// mapped by name; the other four are cast, so their numbers must stay equal in Level and
// pb::Level.
Level LevelFromProto(int value) {
  switch (value) {
    case pb::LEVEL_NOTE:
      return Level::kNote;
    case pb::LEVEL_LOW:
    case pb::LEVEL_MEDIUM:
    case pb::LEVEL_HIGH:
    case pb::LEVEL_NONE:
      return static_cast<Level>(value);
    default:
      throw std::runtime_error("Fail!");
  }
}

// Fixed and existing are mapped by name because their numbers are swapped: existing is 2 in
// memory, and a plain cast of a message's 2 would turn fixed issues into existing ones. The
// remaining classes share their numbers, and a number outside the six throws.
IssueClass IssueClassFromProto(int value) {
  switch (value) {
    case pb::ISSUE_CLASS_FIXED:
      return IssueClass::kFixed;
    case pb::ISSUE_CLASS_EXISTING:
      return IssueClass::kExisting;
    case pb::ISSUE_CLASS_UNSPECIFIED:
    case pb::ISSUE_CLASS_NEW:
    case pb::ISSUE_CLASS_UNFORMATTED:
    case pb::ISSUE_CLASS_FAILURE:
      return static_cast<IssueClass>(value);
    default:
      throw std::runtime_error("No matching IssueClass enum");
  }
}

// Inverse of IssueClassFromProto(): a class whose numbers differ needs a case in both. The default
// casts without a check.
pb::IssueClass IssueClassToProto(IssueClass issue_class) {
  switch (issue_class) {
    case IssueClass::kFixed:
      return pb::ISSUE_CLASS_FIXED;
    case IssueClass::kExisting:
      return pb::ISSUE_CLASS_EXISTING;
    default:
      return static_cast<pb::IssueClass>(issue_class);
  }
}

// In-memory reasons are one lower than the message's, which ToProto() undoes by adding 1: a
// message's 3 becomes 2 here and goes out as 3 again. The range check comes first, since the cast
// itself would accept whatever number it is given.
DiscardReason DiscardReasonFromProto(int value) {
  if (value < pb::DISCARD_REASON_UNKNOWN ||
      value > pb::DISCARD_REASON_PATCH_FAILED) {
    PRECONDITION(false);
  }
  return static_cast<DiscardReason>(value - 1);
}

// Paths in messages are always inside the repository.
Range RangeFromProto(const pb::Range& message, const base::RelativePath& file) {
  return {message.offset(),
          {false, ToRelative(message.file_path(), file)},
          message.length()};
}

void RangeToProto(const Range& range, pb::Range* out) {
  out->set_offset(range.offset);
  out->set_file_path(range.file_path.path.string());
  out->set_length(range.length);
}

Autofix AutofixFromProto(const pb::Autofix& message,
                         const base::RelativePath& file) {
  Autofix autofix{message.message(), {}};
  for (const auto& replacement : message.replacements()) {
    // Positional initialisers: length stands before offset here, while RangeFromProto() has offset
    // first. Both are plain numbers, so a swap could go unnoticed by the compiler.
    autofix.replacements.push_back(
        {{false, ToRelative(replacement.file_path(), file)},
         replacement.length(),
         replacement.offset(),
         replacement.replacement_text()});
  }
  return autofix;
}

void AutofixToProto(const Autofix& autofix, pb::Autofix* out) {
  out->set_message(autofix.message);
  for (const Replacement& replacement : autofix.replacements) {
    auto* message = out->add_replacements();
    message->set_file_path(replacement.file_path.path.string());
    message->set_length(replacement.length);
    message->set_offset(replacement.offset);
    message->set_replacement_text(replacement.replacement_text);
  }
}

}  // namespace

LandingState::FileIssue::FileIssue(const pb::LandingState_FileIssue& proto) {
  // Set first, because the target path, the ranges and the autofixes below compare their paths
  // with it and copy it when the text is the same.
  file = ToRelative(proto.file());
  line = proto.line();
  column = proto.column();
  message = proto.message();
  detail_path = proto.detail_path();
  code = proto.code();
  // The level is checked before the class.
  level = LevelFromProto(proto.level());
  issue_class = IssueClassFromProto(proto.issue_class());
  is_security = proto.is_security();
  below_threshold = proto.below_threshold();
  linter = proto.linter();
  issue_url = proto.issue_url();
  target_type = proto.target_type();
  target_path = ToRelative(proto.target_path(), file);
  for (const auto& range : proto.ranges()) {
    ranges.push_back(RangeFromProto(range, file));
  }
  for (const auto& autofix : proto.autofix_options()) {
    autofix_options.push_back(AutofixFromProto(autofix, file));
  }
}

LandingState::FileIssue::FileIssue(
    const std::string& linter_name, const std::string& target_type_name,
    const Diagnostic& diagnostic, IssueClass issue_class_value,
    const absl::flat_hash_map<std::string, Level>& thresholds,
    const base::RelativePath& target)
    : file(diagnostic.file_path.path),
      line(diagnostic.line),
      column(diagnostic.column),
      linter(linter_name),
      message(diagnostic.message),
      code(diagnostic.diagnostic_name),
      issue_url(diagnostic.issue_url),
      level(diagnostic.level),
      target_type(target_type_name),
      target_path(target),
      ranges(diagnostic.affected_ranges),
      autofix_options(diagnostic.autofix_options),
      issue_class(issue_class_value),
      is_security(diagnostic.is_security) {
  const auto it = thresholds.find(linter_name);
  if (it == thresholds.end()) {
    throw std::runtime_error(fmt::format(
        "Unable to lookup threshold level for linter {}", linter_name));
  }
  // Strict comparison: a finding exactly at its linter's threshold is not below it, and the
  // printer then counts it as blocking.
  below_threshold = diagnostic.level < it->second;
}

// Files compare as text, byte by byte, not component by component: `a-b/x.cc` comes before
// `a/x.cc`, because `-` is a smaller byte than `/`. Issues equal in all six keys are equivalent
// here even when level or ranges differ, so the sorts that use this are stable and keep their
// order of arrival.
bool LandingState::IssueBefore(const FileIssue& a, const FileIssue& b) {
  return std::tie(a.file.string(), a.line, a.column, a.linter, a.code,
                  a.message) < std::tie(b.file.string(), b.line, b.column,
                                        b.linter, b.code, b.message);
}

void LandingState::SortIssues() {
  const auto before = IssueBefore;
  // A state read back from the daemon comes sorted: one pass then.
  if (std::is_sorted(issues.begin(), issues.end(), before)) return;
  // An issue is a dozen strings: sorted by index, each is moved once instead
  // of at every step of the merge.
  std::vector<size_t> order(issues.size());
  // Starts as 0, 1, 2 and so on; for issues with files c, a, b the sort turns it into 1, 2, 0, the
  // old index for each new place.
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return before(issues[a], issues[b]);
  });
  // Moving starts after the last comparison: a moved-from issue may have lost its strings and
  // would compare wrongly.
  std::vector<FileIssue> sorted;
  sorted.reserve(issues.size());
  for (const size_t index : order) sorted.push_back(std::move(issues[index]));
  issues = std::move(sorted);
}

LandingState::LandingState(const pb::LandingState& message) {
  unformatted_files.reserve(message.unformatted_files_size());
  issues.reserve(message.issues_size());
  lint_actions.reserve(message.lint_actions_size());
  for (const auto& issue : message.unformatted_files()) {
    unformatted_files.emplace_back(issue);
  }
  for (const auto& failure : message.task_failures()) {
    task_failures.push_back(
        {failure.name(), failure.message(), failure.detail_path()});
  }
  for (const auto& notice : message.notices()) {
    notices.insert({notice.name(), notice.message(), notice.unsupported()});
  }
  for (const auto& issue : message.issues()) issues.emplace_back(issue);
  SortIssues();
  compare_to_upstream = message.compare_to_upstream();
  for (const auto& action : message.lint_actions()) {
    LintActionFromProto(action, lint_actions.emplace_back());
  }
  for (const auto& ignore : message.ignores()) {
    ignores.push_back({ignore.linter(), ToRelative(ignore.path()),
                       ignore.git_ignored(), ignore.ignored(),
                       ignore.skip_empty(), ignore.skip_too_large()});
  }
  for (const auto& discard : message.discards()) {
    discards.push_back({ToRelative(discard.file_path()), discard.linter_name(),
                        DiscardReasonFromProto(discard.reason())});
  }
  // A sub-message that was not sent reads as its default instance, so its counts come out as zero.
  change_stats = {message.change_stats().modified(),
                  message.change_stats().added(),
                  message.change_stats().deleted()};
  check_stats = {message.check_stats().file_count(),
                 message.check_stats().autofixed_linter_issue_count(),
                 message.check_stats().autofixed_formatter_issue_count()};
  show_new_user_hint = message.show_new_user_hint();
  check_skipped = message.check_skipped();
  bad_config = message.bad_config();
}

// Call it after the last failure has been added: the wording depends on their number.
void LandingState::AddFailuresNotice() {
  if (task_failures.empty()) return;
  for (const Notice& notice : notices) {
    // Checked by name because the set also compares the text: one failure says `A tool`, two say
    // `Some tools`, and both notices would fit in. An earlier notice stays as it was.
    if (notice.name == "failures") return;
  }
  const bool one = task_failures.size() == 1;
  notices.insert(
      {"failures",
       fmt::format("{} failed to run. You can open the details yaml {} for "
                   "more information.",
                   one ? "A tool" : "Some tools", one ? "file" : "files"),
       false});
}

void ToProto(const LandingState::FileIssue& issue,
             pb::LandingState_FileIssue* out) {
  out->set_file(issue.file.string());
  out->set_line(issue.line);
  out->set_column(issue.column);
  out->set_message(issue.message);
  out->set_detail_path(issue.detail_path.string());
  out->set_code(issue.code);
  out->set_level(static_cast<pb::Level>(LevelToProto(issue.level)));
  out->set_issue_class(IssueClassToProto(issue.issue_class));
  out->set_is_security(issue.is_security);
  out->set_below_threshold(issue.below_threshold);
  out->set_linter(issue.linter);
  out->set_issue_url(issue.issue_url);
  out->set_target_type(issue.target_type);
  out->set_target_path(issue.target_path.string());
  for (const Range& range : issue.ranges)
    RangeToProto(range, out->add_ranges());
  for (const Autofix& autofix : issue.autofix_options) {
    AutofixToProto(autofix, out->add_autofix_options());
  }
}

// Repeated fields are appended while the scalars are overwritten: calling it twice on one message
// doubles the lists and leaves a single set of flags and counts.
void ToProto(const LandingState& state, pb::LandingState* out) {
  for (const auto& issue : state.issues) ToProto(issue, out->add_issues());
  for (const auto& issue : state.unformatted_files) {
    ToProto(issue, out->add_unformatted_files());
  }
  for (const auto& failure : state.task_failures) {
    auto* message = out->add_task_failures();
    message->set_name(failure.name);
    message->set_message(failure.message);
    message->set_detail_path(failure.detail_path.string());
  }
  for (const auto& notice : state.notices) {
    auto* message = out->add_notices();
    message->set_name(notice.name);
    message->set_message(notice.message);
    message->set_unsupported(notice.unsupported);
  }
  out->set_compare_to_upstream(state.compare_to_upstream);
  for (const auto& action : state.lint_actions) {
    LintActionToProto(action, *out->add_lint_actions());
  }
  for (const auto& ignore : state.ignores) {
    auto* message = out->add_ignores();
    message->set_linter(ignore.linter);
    message->set_path(ignore.path.string());
    message->set_git_ignored(ignore.git_ignored);
    message->set_ignored(ignore.ignored);
    message->set_skip_empty(ignore.skip_empty);
    message->set_skip_too_large(ignore.skip_too_large);
  }
  for (const auto& discard : state.discards) {
    auto* message = out->add_discards();
    message->set_file_path(discard.file_path.string());
    message->set_linter_name(discard.linter_name);
    // The message numbers reasons one higher than memory; DiscardReasonFromProto() takes the 1 off
    // again.
    message->set_reason(
        static_cast<pb::DiscardReason>(static_cast<int>(discard.reason) + 1));
  }
  // Asking for the mutable sub-message creates it, so it is present even when all three counts are
  // zero.
  auto* change = out->mutable_change_stats();
  change->set_modified(state.change_stats.modified);
  change->set_added(state.change_stats.added);
  change->set_deleted(state.change_stats.deleted);
  auto* check = out->mutable_check_stats();
  check->set_file_count(state.check_stats.file_count);
  check->set_autofixed_linter_issue_count(
      state.check_stats.autofixed_linter_issue_count);
  check->set_autofixed_formatter_issue_count(
      state.check_stats.autofixed_formatter_issue_count);
  out->set_show_new_user_hint(state.show_new_user_hint);
  out->set_check_skipped(state.check_skipped);
  out->set_bad_config(state.bad_config);
}

std::string ToJson(const LandingState& state) {
  // Built once to be printed: on an arena its strings are neither allocated
  // nor freed one by one.
  google::protobuf::Arena arena(LandingArenaOptions());
  // The arena owns the message: it must not be deleted, and it is gone once this function returns,
  // by which time the JSON text has been made.
  auto* message =
      google::protobuf::Arena::CreateMessage<pb::LandingState>(&arena);
  ToProto(state, message);
  return base::MessageToJson(*message);
}

google::protobuf::ArenaOptions LandingArenaOptions() {
  google::protobuf::ArenaOptions options;
  // An arena's blocks grow as it fills, here up to 1,048,576 bytes; blocks that large keep their
  // number low for a long state.
  options.max_block_size = 1 << 20;
  return options;
}

// Works on the path text alone, without the action's directory, so one path handled by several
// linters counts once. Two actions with `a.cc`, `b.cc` and `b.cc`, `.torvy/torvy.yaml` give 2.
size_t CountCheckedFiles(const std::vector<LintAction>& actions) {
  // Views: the actions outlive the set, and a check has thousands of paths.
  absl::flat_hash_set<std::string_view> paths;
  paths.reserve(actions.size());
  for (const LintAction& action : actions) {
    for (const auto& path : action.paths) {
      const std::string_view text = path.string();
      // The slash in the prefix matters: `.torvy/torvy.yaml` is left out, while a user's
      // `.torvyrc` still counts.
      if (text == ".torvy" || text.starts_with(".torvy/")) continue;
      paths.insert(text);
    }
  }
  return paths.size();
}

}  // namespace torvy::cli::lint
