/*
 * Restores stored CheckToolResult messages for one file, src/a.py, and checks what comes back and
 * what is refused. The fixture configures a linter with a 60 second cache_ttl, one without and a
 * formatter; its Restore helper passes a chosen clock value to Deserialize, so expiry needs no
 * waiting. WithDiagnostic and Formatting build the stored messages. Kept failures are read through
 * KeptFailure instead, and the last test uses the overload that takes the time from the system
 * clock.
 */
#include "torvy/cli/lint/context/result_restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/linters/diff_lint_results.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;
using ::testing::HasSubstr;
using ::testing::Not;

// Stored timestamps are in seconds, while now_us and expires_at are in microseconds, so only the
// latter two are multiplied by this.
constexpr int64_t kSecond = 1000000;  // microseconds

class DeserializeTest : public testing::LintContextTest {
 protected:
  DeserializeTest() {
    // The first two linters differ only in name and cache_ttl, so any difference between their
    // results comes from expiry. The third supplies the formatter flag and the fix texts, which
    // are restored from the command and not from the stored message.
    WriteConfig(
        "lint:\n"
        "  definitions:\n"
        "    - name: ttl\n"
        "      files: [python]\n"
        "      commands:\n"
        "        - {name: lint, output: pass_fail, success_codes: [0, 1], run: "
        "x, cache_ttl: 60s}\n"
        "    - name: forever\n"
        "      files: [python]\n"
        "      commands:\n"
        "        - {name: lint, output: pass_fail, success_codes: [0, 1], run: "
        "x}\n"
        "    - name: fmt\n"
        "      files: [python]\n"
        "      commands:\n"
        "        - {name: format, output: rewrite, success_codes: [0, 1], run: "
        "x, formatter: true,\n"
        "           fix_prompt: Incorrect formatting, fix_verb: Format}\n");
    context_ = Build();
    std::filesystem::create_directories(repo_ / "src");
    // The formatting tests compare stored texts with exactly this content, and later remove the
    // file.
    std::ofstream(repo_ / "src/a.py") << "x = 1\n";
  }

  const Linter& Get(const std::string& name) {
    const Linter* linter = Find(*context_, name);
    EXPECT_NE(linter, nullptr) << name;
    return *linter;
  }

  // At the default clock of 1000 seconds, a result stamped 950 is still valid for the 60 second
  // linter, since it expires at 1010. Null is the answer to every refusal, because Deserialize
  // turns exceptions into null as well.
  std::shared_ptr<LintResultsFactory> Restore(const std::string& linter,
                                              const pb::CheckToolResult& result,
                                              int64_t now_us = 1000 * kSecond) {
    return Deserialize(Get(linter), base::AbsolutePath(repo_),
                       base::RelativePath("src/a.py"), "python", result,
                       now_us);
  }

  // `edit` runs last, so a test can override each default or add fields. Unedited, the message
  // restores without error, which lets a test blame a null result on its own edit.
  static pb::CheckToolResult WithDiagnostic(
      const std::function<void(pb::Diagnostic&)>& edit) {
    pb::CheckToolResult result;
    pb::Diagnostic& d = *result.mutable_diagnostics_result()->add_diagnostics();
    d.mutable_diagnostic_message()->set_file_path("src/a.py");
    d.mutable_diagnostic_message()->set_message("bad");
    // Needed even where the level does not matter: an unspecified level would make the restore
    // fail.
    d.set_level(pb::LEVEL_MEDIUM);
    edit(d);
    return result;
  }

  // nullopt leaves the field unset, which means that the file needed no change. An empty string is
  // a stored text too and means that the formatter empties the file.
  static pb::CheckToolResult Formatting(std::optional<std::string> text) {
    pb::CheckToolResult result;
    auto* formatting = result.mutable_formatting_result();
    // The restored factory takes its path from the caller; a different one here shows that the
    // stored path has no influence.
    formatting->set_file("ignored/by/restore.py");
    if (text) formatting->set_replacement_text(*text);
    return result;
  }

  std::unique_ptr<LintContext> context_;
};

// Stamp 100 plus 60 seconds gives 160 seconds, or 160000000 microseconds. The result is valid up
// to and including that microsecond and gone at the next.
TEST_F(DeserializeTest, ExpiryFollowsTheCommandsTtl) {
  struct Case {
    std::string label;
    std::string linter;
    int64_t now_us;
    bool restored;
    // 0 means that the result never expires. In the refused case it is only a filler, as there is
    // no factory to compare it with.
    int64_t expires_at;
  } cases[] = {
      {"before the ttl", "ttl", 159 * kSecond, true, 160 * kSecond},
      {"at the ttl", "ttl", 160 * kSecond, true, 160 * kSecond},
      {"past the ttl", "ttl", 160 * kSecond + 1, false, 0},
      {"no ttl never expires", "forever", 1'000'000'000 * kSecond, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pb::CheckToolResult result = WithDiagnostic([](pb::Diagnostic&) {});
    result.set_timestamp(100);
    // Stored in milliseconds but kept in microseconds by the factory, so 7 becomes 7000.
    result.set_action_duration_ms(7);
    auto factory = Restore(c.linter, result, c.now_us);
    ASSERT_EQ(factory != nullptr, c.restored);
    if (!factory) continue;
    EXPECT_EQ(factory->base().expires_at, c.expires_at);
    EXPECT_EQ(factory->base().duration, 7000);
    EXPECT_EQ(factory->base().linter_name, c.linter);
    EXPECT_FALSE(factory->base().is_formatter);
  }

  // A stamp that would overflow is no result either.
  pb::CheckToolResult corrupt = WithDiagnostic([](pb::Diagnostic&) {});
  // Adding the 60 seconds goes past the largest int64_t, so no expiry can be computed and the
  // result is refused at whatever time it is read.
  corrupt.set_timestamp(INT64_MAX - 10);
  EXPECT_EQ(Restore("ttl", corrupt), nullptr);
}

TEST_F(DeserializeTest, ResultsWithoutAFormatAreWarnedAboutUnlessExpired) {
  base::LogCapture log;
  pb::CheckToolResult unset;
  // Valid until 1010 seconds and so not expired at the default clock. Otherwise the restore would
  // stop before it looks at the kind of result, and nothing would be logged.
  unset.set_timestamp(950);
  EXPECT_EQ(Restore("ttl", unset), nullptr);
  EXPECT_THAT(log.text(),
              HasSubstr("Attempted to deserialize a RESULT_NOT_SET "
                        "CacheResult for src/a.py, but these have no "
                        "serialization format."));

  pb::CheckToolResult failed;
  failed.mutable_failed_result()->set_file("src/a.py");
  failed.set_timestamp(950);
  EXPECT_EQ(Restore("ttl", failed), nullptr);
  EXPECT_THAT(log.text(), HasSubstr("Attempted to deserialize a FAILED "
                                    "CacheResult for src/a.py"));

  // A new capture is needed, since the first already holds both warnings.
  base::LogCapture quiet;
  // Expires at 61 seconds. Expiry is checked before the kind of result, so an expired failure is a
  // silent miss.
  failed.set_timestamp(1);  // expired long ago
  EXPECT_EQ(Restore("ttl", failed), nullptr);
  EXPECT_THAT(quiet.text(), Not(HasSubstr("Attempted to deserialize")));
}

TEST_F(DeserializeTest, AKeptFailureIsThrownAsItsRunThrewItUntilItExpires) {
  pb::CheckToolResult kept;
  pb::FailedResult& failed = *kept.mutable_failed_result();
  failed.set_message("ttl exited with exit_code=2");
  failed.set_record("exit_code: 2\n");
  failed.set_tool_output("SyntaxError: unexpected token");
  // Expires at 1010 seconds: the failure is given out at 1000 below and withheld at 1011.
  kept.set_timestamp(950);

  // The result path never takes a failure for a result.
  EXPECT_EQ(Restore("ttl", kept), nullptr);

  const std::exception_ptr error =
      KeptFailure(Get("ttl"), kept, 1000 * kSecond);
  // Rethrowing a null exception_ptr is undefined, so the test must stop here.
  ASSERT_NE(error, nullptr);
  try {
    // An exception_ptr does not reveal what it holds; rethrowing is the way to check the type and
    // the fields.
    std::rethrow_exception(error);
  } catch (const LintActionException& run) {
    EXPECT_TRUE(run.failed_by_exit_code());
    EXPECT_EQ(run.tool_output(), "SyntaxError: unexpected token");
    EXPECT_EQ(run.record(), "exit_code: 2\n");
    try {
      // The cause travels as a nested exception. If there is none, this call simply returns and
      // the next line reports it.
      std::rethrow_if_nested(run);
      ADD_FAILURE() << "no cause";
    } catch (const base::ExternalException& cause) {
      EXPECT_STREQ(cause.what(), "ttl exited with exit_code=2");
    }
  }

  // Past the command's cache_ttl it is gone, as a result would be; without
  // a ttl it stays; what is no failure gives nothing.
  EXPECT_EQ(KeptFailure(Get("ttl"), kept, 1011 * kSecond), nullptr);
  EXPECT_NE(KeptFailure(Get("forever"), kept, 1011 * kSecond), nullptr);
  EXPECT_EQ(KeptFailure(Get("ttl"), WithDiagnostic([](pb::Diagnostic&) {}),
                        1000 * kSecond),
            nullptr);
}

// First each level is restored on its own, then one diagnostic with its optional fields set. A
// number that the enum does not name, such as 42, is refused like the unspecified level, so no
// diagnostic comes back with a made-up level.
TEST_F(DeserializeTest, DiagnosticsComeBackWithTheirLevelsAndPaths) {
  struct Case {
    pb::Level stored;
    std::optional<Level> level;  // none: nothing restored
  } cases[] = {
      {pb::LEVEL_NOTE, Level::kNote},
      {pb::LEVEL_LOW, Level::kLow},
      {pb::LEVEL_MEDIUM, Level::kMedium},
      {pb::LEVEL_HIGH, Level::kHigh},
      {pb::LEVEL_NONE, Level::kNone},
      {pb::LEVEL_UNSPECIFIED, std::nullopt},
      {static_cast<pb::Level>(42), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto factory = Restore("forever", WithDiagnostic([&](pb::Diagnostic& d) {
                             d.set_level(c.stored);
                           }));
    ASSERT_EQ(factory != nullptr, c.level.has_value());
    if (!factory) continue;
    // Diagnostics can only be read from the concrete factory; the cast also proves that the stored
    // kind chose the right one.
    auto* diagnostics =
        dynamic_cast<DiagnosticsLintResults::Factory*>(factory.get());
    ASSERT_NE(diagnostics, nullptr);
    ASSERT_EQ(diagnostics->diagnostics().size(), 1u);
    EXPECT_EQ(diagnostics->diagnostics()[0].level, *c.level);
    // The group name is not part of the message but handed in by the caller, here by the Restore
    // helper.
    EXPECT_EQ(diagnostics->file_group_name(), "python");
  }

  // Every field, in stored order; the trigger path only when it was stored.
  auto factory = Restore(
      "forever", WithDiagnostic([](pb::Diagnostic& d) {
        d.mutable_diagnostic_message()->mutable_position()->set_line(3);
        d.mutable_diagnostic_message()->mutable_position()->set_column(4);
        d.set_diagnostic_name("E1");
        d.set_issue_url("https://example.invalid/E1");
        d.set_is_security(true);
        auto* range = d.add_affected_ranges();
        range->set_file_path("src/b.py");
        range->set_offset(5);
        range->set_length(6);
        auto* fix = d.add_autofix_options();
        fix->set_message("fix it");
        // Stored order is kept, not re-sorted.
        for (uint64_t offset : {9, 2}) {
          auto* r = fix->add_replacements();
          r->set_file_path("src/a.py");
          r->set_offset(offset);
          r->set_length(1);
          r->set_replacement_text("y");
        }
      }));
  ASSERT_NE(factory, nullptr);
  // Refers into the factory, which therefore has to stay alive for the checks below.
  const Diagnostic& d =
      dynamic_cast<DiagnosticsLintResults::Factory&>(*factory).diagnostics()[0];
  EXPECT_EQ(d.line, 3u);
  EXPECT_EQ(d.column, 4u);
  EXPECT_EQ(d.file_path.path.string(), "src/a.py");
  EXPECT_FALSE(d.file_path.outside_repository);
  EXPECT_EQ(d.message, "bad");
  EXPECT_EQ(d.diagnostic_name, "E1");
  EXPECT_EQ(d.issue_url, "https://example.invalid/E1");
  EXPECT_TRUE(d.is_security);
  // Absence has to survive: a field that was not stored must come back as no path, not as an empty
  // one.
  EXPECT_FALSE(d.trigger_path.has_value());
  ASSERT_EQ(d.affected_ranges.size(), 1u);
  EXPECT_EQ(d.affected_ranges[0].file_path.path.string(), "src/b.py");
  EXPECT_EQ(d.affected_ranges[0].offset, 5u);
  EXPECT_EQ(d.affected_ranges[0].length, 6u);
  ASSERT_EQ(d.autofix_options.size(), 1u);
  EXPECT_EQ(d.autofix_options[0].message, "fix it");
  ASSERT_EQ(d.autofix_options[0].replacements.size(), 2u);
  // Offset 9 was stored before 2; sorting would have put 2 first.
  EXPECT_EQ(d.autofix_options[0].replacements[0].offset, 9u);

  auto with_trigger = Restore("forever", WithDiagnostic([](pb::Diagnostic& d) {
                                d.set_trigger_path("src");
                              }));
  ASSERT_NE(with_trigger, nullptr);
  const Diagnostic& t =
      dynamic_cast<DiagnosticsLintResults::Factory&>(*with_trigger)
          .diagnostics()[0];
  ASSERT_TRUE(t.trigger_path.has_value());
  EXPECT_EQ(t.trigger_path->path.string(), "src");
}

// A diagnostic has four places that hold a path. Each is given each bad path in turn while the
// rest stays valid, eight combinations in all.
TEST_F(DeserializeTest, AnInvalidStoredPathAnywhereLosesTheWholeResult) {
  using Edit = std::function<void(pb::Diagnostic&, const std::string&)>;
  // Each edit spoils one place: the message's file, an affected range, a replacement inside an
  // autofix, or the trigger path.
  const Edit edits[] = {
      [](pb::Diagnostic& d, const std::string& p) {
        d.mutable_diagnostic_message()->set_file_path(p);
      },
      [](pb::Diagnostic& d, const std::string& p) {
        d.add_affected_ranges()->set_file_path(p);
      },
      [](pb::Diagnostic& d, const std::string& p) {
        d.add_autofix_options()->add_replacements()->set_file_path(p);
      },
      [](pb::Diagnostic& d, const std::string& p) { d.set_trigger_path(p); },
  };
  // One path climbs out of the repository and the other is absolute; neither is valid as a stored
  // path.
  for (const std::string bad : {"../outside.py", "/etc/passwd"}) {
    for (size_t i = 0; i < std::size(edits); ++i) {
      SCOPED_TRACE(bad + " in field " + std::to_string(i));
      // Null means that the whole result is given up. Dropping only the bad range or fix would
      // replay a result that differs from what the linter reported.
      EXPECT_EQ(Restore("forever", WithDiagnostic([&](pb::Diagnostic& d) {
                          edits[i](d, bad);
                        })),
                nullptr);
    }
  }
}

// The file holds "x = 1\n" in every case, so only the stored text decides: a different text is one
// change, while the same text or none is no change.
TEST_F(DeserializeTest, FormattingComparesTheFileWithTheStoredText) {
  struct Case {
    std::string label;
    std::optional<std::string> stored;
    bool has_change;
  } cases[] = {
      {"already formatted when stored", std::nullopt, false},
      {"file differs from the formatted text", "x = 1  # formatted\n", true},
      // Sound form: the file already holds the text, so nothing to change.
      {"file already holds the formatted text", "x = 1\n", false},
      {"formatter empties the file", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto factory = Restore("fmt", Formatting(c.stored));
    // Having nothing to change is still a usable result. Null would mean a cache miss and make the
    // linter run again.
    ASSERT_NE(factory, nullptr);
    auto& overwrite =
        dynamic_cast<FileOverwriteLintResults::Factory&>(*factory);
    EXPECT_EQ(overwrite.path().string(), "src/a.py");
    EXPECT_EQ(overwrite.ResultCount(), c.has_change ? 1u : 0u);
    EXPECT_TRUE(factory->base().is_formatter);
    EXPECT_EQ(factory->base().fix_prompt, "Incorrect formatting");
    EXPECT_EQ(factory->base().fix_verb, "Format");
    // The change pairs the file's present content with the stored text, and is read only where one
    // is expected.
    if (c.has_change) {
      EXPECT_EQ(overwrite.change()->first, "x = 1\n");
      EXPECT_EQ(overwrite.change()->second, *c.stored);
    }
  }

  // A deleted file gives nothing, whether or not a text was stored; a diff
  // does not look at its file.
  std::filesystem::remove(repo_ / "src/a.py");
  // The file's existence is checked before the stored text. Otherwise a message without a text
  // would pass as an unchanged file although the file is gone.
  EXPECT_EQ(Restore("fmt", Formatting(std::nullopt)), nullptr);
  EXPECT_EQ(Restore("fmt", Formatting("y\n")), nullptr);
  pb::CheckToolResult diff;
  diff.mutable_diff_result()->set_diff("--- a\n+++ b\n");
  // The stored kind picks the factory, not the linter's configured output: this linter rewrites
  // files, yet a diff comes back as a diff, with its text unaltered.
  auto restored = Restore("fmt", diff);
  ASSERT_NE(restored, nullptr);
  auto& diff_factory = dynamic_cast<DiffLintResults::Factory&>(*restored);
  EXPECT_EQ(diff_factory.path().string(), "src/a.py");
  EXPECT_EQ(diff_factory.diff(), "--- a\n+++ b\n");
}

TEST_F(DeserializeTest, TheWallClockDecidesWithoutAnExplicitTime) {
  pb::CheckToolResult result = WithDiagnostic([](pb::Diagnostic&) {});
  result.set_timestamp(100);  // 1970: long expired for a 60 s ttl
  EXPECT_EQ(Deserialize(Get("ttl"), base::AbsolutePath(repo_),
                        base::RelativePath("src/a.py"), "python", result),
            nullptr);
  // Stamped with the present second, the result has about a minute left, far more than the call
  // needs.
  result.set_timestamp(std::time(nullptr));
  EXPECT_NE(Deserialize(Get("ttl"), base::AbsolutePath(repo_),
                        base::RelativePath("src/a.py"), "python", result),
            nullptr);
}

}  // namespace
}  // namespace torvy::cli::lint
