// The result messages are stored by earlier runs and read by later ones:
// their field numbers and presence rules are a wire contract.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Serialises the message, parses the bytes into a fresh one and compares the two.
// MessageDifferencer::Equals also compares presence, so an optional field set to its default
// differs from an unset one. The expectations are non-fatal, so a failed parse still returns what
// was read and the caller's own checks run on it.
template <typename M>
M RoundTrip(const M& message) {
  M parsed;
  EXPECT_TRUE(parsed.ParseFromString(message.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, message))
      << parsed.DebugString() << "\nvs\n"
      << message.DebugString();
  return parsed;
}

// Builds a diagnostic with every field that the table in FieldNumbersAreStable lists for
// Diagnostic and its nested messages. A new field has to be set here as well, or the round trips
// below pass without covering it.
pb::Diagnostic FullDiagnostic() {
  pb::Diagnostic d;
  d.mutable_diagnostic_message()->mutable_position()->set_line(3);
  d.mutable_diagnostic_message()->mutable_position()->set_column(7);
  d.mutable_diagnostic_message()->set_file_path("src/a.sh");
  d.mutable_diagnostic_message()->set_message("quote this");
  d.set_diagnostic_name("SC2086");
  d.set_issue_url("https://example.invalid/SC2086");
  d.set_level(pb::LEVEL_NOTE);
  pb::Autofix* fix = d.add_autofix_options();
  fix->set_message("add quotes");
  pb::Replacement* r = fix->add_replacements();
  r->set_file_path("src/a.sh");
  r->set_offset(10);
  r->set_length(2);
  // The explicit length is needed because the bytes hold a NUL: four for the quoted $x, one NUL
  // and one 0xff make 6, while the plain C string constructor would stop after four. 0xff is not
  // valid UTF-8, so this also checks that replacement text survives as raw bytes.
  r->set_replacement_text(std::string("\"$x\"\0\xff", 6));
  pb::Range* range = d.add_affected_ranges();
  range->set_offset(10);
  range->set_length(2);
  range->set_file_path("src/a.sh");
  d.set_trigger_path("src/a.sh");
  d.set_is_security(true);
  return d;
}

// Fills each kind of tool result in turn, then reuses three of them to build the aggregate, so the
// order of the blocks matters.
TEST(LintResultsProtoTest, EveryMessageRoundTrips) {
  pb::CheckToolResult diagnostics;
  diagnostics.set_timestamp(1700000000);
  diagnostics.set_action_duration_ms(42);
  diagnostics.mutable_diagnostics_result()->set_linter_name("shellcheck");
  *diagnostics.mutable_diagnostics_result()->add_diagnostics() =
      FullDiagnostic();
  // An empty element is still written, as a tag and a zero length, so the parsed list must hold
  // two entries.
  diagnostics.mutable_diagnostics_result()->add_diagnostics();  // all default
  RoundTrip(diagnostics);

  pb::CheckToolResult formatting;
  formatting.mutable_formatting_result()->set_linter_name("black");
  formatting.mutable_formatting_result()->set_file("a.py");
  formatting.mutable_formatting_result()->set_replacement_text("x = 1\n");
  RoundTrip(formatting);

  pb::CheckToolResult failed;
  failed.mutable_failed_result()->set_linter_name("mypy");
  failed.mutable_failed_result()->set_file("a.py");
  failed.mutable_failed_result()->set_detail_path("/tmp/details.yaml");
  // The result case follows from which sub-message was last touched through its mutable accessor,
  // and the wire keeps it through the field number alone.
  EXPECT_EQ(RoundTrip(failed).result_case(),
            pb::CheckToolResult::kFailedResult);

  pb::CheckToolResult diff;
  diff.mutable_diff_result()->set_linter_name("gofmt");
  diff.mutable_diff_result()->set_file("a.go");
  diff.mutable_diff_result()->set_diff("--- a.go\n+++ a.go\n");
  EXPECT_EQ(RoundTrip(diff).result_case(), pb::CheckToolResult::kDiffResult);

  // With nothing set the message serialises to zero bytes, which is valid input for the parser and
  // must select no result case.
  EXPECT_EQ(RoundTrip(pb::CheckToolResult()).result_case(),
            pb::CheckToolResult::RESULT_NOT_SET);

  // The inner results are copied without their CheckToolResult wrapper, so the timestamp and
  // duration set above do not reach the aggregate.
  pb::LintResults aggregate;
  *aggregate.add_formatting_results() = formatting.formatting_result();
  *aggregate.add_diagnostics() = diagnostics.diagnostics_result();
  *aggregate.add_failures() = failed.failed_result();
  RoundTrip(aggregate);

  // Sets all eleven LintAction fields listed in the number table. The numbers, strings and flag
  // are non-default, because a default value could get lost without the comparison noticing.
  pb::LintAction action;
  action.add_paths("a.sh");
  action.set_linter("shellcheck");
  action.set_parser("p");
  action.set_report("/tmp/r");
  action.set_cache_hit(pb::CACHE_HIT_LOCAL);
  action.set_action_duration_ms(5);
  action.set_cache_expiration(1700000000);
  action.set_upstream(true);
  action.set_file_group_name("g");
  action.set_command("lint");
  action.set_verb(cli::proto::v1::TORVY_VERB_CHECK);
  RoundTrip(action);
}

TEST(LintResultsProtoTest, OptionalFieldsKeepTheirPresence) {
  // Starting from a full diagnostic leaves the presence of trigger_path as the one thing that
  // differs between the two halves of this test.
  pb::Diagnostic without = FullDiagnostic();
  without.clear_trigger_path();
  EXPECT_FALSE(RoundTrip(without).has_trigger_path());

  pb::Diagnostic dot = FullDiagnostic();
  // A path of "." must stay distinct from no path at all, so both the presence and the exact text
  // are checked.
  dot.set_trigger_path(".");
  const pb::Diagnostic parsed = RoundTrip(dot);
  EXPECT_TRUE(parsed.has_trigger_path());
  EXPECT_EQ(parsed.trigger_path(), ".");

  // Already formatted (absent) is not the same as emptied (present, empty).
  pb::FormattingResult unchanged;
  unchanged.set_file("a.py");
  EXPECT_FALSE(RoundTrip(unchanged).has_replacement_text());
  pb::FormattingResult emptied = unchanged;
  // Setting an empty value still marks the field as present. It goes out as two bytes, tag 0x1a
  // (field 3 times 8, plus wire type 2) and length 0, whereas the absent field writes nothing.
  emptied.set_replacement_text("");
  EXPECT_TRUE(RoundTrip(emptied).has_replacement_text());

  // A repeated field has no presence, so an empty list looks the same as one never filled. The
  // linter name is what tells a run without findings from an empty message.
  pb::Diagnostics none;
  none.set_linter_name("clean");
  EXPECT_EQ(RoundTrip(none).diagnostics_size(), 0);
}

// Compares raw bytes because a round trip cannot notice a renumbered enum value: writer and reader
// would both use the new number. Unset fields write nothing, so the output is exactly these two
// bytes.
TEST(LintResultsProtoTest, NoteIsFiveOnTheWire) {
  pb::Diagnostic d;
  d.set_level(pb::LEVEL_NOTE);
  // Field 3, varint: tag 0x18, value 5.
  EXPECT_EQ(d.SerializeAsString(), std::string("\x18\x05", 2));
}

// Looks up each field by name and compares its number, which catches a renumbering that the round
// trips would pass. A renamed field fails too. Field types are not compared, and a field without a
// row here goes unnoticed, so additions need their own row.
TEST(LintResultsProtoTest, FieldNumbersAreStable) {
  struct {
    // Generated descriptors live as long as the program, so the table can hold plain pointers.
    const google::protobuf::Descriptor* message;
    std::string field;
    int number;
  } cases[] = {
      {pb::Replacement::descriptor(), "file_path", 1},
      {pb::Replacement::descriptor(), "length", 2},
      {pb::Replacement::descriptor(), "offset", 3},
      {pb::Replacement::descriptor(), "replacement_text", 4},
      {pb::Position::descriptor(), "line", 1},
      {pb::Position::descriptor(), "column", 2},
      {pb::Autofix::descriptor(), "message", 3},
      {pb::Autofix::descriptor(), "replacements", 4},
      {pb::DiagnosticMessage::descriptor(), "position", 1},
      {pb::DiagnosticMessage::descriptor(), "file_path", 2},
      {pb::DiagnosticMessage::descriptor(), "message", 3},
      {pb::Range::descriptor(), "offset", 1},
      {pb::Range::descriptor(), "file_path", 2},
      {pb::Range::descriptor(), "length", 3},
      {pb::Diagnostic::descriptor(), "diagnostic_message", 1},
      {pb::Diagnostic::descriptor(), "diagnostic_name", 2},
      {pb::Diagnostic::descriptor(), "issue_url", 6},
      {pb::Diagnostic::descriptor(), "level", 3},
      {pb::Diagnostic::descriptor(), "autofix_options", 4},
      {pb::Diagnostic::descriptor(), "affected_ranges", 5},
      {pb::Diagnostic::descriptor(), "trigger_path", 7},
      {pb::Diagnostic::descriptor(), "is_security", 8},
      {pb::Diagnostics::descriptor(), "diagnostics", 1},
      {pb::Diagnostics::descriptor(), "linter_name", 3},
      {pb::FormattingResult::descriptor(), "linter_name", 1},
      {pb::FormattingResult::descriptor(), "file", 2},
      {pb::FormattingResult::descriptor(), "replacement_text", 3},
      {pb::FailedResult::descriptor(), "linter_name", 1},
      {pb::FailedResult::descriptor(), "file", 2},
      {pb::FailedResult::descriptor(), "detail_path", 3},
      {pb::DiffResult::descriptor(), "linter_name", 1},
      {pb::DiffResult::descriptor(), "file", 2},
      {pb::DiffResult::descriptor(), "diff", 3},
      {pb::CheckToolResult::descriptor(), "timestamp", 6},
      {pb::CheckToolResult::descriptor(), "diagnostics_result", 1},
      {pb::CheckToolResult::descriptor(), "formatting_result", 2},
      {pb::CheckToolResult::descriptor(), "failed_result", 3},
      {pb::CheckToolResult::descriptor(), "diff_result", 4},
      {pb::CheckToolResult::descriptor(), "action_duration_ms", 5},
      {pb::LintResults::descriptor(), "formatting_results", 1},
      {pb::LintResults::descriptor(), "diagnostics", 2},
      {pb::LintResults::descriptor(), "failures", 3},
      {pb::LintAction::descriptor(), "paths", 1},
      {pb::LintAction::descriptor(), "linter", 2},
      {pb::LintAction::descriptor(), "parser", 12},
      {pb::LintAction::descriptor(), "report", 3},
      {pb::LintAction::descriptor(), "cache_hit", 15},
      {pb::LintAction::descriptor(), "action_duration_ms", 13},
      {pb::LintAction::descriptor(), "cache_expiration", 14},
      {pb::LintAction::descriptor(), "upstream", 5},
      {pb::LintAction::descriptor(), "file_group_name", 9},
      {pb::LintAction::descriptor(), "command", 10},
      {pb::LintAction::descriptor(), "verb", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message->name() + "." + c.field);
    const google::protobuf::FieldDescriptor* field =
        c.message->FindFieldByName(c.field);
    // Fatal, because the next line dereferences the pointer. A wrong number is non-fatal, so one
    // run reports all the numbers that changed up to a missing name.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), c.number);
  }
}

}  // namespace
}  // namespace torvy::cli::lint
