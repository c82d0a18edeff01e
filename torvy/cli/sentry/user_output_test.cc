/*
 * Drives the conversion of exceptions to user output with a fake event transport and a captured
 * log, so no event leaves the process. The main test is a table: each case throws, converts what
 * it caught, and then compares the text, the number of events sent and the number of files
 * written. Placeholders in the expected text are filled after the call, since ids and file names
 * are known only then. The remaining tests cover log levels, repeated reports of one exception,
 * and the printed failure line with its exit code.
 */
#include "torvy/cli/sentry/user_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "torvy/base/download/download.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/source_control/git_client.h"

namespace torvy::cli::sentry {
namespace {

using base::ReleaseType;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Lists the top level only, in no defined order. That is enough here, as the caller allows at most
// one file before it uses the first.
std::vector<std::filesystem::path> FilesIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files.push_back(entry.path());
  }
  return files;
}

// A command that ran and exited with 3, as opposed to one that could not be started. It stands for
// an exception that carries an execution result.
base::ExecutionException FailedRun() {
  base::ExecutionResult result;
  result.exit_code = 3;
  result.invocation.command = {"ruff", "check"};
  return base::ExecutionException(result);
}

// How the expected output is checked.
enum class Expect {
  kExact,       // `text` with {notice}, {id}, {file}, {what}, {issues} filled
  kFullReport,  // the notice, "---" and the whole YAML report
  kJsonReport,  // the report's JSON
};

// The defaults describe a production build with reporting on, no report directory and text output,
// expecting neither an event nor a file. A case names just what differs, in the order of the
// fields, as designated initialisers require.
struct Case {
  std::string name = {};
  std::function<void()> thrower = {};
  ReleaseType release = ReleaseType::kProd;
  bool reporting_on = true;
  bool with_dir = false;
  bool json = false;
  Expect expect = Expect::kExact;
  std::string text = {};
  bool event_sent = false;
  bool file_written = false;
};

// Routes error events into `sent_ids_` for each test. The transport is process-wide state, so it
// is installed before and removed after every test.
class UserOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returning true tells the sender that the event was accepted; the id kept here is the one the
    // output must quote.
    SetEventTransport([this](const nlohmann::json& event) {
      sent_ids_.push_back(event["event_id"].get<std::string>());
      return true;
    });
  }
  // The installed lambda holds `this`, so it must be gone before the fixture is destroyed.
  void TearDown() override { SetEventTransport(nullptr); }

  std::vector<std::string> sent_ids_;
  base::LogCapture log_;
};

TEST_F(UserOutputTest, ExceptionsBecomeTheRightTextAndReference) {
  const std::vector<Case> cases = {
      {.name = "user error",
       .thrower = [] { throw base::UserException("Bad option --x"); },
       .text = "Bad option --x"},
      {.name = "user error as json",
       .thrower = [] { throw base::UserException("Bad option --x"); },
       .json = true,
       .text = R"({"user_exception":"Bad option --x"})"},
      {.name = "user error nested in an internal one",
       .thrower =
           [] {
             // The inner exception is thrown and caught first because throw_with_nested() attaches
             // the exception being handled. The outer type alone would count as internal; the
             // expected text shows that the nested user message decides.
             try {
               throw base::UserException("No such linter: rufff");
             } catch (...) {
               std::throw_with_nested(std::runtime_error("while enabling"));
             }
           },
       .with_dir = true,
       .text = "No such linter: rufff"},
      {.name = "errno failure is not our fault",
       .thrower = [] { throw base::ErrnoException("open", "/x/y", ENOENT); },
       .text = "{what}"},
      {.name = "standard file-system error keeps one capital and the paths",
       .thrower =
           [] {
             // The library's text starts with "filesystem error: Cannot Open: No such file", so
             // the expected line shows the first letter raised, the later capitals lowered, and
             // "Alice", "Data", "Tmp" and "B" untouched inside their brackets.
             throw std::filesystem::filesystem_error(
                 "Cannot Open", "/home/Alice/Data", "/Tmp/B",
                 std::make_error_code(std::errc::no_such_file_or_directory));
           },
       .text = "Filesystem error: cannot open: no such file or directory "
               "[/home/Alice/Data] [/Tmp/B]"},
      {.name = "boost file-system error naming its operation",
       .thrower =
           [] {
             // The operation "remove" is dropped along with its prefix, while the colon before the
             // quoted path survives, because the match splits at the first colon after the
             // operation.
             throw boost::filesystem::filesystem_error(
                 "boost::filesystem::remove", "/a",
                 boost::system::errc::make_error_code(
                     boost::system::errc::no_such_file_or_directory));
           },
       .text = "Filesystem Error: No such file or directory: \"/a\""},
      {.name = "boost file-system error of another form",
       .thrower =
           [] {
             // Without the "boost::filesystem::" prefix the pattern does not match, so the message
             // must come back whole and without "Filesystem Error".
             throw boost::filesystem::filesystem_error(
                 "copy failed", boost::system::errc::make_error_code(
                                    boost::system::errc::permission_denied));
           },
       .text = "{what}"},
      {.name = "file-system error as json is the report, never sent",
       .thrower =
           [] {
             // A directory is given although no file is expected: the self-explaining branch
             // returns before the code that would write one.
             throw std::filesystem::filesystem_error(
                 "cannot open", std::make_error_code(std::errc::io_error));
           },
       .with_dir = true,
       .json = true,
       .expect = Expect::kJsonReport},
      {.name = "git error",
       .thrower = [] { throw git::Exception("reference not found", 4); },
       .with_dir = true,
       .text = "Git Error: reference not found"},
      {.name = "yaml error",
       .thrower =
           [] {
             // YAML errors carry their own position and wording, so the output must equal what()
             // with no prefix, unlike Git errors.
             throw base::YamlParseException(
                 {base::YamlError(base::YamlPosition("t.yaml", 3, 4),
                                  "unknown key")},
                 "t.yaml");
           },
       .text = "{what}"},
      {.name = "no download for this platform",
       .thrower =
           [] { throw base::MissingDownloadException("shellcheck", "0.9.0"); },
       .text = "{what}"},
      {.name = "external failure with an id",
       .thrower = [] { throw base::ExternalException("linter crashed"); },
       .text = "{notice} (reference id: {id})",
       .event_sent = true},
      {.name = "external failure with an id as json takes its title",
       .thrower = [] { throw base::ExternalException("linter crashed"); },
       .json = true,
       .text = R"({"reference_id":"{id}","title":"linter crashed"})",
       .event_sent = true},
      {.name = "internal error with an id as json",
       .thrower = [] { throw std::logic_error("bad state"); },
       .json = true,
       .text = R"({"reference_id":"{id}","title":"Internal Torvy Error"})",
       .event_sent = true},
      {.name = "failed run, reporting off, no paths: whole report",
       .thrower = [] { throw FailedRun(); },
       .reporting_on = false,
       .expect = Expect::kFullReport},
      {.name = "failed run, reporting off, paths: reference file",
       .thrower = [] { throw FailedRun(); },
       .reporting_on = false,
       .with_dir = true,
       .text = "{notice} (reference file: {file})",
       .file_written = true},
      {.name = "internal error in json mode never writes a file",
       .thrower = [] { throw std::logic_error("bad state"); },
       .reporting_on = false,
       .with_dir = true,
       .json = true,
       .expect = Expect::kJsonReport},
      {.name = "development build with an id and paths",
       .thrower = [] { throw std::logic_error("bad state"); },
       .release = ReleaseType::kDev,
       .with_dir = true,
       .text = "{notice} (reference file: {file} / reference id: {id} / "
               "url: {issues})",
       .event_sent = true,
       .file_written = true},
      {.name = "development build with an id, no paths: whole report",
       .thrower = [] { throw std::logic_error("bad state"); },
       .release = ReleaseType::kDev,
       .expect = Expect::kFullReport,
       .event_sent = true},
      {.name = "test build sends nothing",
       .thrower = [] { throw std::logic_error("bad state"); },
       .release = ReleaseType::kTest,
       .with_dir = true,
       .text = "{notice} (reference file: {file})",
       .file_written = true},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole table, so ids from the previous case have to be dropped
    // before events are counted.
    sent_ids_.clear();
    // Reporting is switched off by removing the transport; the end of the loop body puts it back
    // for the next case.
    if (!c.reporting_on) SetEventTransport(nullptr);
    // A fresh directory for each case keeps a file written by one from being counted in the next.
    // It exists even when the case does not pass it on.
    base::AutoDeleteDir dir = base::AutoDeleteDir::Create("user-output");
    std::optional<std::filesystem::path> report_dir;
    if (c.with_dir) report_dir = dir.path();

    std::string output;
    std::string what;
    try {
      // The exception is really thrown and caught by its base class, as at a command's top level,
      // so nested exceptions and dynamic types are intact when the converter inspects them.
      c.thrower();
      FAIL() << "nothing thrown";
    } catch (const std::exception& e) {
      what = e.what();
      output = internal::ExceptionToUserOutput(c.release, c.json, report_dir, e,
                                               {}, {});
    }

    // Fatal checks, because the code below indexes the first id and the first file whenever the
    // case expects one.
    ASSERT_EQ(sent_ids_.size(), c.event_sent ? 1u : 0u);
    std::vector<std::filesystem::path> files = FilesIn(dir.path());
    ASSERT_EQ(files.size(), c.file_written ? 1u : 0u);

    switch (c.expect) {
      case Expect::kExact: {
        std::string expected = c.text;
        // The placeholders are replaced one kind at a time. {id} and {file} are filled just for
        // cases that expect them, so a stray one would stay in the text and fail the comparison.
        ReplaceAll(expected, "{notice}", PleaseReportNotice());
        ReplaceAll(expected, "{what}", what);
        ReplaceAll(expected, "{issues}", kIssuesUrl);
        if (c.event_sent) ReplaceAll(expected, "{id}", sent_ids_[0]);
        if (c.file_written) ReplaceAll(expected, "{file}", files[0].string());
        EXPECT_EQ(output, expected);
        break;
      }
      case Expect::kFullReport:
        EXPECT_THAT(output, StartsWith(PleaseReportNotice() + "\n---\n"));
        EXPECT_THAT(output, HasSubstr("torvy_cli_version:"));
        EXPECT_THAT(output, HasSubstr("\nreport:\n"));
        break;
      case Expect::kJsonReport: {
        // Parsing throws on malformed output, which also fails the test. The report text is then
        // read as a decoded string, so escapes in the JSON do not disturb the search for the
        // exception's message.
        nlohmann::json json = nlohmann::json::parse(output);
        EXPECT_TRUE(json.contains("torvy_cli_version"));
        EXPECT_THAT(json["report"].get<std::string>(), HasSubstr(what));
        // Compact: no blank outside the strings' own text.
        EXPECT_EQ(output, json.dump());
        break;
      }
    }
    if (c.file_written) {
      // Reads the reference file itself: a path quoted in the output proves little if the file
      // lacks the report.
      std::ifstream in(files[0]);
      std::stringstream content;
      content << in.rdbuf();
      EXPECT_THAT(content.str(), HasSubstr("torvy_cli_version:"));
    }
    // Installs the transport again for the next case; without this, later cases that expect an
    // event would see none.
    if (!c.reporting_on) SetUp();
  }
}

TEST_F(UserOutputTest, InternalErrorsAreLoggedInFullUserErrorsAtInfo) {
  // The exceptions are passed without being thrown, which is enough here because just the log
  // level and heading are checked.
  std::logic_error internal_error("bad state");
  std::ignore = internal::ExceptionToUserOutput(ReleaseType::kProd, false, {},
                                                internal_error, {}, {});
  base::UserException user_error("Bad option");
  std::ignore = internal::ExceptionToUserOutput(ReleaseType::kProd, false, {},
                                                user_error, {}, {});
  // The fragments hold level, function and message in a row, so they also prove that the log names
  // ExceptionToUserOutput as the source and not a helper.
  EXPECT_THAT(log_.text(), HasSubstr("error ExceptionToUserOutput Torvy "
                                     "Internal Error\n---\n"));
  EXPECT_THAT(log_.text(), HasSubstr("info ExceptionToUserOutput Torvy user "
                                     "error full stack:\n"));
}

TEST_F(UserOutputTest, EachCallForAnInternalErrorSendsItsOwnEvent) {
  std::logic_error error("bad state");
  // The same exception object is converted twice, once in each mode. Two different ids show that
  // no result is remembered for an exception already reported.
  std::string json = internal::ExceptionToUserOutput(ReleaseType::kProd, true,
                                                     {}, error, {}, {});
  std::string text = internal::ExceptionToUserOutput(ReleaseType::kProd, false,
                                                     {}, error, {}, {});
  ASSERT_EQ(sent_ids_.size(), 2u);
  EXPECT_NE(sent_ids_[0], sent_ids_[1]);
  EXPECT_THAT(json, HasSubstr(sent_ids_[0]));
  EXPECT_THAT(text, HasSubstr(sent_ids_[1]));
}

TEST_F(UserOutputTest, EscapedExceptionsPrintAFailureLineAndExitWithTwo) {
  // The exceptions are held as exception_ptr so that one table can mix unrelated types; rethrowing
  // restores the exact type for the converter.
  const std::vector<std::pair<std::string, std::exception_ptr>> cases = {
      {"user", std::make_exception_ptr(base::UserException("Bad option"))},
      {"external",
       std::make_exception_ptr(base::ExternalException("linter crashed"))},
      {"errno",
       std::make_exception_ptr(base::ErrnoException("open", "/x", EACCES))},
      {"execution", std::make_exception_ptr(FailedRun())},
      {"internal", std::make_exception_ptr(std::logic_error("bad state"))},
  };
  for (const auto& [name, exception] : cases) {
    SCOPED_TRACE(name);
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    int code = 0;
    try {
      std::rethrow_exception(exception);
    } catch (const std::exception& e) {
      // No colour and no report directory: the line can be compared from its first byte, and
      // internal errors print the whole report instead of a file name.
      code = PrintEscapedException(out, 0, std::nullopt, e);
    }
    EXPECT_EQ(code, 2);
    // The stream was just written to, so it has to be flushed and set back to the start before it
    // can be read.
    std::fflush(out);
    std::rewind(out);
    std::string printed;
    // The character is kept as an int so that EOF stays distinct from every byte, including those
    // of the multi-byte "✖".
    for (int ch; (ch = std::fgetc(out)) != EOF;) printed.push_back(char(ch));
    std::fclose(out);
    EXPECT_THAT(printed, StartsWith("✖ "));
    EXPECT_EQ(printed.back(), '\n');
  }
}

}  // namespace
}  // namespace torvy::cli::sentry
