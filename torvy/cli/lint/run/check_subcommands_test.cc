// The summaries of `check enable`/`disable` and the listing of `check list`,
// from service answers written as text protos.
#include "torvy/cli/lint/run/check_subcommands.h"

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "torvy/cli/lint/proto/v1/lint_config.pb.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// What `print` writes to a stream.
std::string SubcommandsCapture(const std::function<void(std::FILE*)>& print) {
  // open_memstream sets the buffer and size reliably only after a flush or close, so the stream is
  // closed before the string is built. The buffer is allocated with malloc and belongs to the
  // caller, hence the free after copying.
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* stream = ::open_memstream(&buffer, &size);
  print(stream);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value.
// Malformed text therefore marks the test as failed and the caller goes on with whatever was
// parsed. Empty text is valid and gives an empty message, which the cases with an empty response
// rely on.
template <typename Message>
Message SubcommandsParse(const std::string& text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message))
      << text;
  return message;
}

// A linter that was already enabled counts in the headline, so one new and one old give "2 linters
// were enabled". Only an undefined name makes the exit code 1, even when other names succeeded.
// The error part is set off by a blank line only when something was printed before it, while the
// tools follow the linters directly.
TEST(EnableSummaryTest, PrintsEachPartAndFailsOnUndefinedNames) {
  const struct {
    const char* name;
    const char* response;
    const char* expected;
    int exit_code;
  } cases[] = {
      {"new and already enabled",
       R"pb(enabled_linter {
              name: "mylint"
              version: "1.2.3"
              config_path: "/r/.torvy/configs/.mylintrc"
            }
            error { already_enabled_linter: "shellcheck" })pb",
       "2 linters were enabled:\n"
       "  mylint 1.2.3 (created /r/.torvy/configs/.mylintrc)\n"
       "  shellcheck (already enabled)\n",
       0},
      {"one without a version", R"pb(enabled_linter { name: "shellcheck" })pb",
       "1 linter was enabled:\n  shellcheck\n", 0},
      {"only undefined", R"pb(error { undefined_linter: "nope" })pb",
       "1 error enabling linters:\n  nope is not a defined linter\n", 1},
      {"enabled and undefined",
       R"pb(enabled_linter { name: "shellcheck" }
            error { undefined_linter: "a" undefined_linter: "b" })pb",
       "1 linter was enabled:\n  shellcheck\n\n"
       "2 errors enabling linters:\n"
       "  a is not a defined linter\n  b is not a defined linter\n",
       1},
      {"updated, with and without an old version",
       R"pb(updated_linter {
              name: "black"
              old_version: "22.1.0"
              new_version: "23.1.0"
            }
            updated_linter { name: "ruff" new_version: "0.1.0" })pb",
       "2 linters were updated:\n  black 22.1.0 → 23.1.0\n  ruff 0.1.0\n", 0},
      {"a tool came along",
       R"pb(enabled_linter { name: "eslint" version: "8.0.0" }
            enabled_tool { name: "node" version: "18.0.0" })pb",
       "1 linter was enabled:\n  eslint 8.0.0\n1 tool was enabled:\n"
       "  node 18.0.0\n",
       0},
      {"a tool and an undefined name",
       R"pb(enabled_tool { name: "a" version: "1" }
            enabled_tool { name: "b" version: "2" }
            error { undefined_linter: "x" })pb",
       "2 tools were enabled:\n  a 1\n  b 2\n\n1 error enabling linters:\n"
       "  x is not a defined linter\n",
       1},
      {"nothing at all", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = SubcommandsParse<pb::EnableResponse>(c.response);
    // Starts at a value no case expects, so a summary that never ran cannot pass for one that
    // returned 0. The lambda sets it during the capture, so it is compared only afterwards.
    int exit_code = -1;
    EXPECT_EQ(SubcommandsCapture([&](std::FILE* out) {
                exit_code = PrintEnableSummary(out, 0, response);
              }),
              c.expected);
    EXPECT_EQ(exit_code, c.exit_code);
  }
}

// Follows the counting of the enable summary: names already disabled are part of the headline,
// which therefore appears even when nothing changed. In the last case the one already disabled
// linter gives "1 linter was disabled", and the undefined name still makes the exit code 1.
TEST(DisableSummaryTest, PrintsEachPartAndFailsOnUndefinedNames) {
  const struct {
    const char* name;
    const char* response;
    const char* expected;
    int exit_code;
  } cases[] = {
      {"one", R"pb(disabled_linter: "shellcheck")pb",
       "1 linter was disabled:\n  shellcheck\n", 0},
      {"one disabled, one already",
       R"pb(disabled_linter: "a"
            error { already_disabled_linter: "b" })pb",
       "2 linters were disabled:\n  a\n  b (already disabled)\n", 0},
      {"only undefined",
       R"pb(error { undefined_linter: "x" undefined_linter: "y" })pb",
       "2 errors disabling linters:\n  x is not a defined linter\n"
       "  y is not a defined linter\n",
       1},
      {"already and undefined",
       R"pb(error { already_disabled_linter: "a" undefined_linter: "x" })pb",
       "1 linter was disabled:\n  a (already disabled)\n\n"
       "1 error disabling linters:\n  x is not a defined linter\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = SubcommandsParse<pb::DisableResponse>(c.response);
    int exit_code = -1;
    EXPECT_EQ(SubcommandsCapture([&](std::FILE* out) {
                exit_code = PrintDisableSummary(out, 0, response);
              }),
              c.expected);
    EXPECT_EQ(exit_code, c.exit_code);
  }
}

TEST(EnableSummaryTest, ColoursOnlyTheirOwnPieces) {
  const auto response = SubcommandsParse<pb::EnableResponse>(
      R"pb(enabled_linter { name: "mylint" version: "1.2.3" config_path: "c" }
           error { undefined_linter: "x" })pb");
  // Passing 1 as the colour turns the escape codes on. The text is matched in pieces, and the
  // first piece starts with a reset to show that the headline's style has ended before the
  // linter's name.
  const std::string text = SubcommandsCapture(
      [&](std::FILE* out) { PrintEnableSummary(out, 1, response); });
  // The name stays plain; the version is bright green, the path bright
  // black, the error header bold red and its lines red.
  EXPECT_THAT(
      text, HasSubstr("\x1b[0m  mylint\x1b[92m 1.2.3\x1b[0m\x1b[90m (created c)"
                      "\x1b[0m\n"));
  EXPECT_THAT(text, HasSubstr("\x1b[1m\x1b[31m1 error enabling linters:\n"));
  // The red code is repeated at the start of the error line, so the line does not depend on colour
  // carried over from the header.
  EXPECT_THAT(text, HasSubstr("\x1b[31m  x is not a defined linter\n"));
}

pb::LintConfig SubcommandsLintConfig(const std::string& text) {
  return SubcommandsParse<pb::LintConfig>(text);
}

// The two "zeta" entries disagree on purpose: true in the result proves the first one won, as the
// later one would have given false. "old" is enabled yet left out, so deprecation outweighs the
// enabled flag, and "Alpha" without the field counts as not enabled.
TEST(LinterTableTest, LeavesOutDeprecatedAndKeepsTheFirstOfTwo) {
  const LinterTable table = BuildLinterTable(SubcommandsLintConfig(R"pb(
    definitions { name: "zeta" enabled: true }
    definitions { name: "old" deprecated: "use zeta" enabled: true }
    definitions { name: "Alpha" }
    definitions { name: "zeta" enabled: false }
    definitions { name: "beta" enabled: false }
  )pb"));
  // Byte order: upper case first.
  EXPECT_THAT(table,
              ElementsAre(std::pair<const std::string, bool>("Alpha", false),
                          std::pair<const std::string, bool>("beta", false),
                          std::pair<const std::string, bool>("zeta", true)));
}

TEST(LinterListTest, MarksLintersAndCountsTheirFiles) {
  const LinterTable table = {{"black", false},     {"clang-format", true},
                             {"gofmt", false},     {"prettier", true},
                             {"shellcheck", true}, {"yamllint", false}};
  FileCounts counts;
  // Given with yaml first but printed as "3 python, 1 yaml file", so the types come out in name
  // order. The closing word agrees with the last number, here 1, and not with the total of 4.
  counts["shellcheck"] = {{"yaml", 1}, {"python", 3}};
  counts["prettier"] = {{"ALL", 1}};
  counts["black"] = {{"python", 2}};
  // "ALL" stands for a count without a type name, so its 2 is printed bare and the line reads "2,
  // 1 yaml file".
  counts["yamllint"] = {{"ALL", 2}, {"yaml", 1}};
  LinterListNames names;
  const std::string text = SubcommandsCapture(
      [&](std::FILE* out) { names = PrintLinterList(out, 0, table, counts); });
  EXPECT_EQ(text,
            "All linters:\n"
            "◯ black (2 python files)\n"
            "✔ clang-format\n"
            "  gofmt\n"
            "✔ prettier (1 file)\n"
            "✔ shellcheck (3 python, 1 yaml file)\n"
            "◯ yamllint (2, 1 yaml file)\n"
            "\nRun torvy check enable <linter> to enable new linters\n");
  EXPECT_THAT(names.enabled,
              ElementsAre("clang-format", "prettier", "shellcheck"));
  EXPECT_THAT(names.applicable, ElementsAre("black", "yamllint"));
}

TEST(LinterListTest, ColoursTheMarksAndTheDetails) {
  const LinterTable table = {{"a", true}, {"b", false}};
  FileCounts counts;
  counts["a"] = {{"ALL", 2}};
  counts["b"] = {{"ALL", 1}};
  const std::string text = SubcommandsCapture(
      [&](std::FILE* out) { PrintLinterList(out, 1, table, counts); });
  // An enabled linter has only its mark in green, with the name plain and the counts grey. An
  // applicable one is grey as a whole line, and its reset comes after the newline.
  EXPECT_THAT(text, HasSubstr("\x1b[92m✔\x1b[0m a\x1b[90m (2 files)\x1b[0m\n"));
  EXPECT_THAT(text, HasSubstr("\x1b[90m◯ b (1 file)\n\x1b[0m"));
  EXPECT_THAT(text, HasSubstr("\x1b[96mtorvy check enable <linter>\x1b[0m"));
  // The same table again with colour 0, to show that no escape code is left in plain output.
  const std::string plain = SubcommandsCapture(
      [&](std::FILE* out) { PrintLinterList(out, 0, table, counts); });
  EXPECT_THAT(plain, Not(HasSubstr("\x1b")));
}

// The ignore flags do not filter anything here: "flawfinder" is listed although marked as ignored,
// and so is the git-ignored "a.txt", whose null comes from having no linters. An empty response
// gives an empty array, so the output is valid JSON in that case too.
TEST(QueryResultsJsonTest, OneCompactObjectPerFile) {
  const struct {
    const char* name;
    const char* response;
    const char* expected;
  } cases[] = {
      {"nothing queued", "", "[]"},
      {"linters in the service's order, none as null",
       R"pb(files {
              file: "src/b.cc"
              linters { linter: "clang-format" }
              linters { linter: "flawfinder" is_torvy_ignored: true }
            }
            files { file: "a.txt" is_git_ignored: true })pb",
       R"([{"file":"src/b.cc","linters":["clang-format","flawfinder"]},)"
       R"({"file":"a.txt","linters":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QueryResultsJson(SubcommandsParse<pb::QueryResponse>(c.response)),
              c.expected);
  }
  // A file name that is not UTF-8 is printed with a replacement character
  // instead of ending the command.
  pb::QueryResponse odd;
  // The byte 0xFF cannot occur in valid UTF-8. It is expected back as U+FFFD, whose three bytes EF
  // BF BD stand in the string below, with the rest of the name unchanged.
  odd.add_files()->set_file("bad\xFF.sh");
  EXPECT_EQ(QueryResultsJson(odd),
            "[{\"file\":\"bad\xEF\xBF\xBD.sh\",\"linters\":null}]");
}

}  // namespace
}  // namespace torvy::cli::lint
