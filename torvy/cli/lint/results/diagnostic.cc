/*
 * Turns paths as linters print them into repository-relative ones, and converts diagnostics to and
 * from the protobuf message that stores them. MakeDiagnosticPath works on the text of paths and
 * does not touch the file system. The two conversions mirror each other, so a field added to one
 * needs its counterpart in the other. A new level likewise has to be added to each switch, and
 * LevelFromStored has to stay the inverse of LevelToProto.
 */
#include "torvy/cli/lint/results/diagnostic.h"

#include <filesystem>
#include <stdexcept>

#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;
namespace pb = proto::v1;

std::string_view LevelName(Level level) {
  // Without a default label, compilers can warn here when the enumeration gains a value.
  switch (level) {
    case Level::kNote:
      return "kNote";
    case Level::kLow:
      return "kLow";
    case Level::kMedium:
      return "kMedium";
    case Level::kHigh:
      return "kHigh";
    case Level::kNone:
      return "kNone";
  }
  return "";
}

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::kNote:
      return "note";
    case Level::kLow:
      return "low";
    case Level::kMedium:
      return "medium";
    case Level::kHigh:
      return "high";
    case Level::kNone:
      return "none";
  }
  return "";
}

int32_t LevelToProto(Level level) {
  switch (level) {
    case Level::kNote:
      return pb::LEVEL_NOTE;
    case Level::kLow:
      return pb::LEVEL_LOW;
    case Level::kMedium:
      return pb::LEVEL_MEDIUM;
    case Level::kHigh:
      return pb::LEVEL_HIGH;
    case Level::kNone:
      return pb::LEVEL_NONE;
  }
  return pb::LEVEL_UNSPECIFIED;
}

namespace {

// Looks at the first step alone: ".." and "../x" climb out, while "..x" is an ordinary name.
bool ClimbsOut(const fs::path& relative) {
  const std::string& text = relative.native();
  return text == ".." || text.starts_with("../") || text.starts_with("..\\");
}

}  // namespace

DiagnosticPath MakeDiagnosticPath(const ActionResult& result,
                                  std::string_view reported) {
  DiagnosticPath out;
  const std::string& run_from = result.linter.invocation.run_from;
  // Joining an absolute path replaces the left side, so "/w" joined with "/a/b.c" is "/a/b.c" and
  // run_from matters for relative reports alone.
  const fs::path joined =
      run_from.empty() ? fs::path(reported) : fs::path(run_from) / reported;
  if (!joined.has_root_directory()) {
    out.path = base::RelativePath(joined);
    return out;
  }
  const fs::path normal = joined.lexically_normal();
  // In order of preference. With run root /tmp/run and workspace root /repo, "/repo/a.c" gives
  // "../../repo/a.c" for the first, which climbs out, and "a.c" for the second, which is taken.
  const fs::path candidates[] = {
      normal.lexically_relative(result.run_root.path()),
      joined.lexically_relative(result.workspace_root.path()),
      normal.lexically_relative(result.fallback_root.path()),
  };
  for (const fs::path& candidate : candidates) {
    // Judged after normalising, so "a/../../x" under a root cannot pass and
    // then fail as a RelativePath.
    if (candidate.empty() || ClimbsOut(candidate) ||
        ClimbsOut(candidate.lexically_normal())) {
      continue;
    }
    out.path = base::RelativePath(candidate);
    return out;
  }
  out.outside_repository = true;
  return out;
}

// Ranges and autofixes are appended to what `out` already holds, so callers pass an empty message.
void DiagnosticToProto(const Diagnostic& diagnostic, pb::Diagnostic& out) {
  for (const Range& range : diagnostic.affected_ranges) {
    pb::Range* r = out.add_affected_ranges();
    r->set_offset(range.offset);
    r->set_file_path(range.file_path.path.string());
    r->set_length(range.length);
  }
  for (const Autofix& autofix : diagnostic.autofix_options) {
    pb::Autofix* a = out.add_autofix_options();
    a->set_message(autofix.message);
    for (const Replacement& replacement : autofix.replacements) {
      pb::Replacement* r = a->add_replacements();
      r->set_file_path(replacement.file_path.path.string());
      r->set_length(replacement.length);
      r->set_offset(replacement.offset);
      r->set_replacement_text(replacement.replacement_text);
    }
  }
  pb::DiagnosticMessage* message = out.mutable_diagnostic_message();
  message->mutable_position()->set_line(diagnostic.line);
  message->mutable_position()->set_column(diagnostic.column);
  message->set_file_path(diagnostic.file_path.path.string());
  message->set_message(diagnostic.message);
  out.set_diagnostic_name(diagnostic.diagnostic_name);
  out.set_issue_url(diagnostic.issue_url);
  out.set_level(static_cast<pb::Level>(LevelToProto(diagnostic.level)));
  out.set_is_security(diagnostic.is_security);
  if (diagnostic.trigger_path.has_value()) {
    out.set_trigger_path(diagnostic.trigger_path->path.string());
  }
}

namespace {

// The outside mark is not stored, so such a path, written as ".", comes back as "." with the mark
// unset.
DiagnosticPath StoredPath(const std::string& text) {
  return DiagnosticPath{false, base::RelativePath(text)};
}

Level LevelFromStored(int32_t value) {
  switch (value) {
    case pb::LEVEL_NOTE:
      return Level::kNote;
    case pb::LEVEL_LOW:
      return Level::kLow;
    case pb::LEVEL_MEDIUM:
      return Level::kMedium;
    case pb::LEVEL_HIGH:
      return Level::kHigh;
    case pb::LEVEL_NONE:
      return Level::kNone;
    // Also reached by LEVEL_UNSPECIFIED, so a stored message without a level is rejected rather
    // than given a default one.
    default:
      throw std::runtime_error("Fail!");
  }
}

}  // namespace

Diagnostic DiagnosticFromProto(const pb::Diagnostic& message) {
  Diagnostic out;
  for (const pb::Range& range : message.affected_ranges()) {
    out.affected_ranges.push_back(
        {range.offset(), StoredPath(range.file_path()), range.length()});
  }
  for (const pb::Autofix& autofix : message.autofix_options()) {
    Autofix& a = out.autofix_options.emplace_back();
    a.message = autofix.message();
    for (const pb::Replacement& r : autofix.replacements()) {
      // Positional, in the order of Replacement's fields: length comes before offset, unlike in
      // Range. Both are integers of the same type, so swapping them would still compile.
      a.replacements.push_back({StoredPath(r.file_path()), r.length(),
                                r.offset(), r.replacement_text()});
    }
  }
  // Protobuf returns a default instance for an unset submessage, so a missing one reads as zeros
  // and empty strings.
  const pb::DiagnosticMessage& diagnostic_message =
      message.diagnostic_message();
  out.line = diagnostic_message.position().line();
  out.column = diagnostic_message.position().column();
  out.file_path = StoredPath(diagnostic_message.file_path());
  out.message = diagnostic_message.message();
  out.diagnostic_name = message.diagnostic_name();
  out.issue_url = message.issue_url();
  // Presence decides here, so an unset trigger path stays empty instead of becoming a path made
  // from "".
  if (message.has_trigger_path()) {
    out.trigger_path = StoredPath(message.trigger_path());
  }
  out.level = LevelFromStored(message.level());
  out.is_security = message.is_security();
  return out;
}

}  // namespace torvy::cli::lint
