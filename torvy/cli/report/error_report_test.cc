/*
 * Checks how a chain of exceptions becomes a report and how that report lands in a file. Small
 * closures throw the exceptions: Nest and WithNested stack them into chains, ReportOf catches the
 * result and builds the report inside the handler, and WhatOf takes expected message text from the
 * same closure. A table of cases parses the YAML back and compares it with the JSON, so title,
 * user message and cause order are checked together. The file tests write into a directory held by
 * their fixture and can supply the file names themselves, which makes collisions repeatable.
 */
#include "torvy/cli/report/error_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/version/release.h"

namespace torvy::cli {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The title written to the document when neither the options nor a cause sets one.
// ErrorReport::title stays empty in that case, so the two are compared separately.
const std::string kInternalTitle =
    "Internal torvy error occurred. Please report this issue to us @ " +
    std::string(kCommunityChatAddress);

// Joins the three version numbers with dots, so 1, 2 and 3 give "1.2.3". It is built from the
// numbers so that the expected text follows the version of the build.
std::string VersionText() {
  base::Version version = base::CliVersion();
  return std::to_string(version.major_version()) + "." +
         std::to_string(version.minor_version()) + "." +
         std::to_string(version.patch_version());
}

// Writes structured details without carrying a details node, as the
// process errors do.
class CommandFailed : public base::AbstractTorvyException {
 public:
  CommandFailed() : base::AbstractTorvyException("CommandFailed") {}
  // Emits one complete map, which becomes a single item of the report's sequence. BeginMap and
  // EndMap have to balance, because the emitter is shared with the rest of the document.
  void WriteYaml(YAML::Emitter& out) const override {
    out << YAML::BeginMap << YAML::Key << "command" << YAML::Value
        << "tool --fix" << YAML::Key << "exit_code" << YAML::Value << 3
        << YAML::EndMap;
  }
};

// The node's two keys keep their insertion order, so with "inner" as message it dumps as "message:
// inner" followed by "suggestion: try again". The expected YAML in the table relies on that order.
base::TorvyException Details(const std::string& message) {
  YAML::Node details;
  details["message"] = message;
  details["suggestion"] = "try again";
  return base::TorvyException(details);
}

// Throws `outer` with the exception `inner` throws as its nested cause.
std::function<void()> Nest(std::function<void()> inner,
                           std::function<void()> outer) {
  // Both closures are captured by value, since the returned function runs after the arguments are
  // gone. That also lets the result of one Nest be the inner part of another.
  return [inner, outer] {
    try {
      inner();
    } catch (...) {
      // Has to run inside the handler: std::throw_with_nested takes the exception being handled as
      // the cause, and after the handler there would be none.
      outer();
    }
  };
}

template <typename E>
std::function<void()> WithNested(E outer) {
  // The thrown object derives from both E and std::nested_exception, so it is still caught as an E
  // while carrying its cause. E therefore has to be a copyable class that is not final.
  return [outer] { std::throw_with_nested(outer); };
}

// The report is built while the exception is alive but returned after the handler has ended, so
// whatever it holds must not point into the exception. An exception that is not a std::exception
// passes through to the caller.
ErrorReport ReportOf(const std::function<void()>& thrower,
                     const ErrorReportOptions& options) {
  try {
    thrower();
  } catch (const std::exception& e) {
    return ReportInternalError(e, options);
  }
  // Reached only when the closure returns normally. The empty report then lets the caller go on to
  // its own checks.
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

// Used where the message depends on a library, the system or the contract macro, so the expected
// text is not spelled out. An empty result means that nothing was thrown.
std::string WhatOf(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(ReportInternalErrorTest, UserErrorDocument) {
  ErrorReport report =
      ReportOf([] { throw base::UserException("Unknown linter 'x'"); }, {});
  // Pins the exact layout: the causes are indented by two spaces and the text has no final
  // newline. The file writer adds that newline.
  EXPECT_EQ(report.text, "torvy_cli_version: " + VersionText() +
                             "\n"
                             "title: Something went wrong (but it doesn't "
                             "appear to be our fault)\n"
                             "report:\n"
                             "  - Unknown linter 'x'");
  EXPECT_EQ(report.user_message, "Unknown linter 'x'");
  EXPECT_EQ(report.title, std::string(kNotOurFaultTitle));
  // The JSON "report" value is a YAML document of its own, so its item starts at column zero,
  // unlike in the text above.
  EXPECT_EQ(report.json, nlohmann::json({{"torvy_cli_version", VersionText()},
                                         {"title", kNotOurFaultTitle},
                                         {"report", "- Unknown linter 'x'"}}));
}

TEST(ReportInternalErrorTest, ClassifiesEachKindOfCause) {
  auto user = [] { throw base::UserException("Unknown linter 'x'"); };
  auto errno_error = [] { throw base::ErrnoException("open", "/x", ENOENT); };
  auto std_filesystem = [] {
    // The cast discards the size, as only the throw matters.
    static_cast<void>(std::filesystem::file_size("/no/such/file"));
  };
  auto boost_filesystem = [] {
    static_cast<void>(boost::filesystem::file_size("/no/such/file"));
  };
  auto std_system = [] {
    throw std::system_error(ECONNREFUSED, std::generic_category(), "connect");
  };
  auto boost_system = [] {
    throw boost::system::system_error(
        boost::system::error_code(EACCES, boost::system::system_category()),
        "bind");
  };
  auto external = [] { throw base::ExternalException("Registry unavailable"); };
  auto details = [] { throw Details("broken definition"); };
  auto command = [] { throw CommandFailed(); };
  auto runtime = [] { throw std::runtime_error("map::at"); };
  // The condition is false on purpose, to make the contract check fail.
  auto contract = [] { PRECONDITION(1 + 1 == 3); };
  const std::string kDetailsYaml =
      "message: broken definition\nsuggestion: try again";
  const std::string kCommandYaml = "command: tool --fix\nexit_code: 3";
  const std::string kNotOurFault(kNotOurFaultTitle);

  // One chain and what its report must hold. An empty title means that the report leaves the field
  // unset, while the document still shows kInternalTitle.
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::optional<std::string> option_title;
    std::optional<std::string> user_message;  // empty: none expected
    std::optional<std::string> title;         // empty: none expected
    std::vector<std::string> causes;          // scalars as text, others as YAML
    // The number of detail nodes expected. CommandFailed writes YAML but adds no node, so its
    // cases expect 0.
    size_t details;
  };
  // The rows fix an order of precedence for the title: an ExternalException, then the caller's
  // option, then kNotOurFaultTitle if a user or system fault is present, then none. In "external
  // anywhere replaces the caller's title" the inner external error gives "Registry unavailable",
  // which beats both "Upgrade incomplete" and the title of the outer user error, yet the user
  // message is still "Cannot upgrade".
  const std::vector<Case> cases = {
      {"user", user, {}, WhatOf(user), kNotOurFault, {WhatOf(user)}, 0},
      {"errno",
       errno_error,
       {},
       WhatOf(errno_error),
       kNotOurFault,
       {WhatOf(errno_error)},
       0},
      {"std filesystem",
       std_filesystem,
       {},
       WhatOf(std_filesystem),
       kNotOurFault,
       {WhatOf(std_filesystem)},
       0},
      {"boost filesystem",
       boost_filesystem,
       {},
       WhatOf(boost_filesystem),
       kNotOurFault,
       {WhatOf(boost_filesystem)},
       0},
      {"std system",
       std_system,
       {},
       WhatOf(std_system),
       kNotOurFault,
       {WhatOf(std_system)},
       0},
      {"boost system",
       boost_system,
       {},
       WhatOf(boost_system),
       kNotOurFault,
       {WhatOf(boost_system)},
       0},
      {"external",
       external,
       {},
       {},
       "Registry unavailable",
       {"Registry unavailable"},
       0},
      {"torvy exception", details, {}, {}, {}, {kDetailsYaml}, 1},
      {"own exception without details node",
       command,
       {},
       {},
       {},
       {kCommandYaml},
       0},
      {"runtime error is internal", runtime, {}, {}, {}, {"map::at"}, 0},
      // Nested outside any handler: there is no cause to describe.
      {"nested exception without a cause",
       [] { std::throw_with_nested(std::runtime_error("alone")); },
       {},
       {},
       {},
       {"alone"},
       0},
      {"contract failure is internal",
       contract,
       {},
       {},
       {},
       {WhatOf(contract)},
       0},
      {"multi-line message",
       [] { throw base::UserException("one\n two"); },
       {},
       "one\n two",
       kNotOurFault,
       {"one\n two"},
       0},
      {"message holding a placeholder key",
       [] { throw base::UserException("TORVY_REPORT_TOKEN_KEY: | x"); },
       {},
       "TORVY_REPORT_TOKEN_KEY: | x",
       kNotOurFault,
       {"TORVY_REPORT_TOKEN_KEY: | x"},
       0},
      // Causes come innermost first.
      {"user error inside process details",
       Nest(user, WithNested(CommandFailed())),
       {},
       WhatOf(user),
       kNotOurFault,
       {WhatOf(user), kCommandYaml},
       0},
      {"external outside user error replaces its title",
       Nest(user, WithNested(base::ExternalException("Upload failed"))),
       {},
       WhatOf(user),
       "Upload failed",
       {WhatOf(user), "Upload failed"},
       0},
      {"innermost user message wins",
       Nest(errno_error, WithNested(base::UserException("Cannot install"))),
       {},
       WhatOf(errno_error),
       kNotOurFault,
       {WhatOf(errno_error), "Cannot install"},
       0},
      {"three levels",
       Nest(Nest(user, WithNested(Details("inner details"))),
            WithNested(std::runtime_error("outer"))),
       {},
       WhatOf(user),
       kNotOurFault,
       {WhatOf(user), "message: inner details\nsuggestion: try again", "outer"},
       1},
      {"caller's title survives a user error",
       user,
       "Upgrade incomplete",
       WhatOf(user),
       "Upgrade incomplete",
       {WhatOf(user)},
       0},
      {"external anywhere replaces the caller's title",
       Nest(external, WithNested(base::UserException("Cannot upgrade"))),
       "Upgrade incomplete",
       "Cannot upgrade",
       "Registry unavailable",
       {"Registry unavailable", "Cannot upgrade"},
       0},
      {"caller's title on an internal error",
       runtime,
       "Upgrade incomplete",
       {},
       "Upgrade incomplete",
       {"map::at"},
       0},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorReport report = ReportOf(c.thrower, {.title = c.option_title});
    // Adds the whole document to any failure message below, since a wrong title or cause is hard
    // to judge without it.
    SCOPED_TRACE(report.text);
    EXPECT_EQ(report.user_message, c.user_message);
    EXPECT_EQ(report.title, c.title);
    EXPECT_EQ(report.details.size(), c.details);

    // Parsing back proves that messages survive quoting. "one\n two" must return with its line
    // break and leading space, and a message that looks like "key: | x" must stay a scalar.
    YAML::Node document = YAML::Load(report.text);
    ASSERT_TRUE(document.IsMap());
    std::vector<std::string> keys;
    for (const auto& entry : document) {
      keys.push_back(entry.first.as<std::string>());
    }
    // Iteration follows the order in the text, so this checks the order of the keys as well as
    // their names.
    EXPECT_THAT(keys, ElementsAre("torvy_cli_version", "title", "report"));
    EXPECT_EQ(document["torvy_cli_version"].as<std::string>(), VersionText());
    std::string title = c.title.value_or(kInternalTitle);
    EXPECT_EQ(document["title"].as<std::string>(), title);
    std::vector<std::string> causes;
    for (const auto& cause : document["report"]) {
      // A plain message is compared unquoted, while a cause that wrote a map is dumped to YAML
      // text, matching kDetailsYaml and kCommandYaml.
      causes.push_back(cause.IsScalar() ? cause.as<std::string>()
                                        : YAML::Dump(cause));
    }
    EXPECT_EQ(causes, c.causes);
    // Only the backtrace placeholder can be searched for here, because one case has the report
    // placeholder in its own message.
    EXPECT_THAT(report.text, Not(HasSubstr("TORVY_BACKTRACE_TOKEN_KEY")));
    EXPECT_THAT(report.text, Not(HasSubstr("backtrace")));

    EXPECT_EQ(report.json["torvy_cli_version"], VersionText());
    EXPECT_EQ(report.json["title"], title);
    // Both sides go through Load and Dump, which evens out the different indentation and leaves
    // only the content to compare.
    EXPECT_EQ(YAML::Dump(YAML::Load(report.json["report"].get<std::string>())),
              YAML::Dump(document["report"]));
    // Without the option the key must be absent, not present with an empty or null value.
    EXPECT_FALSE(report.json.contains("backtrace"));
  }
}

TEST(ReportInternalErrorTest, DetailsOutliveTheExceptions) {
  ErrorReport report = ReportOf(
      Nest([] { throw Details("inner"); }, WithNested(Details("outer"))), {});
  // An assertion rather than an expectation, as the lines below index both nodes. By now ReportOf
  // has returned and the exceptions are gone.
  ASSERT_EQ(report.details.size(), 2u);
  EXPECT_EQ((*report.details[0])["message"].as<std::string>(), "inner");
  EXPECT_EQ((*report.details[1])["message"].as<std::string>(), "outer");
  EXPECT_EQ((*report.details[1])["suggestion"].as<std::string>(), "try again");
}

TEST(ReportInternalErrorTest, NestedCauseOfAnotherTypeEscapes) {
  // The int becomes the cause of a runtime_error, so the outer exception can be described but its
  // cause cannot.
  auto thrower = Nest([] { throw 42; }, WithNested(std::runtime_error("x")));
  try {
    thrower();
  } catch (const std::exception& e) {
    EXPECT_THROW(ReportInternalError(e, {}), int);
  }
}

TEST(ReportInternalErrorTest, DetailsThatBreakTheDocumentFailTheReport) {
  // Closes a group it never opened: the emitter refuses everything after.
  class Unbalanced : public base::AbstractTorvyException {
   public:
    Unbalanced() : base::AbstractTorvyException("Unbalanced") {}
    void WriteYaml(YAML::Emitter& out) const override { out << YAML::EndMap; }
  };
  // The report must fail loudly here instead of returning a truncated document. EXPECT_THROW also
  // accepts types derived from std::logic_error.
  EXPECT_THROW(ReportInternalError(Unbalanced(), {}), std::logic_error);
}

// Must stay out of line: the backtrace test looks for this function's name, and an inlined copy
// would have no frame of its own.
[[gnu::noinline]] ErrorReport ReportFromHere(const std::exception& e) {
  ErrorReport report = ReportInternalError(
      e, {.title = std::nullopt, .include_backtrace = true});
  asm volatile("" ::: "memory");  // keeps this frame: no tail call
  return report;
}

TEST(ReportInternalErrorTest, BacktraceOptionAddsTheReportingStack) {
  // Declared outside the try block so that it can be examined after the exception has been
  // destroyed.
  ErrorReport report;
  try {
    throw std::runtime_error("boom");
  } catch (const std::exception& e) {
    report = ReportFromHere(e);
  }
  SCOPED_TRACE(report.text);
  // The message "boom" holds no such text, so any placeholder prefix found here was left behind by
  // the report itself.
  EXPECT_THAT(report.text, Not(HasSubstr("TORVY_")));
  YAML::Node document = YAML::Load(report.text);
  std::vector<std::string> keys;
  for (const auto& entry : document) {
    keys.push_back(entry.first.as<std::string>());
  }
  EXPECT_THAT(keys,
              ElementsAre("torvy_cli_version", "title", "report", "backtrace"));
  ASSERT_TRUE(document["backtrace"].IsSequence());
  ASSERT_GT(document["backtrace"].size(), 1u);
  // The first entry is the caller of ReportInternalError, so the report's own frames must not show
  // up ahead of it.
  EXPECT_THAT(document["backtrace"][0].as<std::string>(),
              HasSubstr("ReportFromHere"));
  EXPECT_EQ(document["report"][0].as<std::string>(), "boom");

  std::string json_backtrace = report.json["backtrace"].get<std::string>();
  // The pattern has to match the whole string: one or more items, each indented by two spaces and
  // ended by a newline.
  EXPECT_THAT(json_backtrace, MatchesRegex("(  - [^\n]+\n)+"));
  EXPECT_THAT(json_backtrace, HasSubstr("ReportFromHere"));
}

// GoogleTest constructs a new fixture for each test, so names such as "AAAAA" used in two tests do
// not meet in one directory.
class ReportFileTest : public ::testing::Test {
 protected:
  // Reads the raw bytes, so a missing or extra final newline shows up. A file that cannot be
  // opened reads as an empty string.
  static std::string Contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static ErrorReport UserReport() {
    return ReportOf([] { throw base::UserException("bad flag"); }, {});
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("error-report-test-");
};

TEST_F(ReportFileTest, WritesTheTextIntoANewUserOnlyFile) {
  ErrorReport report = UserReport();
  std::filesystem::path path = WriteErrorReportFile(dir_.path(), report);
  EXPECT_EQ(path.parent_path(), dir_.path());
  EXPECT_THAT(path.filename().string(), MatchesRegex("[A-Za-z0-9]{5}\\.yaml"));
  EXPECT_EQ(Contents(path), report.text + "\n");
  struct stat info = {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and special bits. 0600 means that the
  // owner can read and write and nobody else has access.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(ReportFileTest, ToFileWritesTheReportOfTheException) {
  base::UserException error("bad flag");
  std::filesystem::path path = ReportInternalErrorToFile(
      dir_.path(), error, {.title = "Check [shellcheck]"});
  // Without a backtrace the report depends only on the exception and the options, so a second one
  // built from the same input has the same text.
  EXPECT_EQ(
      Contents(path),
      ReportInternalError(error, {.title = "Check [shellcheck]"}).text + "\n");
}

TEST_F(ReportFileTest, TakenNamesAreDrawnAgainAndNeverWrittenThrough) {
  std::filesystem::path taken = dir_.path() / "AAAAA.yaml";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the writer meets the name.
  std::ofstream(taken) << "earlier report\n";
  // A planted link to a file that does not exist yet must not create it.
  std::filesystem::path victim = dir_.path() / "victim";
  std::filesystem::create_symlink(victim, dir_.path() / "LLLLL.yaml");

  // The first name is a regular file, the second a dangling link and the third is free, so exactly
  // three draws are needed. A fourth would make at() throw std::out_of_range.
  std::vector<std::string> names = {"AAAAA", "LLLLL", "BBBBB"};
  size_t next = 0;
  std::filesystem::path path = internal::WriteErrorReportFileNamed(
      dir_.path(), UserReport(), [&] { return names.at(next++); });

  EXPECT_EQ(path, dir_.path() / "BBBBB.yaml");
  EXPECT_EQ(Contents(taken), "earlier report\n");
  // exists() follows links, but "victim" is checked by its own path: it would be there if opening
  // "LLLLL.yaml" had gone through the link.
  EXPECT_FALSE(std::filesystem::exists(victim));
}

TEST_F(ReportFileTest, FailuresAreErrnoExceptions) {
  std::filesystem::path taken = dir_.path() / "AAAAA.yaml";
  std::ofstream(taken) << "earlier report\n";
  try {
    // The same taken name comes back on every draw, so the writer must give up at some point and
    // report EEXIST instead of looping forever.
    internal::WriteErrorReportFileNamed(dir_.path(), UserReport(),
                                        [] { return "AAAAA"; });
    ADD_FAILURE() << "a name that is always taken was written";
  } catch (const base::ErrnoException& e) {
    EXPECT_EQ(e.error_number(), EEXIST);
  }
  EXPECT_EQ(Contents(taken), "earlier report\n");

  try {
    // A missing directory is a different failure from a taken name: drawing again cannot help, and
    // ENOENT has to reach the caller.
    WriteErrorReportFile(dir_.path() / "missing", UserReport());
    ADD_FAILURE() << "written into a missing directory";
  } catch (const base::ErrnoException& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_THAT(e.what(), HasSubstr("open() failed for path '"));
  }
}

}  // namespace
}  // namespace torvy::cli
