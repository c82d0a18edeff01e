/*
 * Checks how a LandingState is built from its protobuf message, written back with ToProto and
 * printed as JSON, and the rules it keeps on the way: issues are sorted, notices form an ordered
 * set, and bad enum values or paths throw. Several tests parse text format through Parse,
 * construct the state, then read its fields. Others fill a state, a Diagnostic or LintAction lists
 * by hand to test notices, thresholds and file counting. The tests share no state, so their order
 * does not matter.
 */
#include "torvy/cli/lint/landing/landing_state.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

// A parse failure is reported with its text but does not stop the test: a fatal ASSERT needs a
// function returning void. The caller then gets whatever was parsed.
pb::LandingState Parse(const std::string& text) {
  pb::LandingState message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message))
      << text;
  return message;
}

// Text format prints a submessage that is set even when its fields are all default, so the result
// shows presence as well as values.
std::string Text(const google::protobuf::Message& message) {
  std::string text;
  google::protobuf::TextFormat::PrintToString(message, &text);
  return text;
}

TEST(LandingStateTest, EmptyMessage) {
  const LandingState state{pb::LandingState()};
  EXPECT_TRUE(state.issues.empty());
  EXPECT_TRUE(state.notices.empty());
  EXPECT_FALSE(state.compare_to_upstream);
  EXPECT_EQ(state.change_stats.modified, 0u);

  pb::LandingState out;
  ToProto(state, &out);
  // ToProto sets both stats messages even when every counter is zero. Empty lists and false flags
  // leave nothing in the text.
  EXPECT_EQ(Text(out), "change_stats {\n}\ncheck_stats {\n}\n");
  EXPECT_TRUE(out.has_change_stats());
  EXPECT_TRUE(out.has_check_stats());
}

// Every field but the issue's bucket survives; issues come out sorted and
// notices ordered and merged.
TEST(LandingStateTest, RoundTrip) {
  // Issues arrive as b.py:1, a.py:10, a.py:2, and one notice is given twice, so both sorting and
  // merging have work to do.
  const pb::LandingState in = Parse(R"pb(
    issues {
      file: "b.py"
      line: 1
      column: 1
      level: LEVEL_HIGH
      issue_class: ISSUE_CLASS_NEW
      bucket: "dropped"
      linter: "ruff"
      target_path: "."
    }
    issues {
      file: "a.py"
      line: 10
      column: 4
      message: "too long"
      detail_path: "/tmp/d.txt"
      code: "E501"
      level: LEVEL_NOTE
      issue_class: ISSUE_CLASS_FIXED
      is_security: true
      below_threshold: true
      linter: "ruff"
      target_type: "file"
      target_path: "a.py"
      issue_url: "https://x/E501"
      ranges { offset: 3 file_path: "a.py" length: 2 }
      autofix_options {
        message: "wrap"
        replacements {
          file_path: "a.py"
          length: 2
          offset: 3
          replacement_text: "\n"
        }
        replacements { file_path: "c.py" offset: 7 replacement_text: "x" }
      }
    }
    issues {
      file: "a.py"
      line: 2
      level: LEVEL_LOW
      issue_class: ISSUE_CLASS_EXISTING
      target_path: "src"
    }
    unformatted_files {
      file: "z.py"
      level: LEVEL_MEDIUM
      issue_class: ISSUE_CLASS_UNFORMATTED
      target_path: "z.py"
    }
    unformatted_files {
      file: "y.py"
      level: LEVEL_NONE
      issue_class: ISSUE_CLASS_FAILURE
      target_path: "y.py"
    }
    compare_to_upstream: true
    lint_actions {
      paths: "a.py"
      paths: "b.py"
      linter: "ruff"
      command: "lint"
      verb: TORVY_VERB_CHECK
      cache_hit: CACHE_HIT_LOCAL
      action_duration_ms: 12
      cache_expiration: 1700000000
      upstream: true
      file_group_name: "python"
      report: "/tmp/r.json"
    }
    discards {
      file_path: "a.py"
      linter_name: "ruff"
      reason: DISCARD_REASON_PATCH_FAILED
    }
    discards {
      file_path: "b.py"
      linter_name: "x"
      reason: DISCARD_REASON_UNKNOWN
    }
    change_stats { modified: 1 added: 2 deleted: 3 }
    check_stats {
      file_count: 4
      autofixed_linter_issue_count: 5
      autofixed_formatter_issue_count: 6
    }
    show_new_user_hint: true
    ignores { linter: "ruff" path: "big.py" skip_too_large: true }
    ignores {
      linter: "ruff"
      path: "g.py"
      git_ignored: true
      ignored: true
      skip_empty: true
    }
    check_skipped: true
    task_failures { name: "ruff" message: "crashed" detail_path: "/tmp/f.yaml" }
    notices { name: "b" message: "m" unsupported: true }
    notices { name: "b" message: "m" }
    notices { name: "a" message: "z" }
    notices { name: "b" message: "m" }
    bad_config: true
  )pb");
  const LandingState state(in);

  // Fatal, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(state.issues.size(), 3u);
  // Lines compare as numbers, so a.py:2 precedes a.py:10; as text, "10" would come first.
  EXPECT_EQ(state.issues[0].line, 2u);
  EXPECT_EQ(state.issues[0].issue_class, IssueClass::kExisting);
  EXPECT_EQ(state.issues[1].issue_class, IssueClass::kFixed);
  EXPECT_EQ(state.issues[1].level, Level::kNote);
  EXPECT_EQ(
      state.issues[1].autofix_options.at(0).replacements.at(1).file_path.path,
      base::RelativePath("c.py"));
  EXPECT_EQ(state.issues[2].file, base::RelativePath("b.py"));
  // Unlike the issues, unformatted files keep the order they came in, z.py before y.py.
  EXPECT_EQ(state.unformatted_files[0].file, base::RelativePath("z.py"));
  // An absent target path is the repository root.
  EXPECT_EQ(LandingState(Parse("issues { level: LEVEL_LOW }"))
                .issues[0]
                .target_path.string(),
            ".");
  EXPECT_EQ(state.discards[0].reason, DiscardReason::kPatchFailed);
  // DISCARD_REASON_UNKNOWN is a real reason that is carried through, unlike the value 0, which
  // BadMessages expects to be rejected.
  EXPECT_EQ(state.discards[1].reason, DiscardReason::kUnknown);
  // Four notices go in and three remain: the two identical b entries merge, while the one marked
  // unsupported stays separate.
  ASSERT_EQ(state.notices.size(), 3u);

  pb::LandingState expected = in;
  // Sorted issues, no bucket.
  expected.mutable_issues()->SwapElements(0, 2);
  // After the swap the b.py issue, the only one with a bucket, is at index 2.
  expected.mutable_issues(2)->clear_bucket();
  expected.clear_notices();
  for (const auto& [name, unsupported] :
       {std::pair<const char*, bool>{"a", false}, {"b", false}, {"b", true}}) {
    auto* notice = expected.add_notices();
    notice->set_name(name);
    notice->set_message(std::string(name) == "a" ? "z" : "m");
    notice->set_unsupported(unsupported);
  }
  pb::LandingState out;
  ToProto(state, &out);
  // The differencer by default compares repeated fields element by element, so a wrong order fails
  // too. The report string must be attached before Compare runs.
  google::protobuf::util::MessageDifferencer differ;
  std::string report;
  differ.ReportDifferencesToString(&report);
  EXPECT_TRUE(differ.Compare(expected, out)) << report;

  // ToProto appends.
  ToProto(state, &out);
  // Repeated fields double, from three issues to six and from one lint action to two. The stats
  // are set again rather than summed, so added stays 2 and not 4.
  EXPECT_EQ(out.issues_size(), 6);
  EXPECT_EQ(out.notices_size(), 6);
  EXPECT_EQ(out.lint_actions_size(), 2);
  EXPECT_EQ(out.change_stats().added(), 2u);
}

TEST(LandingStateTest, IssueOrder) {
  const LandingState state(Parse(R"pb(
    issues { file: "b.py" line: 1 level: LEVEL_LOW }
    issues { file: "a.py" line: 10 level: LEVEL_LOW }
    issues { file: "a.py" line: 2 column: 9 level: LEVEL_LOW }
    issues { file: "a.py" line: 2 column: 3 level: LEVEL_LOW }
    issues { file: "a" line: 50 level: LEVEL_LOW }
    issues { file: "A.py" line: 99 level: LEVEL_LOW }
  )pb"));
  std::vector<std::string> order;
  for (const auto& issue : state.issues) {
    order.push_back(
        fmt::format("{}:{}:{}", issue.file.string(), issue.line, issue.column));
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"A.py:99:0", "a:50:0", "a.py:2:3",
                                      "a.py:2:9", "a.py:10:0", "b.py:1:0"}));
}

TEST(LandingStateTest, EnumTables) {
  // Each pair is checked both ways, from message to enum through the constructor and back through
  // ToProto, so a mapping that is right in one direction only still fails.
  const struct {
    pb::Level message;
    Level level;
  } levels[] = {{pb::LEVEL_NOTE, Level::kNote},
                {pb::LEVEL_LOW, Level::kLow},
                {pb::LEVEL_MEDIUM, Level::kMedium},
                {pb::LEVEL_HIGH, Level::kHigh},
                {pb::LEVEL_NONE, Level::kNone}};
  for (const auto& c : levels) {
    SCOPED_TRACE(c.message);
    pb::LandingState_FileIssue message;
    message.set_level(c.message);
    const LandingState::FileIssue issue(message);
    EXPECT_EQ(issue.level, c.level);
    pb::LandingState_FileIssue back;
    ToProto(issue, &back);
    EXPECT_EQ(back.level(), c.message);
  }
  const struct {
    pb::IssueClass message;
    IssueClass issue_class;
  } classes[] = {{pb::ISSUE_CLASS_UNSPECIFIED, IssueClass::kUnspecified},
                 {pb::ISSUE_CLASS_NEW, IssueClass::kNew},
                 {pb::ISSUE_CLASS_FIXED, IssueClass::kFixed},
                 {pb::ISSUE_CLASS_EXISTING, IssueClass::kExisting},
                 {pb::ISSUE_CLASS_UNFORMATTED, IssueClass::kUnformatted},
                 {pb::ISSUE_CLASS_FAILURE, IssueClass::kFailure}};
  for (const auto& c : classes) {
    SCOPED_TRACE(c.message);
    pb::LandingState_FileIssue message;
    // The level must be valid here: an unspecified one throws before the class is looked at.
    message.set_level(pb::LEVEL_LOW);
    message.set_issue_class(c.message);
    const LandingState::FileIssue issue(message);
    EXPECT_EQ(issue.issue_class, c.issue_class);
    pb::LandingState_FileIssue back;
    ToProto(issue, &back);
    EXPECT_EQ(back.issue_class(), c.message);
  }
  // The round trips compare names, so these numbers are checked on their own. They run opposite to
  // the table, which lists kFixed before kExisting.
  EXPECT_EQ(static_cast<int>(IssueClass::kExisting), 2);
  EXPECT_EQ(static_cast<int>(IssueClass::kFixed), 3);
}

TEST(LandingStateTest, BadMessages) {
  // Each error is the whole text of what(), not a fragment. The texts themselves must parse,
  // numeric enum values such as level 9 included, so that the exception comes from the
  // LandingState constructor.
  const struct {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"unspecified level", "issues { file: 'a' }", "Fail!"},
      {"unknown level", "issues { file: 'a' level: 9 }", "Fail!"},
      {"unknown class", "issues { file: 'a' level: LEVEL_LOW issue_class: 6 }",
       "No matching IssueClass enum"},
      {"level is checked first", "issues { file: 'a' issue_class: 6 }",
       "Fail!"},
      {"bad unformatted file", "unformatted_files { file: 'a' level: 7 }",
       "Fail!"},
      {"absolute file", "issues { file: '/etc/passwd' level: LEVEL_LOW }",
       "RelativePath can not be constructed with an absolute path: "
       "/etc/passwd"},
      {"file leaving the root", "issues { file: '../x' level: LEVEL_LOW }",
       "RelativePath can not contain ..: ../x"},
      {"target path leaving the root",
       "issues { file: 'a' level: LEVEL_LOW target_path: '../x' }",
       "RelativePath can not contain ..: ../x"},
      {"ignore path", "ignores { path: '/x' }",
       "RelativePath can not be constructed with an absolute path: /x"},
      {"discard path",
       "discards { file_path: '/x' reason: DISCARD_REASON_UNKNOWN }",
       "RelativePath can not be constructed with an absolute path: /x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      LandingState state(Parse(c.text));
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // A reason that maps to no DiscardReason breaks a precondition and arrives as a GslException, so
  // these values are tested apart from the table above. The cast puts the raw number straight into
  // the message.
  for (const int reason : {0, 6, -1}) {
    SCOPED_TRACE(reason);
    pb::LandingState message;
    auto* discard = message.add_discards();
    discard->set_file_path("a.py");
    discard->set_reason(static_cast<pb::DiscardReason>(reason));
    try {
      LandingState state(message);
      ADD_FAILURE() << "no error";
    } catch (const base::GslException& e) {
      EXPECT_THAT(e.what(),
                  ::testing::StartsWith("Precondition failure: false ("));
    }
  }
}

TEST(LandingStateTest, Json) {
  LandingState state;
  LandingState::FileIssue issue;
  issue.file = "src/a.py";
  issue.line = 3;
  issue.column = 7;
  issue.linter = "ruff";
  issue.message = "unused import";
  issue.code = "F401";
  issue.level = Level::kMedium;
  issue.issue_class = IssueClass::kExisting;
  issue.below_threshold = true;
  state.issues.push_back(issue);
  state.notices.insert({"n", "note", false});
  state.discards.push_back({"b.py", "ruff", DiscardReason::kModified});
  state.change_stats.added = 1;
  // Protobuf JSON writes 64-bit integers as strings, hence "line":"3", and enums by name. Default
  // values are left out, so a false unsupported does not appear, while checkStats shows as {}
  // because the submessage is set. The target path comes out as "." although the issue never
  // assigns it. The whole string is compared, so field order counts.
  EXPECT_EQ(
      ToJson(state),
      R"({"issues":[{"file":"src/a.py","line":"3","column":"7",)"
      R"("message":"unused import","code":"F401","level":"LEVEL_MEDIUM",)"
      R"("issueClass":"ISSUE_CLASS_EXISTING","belowThreshold":true,)"
      R"("linter":"ruff","targetPath":"."}],)"
      R"("discards":[{"filePath":"b.py","linterName":"ruff",)"
      R"("reason":"DISCARD_REASON_MODIFIED"}],"changeStats":{"added":"1"},)"
      R"("notices":[{"name":"n","message":"note"}],"checkStats":{}})");
}

TEST(LandingStateTest, FailuresNotice) {
  // No failures add no notice, one gives the singular wording and two the plural.
  const struct {
    size_t failures;
    std::vector<std::string> messages;
  } cases[] = {
      {0, {}},
      {1,
       {"A tool failed to run. You can open the details yaml file for more "
        "information."}},
      {2,
       {"Some tools failed to run. You can open the details yaml files for "
        "more information."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failures);
    LandingState state;
    state.notices.insert({"zzz", "other", false});
    for (size_t i = 0; i < c.failures; ++i) {
      state.task_failures.push_back({"tool", "failed", "f.yaml"});
    }
    // The task failures must be recorded first, since the wording is chosen from them. A second
    // call must leave a single notice.
    state.AddFailuresNotice();
    state.AddFailuresNotice();
    std::vector<std::string> messages;
    for (const auto& notice : state.notices) {
      if (notice.name == "failures") {
        EXPECT_FALSE(notice.unsupported);
        messages.push_back(notice.message);
      }
    }
    EXPECT_EQ(messages, c.messages);
  }
  // A notice of that name already there is kept.
  LandingState state;
  state.task_failures.push_back({"tool", "failed", "f.yaml"});
  state.notices.insert({"failures", "earlier", true});
  // The earlier notice differs in message and flag, so set equality would not keep a second entry
  // out; the name alone has to.
  state.AddFailuresNotice();
  ASSERT_EQ(state.notices.size(), 1u);
  EXPECT_EQ(state.notices.begin()->message, "earlier");
}

TEST(LandingStateTest, NoticeOrderIsBytewise) {
  LandingState state;
  state.notices.insert({"b", "", false});
  state.notices.insert({"\xc3\xa9", "", false});  // bytes above ASCII sort last
  state.notices.insert({"a", "y", true});
  state.notices.insert({"a", "y", false});
  state.notices.insert({"a", "", false});
  state.notices.insert({"B", "", false});
  std::vector<std::string> order;
  for (const auto& n : state.notices) {
    order.push_back(fmt::format("{}|{}|{}", n.name, n.message, n.unsupported));
  }
  // Names compare first, then messages, then the flag with false before true. B (0x42) precedes a
  // (0x61). The byte 0xc3 sorts after b only when compared as unsigned; as a signed char it would
  // be negative and come first.
  EXPECT_EQ(order, (std::vector<std::string>{"B||false", "a||false",
                                             "a|y|false", "a|y|true",
                                             "b||false", "\xc3\xa9||false"}));
}

TEST(LandingStateTest, IssueFromDiagnostic) {
  Diagnostic diagnostic;
  diagnostic.line = 4;
  diagnostic.column = 2;
  diagnostic.file_path.path = "src/x.cc";
  diagnostic.message = "bad";
  diagnostic.diagnostic_name = "rule";
  diagnostic.issue_url = "https://rule";
  diagnostic.is_security = true;
  diagnostic.affected_ranges.push_back({5, {false, "src/x.cc"}, 3});
  diagnostic.autofix_options.push_back(
      {"fix", {{{false, "src/x.cc"}, 1, 5, "y"}}});
  const absl::flat_hash_map<std::string, Level> thresholds = {
      {"lint", Level::kMedium}, {"strict", Level::kNone}};
  // An issue is below when its level ranks under its linter's threshold: for kMedium, kLow and
  // kNote are below but kMedium itself is not. kNone ranks above kHigh, so under that threshold
  // even a kHigh issue is below.
  const struct {
    std::string linter;
    Level level;
    bool below;
  } cases[] = {
      {"lint", Level::kMedium, false}, {"lint", Level::kHigh, false},
      {"lint", Level::kLow, true},     {"lint", Level::kNote, true},
      {"strict", Level::kHigh, true},  {"strict", Level::kNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.linter, static_cast<int>(c.level)));
    diagnostic.level = c.level;
    const LandingState::FileIssue issue(c.linter, "file", diagnostic,
                                        IssueClass::kNew, thresholds, "src");
    EXPECT_EQ(issue.below_threshold, c.below);
    // Falling below the threshold only marks the issue; its level stays as reported.
    EXPECT_EQ(issue.level, c.level);
    EXPECT_EQ(issue.file, base::RelativePath("src/x.cc"));
    EXPECT_EQ(issue.line, 4u);
    EXPECT_EQ(issue.column, 2u);
    EXPECT_EQ(issue.code, "rule");
    EXPECT_EQ(issue.issue_url, "https://rule");
    EXPECT_EQ(issue.message, "bad");
    EXPECT_TRUE(issue.is_security);
    EXPECT_EQ(issue.linter, c.linter);
    EXPECT_EQ(issue.target_type, "file");
    EXPECT_EQ(issue.target_path, base::RelativePath("src"));
    EXPECT_EQ(issue.issue_class, IssueClass::kNew);
    EXPECT_TRUE(issue.detail_path.empty());
    ASSERT_EQ(issue.ranges.size(), 1u);
    EXPECT_EQ(issue.ranges[0].offset, 5u);
    ASSERT_EQ(issue.autofix_options.size(), 1u);
    EXPECT_EQ(issue.autofix_options[0].replacements.at(0).replacement_text,
              "y");
  }
  try {
    // A linter without an entry gets no default threshold, so the map must cover every linter
    // whose diagnostics are converted.
    LandingState::FileIssue issue("other", "file", diagnostic, IssueClass::kNew,
                                  thresholds, "src");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to lookup threshold level for linter other");
  }
}

TEST(LandingStateTest, CountCheckedFiles) {
  // The third action has no paths and adds nothing. a.py is in two actions but counts once, giving
  // 2.
  std::vector<LintAction> actions(3);
  actions[0].paths = {"a.py", "b.py"};
  actions[1].paths = {"a.py"};
  EXPECT_EQ(CountCheckedFiles(actions), 2u);
  // Whole paths are compared, so c/a.py is a different file from a.py.
  actions[2].paths = {"c/a.py"};
  EXPECT_EQ(CountCheckedFiles(actions), 3u);
  // Torvy's own files are not the project's.
  actions[2].paths.push_back(".torvy/torvy.yaml");
  // The directory entry itself is left out, as are the files under it.
  actions[1].paths.push_back(".torvy");
  // This path only shares leading characters with .torvy, so it counts and raises the total from 3
  // to 4. A plain prefix test would leave it at 3.
  actions[0].paths.push_back(".torvy-notes/a.md");
  EXPECT_EQ(CountCheckedFiles(actions), 4u);
  EXPECT_EQ(CountCheckedFiles({}), 0u);
}

}  // namespace
}  // namespace torvy::cli::lint
